// The existence check, over stat(2).
#include "mcp-http-bridge/platform/file_status.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace mcpbridge::platform {

// Maps one stat call to a state. Symbolic links are followed, so a dangling link is NotFound.
PathState queryPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathState::Exists;
  return errno == ENOENT ? PathState::NotFound : PathState::Unknown;
}

}  // namespace mcpbridge::platform
