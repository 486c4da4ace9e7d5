// Duration text: every form the log lines and the access log show.
#include "mcp-http-bridge/base/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace mcpbridge {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Checks formatDuration, appendDuration and parseDuration against exact texts and exact nanosecond
// counts, in both directions. The tables run in loops that name the current row through
// SCOPED_TRACE, so a failure tells which input broke. The tests share no state; the last one feeds
// formatDuration's own output to parseDuration, which ties the two directions together.
TEST(FormatDuration, Table) {
  struct Case {
    const char* name;
    nanoseconds in;
    const char* want;
  };
  // The two ends of a signed 64-bit count. The negative end is one larger in magnitude (...808
  // against ...807), so negating it in 64 bits overflows; a formatter that simply flips the sign
  // would pass the largest row and fail this one.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Rows sit on both sides of each unit change: 999 ns stays "999ns", 1'000 ns becomes "1µs".
  // Below a minute one unit carries the fraction without trailing zeros, so 523'100 ns gives
  // "523.1µs". From a minute up the smaller units are written even when zero: 3'605 s is 1 h, 0 m
  // and 5 s, hence "1h0m5s".
  const Case cases[] = {
      {"zero", nanoseconds(0), "0s"},
      {"one ns", nanoseconds(1), "1ns"},
      {"ns", nanoseconds(750), "750ns"},
      {"last ns", nanoseconds(999), "999ns"},
      {"one µs", microseconds(1), "1µs"},
      {"µs fraction", nanoseconds(523'100), "523.1µs"},
      {"µs three decimals", nanoseconds(1'001), "1.001µs"},
      {"last µs", nanoseconds(999'999), "999.999µs"},
      {"one ms", milliseconds(1), "1ms"},
      {"ms fraction", nanoseconds(1'523'712), "1.523712ms"},
      {"ms fraction drops the ns digit", nanoseconds(1'000'001), "1.000001ms"},
      {"last ms", nanoseconds(999'999'999), "999.999999ms"},
      {"one s", seconds(1), "1s"},
      {"request time-out", seconds(10), "10s"},
      {"handshake time-out", seconds(30), "30s"},
      {"s fraction", milliseconds(1'500), "1.5s"},
      {"s nine decimals", nanoseconds(1'000'000'001), "1.000000001s"},
      {"last second of a minute", seconds(59), "59s"},
      {"one m", minutes(1), "1m0s"},
      {"m and s", seconds(90), "1m30s"},
      {"one h", hours(1), "1h0m0s"},
      {"h keeps zero minutes", seconds(3'605), "1h0m5s"},
      {"h m s fraction", hours(2) + minutes(3) + milliseconds(4'500), "2h3m4.5s"},
      {"many hours", hours(100), "100h0m0s"},
      {"negative ns", nanoseconds(-750), "-750ns"},
      {"negative µs", nanoseconds(-523'100), "-523.1µs"},
      {"negative s", milliseconds(-1'500), "-1.5s"},
      {"negative h", -(hours(2) + minutes(3) + milliseconds(4'500)), "-2h3m4.5s"},
      {"largest", nanoseconds(kMax), "2562047h47m16.854775807s"},
      {"most negative", nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatDuration(c.in), c.want);
  }
}

TEST(FormatDuration, AppendKeepsWhatWasThere) {
  std::string out = "took ";
  // The text already in the string must survive; a version that assigned instead of appending
  // would lose "took ".
  appendDuration(out, milliseconds(1'500));
  EXPECT_EQ(out, "took 1.5s");
}

TEST(ParseDuration, Table) {
  struct Case {
    const char* name;
    const char* in;
    nanoseconds want;
  };
  // The parser accepts more than formatDuration writes: a bare "0", a missing whole part or
  // fraction, three spellings of the micro unit, and units in any order, which add up (30 s + 60 s
  // = 90 s). Digits past the ninth decimal are cut, not rounded: 1.0000000019 s gives
  // 1'000'000'001 ns, not ...002.
  const Case cases[] = {
      {"zero", "0", nanoseconds(0)},
      {"zero seconds", "0s", nanoseconds(0)},
      {"seconds", "30s", seconds(30)},
      {"minutes and seconds", "1m30s", seconds(90)},
      {"fraction", "1.5s", milliseconds(1'500)},
      {"fraction without a whole part", ".5s", milliseconds(500)},
      {"whole part with a bare point", "2.s", seconds(2)},
      {"milliseconds", "250ms", milliseconds(250)},
      {"micro sign", "523.1\u00B5s", nanoseconds(523'100)},
      {"Greek mu", "7\u03BCs", microseconds(7)},
      {"us", "7us", microseconds(7)},
      {"nanoseconds", "750ns", nanoseconds(750)},
      {"hours", "2h3m4.5s", hours(2) + minutes(3) + milliseconds(4'500)},
      {"units in any order", "30s1m", seconds(90)},
      {"plus sign", "+5s", seconds(5)},
      {"negative", "-1.5s", milliseconds(-1'500)},
      {"fraction past nanoseconds", "1.0000000019s", nanoseconds(1'000'000'001)},
      {"largest", "2562047h47m16.854775807s", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"most negative", "-2562047h47m16.854775808s", nanoseconds(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<nanoseconds> got = parseDuration(c.in);
    // ASSERT rather than EXPECT: the next line reads the value, which a failed parse does not
    // have.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDuration, RefusesWithAClearText) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A number without a unit gets its own message, while a unit without a number is plainly
  // invalid. The quoted unit keeps its leading space, as in " s". The span ending in ...808s is
  // one nanosecond past the maximum and fits only with a minus sign, as the table above accepts
  // it.
  const Case cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"30", R"(missing unit in duration "30")"},
      {"1m30", R"(missing unit in duration "1m30")"},
      {"30 s", R"(unknown unit " s" in duration "30 s")"},
      {"30sec", R"(unknown unit "sec" in duration "30sec")"},
      {"5d", R"(unknown unit "d" in duration "5d")"},
      {"1..5s", R"(invalid duration "1..5s")"},
      {"2562047h47m16.854775808s", R"(duration "2562047h47m16.854775808s" out of range)"},
      {"99999999999999999999s", R"(duration "99999999999999999999s" out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Expected<nanoseconds> got = parseDuration(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ParseDuration, ReadsBackWhatFormatDurationWrites) {
  // One span for each leading unit except minutes, plus a negative one. 1 h 5 s and 2 h 4.5 s are
  // written with "0m" inside, so the parser must take zero parts too.
  const nanoseconds spans[] = {nanoseconds(1), nanoseconds(523'100), nanoseconds(1'523'712), seconds(10),
                               milliseconds(1'500), hours(1) + seconds(5), -(hours(2) + milliseconds(4'500))};
  for (nanoseconds d : spans) {
    const std::string text = formatDuration(d);
    SCOPED_TRACE(text);
    Expected<nanoseconds> got = parseDuration(text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Equality is exact because the text keeps every nanosecond digit.
    EXPECT_EQ(got->count(), d.count());
  }
}

}  // namespace
}  // namespace mcpbridge
