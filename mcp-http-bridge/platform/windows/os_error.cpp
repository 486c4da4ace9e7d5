// Win32 error codes as lower-case texts.
#include "mcp-http-bridge/platform/os_error.hpp"

#include <windows.h>

#include "mcp-http-bridge/base/text.hpp"

namespace mcpbridge::platform::detail {

// Asks Windows for the message of an error code, in US English first and then in the language the
// system picks, and shapes it to follow a prefix in a longer error text.
std::string systemErrorText(unsigned long code) {
  char buf[512];
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, sizeof buf, nullptr);
  if (n == 0) {
    n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                         sizeof buf, nullptr);
  }
  if (n == 0) return "winapi error #" + std::to_string(code);
  std::string text(buf, n);
  // Messages end in a full stop and line break: "Access is denied.\r\n" becomes "access is
  // denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  return asciiLower(text);
}

}  // namespace mcpbridge::platform::detail
