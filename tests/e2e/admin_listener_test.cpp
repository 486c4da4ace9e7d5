// The admin listener end to end: unset, nothing new listens and nothing new is logged; set, it
// tells starting from ready and notices the MCP server's death at once; it fails the start-up
// as the main listener does. Its I/O threads gauge shows how the thread count is chosen.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "e2e/files.hpp"
#include "e2e/http_client.hpp"
#include "e2e/log_text.hpp"
#include "e2e/ports.hpp"
#include "e2e/service.hpp"
#include "mcp-http-bridge/platform/cpu_count.hpp"
#include "support/time_allowance.hpp"

namespace mcpbridge::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The TCP sockets in LISTEN state that the process holds.
std::size_t listeningSockets(pid_t pid) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A") inodes.insert("socket:[" + inode + "]");
    }
  }
  std::size_t count = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      char target[256];
      const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
      if (n > 0 && inodes.count(std::string(target, static_cast<std::size_t>(n)))) ++count;
    }
    ::closedir(d);
  }
  return count;
}

// The log's messages without the child's pid, the reader's lines after the rest (where they
// fall among the others is not fixed).
std::vector<std::string> logWithoutPid(const Service& s) {
  std::vector<std::string> lines = logMessages(s.stderrText());
  for (auto& l : lines) {
    if (startsWith(l, "MCP server started with PID: ")) l = "MCP server started with PID: N";
  }
  std::stable_partition(lines.begin(), lines.end(), [](const std::string& l) { return !isReaderLine(l); });
  return lines;
}

HttpResponse admin(std::uint16_t port, const std::string& path) { return http(port, "GET", path, {}, {}, 5s); }

TEST(AdminListener, UnsetAddsNoSocketAndNoLogLine) {
  // The same calls with the listener unset, set to the empty text and set: one listening socket
  // more only in the last case, and the same log and access log in all three.
  struct Case {
    const char* name;
    bool set;
    std::string value;
    std::size_t listening;
  } cases[] = {
      {"unset", false, "", 1},
      {"empty", true, "", 1},
      {"set", true, "127.0.0.1:" + std::to_string(freePort()), 2},
  };
  std::vector<std::string> firstLog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o;
    o.port = std::to_string(freePort());
    if (c.set) o.env.emplace_back("BRIDGE_ADMIN_ADDRESS", c.value);
    ASSERT_TRUE(s.start(o));
    ASSERT_TRUE(s.waitReady());
    // Through a launcher (wine) the sockets are not the started process's own.
    if (launcher().empty()) {
      EXPECT_EQ(listeningSockets(s.pid()), c.listening);
    }
    EXPECT_EQ(http(s.port(), "POST", "/api/mcp/tools/call", {{"X-Request-ID", "a"}}, toolBody("echo", "{}")).status,
              200);
    ASSERT_TRUE(s.waitForStdout("/api/mcp/tools/call"));
    std::vector<std::string> log = logWithoutPid(s);
    // Port numbers differ from run to run; everything else must not.
    for (auto& l : log) {
      if (startsWith(l, "HTTP bridge listening on port ")) l = "HTTP bridge listening on port P";
    }
    if (firstLog.empty()) {
      firstLog = log;
    } else {
      EXPECT_EQ(log, firstLog);
    }
  }
}

TEST(AdminListener, ReadyTellsStartingReadyAndTheMCPServersDeath) {
  Service s;
  ServiceOptions o;
  const std::uint16_t adminPort = freePort();
  const auto handshakeDelay = testsupport::timeAllowance(3000ms);
  o.env = {{"BRIDGE_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)},
           {"FAKE_MCP_INIT", "delay:" + std::to_string(handshakeDelay.count())}};
  ASSERT_TRUE(s.start(o));
  // The handshake is held back: the admin listener answers meanwhile.
  ASSERT_TRUE(eventually([&] {
    try {
      return admin(adminPort, "/ready").body == "starting\n";
    } catch (const std::exception&) {
      return false;
    }
  }, handshakeDelay - 100ms));
  EXPECT_EQ(admin(adminPort, "/ready").status, 503);
  EXPECT_EQ(admin(adminPort, "/live").status, 200);
  ASSERT_TRUE(s.waitReady());
  HttpResponse ready = admin(adminPort, "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");

  // The MCP server dies: within a second the readiness and the up gauge say so.
  // Its call would wait out the time-out; nobody waits for it.
  RawConnection call(s.port());
  const std::string body = toolBody("exit", "{}");
  call.send("POST /api/mcp/tools/call HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
  EXPECT_TRUE(eventually([&] { return admin(adminPort, "/ready").body == "MCP server exited\n"; },
                         testsupport::timeAllowance(1s)));
  EXPECT_EQ(admin(adminPort, "/ready").status, 503);
  EXPECT_NE(admin(adminPort, "/metrics").body.find("\nmcp_http_bridge_mcp_server_up 0\n"), std::string::npos);
  // The service itself goes on serving.
  EXPECT_EQ(http(s.port(), "GET", "/health").status, 200);
}

TEST(AdminListener, FailsTheStartUpLikeTheMainListener) {
  OccupiedPort taken;
  const std::string takenAddress = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    const char* name;
    std::string serverPath;
    std::string address;
    std::string line;
  } cases[] = {
      {"address taken", MHB_FAKE_SERVER_BIN, takenAddress,
       "Failed to start admin listener: listen tcp " + takenAddress + ": bind: address already in use"},
      {"no port", MHB_FAKE_SERVER_BIN, "localhost",
       "Failed to start admin listener: listen tcp localhost: missing port in address"},
      {"server path missing: no port opens", "/nonexistent/mcp-server", takenAddress,
       "MCP server not found at: /nonexistent/mcp-server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o;
    o.serverPath = c.serverPath;
    o.env = {{"BRIDGE_ADMIN_ADDRESS", c.address}};
    ASSERT_TRUE(s.start(o));
    EXPECT_EQ(s.waitExit(), 1);
    // The one line, and no MCP server launched.
    EXPECT_EQ(logMessages(s.stderrText()), std::vector<std::string>{c.line});
  }
}

// The service starts as many I/O threads as CPUs its affinity mask allows, whatever the machine
// has, unless BRIDGE_IO_THREADS says otherwise. The service inherits the mask of the thread that
// starts it.
TEST(AdminListener, IOThreadsFollowTheAffinityMaskUnlessSet) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int firstCPU = 0;
  while (!CPU_ISSET(firstCPU, &mine)) ++firstCPU;

  struct Case {
    const char* name;
    bool oneCPU;
    Env env;
    std::string want;
  };
  const Case cases[] = {
      // An empty value is unset, whatever the test's own environment holds.
      {"pinned to one CPU", true, {{"BRIDGE_IO_THREADS", ""}}, "1"},
      {"pinned, with the setting", true, {{"BRIDGE_IO_THREADS", "3"}}, "3"},
      {"unpinned, with the setting", false, {{"BRIDGE_IO_THREADS", "2"}}, "2"},
      {"unpinned", false, {{"BRIDGE_IO_THREADS", ""}}, std::to_string(platform::usableCPUs())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o;
    const std::uint16_t adminPort = freePort();
    o.env = c.env;
    o.env.push_back({"BRIDGE_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)});
    // The service must be started from this thread (it dies with the thread that started it),
    // so this thread is pinned for the start and then given its mask back.
    if (c.oneCPU) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(firstCPU, &one);
      ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    }
    const ::testing::AssertionResult started = s.start(o);
    ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(s.waitReady());
    const std::string body = admin(adminPort, "/metrics").body;
    EXPECT_NE(body.find("\n# TYPE mcp_http_bridge_io_threads gauge\nmcp_http_bridge_io_threads " + c.want + "\n"),
              std::string::npos)
        << body.substr(0, 400);
  }
}

// BRIDGE_PING_INTERVAL: an idle instance pings its quiet MCP server (numeric ids, nothing
// logged), so a stopped one is reported on /ready within the interval plus the request time-out
// (10 s), with no call made; once it runs again, the next bytes read clear it.
TEST(AdminListener, APingTellsAStoppedMCPServerOnAnIdleInstance) {
  Service s;
  ServiceOptions o;
  const std::uint16_t adminPort = freePort();
  o.env = {{"BRIDGE_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)},
           {"BRIDGE_PING_INTERVAL", "1s"},
           {"FAKE_MCP_PID_FILE", s.file("mcp-pid")},
           {"FAKE_MCP_RECORD", s.file("mcp-stdin")}};
  ASSERT_TRUE(s.start(o));
  ASSERT_TRUE(s.waitReady());
  const auto mcp = readPidFile(s.file("mcp-pid"));
  ASSERT_TRUE(mcp);
  const std::string firstPing = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_TRUE(eventually([&] { return readFile(s.file("mcp-stdin")).find(firstPing) != std::string::npos; },
                         testsupport::timeAllowance(3s)));
  EXPECT_EQ(admin(adminPort, "/ready").body, "ready\n");

  ASSERT_EQ(::kill(*mcp, SIGSTOP), 0);
  const auto stopped = Clock::now();
  ASSERT_TRUE(eventually([&] { return admin(adminPort, "/ready").body == "MCP server not answering\n"; },
                         testsupport::timeAllowance(15s)));
  const auto reportedAfter = Clock::now() - stopped;
  EXPECT_GE(reportedAfter, 9s);
  EXPECT_LE(reportedAfter, testsupport::timeAllowance(12500ms));
  ASSERT_EQ(::kill(*mcp, SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return admin(adminPort, "/ready").body == "ready\n"; }, testsupport::timeAllowance(3s)));
  // Counted as the method ping: the fake MCP server answers it with "Method not found", and the
  // pings sent while it was stopped timed out, each at the next one.
  const std::string metrics = admin(adminPort, "/metrics").body;
  EXPECT_NE(metrics.find("mcp_requests_total{method=\"ping\",outcome=\"mcp_error\"} "), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("mcp_requests_total{method=\"ping\",outcome=\"timeout\"} "), std::string::npos) << metrics;

  for (const std::string& line : logMessages(s.stderrText())) {
    EXPECT_EQ(line.find("ping"), std::string::npos) << line;
    EXPECT_FALSE(startsWith(line, "Warning: ")) << line;
  }
}

}  // namespace
}  // namespace mcpbridge::e2e
