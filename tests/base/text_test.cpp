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
}

}  // namespace
}  // namespace mcpbridge
