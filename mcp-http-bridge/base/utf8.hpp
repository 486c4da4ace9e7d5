// UTF-8: the one decoder every part of the service uses (the JSON reader and writer, the access
// log's quoting, the log's terminal-control escaping, request correlation), so all of them agree
// on which bytes are valid: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mcpbridge {

// Length (1 to 4) of the valid UTF-8 sequence that starts at p (p < end), or 0 when the byte
// there begins none (a stray continuation byte, an overlong form, a surrogate, a code point
// above U+10FFFF, or a sequence cut short by `end`).
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Decodes the character at the start of a non-empty text into c: returns its length, or 0 when
// the bytes there are not valid UTF-8 (c is then left alone).
inline std::size_t decodeUtf8(std::string_view text, char32_t& c) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = utf8SequenceLength(p, p + text.size());
  if (n == 0) return 0;
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t value = p[0] & kLeadMask[n];
  for (std::size_t i = 1; i < n; ++i) value = (value << 6) | (p[i] & 0x3Fu);
  c = static_cast<char32_t>(value);
  return n;
}

// Writes the UTF-8 form of a code point (at most U+10FFFF) at w, which has room for 4 bytes,
// and returns the end of what it wrote.
inline char* writeUtf8(char* w, std::uint32_t cp) noexcept {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF).
inline void appendUtf8(std::string& out, std::uint32_t cp) {
  char buf[4];
  out.append(buf, static_cast<std::size_t>(writeUtf8(buf, cp) - buf));
}

// Whether every byte of the text belongs to a valid UTF-8 sequence.
inline bool isValidUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t n = utf8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// U+FFFD, which stands in for each byte that is not part of valid UTF-8.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The text with U+FFFD in place of each byte that is not part of a valid UTF-8 sequence: the
// form in which the JSON writer puts it on the wire.
std::string toValidUtf8(std::string_view text);

}  // namespace mcpbridge
