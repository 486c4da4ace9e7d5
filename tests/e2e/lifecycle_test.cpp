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
#include "e2e/ports.hpp"
#include "e2e/resource_probes.hpp"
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

// Options for an MCP server started through a shell that leaves a process of its own running: the
// service's child is a shell, the fake server (its pid in "mcp-pid") and a sleep (its pid in
// "grandchild-pid") are the shell's children.
ServiceOptions throughShell(const Service& s, Env extra) {
  const std::string wrapper = s.file("mcp-wrapper");
  writeFile(wrapper, "#!/bin/sh\nexec sh -c 'sleep 1000 & echo $! > \"$1\"; \"$0\"' '" + MHB_FAKE_SERVER_BIN + "' '" +
                         s.file("grandchild-pid") + "'\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  ServiceOptions o = withPidFile(s, std::move(extra));
  o.serverPath = wrapper;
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

// Connections idle between requests (a proxy's keep-alive pool) are closed at a drain's start,
// so they do not hold it: it ends as soon as the call in flight is answered, long before its
// time-out. A connection that has sent half a request is not idle: it holds the drain until the
// time-out.
TEST(Lifecycle, ADrainClosesIdleConnectionsAndEndsOnceItsCallsAreAnswered) {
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
    ASSERT_TRUE(s.start(throughShell(s, c.env)));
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

// A stop request while the MCP server is launched or its handshake runs, with a drain set: the
// start ends there, the MCP server (which here never answers the handshake and ignores the end of
// its input) and everything it started are ended as a drain ends them, and the service exits 0; a
// second request kills the tree at once. Without the drain setting the request ends the service
// by its default action, as before.
TEST(Lifecycle, AStopRequestDuringTheStartLeavesNothing) {
  struct Case {
    const char* name;
    Env env;
    int signals;
    int sig;
    int want;  // exit status
    bool logs;  // "Stopped during start-up; exiting" and the stop line
  };
  const Env silent = {{"FAKE_MCP_INIT", "silent"}, {"FAKE_MCP_LINGER", "1"}};
  const auto with = [&](Env more) {
    Env env = silent;
    env.insert(env.end(), more.begin(), more.end());
    return env;
  };
  const Case cases[] = {
      {"SIGTERM", with({{"BRIDGE_DRAIN_TIMEOUT", "30s"}}), 1, SIGTERM, 0, true},
      {"SIGINT", with({{"BRIDGE_DRAIN_TIMEOUT", "30s"}}), 1, SIGINT, 0, true},
      {"a server that ignores SIGTERM too", with({{"BRIDGE_DRAIN_TIMEOUT", "30s"}, {"FAKE_MCP_IGNORE_TERM", "1"}}), 1,
       SIGTERM, 0, true},
      {"a second request", with({{"BRIDGE_DRAIN_TIMEOUT", "30s"}, {"FAKE_MCP_IGNORE_TERM", "1"}}), 2, SIGTERM,
       128 + SIGTERM, true},
      {"without the drain setting", with({{"BRIDGE_EXIT_WITH_MCP_SERVER", "1"}}), 1, SIGTERM, 128 + SIGTERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ASSERT_TRUE(s.start(throughShell(s, c.env)));
    const auto grandchild = readPidFile(s.file("grandchild-pid"));
    const auto mcp = readPidFile(s.file("mcp-pid"));
    ASSERT_TRUE(grandchild && mcp);
    ASSERT_TRUE(s.waitForStderr(R"("method":"initialize")"));
    const std::string before = s.stderrText();
    const auto signalled = Clock::now();
    for (int i = 0; i < c.signals; ++i) {
      ASSERT_EQ(::kill(s.pid(), c.sig), 0);
      if (i + 1 < c.signals) {
        ASSERT_TRUE(s.waitForStderr("Stopped during start-up; exiting\n"));
      }
    }
    EXPECT_EQ(s.waitExit(testsupport::timeAllowance(10s)), c.want);
    const auto exitedAfter = Clock::now() - signalled;
    // Without the drain nothing of the service runs: its MCP server, in a process group of its
    // own, is left as it always was.
    if (c.logs) {
      EXPECT_TRUE(eventually([&] { return !processAlive(*mcp) && !processAlive(*grandchild); }, testsupport::timeAllowance(5s)))
          << "MCP server " << processAlive(*mcp) << ", its own process " << processAlive(*grandchild);
    } else {
      EXPECT_TRUE(processAlive(*mcp));
      // Before the leftovers are killed: their shell reports that on the same stream.
      EXPECT_EQ(s.stderrText(), before);
    }
    if (processAlive(*grandchild)) ::kill(*grandchild, SIGKILL);
    if (processAlive(*mcp)) ::kill(*mcp, SIGKILL);
    if (!c.logs) continue;
    // Its end of input, then SIGTERM, each given a second, as a drain's end.
    EXPECT_LT(exitedAfter, testsupport::timeAllowance(4s));
    std::vector<std::string> lines = logMessages(s.stderrText());
    std::erase_if(lines, [](const std::string& m) { return isReaderLine(m) || startsWith(m, "Sending MCP request: "); });
    // The shell is the service's child: its pid is in the started line.
    ASSERT_GE(lines.size(), 3U) << s.stderrText();
    const std::string started = lines[0];
    ASSERT_TRUE(startsWith(started, "MCP server started with PID: ")) << started;
    const std::string pid = started.substr(std::string("MCP server started with PID: ").size());
    EXPECT_EQ(lines, (std::vector<std::string>{started, "Stopped during start-up; exiting", "Stopping MCP server (PID: " + pid + ")"}));
  }
}

// Every way the service ends writes its last record before the process is gone: records are
// written by a thread of their own, and each exit waits for it (at most 2 s). Standard error is a
// pipe here, as under a supervisor.
TEST(Lifecycle, EveryWayOutWritesItsLastRecord) {
  enum class Then { Nothing, KillServer, Stop };
  struct Case {
    const char* name;
    Env env;
    std::string port;  // "" picks a free one
    Then then;
    int want;          // exit status
    std::string last;  // the last message but the reader's; "<pid>" stands for the MCP server's
  };
  OccupiedPort taken;
  const Case cases[] = {
      {"an invalid setting", {{"BRIDGE_DRAIN_TIMEOUT", "soon"}}, "", Then::Nothing, 1,
       R"(Invalid BRIDGE_DRAIN_TIMEOUT: invalid duration "soon" (want a duration such as 30s or 1m30s))"},
      {"a failed handshake", {{"FAKE_MCP_INIT", "error"}}, "", Then::Nothing, 1,
       "Failed to create HTTP bridge: failed to start MCP server: failed to initialize MCP connection: initialization "
       "failed: MCP error -32603: init exploded"},
      {"a port taken", {}, std::to_string(taken.port()), Then::Nothing, 1, "Stopping MCP server (PID: <pid>)"},
      {"an exit with the MCP server", {{"BRIDGE_EXIT_WITH_MCP_SERVER", "1"}}, "", Then::KillServer, 1,
       "Stopping MCP server (PID: <pid>)"},
      {"a drain's end", {{"BRIDGE_DRAIN_TIMEOUT", "5s"}}, "", Then::Stop, 0, "Drained; exiting"},
      {"a stop during the handshake", {{"BRIDGE_DRAIN_TIMEOUT", "5s"}, {"FAKE_MCP_INIT", "silent"}}, "", Then::Stop, 0,
       "Stopping MCP server (PID: <pid>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o = withPidFile(s, c.env);
    o.port = c.port;
    o.stderrThroughPipe = true;
    ASSERT_TRUE(s.start(o));
    std::string last = c.last;
    if (const auto at = last.find("<pid>"); at != std::string::npos) {
      const auto mcp = readPidFile(s.file("mcp-pid"));
      ASSERT_TRUE(mcp);
      last.replace(at, 5, std::to_string(*mcp));
      if (c.then == Then::KillServer) {
        ASSERT_TRUE(s.waitReady());
        ASSERT_EQ(::kill(*mcp, SIGKILL), 0);
      }
    }
    if (c.then == Then::Stop) {
      ASSERT_TRUE(s.waitForStderr(c.env.size() > 1 ? R"("method":"initialize")" : "HTTP bridge listening on port"));
      ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    }
    EXPECT_EQ(s.waitExit(testsupport::timeAllowance(10s)), c.want);
    const auto lastMessage = [&] {
      std::vector<std::string> lines = logMessages(s.stderrText());
      std::erase_if(lines, [](const std::string& m) { return isReaderLine(m); });
      return lines.empty() ? std::string() : lines.back();
    };
    EXPECT_TRUE(eventually([&] { return lastMessage() == last; }, 5s)) << lastMessage();
  }
}

// An MCP server that starts helpers in the background (each a double fork, as "sh -c 'cmd &'"
// does): with either setting the service adopts them and reaps each one as it ends, within a
// second, while its MCP server's own end stays for the exit watch and for stop, which report as
// before. Without the settings nothing is adopted, and a killed MCP server stays a zombie until
// stop, as it always has.
TEST(Lifecycle, AdoptedHelpersAreReapedAsTheyEnd) {
  enum class Then { Drain, ServerKilled, ServerEndsFirst, Nothing };
  struct Case {
    const char* name;
    Env env;
    int helpers;
    int afterMs;  // how long each helper lives once let go
    Then then;
  };
  const Case cases[] = {
      {"a drain, 3,000 helpers ending at once", {{"BRIDGE_DRAIN_TIMEOUT", "5s"}}, 3000, 0, Then::Drain},
      {"an exit with the MCP server, 3,000 helpers", {{"BRIDGE_EXIT_WITH_MCP_SERVER", "1"}}, 3000, 0, Then::ServerKilled},
      {"helpers that outlive their MCP server", {{"BRIDGE_DRAIN_TIMEOUT", "5s"}}, 100, 700, Then::ServerEndsFirst},
      {"neither setting", {}, 100, 0, Then::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ASSERT_TRUE(s.start(withPidFile(s, c.env)));
    ASSERT_TRUE(s.waitReady());
    const auto mcp = readPidFile(s.file("mcp-pid"));
    ASSERT_TRUE(mcp);
    const std::string args = R"({"afterMs":)" + std::to_string(c.afterMs) + R"(,"count":)" + std::to_string(c.helpers) + "}";
    const HttpResponse r = http(s.port(), "POST", "/api/mcp/tools/call", {}, toolBody("orphans", args));
    ASSERT_EQ(r.status, 200) << r.body;
    const bool serverKilledFirst = c.then == Then::ServerEndsFirst || c.then == Then::Nothing;
    if (serverKilledFirst) {
      ASSERT_EQ(::kill(*mcp, SIGKILL), 0);
    }

    // Left: the MCP server alone, running, or ended and waiting for stop.
    std::vector<ChildState> children;
    const auto onlyTheServer = [&] {
      children = childrenOf(s.pid());
      return children.size() == 1 && children[0].pid == *mcp && (children[0].state == 'Z') == serverKilledFirst;
    };
    EXPECT_TRUE(eventually(onlyTheServer, testsupport::timeAllowance(1s) + std::chrono::milliseconds(c.afterMs)))
        << zombieCount(children) << " zombies among " << children.size() << " children";
    if (serverKilledFirst) {
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(onlyTheServer()) << "the MCP server's zombie stays until stop";
    }
    const std::string stopping = "Stopping MCP server (PID: " + std::to_string(*mcp) + ")";
    switch (c.then) {
      case Then::Drain:
      case Then::ServerEndsFirst:
        ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
        EXPECT_EQ(s.waitExit(testsupport::timeAllowance(10s)), 0);
        EXPECT_EQ(logMessages(s.stderrText()).back(), "Drained; exiting");
        break;
      case Then::ServerKilled:
        ASSERT_EQ(::kill(*mcp, SIGKILL), 0);
        EXPECT_EQ(s.waitExit(testsupport::timeAllowance(10s)), 1);
        EXPECT_TRUE(s.waitForStderr("MCP server exited; exiting so that a fresh instance can start\n"));
        break;
      case Then::Nothing:
        continue;
    }
    EXPECT_TRUE(s.waitForStderr(stopping)) << s.stderrText();
  }
}

}  // namespace
}  // namespace mcpbridge::e2e
