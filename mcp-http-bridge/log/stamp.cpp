// The per-second time cache and the log stamp.
#include "mcp-http-bridge/log/stamp.hpp"

namespace mcpbridge {
namespace {

// Turns clock readings into calendar fields and fixed-layout stamp text. Two thread-local caches
// are stacked, both keyed on the whole UTC second: currentSecond refreshes the fields, and
// currentLogStamp reformats its text only when that second differs from its own. logStamp bypasses
// both for an arbitrary time.
constexpr std::size_t kStampSize = 20;  // "YYYY/MM/DD HH:MM:SS "

// Fills from the right, padding with zeros and dropping digits beyond the width: 7 in width 2
// gives "07".
void putDigits(char* p, int v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

void appendStamp(std::string& out, const platform::LocalTime& lt) {
  const bool fourDigitYear = lt.year >= 0 && lt.year <= 9999;
  char s[kStampSize];
  putDigits(s, fourDigitYear ? lt.year : 0, 4);
  s[4] = '/';
  putDigits(s + 5, lt.month, 2);
  s[7] = '/';
  putDigits(s + 8, lt.day, 2);
  s[10] = ' ';
  putDigits(s + 11, lt.hour, 2);
  s[13] = ':';
  putDigits(s + 14, lt.minute, 2);
  s[16] = ':';
  putDigits(s + 17, lt.second, 2);
  s[19] = ' ';
  if (fourDigitYear) {
    out.append(s, kStampSize);
    return;
  }
  // Outside four digits: plain decimal rather than a wrong, truncated year.
  out.append(std::to_string(lt.year));
  // Skips the four placeholder year digits, so year 12345 gives "12345/" and then the usual
  // fields.
  out.append(s + 4, kStampSize - 4);
}

}  // namespace

const CurrentSecond& currentSecond() {
  thread_local CurrentSecond cache;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // The key starts at INT64_MIN, so a thread's first call converts.
  if (second != cache.second) {
    cache.local = platform::localTime(now);
    cache.utc = platform::utcTime(static_cast<std::time_t>(second));
    cache.second = second;
  }
  return cache;
}

// The reference is to this thread's own buffer, which a call in a later second rewrites.
const std::string& currentLogStamp() {
  thread_local std::int64_t stampSecond = INT64_MIN;
  thread_local std::string stamp;
  const CurrentSecond& now = currentSecond();
  if (now.second != stampSecond) {
    stamp.clear();
    appendStamp(stamp, now.local);
    stampSecond = now.second;
  }
  return stamp;
}

std::string logStamp(std::chrono::system_clock::time_point t) {
  std::string out;
  out.reserve(kStampSize);
  appendStamp(out, platform::localTime(t));
  return out;
}

}  // namespace mcpbridge
