// errno values as lower-case texts.
#include "mcp-http-bridge/platform/os_error.hpp"

#include <string.h>

#include "mcp-http-bridge/base/text.hpp"

namespace mcpbridge::platform::detail {

std::string systemErrorText(int err) {
  // strerrordesc_np is locale-independent and thread-safe, unlike strerror.
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  return asciiLower(text);
}

}  // namespace mcpbridge::platform::detail
