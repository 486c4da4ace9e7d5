// Unbuffered standard-stream writes on POSIX.
#include "mcp-http-bridge/platform/stdio.hpp"

#include <unistd.h>

#include <cerrno>

namespace mcpbridge::platform {
namespace {

void writeAll(int fd, std::string_view data) noexcept {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void writeStdout(std::string_view data) noexcept { writeAll(STDOUT_FILENO, data); }
void writeStderr(std::string_view data) noexcept { writeAll(STDERR_FILENO, data); }

}  // namespace mcpbridge::platform
