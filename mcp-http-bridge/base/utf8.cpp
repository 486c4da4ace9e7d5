// UTF-8 repair.
#include "mcp-http-bridge/base/utf8.hpp"

namespace mcpbridge {

// Copies valid sequences whole and, at a bad byte, writes U+FFFD and steps one byte on, so
// decoding resumes at the very next byte.
std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t n = utf8SequenceLength(p, end);
    if (n == 0) {
      out.append(kReplacementChar);
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

}  // namespace mcpbridge
