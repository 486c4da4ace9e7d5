// The process-wide logger. Every request logs several records, so the record is built without
// locale or iostreams, the local-time stamp is computed once per second per thread, and the lock
// covers only the write.
#include "mcp-http-bridge/mcp/logger.hpp"

#include <cstdint>
#include <mutex>

#include "mcp-http-bridge/mcp/platform/local_time.hpp"
#include "mcp-http-bridge/mcp/platform/stdio.hpp"

namespace mcpbridge {
namespace {

constexpr std::size_t kStampSize = 20;  // "YYYY/MM/DD HH:MM:SS "

void putDigits(char* p, int v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

void appendStamp(std::string& out, std::chrono::system_clock::time_point t) {
  const platform::LocalTime lt = platform::localTime(t);
  if (lt.year < 0 || lt.year > 9999) {
    // Outside four digits: plain decimal rather than a wrong, truncated year.
    out.append(std::to_string(lt.year));
    char rest[kStampSize - 4];
    rest[0] = '/';
    putDigits(rest + 1, lt.month, 2);
    rest[3] = '/';
    putDigits(rest + 4, lt.day, 2);
    rest[6] = ' ';
    putDigits(rest + 7, lt.hour, 2);
    rest[9] = ':';
    putDigits(rest + 10, lt.minute, 2);
    rest[12] = ':';
    putDigits(rest + 13, lt.second, 2);
    rest[15] = ' ';
    out.append(rest, sizeof rest);
    return;
  }
  char s[kStampSize];
  putDigits(s, lt.year, 4);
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
  out.append(s, kStampSize);
}

void appendMessage(std::string& out, std::string_view message) {
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string logStamp(std::chrono::system_clock::time_point t) {
  std::string out;
  out.reserve(kStampSize);
  appendStamp(out, t);
  return out;
}

std::string formatLogRecord(std::string_view stamp, std::string_view message) {
  std::string out;
  out.reserve(stamp.size() + message.size() + 1);
  out.append(stamp);
  appendMessage(out, message);
  return out;
}

void detail::logLineWith(void* append, void (*call)(void* append, std::string& out)) {
  // Local-time conversion takes the C library's time-zone lock, so each thread keeps the stamp of
  // the last second it logged in. A zone's offset only changes on a whole second, so keying on the
  // UTC second is exact.
  struct StampCache {
    std::int64_t second = INT64_MIN;
    std::string stamp;
  };
  thread_local StampCache cache;
  thread_local std::string record;

  const auto now = std::chrono::system_clock::now();
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (second != cache.second) {
    cache.stamp.clear();
    appendStamp(cache.stamp, now);
    cache.second = second;
  }

  record.clear();
  record.append(cache.stamp);
  call(append, record);
  if (record.size() == cache.stamp.size() || record.back() != '\n') record.push_back('\n');
  {
    std::lock_guard<std::mutex> lock(writeMutex());
    platform::writeStderr(record);
  }
  // Keep the reused buffer from holding on to one huge record's memory for the thread's life.
  constexpr std::size_t kKeepCapacity = 64 * 1024;
  if (record.capacity() > kKeepCapacity) std::string().swap(record);
}

void logLine(std::string_view message) {
  logLineWith([message](std::string& out) {
    out.reserve(out.size() + message.size() + 1);  // with the line feed: no regrowth
    out.append(message);
  });
}

}  // namespace mcpbridge
