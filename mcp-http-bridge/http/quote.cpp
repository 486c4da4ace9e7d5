// The quoted-string form of a text in the access log.
#include "mcp-http-bridge/http/quote.hpp"

#include <cstdint>

namespace mcpbridge::http {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// Decodes one UTF-8 character at the start of text. Returns its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decodeUTF8(std::string_view text, char32_t& c) noexcept {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = 0;
  std::uint32_t value = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    value = b0 & 0x1Fu;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    value = b0 & 0x0Fu;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    value = b0 & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  c = static_cast<char32_t>(value);
  return len;
}

}  // namespace

void appendQuotedText(std::string& out, std::string_view text) {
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
    const std::size_t len = decodeUTF8(text, c);
    if (len == 0) {
      out.append("\\x");
      appendHex(out, byte, 2);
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
    const std::size_t len = decodeUTF8(text, c);
    text.remove_prefix(len == 0 ? 1 : len);
    ++count;
  }
  return count;
}

}  // namespace mcpbridge::http
