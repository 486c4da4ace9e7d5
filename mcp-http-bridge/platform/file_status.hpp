// The existence check of the MCP server's path at start-up.
#pragma once

#include <string>

namespace mcpbridge::platform {

enum class PathState {
  Exists,    // the status query succeeded (any kind of entry, any permissions)
  NotFound,  // a definite "no such file or directory"
  Unknown,   // the query failed for another reason (access denied, a file used as a directory, ...)
};

// Queries the path exactly as given; nothing is appended or resolved. Only ENOENT (Windows:
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND) is NotFound, since start-up must go on and let the
// launch report anything less definite.
PathState queryPath(const std::string& path);

}  // namespace mcpbridge::platform
