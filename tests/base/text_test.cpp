// Small text helpers.
#include "mcp-http-bridge/base/text.hpp"

#include <gtest/gtest.h>

namespace mcpbridge {
namespace {

TEST(Text, TrimAndCase) {
  EXPECT_EQ(trimSpace(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(trimSpace("\n a \t", kSpaceAndTab), "\n a");  // HTTP's white space is space and tab only
  EXPECT_EQ(asciiLower(" Http://A.example\xC3\x89"), " http://a.example\xC3\x89");
  EXPECT_EQ(lowerFirst("Broken pipe"), "broken pipe");
  EXPECT_EQ(lowerFirst("éA"), "éA");
  EXPECT_EQ(lowerFirst(""), "");
  EXPECT_EQ(asciiUpper(" get, Post\xC3\xA9"), " GET, POST\xC3\xA9");
}

// The network errors' rule keeps an acronym's case; the pipe errors' rule lowers any first capital.
TEST(Text, SystemErrorTextsReadAsTheTailOfOurs) {
  struct Case {
    const char* text;
    const char* lowerFirst;
    const char* lowerSentenceStart;
  };
  const Case cases[] = {
      {"Address already in use", "address already in use", "address already in use"},
      {"IPv6 address not available", "iPv6 address not available", "IPv6 address not available"},
      {"A", "a", "A"},
      {"", "", ""},
      {"\xC3\x89" "chec", "\xC3\x89" "chec", "\xC3\x89" "chec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lowerFirst(c.text), c.lowerFirst);
    EXPECT_EQ(lowerSentenceStart(c.text), c.lowerSentenceStart);
  }
}

}  // namespace
}  // namespace mcpbridge
