// The bridge in process, against the fake MCP server: no request leaves a slot or a table entry
// behind, whichever way it ends, and stop leaves no child.
#include "mcp-http-bridge/mcp/http_bridge.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace mcpbridge {
namespace {

namespace asio = boost::asio;
using json::Value;
using namespace std::chrono_literals;

using testsupport::eventually;

// An io_context run by two threads for the test's life.
class IoThreads {
 public:
  IoThreads() : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(io, [&done, task = std::move(task)]() mutable -> asio::awaitable<void> {
      done.set_value(co_await std::move(task));
    }, asio::detached);
    return result.get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// One request of the storm and what it must end with: a result's encoding or an error's text.
struct Call {
  Call(std::string i, std::string t, Value a, std::string w, bool e = false)
      : id(std::move(i)), tool(std::move(t)), arguments(std::move(a)), want(std::move(w)), wantError(e) {}
  std::string id;
  std::string tool;
  Value arguments;
  std::string want;
  bool wantError;
  // Filled by the run.
  std::string got;
  bool gotError = false;
};

Value object(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

std::string text(const Value& v) { return json::encode(v).value(); }

TEST(HTTPBridge, NoEntryOutlivesItsRequest) {
  platform::ignoreBrokenPipeSignal();
  // The child inherits our environment: it must ignore the end of its input, so only a kill
  // ends it.
  ::setenv("FAKE_MCP_LINGER", "1", 1);
  IoThreads threads;
  BridgeOptions options;
  options.serverPath = MHB_FAKE_SERVER_BIN;
  options.requestTimeout = 2s;
  auto started = threads.run(NewHTTPBridge(threads.io.get_executor(), options));
  ::unsetenv("FAKE_MCP_LINGER");
  ASSERT_TRUE(started) << started.error().message();
  std::shared_ptr<HTTPBridge> bridge = std::move(started).value();
  const auto child = static_cast<pid_t>(bridge->childPid());
  EXPECT_EQ(bridge->pendingCount(), 0U);

  std::vector<Call> calls;
  // The options' time-out, not the default 10 s, bounds the unanswered calls.
  const std::string timeout = "request timeout after 2s";
  for (int i = 0; i < 100; ++i) {
    const std::string id = "ok-" + std::to_string(i);
    Value args = object({{"i", i}});
    calls.emplace_back(id, "echo", args, text(object({{"arguments", args}, {"id", id}})));
  }
  for (int i = 0; i < 100; ++i) {
    // One id for all: each must still get its own arguments back.
    Value args = object({{"i", i}});
    calls.emplace_back("same", "echo", args, text(args));
  }
  for (int i = 0; i < 50; ++i) {
    const std::string message = "e-" + std::to_string(i);
    calls.emplace_back("", "error", object({{"code", -32000}, {"message", message}}),
                       "MCP error -32000: " + message, true);
  }
  for (int i = 0; i < 20; ++i) {
    const std::string token = "h-" + std::to_string(i);
    calls.emplace_back("held", "hold", object({{"count", 20}, {"token", token}}),
                       text(object({{"token", token}})));
  }
  for (int i = 0; i < 10; ++i) {
    calls.emplace_back("same", "echo", object({{"x", std::nan("")}}),
                       "failed to marshal request: json: cannot encode non-finite number NaN", true);
  }
  std::size_t slow = 0;
  for (int i = 0; i < 30; ++i, ++slow) {
    calls.emplace_back(i % 2 ? "slow" : "slow-" + std::to_string(i), "never", Value(), timeout, true);
  }

  std::atomic<std::size_t> done{0};
  for (auto& c : calls) {
    asio::co_spawn(threads.io, [&bridge, &c, &done]() -> asio::awaitable<void> {
      Value params = Value::object();
      params.set("name", Value(c.tool));
      params.set("arguments", c.arguments);
      auto r = co_await bridge->sendRequest("2.0", Value(c.id), "tools/call", std::move(params));
      if (r) {
        // For "same" the echoed id is the one on the wire; the arguments tell whose answer it is.
        const Value* args = c.id == "same" && *r ? (*r)->find("arguments") : nullptr;
        c.got = args ? text(*args) : json::encode(*r).value();
      } else {
        c.got = r.error().message();
        c.gotError = true;
      }
      done.fetch_add(1, std::memory_order_release);
    }, asio::detached);
  }

  // Everything but the unanswered requests ends at once, and takes its entry with it.
  EXPECT_TRUE(eventually([&] { return done.load(std::memory_order_acquire) == calls.size() - slow; }, 8s));
  EXPECT_EQ(bridge->pendingCount(), slow);
  ASSERT_TRUE(eventually([&] { return done.load(std::memory_order_acquire) == calls.size(); }, 20s));
  EXPECT_EQ(bridge->pendingCount(), 0U);
  for (const auto& c : calls) {
    SCOPED_TRACE(c.id + " " + c.tool);
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.gotError, c.wantError);
  }

  // After stop the child is gone and every write fails at once, leaving nothing behind.
  EXPECT_FALSE(bridge->stop());
  errno = 0;
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  std::vector<std::future<Expected<std::optional<Value>>>> late;
  for (int i = 0; i < 10; ++i) {
    late.push_back(std::async(std::launch::async, [&] {
      return threads.run(bridge->sendRequest("2.0", Value("after"), "tools/list", std::nullopt));
    }));
  }
  for (auto& f : late) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to write request: write stdin: file already closed");
  }
  EXPECT_EQ(bridge->pendingCount(), 0U);

  // Each call was counted once, by how it ended. Nothing listed the tools: those the MCP server
  // answered with a result have their own label, the rest count as other.
  std::string scrape;
  metrics::TextWriter writer(scrape);
  bridge->metrics().render(writer);
  for (const std::string line : {
           R"(mcp_http_bridge_mcp_requests_total{method="initialize",outcome="result"} 1)",
           R"(mcp_http_bridge_mcp_requests_total{method="tools/call",outcome="result"} 220)",
           R"(mcp_http_bridge_mcp_requests_total{method="tools/call",outcome="mcp_error"} 50)",
           R"(mcp_http_bridge_mcp_requests_total{method="tools/call",outcome="timeout"} 30)",
           R"(mcp_http_bridge_mcp_requests_total{method="tools/call",outcome="encode_failed"} 10)",
           R"(mcp_http_bridge_mcp_requests_total{method="tools/list",outcome="write_failed"} 10)",
           R"(mcp_http_bridge_tool_calls_total{tool="other",outcome="mcp_error"} 50)",
           R"(mcp_http_bridge_tool_calls_total{tool="other",outcome="timeout"} 30)",
           R"(mcp_http_bridge_tool_calls_total{tool="echo",outcome="result"} 200)",
           R"(mcp_http_bridge_tool_calls_total{tool="hold",outcome="result"} 20)",
           R"(mcp_http_bridge_mcp_requests_in_flight 0)",
           R"(mcp_http_bridge_mcp_server_up 0)",
       }) {
    EXPECT_NE(scrape.find(line + "\n"), std::string::npos) << line;
  }
}

// The handshake's answer is kept as the server gave it, each member only when of its kind.
TEST(HTTPBridge, KeepsTheHandshakesResult) {
  struct Case {
    const char* mode;  // FAKE_MCP_INIT
    std::string version, capabilities, serverInfo, instructions;  // encodings, "-" for none
  };
  const Case cases[] = {
      {"normal", "2024-11-05", R"({"tools":{}})", R"({"name":"fake-mcp-server","version":"0.0.1"})", "-"},
      {"described", "2025-06-18", R"({"resources":{"subscribe":true},"tools":{}})",
       R"({"name":"fake-mcp-server","title":"Fake","version":"0.0.1"})", "Call echo first."},
      {"empty", "", "-", "-", "-"},
      {"none", "", "-", "-", "-"},
  };
  IoThreads threads;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("FAKE_MCP_INIT", c.mode, 1);
    BridgeOptions options;
    options.serverPath = MHB_FAKE_SERVER_BIN;
    auto started = threads.run(NewHTTPBridge(threads.io.get_executor(), options));
    ::unsetenv("FAKE_MCP_INIT");
    ASSERT_TRUE(started) << started.error().message();
    std::shared_ptr<HTTPBridge> bridge = std::move(started).value();
    const ServerHandshake& h = bridge->handshake();
    const auto shown = [](const std::optional<Value>& v) { return v ? text(*v) : "-"; };
    EXPECT_EQ(h.protocolVersion, c.version);
    EXPECT_EQ(shown(h.capabilities), c.capabilities);
    EXPECT_EQ(shown(h.serverInfo), c.serverInfo);
    EXPECT_EQ(h.instructions.value_or("-"), c.instructions);
    EXPECT_FALSE(bridge->stop());
  }
}

// The ways the service stops waiting: refused calls end at once, unavailable, and are counted by
// their reason; the bridge's own shutdown is no news, the child's death is, once.
TEST(HTTPBridge, RefusedCallsEndAtOnceAndTheServersGoingIsToldOnce) {
  platform::ignoreBrokenPipeSignal();
  struct Case {
    const char* name;
    HTTPBridge::Refusal refusal;
    std::string text;
    std::string outcome;
    bool killChild;  // the child dies (the news) rather than being shut down by the bridge
  };
  const Case cases[] = {
      {"a drain's time-out", HTTPBridge::Refusal::Stopping, "service is stopping", "stopping", false},
      {"an exited server", HTTPBridge::Refusal::ServerExited, "MCP server exited", "server_exited", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoThreads threads;
    std::atomic<int> gone{0};
    BridgeOptions options;
    options.serverPath = MHB_FAKE_SERVER_BIN;
    options.tree = platform::ChildTree::Owned;
    options.onServerGone = [&gone] { gone.fetch_add(1); };
    auto started = threads.run(NewHTTPBridge(threads.io.get_executor(), options));
    ASSERT_TRUE(started) << started.error().message();
    std::shared_ptr<HTTPBridge> bridge = std::move(started).value();
    const auto child = static_cast<pid_t>(bridge->childPid());

    std::vector<std::future<Expected<std::optional<Value>>>> waiting;
    for (int i = 0; i < 5; ++i) {
      waiting.push_back(std::async(std::launch::async, [&] {
        return threads.run(bridge->sendRequest("2.0", Value("w"), "tools/call", object({{"name", "never"}})));
      }));
    }
    ASSERT_TRUE(eventually([&] { return bridge->pendingCount() == 5; }, 5s));
    const auto refusedAt = std::chrono::steady_clock::now();
    bridge->refuseRequests(c.refusal);
    waiting.push_back(std::async(std::launch::async, [&] {
      return threads.run(bridge->sendRequest("2.0", Value("later"), "tools/list", std::nullopt));
    }));
    for (auto& f : waiting) {
      auto r = f.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.text);
      EXPECT_TRUE(r.error().isUnavailable());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - refusedAt, 1s);

    if (c.killChild) {
      ASSERT_EQ(::kill(child, SIGKILL), 0);
      EXPECT_TRUE(eventually([&] { return gone.load() == 1; }, 5s));
      EXPECT_FALSE(bridge->stop());
    } else {
      bridge->shutdown();  // the child ends when its input closes
    }
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_TRUE(eventually([&] { return bridge->metrics().serverUp() == false; }, 5s));
    EXPECT_EQ(gone.load(), c.killChild ? 1 : 0);

    std::string scrape;
    metrics::TextWriter writer(scrape);
    bridge->metrics().render(writer);
    for (const std::string& line : {
             R"(mcp_http_bridge_mcp_requests_total{method="tools/call",outcome=")" + c.outcome + R"("} 5)",
             R"(mcp_http_bridge_mcp_requests_total{method="tools/list",outcome=")" + c.outcome + R"("} 1)",
         }) {
      EXPECT_NE(scrape.find(line + "\n"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace mcpbridge
