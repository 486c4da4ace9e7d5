// How the service ends. Without BRIDGE_DRAIN_TIMEOUT and BRIDGE_EXIT_WITH_MCP_SERVER: only by a
// signal's default action (or its HTTP server's failure), its MCP server in its own process
// group. With them: a drain that answers every call in flight and exits 0, an exit with status 1
// when the MCP server goes, and nothing the MCP server started left behind.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/files.hpp"
#include "e2e/http_client.hpp"
#include "e2e/log_text.hpp"
#include "e2e/service.hpp"
#include "support/time_allowance.hpp"

namespace mcpbridge::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Options for the fake server recording its pid in the service's temp dir, plus `extra`.
ServiceOptions withPidFile(const Service& s, Env extra = {}) {
  ServiceOptions o;
  o.env = {{"FAKE_MCP_PID_FILE", s.file("mcp-pid")}};
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  return o;
}

// Calls the fake server's sleep tool from `count` threads at once.
class Calls {
 public:
  Calls(std::uint16_t port, int count, int ms) {
    results_.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < results_.size(); ++i) {
      threads_.emplace_back([this, port, ms, i] {
        try {
          results_[i] = http(port, "POST", "/api/mcp/tools/call", {{"X-Request-ID", "call-" + std::to_string(i)}},
                             toolBody("sleep", R"({"ms":)" + std::to_string(ms) + "}"));
        } catch (const std::exception& e) {
          results_[i].body = e.what();
        }
        ends_[i] = Clock::now();
      });
    }
  }
  ~Calls() { join(); }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  const std::vector<HttpResponse>& results() {
    join();
    return results_;
  }
  Clock::time_point end(std::size_t i) {
    join();
    return ends_[i];
  }

 private:
  std::vector<HttpResponse> results_;
  Clock::time_point ends_[64];
  std::vector<std::thread> threads_;
};

// How many tools/call lines the service has sent (all of them are then in flight).
std::size_t callsSent(const Service& s) {
  std::size_t n = 0;
  for (const auto& m : logMessages(s.stderrText())) n += startsWith(m, "Sending MCP request: ") && m.find("tools/call") != std::string::npos;
  return n;
}

bool connectRefused(std::uint16_t port) {
  try {
    RawConnection c(port);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

TEST(LifecycleSettings, InvalidValuesEndTheStartBeforeTheMCPServerIsLaunched) {
  struct Case {
    const char* name;
    Env env;
    std::string line;
  };
  const Case cases[] = {
      {"not a duration", {{"BRIDGE_DRAIN_TIMEOUT", "soon"}},
       R"(Invalid BRIDGE_DRAIN_TIMEOUT: invalid duration "soon" (want a duration such as 30s or 1m30s))"},
      {"no unit", {{"BRIDGE_DRAIN_TIMEOUT", "30"}},
       R"(Invalid BRIDGE_DRAIN_TIMEOUT: missing unit in duration "30" (want a duration such as 30s or 1m30s))"},
      {"zero", {{"BRIDGE_DRAIN_TIMEOUT", "0s"}}, R"(Invalid BRIDGE_DRAIN_TIMEOUT: "0s" is not above zero)"},
      {"negative", {{"BRIDGE_DRAIN_TIMEOUT", "-5s"}}, R"(Invalid BRIDGE_DRAIN_TIMEOUT: "-5s" is not above zero)"},
      {"a word", {{"BRIDGE_EXIT_WITH_MCP_SERVER", "yes"}}, R"(Invalid BRIDGE_EXIT_WITH_MCP_SERVER: "yes" (want 1 or 0))"},
      {"a number but 0 or 1", {{"BRIDGE_EXIT_WITH_MCP_SERVER", "2"}}, R"(Invalid BRIDGE_EXIT_WITH_MCP_SERVER: "2" (want 1 or 0))"},
      {"no I/O threads", {{"BRIDGE_IO_THREADS", "0"}},
       R"(Invalid BRIDGE_IO_THREADS: "0" (want a whole number from 1 to 256))"},
      {"too many I/O threads", {{"BRIDGE_IO_THREADS", "257"}},
       R"(Invalid BRIDGE_IO_THREADS: "257" (want a whole number from 1 to 256))"},
      {"I/O threads as a word", {{"BRIDGE_IO_THREADS", "four"}},
       R"(Invalid BRIDGE_IO_THREADS: "four" (want a whole number from 1 to 256))"},
      {"the first invalid one in the table", {{"BRIDGE_IO_THREADS", "x"}, {"BRIDGE_DRAIN_TIMEOUT", "0s"}},
       R"(Invalid BRIDGE_DRAIN_TIMEOUT: "0s" is not above zero)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ASSERT_TRUE(s.start(withPidFile(s, c.env)));
    EXPECT_EQ(s.waitExit(), 1);
    EXPECT_EQ(logMessages(s.stderrText()), std::vector<std::string>{c.line});
    EXPECT_FALSE(std::filesystem::exists(s.file("mcp-pid"))) << "the MCP server was launched";
  }
}

// With neither setting the service has no handler: SIGTERM and SIGINT end it by their default
// action, with nothing logged, and its MCP server shares its process group (a terminal's Ctrl+C
// reaches both). An empty value and 0 count as unset.
TEST(Lifecycle, WithoutTheSettingsASignalEndsTheServiceByItsDefaultAction) {
  struct Case {
    const char* name;
    int sig;
    Env env;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, {}},
      {"SIGINT", SIGINT, {}},
      {"empty and 0", SIGTERM, {{"BRIDGE_DRAIN_TIMEOUT", ""}, {"BRIDGE_EXIT_WITH_MCP_SERVER", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ASSERT_TRUE(s.start(withPidFile(s, c.env)));
    ASSERT_TRUE(s.waitReady());
    const auto mcp = readPidFile(s.file("mcp-pid"));
    ASSERT_TRUE(mcp);
    EXPECT_EQ(::getpgid(*mcp), ::getpgid(s.pid()));
    const std::string before = s.stderrText();
    ASSERT_EQ(::kill(s.pid(), c.sig), 0);
    EXPECT_EQ(s.waitExit(), 128 + c.sig);
    EXPECT_EQ(s.stderrText(), before);
  }
}

TEST(Lifecycle, WithBothSettingsTheMCPServerLeadsAProcessGroupOfItsOwn) {
  Service s;
  ASSERT_TRUE(s.start(withPidFile(s, {{"BRIDGE_DRAIN_TIMEOUT", "5s"}, {"BRIDGE_EXIT_WITH_MCP_SERVER", "1"}})));
  ASSERT_TRUE(s.waitReady());
  const auto mcp = readPidFile(s.file("mcp-pid"));
  ASSERT_TRUE(mcp);
  EXPECT_EQ(::getpgid(*mcp), *mcp);
}

// 50 calls of 2 s in flight, then SIGTERM: the listener refuses within 100 ms, every call is
// answered 200 over a connection that then closes, and the service exits 0 once they are,
// having ended its MCP server (which exits when its input closes). Exiting with the MCP server
// is set too: the drain's own stop of it does not count as its going.
TEST(Lifecycle, DrainAnswersEveryCallInFlightThenExitsZero) {
  Service s;
  ASSERT_TRUE(s.start(withPidFile(s, {{"BRIDGE_DRAIN_TIMEOUT", "30s"}, {"BRIDGE_EXIT_WITH_MCP_SERVER", "1"}})));
  ASSERT_TRUE(s.waitReady());
  const auto mcp = readPidFile(s.file("mcp-pid"));
  ASSERT_TRUE(mcp);

  constexpr int kCalls = 50;
  Calls calls(s.port(), kCalls, 2000);
  ASSERT_TRUE(eventually([&] { return callsSent(s) == kCalls; }, 10s)) << callsSent(s) << " calls sent";
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
  while (!connectRefused(s.port()) && Clock::now() - signalled < 5s) std::this_thread::sleep_for(2ms);
  const auto refusedAfter = Clock::now() - signalled;
  EXPECT_LT(refusedAfter, testsupport::timeAllowance(100ms)) << std::chrono::duration_cast<std::chrono::milliseconds>(refusedAfter).count() << " ms";

  const auto& results = calls.results();
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].status, 200) << results[i].body;
    EXPECT_EQ(results[i].header("Connection"), "close");
  }
  EXPECT_EQ(s.waitExit(10s), 0);
  const auto exitedAfter = Clock::now() - signalled;
  EXPECT_LT(exitedAfter, testsupport::timeAllowance(2500ms)) << std::chrono::duration_cast<std::chrono::milliseconds>(exitedAfter).count() << " ms";
  EXPECT_FALSE(processAlive(*mcp));

  std::vector<std::string> lines = logMessages(s.stderrText());
  std::erase_if(lines, [](const std::string& m) {
    return isReaderLine(m) || startsWith(m, "Sending MCP request: ") || startsWith(m, "Received MCP response: ");
  });
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Draining: the service stops after the calls in flight (at most 30s)",
                                            "Stopping MCP server (PID: " + std::to_string(*mcp) + ")",
                                            "Drained; exiting"}));
}

// A call longer than the drain's time-out: 503 "service is stopping" at the time-out, with the
// connection closed after it; the access log records it; the drain still exits 0.
TEST(Lifecycle, ACallLongerThanTheDrainTimeOutGets503) {
  Service s;
  ASSERT_TRUE(s.start(withPidFile(s, {{"BRIDGE_DRAIN_TIMEOUT", "1s"}})));
  ASSERT_TRUE(s.waitReady());
  Calls calls(s.port(), 1, 8000);
  ASSERT_TRUE(eventually([&] { return callsSent(s) == 1; }, 10s));
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
  const HttpResponse& r = calls.results()[0];
  const auto answeredAfter = calls.end(0) - signalled;
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"service is stopping"})");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_GE(answeredAfter, 900ms);
  EXPECT_LT(answeredAfter, 2s);
  EXPECT_EQ(s.waitExit(), 0);
  EXPECT_NE(s.stdoutText().find("| 503 |"), std::string::npos) << s.stdoutText();
}

// Connections idle between requests (a proxy's keep-alive pool) do not hold a drain: it ends as
// soon as the call in flight is answered, long before its time-out. A connection that has sent
// half a request is not idle: it holds the drain until the time-out.
TEST(Lifecycle, ADrainEndsOnceEveryOpenConnectionIsIdle) {
  Service s;
  ASSERT_TRUE(s.start(withPidFile(s, {{"BRIDGE_DRAIN_TIMEOUT", "20s"}})));
  ASSERT_TRUE(s.waitReady());
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConnection>(s.port()));
    idle.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(idle.back()->receive(300ms).bytes.find("200 OK"), std::string::npos);
  }
  Calls calls(s.port(), 1, 1000);
  ASSERT_TRUE(eventually([&] { return callsSent(s) == 1; }, 10s));
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
  EXPECT_EQ(calls.results()[0].status, 200);
  EXPECT_EQ(s.waitExit(10s), 0);
  const auto exitedAfter = Clock::now() - signalled;
  EXPECT_LT(exitedAfter, testsupport::timeAllowance(5s))
      << std::chrono::duration_cast<std::chrono::milliseconds>(exitedAfter).count() << " ms";

  Service half;
  ASSERT_TRUE(half.start(withPidFile(half, {{"BRIDGE_DRAIN_TIMEOUT", "2s"}})));
  ASSERT_TRUE(half.waitReady());
  RawConnection sending(half.port());
  sending.send("GET /health HTTP/1.1\r\nHost:");
  std::this_thread::sleep_for(100ms);
  const auto halfSignalled = Clock::now();
  ASSERT_EQ(::kill(half.pid(), SIGTERM), 0);
  EXPECT_EQ(half.waitExit(20s), 0);
  EXPECT_GE(Clock::now() - halfSignalled, 1900ms);
}

// BRIDGE_EXIT_WITH_MCP_SERVER=1 and the MCP server killed with calls in flight: each gets 503
// "MCP server exited" at once, the line is logged, and the service exits 1.
TEST(Lifecycle, AnInstanceThatExitsWithItsMCPServerAnswersItsCallsAtOnce) {
  Service s;
  ASSERT_TRUE(s.start(withPidFile(s, {{"BRIDGE_EXIT_WITH_MCP_SERVER", "1"}})));
  ASSERT_TRUE(s.waitReady());
  const auto mcp = readPidFile(s.file("mcp-pid"));
  ASSERT_TRUE(mcp);
  constexpr int kCalls = 5;
  Calls calls(s.port(), kCalls, 8000);
  ASSERT_TRUE(eventually([&] { return callsSent(s) == kCalls; }, 10s));
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(*mcp, SIGKILL), 0);
  for (std::size_t i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls.results()[i].status, 503);
    EXPECT_EQ(calls.results()[i].body, R"({"error":"MCP server exited"})");
    EXPECT_LT(calls.end(i) - killed, 100ms);
  }
  EXPECT_EQ(s.waitExit(), 1);
  EXPECT_TRUE(s.waitForStderr("MCP server exited; exiting so that a fresh instance can start\n"));
}

// An MCP server started through a shell that leaves a process of its own running: however the
// service ends it, nothing of it remains. The last row's server ignores SIGTERM as well, and
// only the drain's SIGKILL ends it.
TEST(Lifecycle, NothingTheMCPServerStartedOutlivesIt) {
  enum class End { Drain, ServerKilled, FailedStart, SecondSignal };
  struct Case {
    const char* name;
    End end;
    Env env;
    int want;  // exit status
  };
  const Case cases[] = {
      {"a drain's end", End::Drain, {{"BRIDGE_DRAIN_TIMEOUT", "5s"}}, 0},
      {"an exit with the MCP server", End::ServerKilled, {{"BRIDGE_EXIT_WITH_MCP_SERVER", "1"}}, 1},
      {"a failed start", End::FailedStart, {{"BRIDGE_EXIT_WITH_MCP_SERVER", "1"}, {"FAKE_MCP_INIT", "error"}}, 1},
      {"a second signal", End::SecondSignal, {{"BRIDGE_DRAIN_TIMEOUT", "30s"}}, 128 + SIGTERM},
      {"a drain's SIGKILL", End::Drain,
       {{"BRIDGE_DRAIN_TIMEOUT", "5s"}, {"FAKE_MCP_LINGER", "1"}, {"FAKE_MCP_IGNORE_TERM", "1"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    // The service's child is a shell; the fake server and a sleep are the shell's children.
    const std::string wrapper = s.file("mcp-wrapper");
    writeFile(wrapper, "#!/bin/sh\nexec sh -c 'sleep 1000 & echo $! > \"$1\"; \"$0\"' '" + MHB_FAKE_SERVER_BIN + "' '" +
                           s.file("grandchild-pid") + "'\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    ServiceOptions o = withPidFile(s, c.env);
    o.serverPath = wrapper;
    ASSERT_TRUE(s.start(o));
    const auto grandchild = readPidFile(s.file("grandchild-pid"));
    ASSERT_TRUE(grandchild);
    const auto mcp = readPidFile(s.file("mcp-pid"));
    ASSERT_TRUE(mcp);
    if (c.end != End::FailedStart) {
      ASSERT_TRUE(s.waitReady());
    }
    std::optional<Calls> calls;
    switch (c.end) {
      case End::Drain:
        ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
        break;
      case End::ServerKilled:
        ASSERT_EQ(::kill(*mcp, SIGKILL), 0);
        break;
      case End::FailedStart:
        break;
      case End::SecondSignal:
        calls.emplace(s.port(), 1, 8000);
        ASSERT_TRUE(eventually([&] { return callsSent(s) == 1; }, 10s));
        ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
        ASSERT_TRUE(s.waitForStderr("Draining: "));
        ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
        break;
    }
    EXPECT_EQ(s.waitExit(testsupport::timeAllowance(10s)), c.want);
    EXPECT_TRUE(eventually([&] { return !processAlive(*mcp) && !processAlive(*grandchild); }, testsupport::timeAllowance(5s)))
        << "MCP server " << processAlive(*mcp) << ", its own process " << processAlive(*grandchild);
    if (processAlive(*grandchild)) ::kill(*grandchild, SIGKILL);
    if (processAlive(*mcp)) ::kill(*mcp, SIGKILL);
  }
}

}  // namespace
}  // namespace mcpbridge::e2e
