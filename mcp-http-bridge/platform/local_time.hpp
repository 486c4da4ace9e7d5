// Broken-down time: local for the log stamps, UTC for the HTTP Date header.
#pragma once

#include <chrono>
#include <ctime>

namespace mcpbridge::platform {

struct LocalTime {
  int year;    // e.g. 2024
  int month;   // 1-12
  int day;     // 1-31
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-60 (a leap second may show as 60)
};

// The local calendar time of t, whole seconds (the fraction is dropped, rounding towards the past).
LocalTime localTime(std::chrono::system_clock::time_point t);

// The UTC calendar time of t.
std::tm utcTime(std::time_t t);

}  // namespace mcpbridge::platform
