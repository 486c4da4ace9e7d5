// Sizes as settings write them.
#include <gtest/gtest.h>

#include "mcp-http-bridge/base/size.hpp"

namespace mcpbridge {
namespace {

TEST(ParseSize, ReadsBinaryAndDecimalUnits) {
  struct Case {
    std::string_view text;
    std::uint64_t want;
  };
  // The last row is the largest whole TiB count that fits in 64 bits: 16777215 * 2^40 = 2^64 -
  // 2^40. Both kB and KB count 1000 bytes, KiB 1024.
  const Case cases[] = {
      {"0", 0},          {"1000", 1000},           {"7B", 7},
      {"512KiB", 524288}, {"16MiB", 16777216},     {"64MiB", 67108864},
      {"1GiB", 1073741824}, {"2TiB", 2199023255552}, {"10kB", 10000},
      {"10KB", 10000},   {"3MB", 3000000},          {"1GB", 1000000000},
      {"16777215TiB", 18446742974197923840ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Expected<std::uint64_t> got = parseSize(c.text);
    // A failed parse ends the test here, so *got is read only when it holds a value; later rows
    // then go unchecked.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseSize, NamesWhatIsWrong) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Units are case-sensitive, so "mib" is unknown, while a space or a point after the digits
  // spoils the whole size. 16777216TiB is 2^24 * 2^40 = 2^64, one past the largest result; the
  // twenty nines overflow without a unit.
  const Case cases[] = {
      {"", R"(invalid size "")"},
      {"MiB", R"(invalid size "MiB")"},
      {"-1MiB", R"(invalid size "-1MiB")"},
      {"1.5MiB", R"(invalid size "1.5MiB")"},
      {"16 MiB", R"(invalid size "16 MiB")"},
      {"16mib", R"(unknown unit "mib" in size "16mib")"},
      {"16M", R"(unknown unit "M" in size "16M")"},
      {"16777216TiB", R"(size "16777216TiB" out of range)"},
      {"99999999999999999999", R"(size "99999999999999999999" out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Expected<std::uint64_t> got = parseSize(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace mcpbridge
