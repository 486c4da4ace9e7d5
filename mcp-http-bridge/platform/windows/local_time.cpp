// Local time on Windows.
#include "mcp-http-bridge/platform/local_time.hpp"

#include <time.h>

namespace mcpbridge::platform {

// Breaks a time into calendar fields, local or UTC, through the C runtime.
LocalTime localTime(std::chrono::system_clock::time_point t) {
  // Rounds towards the past: half a second before 1970 gives -1, not 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const auto tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (::localtime_s(&tm, &tt) != 0) return LocalTime{1970, 1, 1, 0, 0, 0};
  // tm_year counts from 1900, tm_mon from 0.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

}  // namespace mcpbridge::platform
