// The quoted-string form of a text in the access log.
#include "mcp-http-bridge/http/quote.hpp"

#include <cstdint>

#include "mcp-http-bridge/base/utf8.hpp"

namespace mcpbridge::http {

namespace {

// Writes text as a double-quoted log string and counts its characters, both by consuming the text
// from the front. Printable ASCII takes a short path in appendLogQuoted; everything else goes
// through decodeUtf8, whose result decides between a copy and an escape. appendHex supplies the
// fixed-width digits.
constexpr char kHex[] = "0123456789abcdef";

// Highest digit first, padded with zeros: value 0x1b with 2 digits gives "1b".
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

void appendLogQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte >= 0x20 && byte < 0x7F) {
      if (byte == '"' || byte == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(byte));
      text.remove_prefix(1);
      continue;
    }
    char32_t c = 0;
    const std::size_t len = decodeUtf8(text, c);
    if (len == 0) {
      out.append("\\x");
      appendHex(out, byte, 2);
      // Only the one undecodable byte is consumed, so decoding starts afresh at the next: 0xFF
      // followed by "a" gives \xffa.
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        // Printable ASCII was handled above, so only the remaining control characters and 0x7F get
        // here.
        if (c < 0x80) {
          out.append("\\x");
          appendHex(out, c, 2);
        } else if (detail::isPrintableAbove7F(c)) {
          out.append(text.substr(0, len));
        } else if (c <= 0xFFFF) {
          out.append("\\u");
          appendHex(out, c, 4);
        } else {
          out.append("\\U");
          appendHex(out, c, 8);
        }
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
}

std::size_t characterCount(std::string_view text) noexcept {
  std::size_t count = 0;
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t len = decodeUtf8(text, c);
    // Stepping at least one byte guarantees that the loop ends.
    text.remove_prefix(len == 0 ? 1 : len);
    ++count;
  }
  return count;
}

}  // namespace mcpbridge::http
