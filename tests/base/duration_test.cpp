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

TEST(FormatDuration, Table) {
  struct Case {
    const char* name;
    nanoseconds in;
    const char* want;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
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
  appendDuration(out, milliseconds(1'500));
  EXPECT_EQ(out, "took 1.5s");
}

}  // namespace
}  // namespace mcpbridge
