// The one UTF-8 decoder and the repair of invalid text.
#include "mcp-http-bridge/base/utf8.hpp"

#include <gtest/gtest.h>

namespace mcpbridge {
namespace {

// Checks decodeUtf8, appendUtf8 and toValidUtf8 on raw bytes. The decoder returns the sequence's
// length, 0 for invalid input, and hands out the code point by reference; appendUtf8 must turn
// that back into the same bytes. The repair is tested separately on whole texts.
TEST(DecodeUtf8, LengthAndCodePoint) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t len;
    char32_t c;
  };
  // Refused rows sit at the edges: C1 BF would decode to U+007F, which fits one byte, and F4 90 80
  // 80 lies one past U+10FFFF.
  const Case cases[] = {
      {"ascii", "a", 1, U'a'},
      {"two bytes", "\xC3\xA9", 2, U'\u00E9'},
      {"C1 control", "\xC2\x85", 2, U'\u0085'},
      {"three bytes", "\xE2\x80\xAE", 3, U'\u202E'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"highest", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"lone continuation", "\x80", 0, 0},
      {"overlong two", "\xC1\xBF", 0, 0},
      {"overlong three", "\xE0\x9F\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"cut short", "\xE2\x80", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused rows expect 0 here as well.
    char32_t got = 0;
    EXPECT_EQ(decodeUtf8(c.in, got), c.len);
    EXPECT_EQ(got, c.c);
    std::string encoded;
    if (c.len > 0) {
      appendUtf8(encoded, got);
      EXPECT_EQ(encoded, c.in);
    }
  }
}

TEST(ToValidUtf8, ReplacesEachInvalidByte) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Each bad byte gets its own U+FFFD, so a cut E2 82 gives two. The literal before "a" is split
  // because \x82a would read as one escape.
  const Case cases[] = {
      {"ascii", "abc", "abc"},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "\x80", r},
      {"truncated sequence, byte by byte", "\xE2\x82" "a", r + r + "a"},
      {"overlong", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated at the end", "a\xF0\x9F", "a" + r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toValidUtf8(c.in), c.want);
  }
}

}  // namespace
}  // namespace mcpbridge
