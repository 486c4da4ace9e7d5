// Standard error read by someone who stops reading for a while (a terminal scrolled back, a
// supervisor's pipe, a journal that falls behind): the service's diagnostics wait for the reader
// on a thread of their own, so /health and every answer that logged nothing answer at once, a
// call answers once its own records are written, every record comes out in order once the reader
// is back, and past 64 MiB of unwritten records new ones are dropped whole, counted and noted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/http_client.hpp"
#include "e2e/log_text.hpp"
#include "e2e/ports.hpp"
#include "e2e/service.hpp"
#include "support/time_allowance.hpp"

namespace mcpbridge::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The number after `name` (with its labels) in a scrape; -1 when the sample is missing.
long long sampleValue(const std::string& scrape, const std::string& name) {
  const auto at = scrape.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::atoll(scrape.c_str() + at + name.size() + 2);
}

// Callers that call echo in a loop, each under ids of its own, until told to stop.
class Callers {
 public:
  Callers(std::uint16_t port, int count, std::size_t argumentBytes) {
    const std::string body = toolBody("echo", R"({"text":")" + std::string(argumentBytes, 'x') + R"("})");
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, body, i] {
        for (int n = 0; !stop_; ++n) {
          const std::string id = "c" + std::to_string(i) + "-" + std::to_string(n);
          try {
            const HttpResponse r = http(port, "POST", "/api/mcp/tools/call", {{"X-Request-ID", id}}, body, 60s);
            (r.status == 200 ? answered_ : failed_) += 1;
          } catch (const std::exception&) {
            failed_ += 1;
          }
        }
      });
    }
  }
  ~Callers() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int answered() const { return answered_; }
  int failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::vector<std::thread> threads_;
};

// The id a call's record names, and which of its four records it is (0 to 3, in the order they
// must come); -1 for another record.
int callRecord(const std::string& m, std::string& id) {
  static const std::string kSending = "Sending MCP request: ";
  static const std::string kReceivedFor = "Received MCP response for ID: ";
  static const std::string kDelivered = "Response delivered for ID: ";
  static const std::string kResult = "Received MCP response: map[";
  if (startsWith(m, kReceivedFor)) return id = m.substr(kReceivedFor.size()), 1;
  if (startsWith(m, kDelivered)) return id = m.substr(kDelivered.size()), 2;
  if (startsWith(m, kSending)) {
    const auto at = m.find(R"("id":")");
    if (at == std::string::npos || m.find("tools/call") == std::string::npos) return -1;
    id = m.substr(at + 6, m.find('"', at + 6) - at - 6);
    return 0;
  }
  if (startsWith(m, kResult) && m.find("map[arguments:") != std::string::npos) {
    const auto at = m.rfind(" id:");
    if (at == std::string::npos) return -1;
    id = m.substr(at + 4, m.size() - at - 5);  // up to the closing "]"
    return 3;
  }
  return -1;
}

TEST(Diagnostics, AStoppedReaderOfStandardErrorHoldsUpOnlyTheAnswersWhoseRecordsItHolds) {
  struct Case {
    const char* name;
    int callers;
    std::size_t argumentBytes;
    bool drops;
  };
  const Case cases[] = {
      // 16 calls of 32 KiB of records each: far more than the pipe holds.
      {"within the limit", 16, 16 * 1024, false},
      // 40 calls of 2 MiB of records each, while the reader is away.
      {"past 64 MiB unwritten", 40, 1024 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o;
    o.stderrThroughPipe = true;
    const std::uint16_t adminPort = freePort();
    o.env = {{"BRIDGE_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)}};
    ASSERT_TRUE(s.start(o));
    ASSERT_TRUE(s.waitReady());

    const auto scrape = [&] {
      return sampleValue(http(adminPort, "GET", "/metrics", {}, {}, 10s).body,
                         R"(mcp_http_bridge_log_records_dropped_total{stream="stderr"})");
    };
    s.pauseStderr();
    Callers callers(s.port(), c.callers, c.argumentBytes);
    // Past the limit, the probes begin once it is reached: making 80 MiB of records takes CPU
    // time that would hold the probes up on a machine with one CPU, the reader or not.
    if (c.drops) {
      EXPECT_TRUE(eventually([&] { return scrape() > 0; }, 30s));
    }
    // 200 probes, 25 ms apart, for the 5 s the reader is away.
    std::vector<Clock::duration> took;
    for (int i = 0; i < 200; ++i) {
      const auto sent = Clock::now();
      const HttpResponse r = http(s.port(), "GET", "/health", {}, {}, 10s);
      took.push_back(Clock::now() - sent);
      EXPECT_EQ(r.status, 200) << i;
      std::this_thread::sleep_for(25ms);
    }
    const long long droppedWhileAway = scrape();
    s.resumeStderr();
    callers.stop();

    std::sort(took.begin(), took.end());
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_LT(took.back(), testsupport::timeAllowance(1s))
        << "slowest " << ms(took.back()) << " ms, p99 " << ms(took[197]) << " ms, median " << ms(took[100]) << " ms";
    EXPECT_EQ(callers.failed(), 0);
    EXPECT_GT(callers.answered(), c.callers - 1);

    if (c.drops) {
      EXPECT_GT(droppedWhileAway, 0);
      const long long dropped = scrape();
      EXPECT_EQ(dropped, droppedWhileAway) << "nothing is dropped once the reader is back";
      const std::string notice = "Dropped " + std::to_string(dropped) + " diagnostic records: standard error was not read";
      ASSERT_TRUE(s.waitForStderr(notice + "\n", 20s));
      const std::vector<std::string> lines = logMessages(s.stderrText());
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& m) { return startsWith(m, "Dropped "); }), 1);
      continue;
    }

    EXPECT_EQ(scrape(), 0);
    // Every call's four records, each once and in their order, once the reader has caught up.
    std::map<std::string, std::vector<int>> byCall;
    const auto collect = [&] {
      byCall.clear();
      std::string id;
      for (const std::string& m : logMessages(s.stderrText())) {
        if (const int kind = callRecord(m, id); kind >= 0 && id != "init") byCall[id].push_back(kind);
      }
      return std::count_if(byCall.begin(), byCall.end(), [](const auto& e) { return e.second.size() == 4; }) == callers.answered();
    };
    EXPECT_TRUE(eventually(collect, 20s)) << byCall.size() << " calls logged, " << callers.answered() << " answered";
    EXPECT_EQ(static_cast<int>(byCall.size()), callers.answered());
    for (const auto& [id, kinds] : byCall) EXPECT_EQ(kinds, (std::vector<int>{0, 1, 2, 3})) << id;
  }
}

}  // namespace
}  // namespace mcpbridge::e2e
