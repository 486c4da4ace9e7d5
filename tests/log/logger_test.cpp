// The logger's record: stamp, message, and the one line feed added only when missing.
#include "mcp-http-bridge/log/diagnostic_writer.hpp"
#include "mcp-http-bridge/log/logger.hpp"
#include "mcp-http-bridge/log/terminal_escape.hpp"
#include "mcp-http-bridge/log/write_order.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace mcpbridge {
namespace {

// Pins the local time zone for the test's duration so the stamps are known.
class FixedZone {
 public:
  explicit FixedZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) {
      saved_ = old;
      hadOld_ = true;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~FixedZone() {
    if (hadOld_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved_;
  bool hadOld_ = false;
};

std::chrono::system_clock::time_point at(std::int64_t unixSeconds, std::int64_t extraMillis = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds) +
                                               std::chrono::milliseconds(extraMillis));
}

TEST(LogStamp, LocalDateAndTimeWithTrailingSpace) {
  struct Case {
    const char* name;
    const char* tz;
    std::chrono::system_clock::time_point t;
    const char* want;
  };
  const Case cases[] = {
      {"epoch in UTC", "UTC0", at(0), "1970/01/01 00:00:00 "},
      {"fraction is dropped, not rounded", "UTC0", at(1'700'000'000, 999), "2023/11/14 22:13:20 "},
      {"24-hour clock, zero padded", "UTC0", at(1'709'251'199), "2024/02/29 23:59:59 "},
      {"east of UTC crosses midnight", "XST-3", at(1'709'251'199), "2024/03/01 02:59:59 "},
      {"west of UTC", "XST5", at(1'700'000'000), "2023/11/14 17:13:20 "},
      {"just before the epoch keeps its second", "UTC0", at(0, -1), "1969/12/31 23:59:59 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedZone zone(c.tz);
    EXPECT_EQ(logStamp(c.t), c.want);
  }
}

TEST(FormatLogRecord, AddsLineFeedOnlyWhenMissing) {
  struct Case {
    const char* name;
    std::string_view message;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "MCP server started with PID: 42", "2024/03/01 02:59:59 MCP server started with PID: 42\n"},
      {"already ends with a line feed", "done\n", "2024/03/01 02:59:59 done\n"},
      {"only the last one counts", "a\n\n", "2024/03/01 02:59:59 a\n\n"},
      {"embedded line feeds stay", "map[text:a\nb]", "2024/03/01 02:59:59 map[text:a\nb]\n"},
      {"empty message", "", "2024/03/01 02:59:59 \n"},
      {"trailing carriage return is not a line feed", "x\r", "2024/03/01 02:59:59 x\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatLogRecord("2024/03/01 02:59:59 ", c.message), c.want);
  }
}

// logLine writes to the real standard error; capture it through GoogleTest and check the record
// shape, with the stamp taken from the clock around the call.
TEST(LogLine, WritesOneStampedRecordToStandardError) {
  FixedZone zone("UTC0");
  testing::internal::CaptureStderr();
  const auto before = std::chrono::system_clock::now();
  logLine("Sending MCP request: {}");
  logLine("two\nlines\n");
  const auto after = std::chrono::system_clock::now();
  flushLog();
  const std::string got = testing::internal::GetCapturedStderr();

  const std::string want1 = formatLogRecord(logStamp(before), "Sending MCP request: {}") +
                            formatLogRecord(logStamp(before), "two\nlines\n");
  const std::string want2 = formatLogRecord(logStamp(after), "Sending MCP request: {}") +
                            formatLogRecord(logStamp(after), "two\nlines\n");
  // The second may tick between the two records; then one of them carries each stamp.
  const std::string mixed = formatLogRecord(logStamp(before), "Sending MCP request: {}") +
                            formatLogRecord(logStamp(after), "two\nlines\n");
  EXPECT_TRUE(got == want1 || got == want2 || got == mixed) << got;
}

// Concurrent records reach stderr whole, each exactly once: small ones that are handed to another
// thread's write and gathered there, and records far larger than a pipe holds, which take several
// partial writes.
TEST(LogLine, ConcurrentRecordsNeverInterleave) {
  struct Case {
    std::size_t size;
    int records;
  };
  for (const Case c : {Case{100, 3000}, Case{128 * 1024, 20}}) {
    SCOPED_TRACE(c.size);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    });
    const int savedStderr = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);

    constexpr int kThreads = 4;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t, c] {
        const std::string message(c.size, static_cast<char>('a' + t));
        for (int i = 0; i < c.records; ++i) logLine(message);
      });
    }
    // Every record is written once the log is flushed: a writer whose turn ran out has passed
    // the rest to the log's own thread.
    for (auto& w : writers) w.join();
    flushLog();
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    reader.join();
    ::close(fds[0]);

    // Every line is a stamp and then one thread's letter, whole.
    std::map<char, int> perThread;
    std::size_t pos = 0;
    while (pos < got.size()) {
      const std::size_t nl = got.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      const std::string_view line(got.data() + pos, nl - pos);
      ASSERT_EQ(line.size(), 20 + c.size) << "at byte " << pos;
      const std::string_view body = line.substr(20);
      ASSERT_EQ(body.find_first_not_of(body[0]), std::string_view::npos) << "at byte " << pos;
      ++perThread[body[0]];
      pos = nl + 1;
    }
    EXPECT_EQ(perThread, (std::map<char, int>{{'a', c.records}, {'b', c.records}, {'c', c.records}, {'d', c.records}}));
  }
}

// A thread that gathers its writes schedules one flush per round; its records keep their place
// among those of a thread that does not gather, and a large record is handed on at once.
TEST(LogLine, GatheredRecordsKeepTheirOrder) {
  char path[] = "/tmp/mhb-log-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const int savedStderr = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);

  std::vector<void (*)()> scheduled;
  std::thread ioThread([&] {
    gatherLogWritesOnThisThread([&scheduled](void (*flush)()) { scheduled.push_back(flush); });
    logLine("one");
    writeLogRecords(logStamp(std::chrono::system_clock::now()) + "two\n");
    std::thread other([] { logLine("three"); });
    other.join();
    scheduled.back()();
    logLine("four");
    scheduled.back()();
    logLine("five");
    logLine(std::string(100 * 1024, 'L'));
    gatherLogWritesOnThisThread(nullptr);
  });
  ioThread.join();
  flushLog();
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);

  std::string messages;  // without the stamps
  for (std::size_t pos = 0; pos < text.size(); pos = text.find('\n', pos) + 1) messages += text.substr(pos + 20, text.find('\n', pos) - pos - 20) + ";";
  EXPECT_EQ(messages, "one;two;three;four;five;" + std::string(100 * 1024, 'L') + ";");
  EXPECT_EQ(scheduled.size(), 3U);
}

// A stream that nobody reads, for DiagnosticWriter: its writes wait until the test opens it.
struct HeldStream {
  static inline std::mutex mu;
  static inline std::condition_variable opened;
  static inline bool open = false;
  static inline std::string got;
  static inline int writes = 0;
  static void write(const std::string_view* parts, std::size_t count) noexcept {
    std::unique_lock lock(mu);
    ++writes;
    opened.wait(lock, [] { return open; });
    for (std::size_t i = 0; i < count; ++i) got.append(parts[i]);
  }
  static void reset() {
    std::lock_guard lock(mu);
    open = false;
    got.clear();
    writes = 0;
  }
  static void letGo() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    opened.notify_all();
  }
  static int writesBegun() {
    std::lock_guard lock(mu);
    return writes;
  }
};

std::string testStamp() { return "STAMP "; }

// While the stream is not read, records are queued and nobody waits; past the limit a record is
// dropped whole and counted, and once writes go through again one record says how many were
// dropped, where they were: before the next record when one comes, else on its own.
TEST(DiagnosticWriter, AStalledStreamHoldsUpNoOneAndDropsPastItsLimit) {
  const std::string record(100, 'r');
  const std::string rec = record + "\n";
  for (const bool recordAfter : {true, false}) {
    SCOPED_TRACE(recordAfter ? "a record after the gap" : "nothing after the gap");
    HeldStream::reset();
    std::string want;
    {
      DiagnosticWriter writer(HeldStream::write, testStamp, 500);
      ASSERT_TRUE(writer.add("first\n", nullptr, true));
      // The first write is under way and blocked: what comes now waits behind it.
      for (int i = 0; i < 100 && HeldStream::writesBegun() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto started = std::chrono::steady_clock::now();
      int accepted = 0;
      for (int i = 0; i < 8; ++i) accepted += writer.add(rec, nullptr, true) ? 1 : 0;
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
      EXPECT_EQ(accepted, 5);  // 505 bytes queued: the next three are dropped
      EXPECT_EQ(writer.dropped(), 3U);
      EXPECT_FALSE(writer.flush(std::chrono::milliseconds(20)));
      const std::uint64_t end = writer.queuedUpTo();
      std::atomic<bool> called{false};
      writer.whenWritten(end, [&called] { called = true; });
      EXPECT_FALSE(called.load());

      HeldStream::letGo();
      if (recordAfter) {
        // Accepted once the queue was taken for writing, with the notice in front of it.
        ASSERT_TRUE(testsupport::eventually([] { return HeldStream::writesBegun() >= 2; }, std::chrono::seconds(5)));
        EXPECT_TRUE(writer.add("after\n", nullptr, true));
      }
      EXPECT_TRUE(writer.flush(std::chrono::seconds(5)));
      EXPECT_TRUE(testsupport::eventually([&] { return called.load(); }, std::chrono::seconds(5)));
      want = "first\n" + rec + rec + rec + rec + rec + "STAMP Dropped 3 diagnostic records: standard error was not read\n" +
             (recordAfter ? "after\n" : "");
    }
    std::lock_guard lock(HeldStream::mu);
    EXPECT_EQ(HeldStream::got, want);
  }
}

}  // namespace
}  // namespace mcpbridge

namespace mcpbridge {
namespace {

TEST(EscapeTerminalControls, OnlyWhatActsOnATerminalChanges) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text, tab, line feed and backslash", "a\tb\nc\\d \"é\"", "a\tb\nc\\d \"é\""},
      {"C0 controls", std::string("\x1b]0;pwned\x07\x1b[2J\r\x08\x0b\x0c\x00|", 20),
       "\\x1b]0;pwned\\a\\x1b[2J\\r\\b\\v\\f\\x00|"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 controls", "\xc2\x80 \xc2\x9b \xc2\x9f \xc2\xa0", "\\u0080 \\u009b \\u009f \xc2\xa0"},
      {"bidirectional overrides", "\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9 \xe2\x80\xa9 \xe2\x81\xaa",
       "\\u202a\\u202e\\u2066\\u2069 \xe2\x80\xa9 \xe2\x81\xaa"},
      {"invalid UTF-8 stays", "\xc2 \xe2\x80 \xff\xfe", "\xc2 \xe2\x80 \xff\xfe"},
      {"cut at the end", "x\xc2", "x\xc2"},
  };
  for (const auto& c : cases) {
    // Long texts are looked at 16 bytes at a time: each case also sits at other offsets, with a
    // run of plain text after it.
    for (const std::size_t pad : {0, 1, 15, 16, 37}) {
      SCOPED_TRACE(std::string(c.name) + ", after " + std::to_string(pad) + " bytes");
      std::string text = std::string(pad, 'p') + c.in + std::string(pad, 'q');
      escapeTerminalControls(text);
      EXPECT_EQ(text, std::string(pad, 'p') + c.want + std::string(pad, 'q'));
    }
  }
  std::string prefixed = "\x1b stays before from, \x1b not after";
  escapeTerminalControls(prefixed, 2);
  EXPECT_EQ(prefixed, "\x1b stays before from, \\x1b not after");
}

TEST(LogLine, EscapesControlsInEveryRecord) {
  testing::internal::CaptureStderr();
  logLine("Received MCP response: map[text:\x1b[2J\r\nnext line]");
  std::string batch;
  appendLogRecord(batch, "Received MCP response for ID: ", "id\xc2\x9b");
  writeLogRecords(std::move(batch));
  flushLog();
  const std::string got = testing::internal::GetCapturedStderr();
  EXPECT_NE(got.find("Received MCP response: map[text:\\x1b[2J\\r\nnext line]\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Received MCP response for ID: id\\u009b\n"), std::string::npos) << got;
}

// logLineLarge writes what logLine writes for prefix + text, whether the text is written from where
// it lies (large, nothing to escape) or copied into the record (small, or something to escape).
TEST(LogLineLarge, WritesTheSameBytesAsLogLine) {
  const std::string large(200 * 1024, 'x');
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"small", "{\"id\":\"a\"}"},
      {"large", large},
      {"large, ends with a line feed", large + "\n"},
      {"large, with a control to escape", large + "\x1b[2J" + large},
      {"large, with a bidirectional override", "\xe2\x80\xae" + large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    logLine("Sending MCP request: " + c.text);
    logLineLarge("Sending MCP request: ", c.text);
    flushLog();
    const std::string got = testing::internal::GetCapturedStderr();
    // Two records, the same but perhaps for their stamps (the second may tick between them).
    ASSERT_EQ(got.size() % 2, 0U);
    const std::string_view first = std::string_view(got).substr(0, got.size() / 2);
    const std::string_view second = std::string_view(got).substr(got.size() / 2);
    EXPECT_EQ(first.substr(20), second.substr(20));
    EXPECT_EQ(first.back(), '\n');
  }
}

// A thread that becomes the access log's writer while others log without pause returns after a
// bounded turn, rather than writing their records for as long as they keep coming. Standard
// output is a small pipe read slowly, so the records come faster than they can be written.
TEST(WriteAccessRecord, WriterTurnIsBoundedUnderSteadyLogging) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const int savedStdout = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);

  std::atomic<bool> returned{false};
  std::atomic<bool> gaveUp{false};
  std::thread reader([&, fd = fds[0]] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
      if (!returned && !gaveUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // about 800 KB/s
    }
  });
  std::vector<std::thread> loggers;
  std::thread starter([&] {
    // This thread's first record is then being written: the others hand theirs to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int t = 0; t < 3; ++t) {
      loggers.emplace_back([&] {
        const std::string message = std::string(200, 'x') + "\n";
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!returned) {
          if (std::chrono::steady_clock::now() > giveUp) {
            gaveUp = true;
            break;
          }
          writeAccessRecord(message);
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    }
  });
  writeAccessRecord(std::string(64 * 1024, 'y') + "\n");
  const bool othersStillLogging = !gaveUp;
  returned = true;
  starter.join();
  for (auto& t : loggers) t.join();
  flushLog();
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(othersStillLogging);
}

}  // namespace
}  // namespace mcpbridge
