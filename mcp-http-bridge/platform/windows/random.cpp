// The system's random source on Windows: BCryptGenRandom with the system's preferred generator.
#include "mcp-http-bridge/platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <string>

namespace mcpbridge::platform {

Status randomBytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG chunk = size > 0x40000000 ? 0x40000000UL : static_cast<ULONG>(size);
    const NTSTATUS status = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return Error("BCryptGenRandom: status " + std::to_string(static_cast<long>(status)));
    p += chunk;
    size -= chunk;
  }
  return Status{};
}

}  // namespace mcpbridge::platform
