// Unbuffered standard-stream writes on Windows.
#include "mcp-http-bridge/mcp/platform/stdio.hpp"

#include <windows.h>

namespace mcpbridge::platform {
namespace {

// Sends a whole buffer to the standard stream that the two public functions select. Partial writes
// are repeated from where they stopped; a missing handle, a failed write or one that takes no
// bytes drops the rest silently.
void writeAll(DWORD which, std::string_view data) noexcept {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // WriteFile counts in a 32-bit DWORD, so larger data goes out in steps of 1 GiB.
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(h, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

}  // namespace

void writeStdout(std::string_view data) noexcept { writeAll(STD_OUTPUT_HANDLE, data); }
void writeStderr(std::string_view data) noexcept { writeAll(STD_ERROR_HANDLE, data); }

}  // namespace mcpbridge::platform
