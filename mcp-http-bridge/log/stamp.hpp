// The time of the current second, converted to calendar fields once per second per thread, and
// the diagnostic log's stamp. The log stamp, the access log's time and the HTTP Date field each
// format their own text from the same cached second.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "mcp-http-bridge/platform/local_time.hpp"

namespace mcpbridge {

struct CurrentSecond {
  std::int64_t second = INT64_MIN;  // whole seconds since the epoch (UTC); the cache's key
  platform::LocalTime local{};
  std::tm utc{};
};

// The second of system_clock::now(), with its local and UTC calendar fields. Local-time
// conversion takes the C library's time-zone lock, so each thread converts once per second and
// keeps the result; a zone's offset only changes on a whole second, so keying on the UTC second
// is exact.
const CurrentSecond& currentSecond();

// "YYYY/MM/DD HH:MM:SS " (with the trailing space) for the current second, formatted once per
// second per thread.
const std::string& currentLogStamp();

// "YYYY/MM/DD HH:MM:SS " (with the trailing space) in local time; also stamps the fault record.
std::string logStamp(std::chrono::system_clock::time_point t);

}  // namespace mcpbridge
