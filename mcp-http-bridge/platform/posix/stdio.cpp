// Unbuffered standard-stream writes on POSIX.
#include "mcp-http-bridge/platform/stdio.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace mcpbridge::platform {
namespace {

// Advances through data by the count each write accepts; the first error other than EINTR drops
// the rest, and empty data makes no call.
void writeAll(int fd, std::string_view data) noexcept {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted call wrote nothing, so p and left still hold for the retry.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void writeStderrParts(const std::string_view* parts, std::size_t count) noexcept {
  constexpr std::size_t kMaxParts = 8;
  iovec iov[kMaxParts];
  std::size_t n = 0;
  for (std::size_t i = 0; i < count && n < kMaxParts; ++i) {
    // writev only reads the bytes, but iov_base is a non-const pointer, hence the cast.
    if (!parts[i].empty()) iov[n++] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
  }
  for (std::size_t first = 0; first < n;) {
    const ssize_t written = ::writev(STDERR_FILENO, iov + first, static_cast<int>(n - first));
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Skip what went out; a piece written in part goes on from where it stopped.
    auto left = static_cast<std::size_t>(written);
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    // With pieces of 5 and 10 bytes and 8 written, first is now 1 and left 3, so the second piece
    // resumes 3 bytes in with 7 to go.
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

void writeStdout(std::string_view data) noexcept { writeAll(STDOUT_FILENO, data); }
void writeStderr(std::string_view data) noexcept { writeAll(STDERR_FILENO, data); }

}  // namespace mcpbridge::platform
