// Terminal escaping.
#include "mcp-http-bridge/log/terminal_escape.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mcp-http-bridge/base/utf8.hpp"

namespace mcpbridge {
namespace {

bool mayStartControl(unsigned char b) noexcept { return b < 0x20 || b == 0x7F || b == 0xC2 || b == 0xE2; }

// The first position from i on whose byte may start a control, or text.size(). Log records carry
// whole results (kilobytes of text with no control in them), so 16 bytes are looked at at a time.
std::size_t nextCandidate(std::string_view text, std::size_t i) noexcept {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i c1Lead = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i e2Lead = _mm_set1_epi8(static_cast<char>(0xE2));
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, below), below), _mm_cmpeq_epi8(v, del)),
        _mm_or_si128(_mm_cmpeq_epi8(v, c1Lead), _mm_cmpeq_epi8(v, e2Lead)));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < text.size(); ++i) {
    if (mayStartControl(static_cast<unsigned char>(text[i]))) return i;
  }
  return text.size();
}

// The length of the terminal control that starts text[i] (its code point in c), or 0.
std::size_t controlAt(std::string_view text, std::size_t i, char32_t& c) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x20) {
    if (b0 == '\t' || b0 == '\n') return 0;
    c = b0;
    return 1;
  }
  if (b0 == 0x7F) {
    c = b0;
    return 1;
  }
  c = 0;
  const std::size_t len = decodeUtf8(text.substr(i), c);
  const bool c1 = c >= 0x80 && c <= 0x9F;
  const bool bidi = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  return len > 1 && (c1 || bidi) ? len : 0;
}

void appendEscaped(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  if (c < 0x80) {
    const char esc[] = {'\\', 'x', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
    out.append(esc, sizeof esc);
    return;
  }
  const char esc[] = {'\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
  out.append(esc, sizeof esc);
}

}  // namespace

bool hasTerminalControl(std::string_view text) noexcept {
  char32_t c = 0;
  for (std::size_t i = 0; (i = nextCandidate(text, i)) < text.size(); ++i) {
    if (controlAt(text, i, c) != 0) return true;
  }
  return false;
}

void escapeTerminalControls(std::string& text, std::size_t from) {
  // The next control from i on (its length in len, its code point in c), or text.size().
  char32_t c = 0;
  std::size_t len = 0;
  const auto nextControl = [&text, &c, &len](std::size_t i) {
    for (; (i = nextCandidate(text, i)) < text.size(); ++i) {
      if ((len = controlAt(text, i, c)) != 0) break;
    }
    return i;
  };
  std::size_t i = nextControl(from);
  if (i >= text.size()) return;  // the usual case: nothing to change, nothing copied
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, i);
  for (;;) {
    appendEscaped(out, c);
    i += len;
    const std::size_t run = i;
    i = nextControl(i);
    out.append(text, run, i - run);
    if (i >= text.size()) break;
  }
  text.swap(out);
}

}  // namespace mcpbridge
