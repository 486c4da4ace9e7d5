// The existence check, over stat(2), and a small file read whole.
#include "mcp-http-bridge/platform/file_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mcp-http-bridge/platform/os_error.hpp"

namespace mcpbridge::platform {

PathState queryPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathState::Exists;
  // Other failures, such as EACCES on a parent directory, give Unknown; a dangling symlink counts
  // as NotFound, since stat follows links.
  return errno == ENOENT ? PathState::NotFound : PathState::Unknown;
}

Expected<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of hanging.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error(detail::systemErrorText(errno));
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Error(detail::systemErrorText(err));
    }
    if (n == 0) break;
    // Tested before appending, so content never exceeds limit: with 5000, reads of 4096 and 904
    // pass, 4096 and 905 fail.
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return Error("larger than " + std::to_string(limit) + " bytes");
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace mcpbridge::platform
