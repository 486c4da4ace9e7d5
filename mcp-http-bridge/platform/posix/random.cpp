// The system's random source on POSIX: getrandom, which blocks only before the kernel's pool is
// first seeded.
#include "mcp-http-bridge/platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace mcpbridge::platform {

Status randomBytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("getrandom: ") + std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return Status{};
}

}  // namespace mcpbridge::platform
