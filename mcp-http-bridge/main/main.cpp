// Entry point: reads the environment, starts the bridge to the MCP server, then serves HTTP until
// the server fails. Every fatal failure ends the process with status 1.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/http/admin.hpp"
#include "mcp-http-bridge/http/errors.hpp"
#include "mcp-http-bridge/http/routes.hpp"
#include "mcp-http-bridge/http/server.hpp"
#include "mcp-http-bridge/log/fault.hpp"
#include "mcp-http-bridge/log/logger.hpp"
#include "mcp-http-bridge/mcp/http_bridge.hpp"
#include "mcp-http-bridge/platform/file_status.hpp"
#include "mcp-http-bridge/platform/memory.hpp"
#include "mcp-http-bridge/platform/process.hpp"

namespace asio = boost::asio;
using namespace mcpbridge;

namespace {

constexpr const char* kDefaultServerPath = "../mcp-server/velloran-coordinator-mcp";
constexpr const char* kDefaultPort = "8095";

// An unset variable and an empty one both give the default; any other value is used verbatim.
std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// Runs a coroutine on the I/O threads and waits for its result on the calling thread; an
// exception that ends the coroutine is thrown here.
template <class T>
T runAndWait(asio::io_context& io, asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(
      io,
      [&done, task = std::move(task)]() mutable -> asio::awaitable<void> {
        done.set_value(co_await std::move(task));
      },
      [&done](std::exception_ptr e) {
        if (e) done.set_exception(std::move(e));
      });
  return result.get();
}

// Opens the admin listener at "host:port" ("[::1]:9100" for an IPv6 host) and serves it on the
// I/O threads; the error names the address and the reason.
Status startAdminListener(asio::io_context& io, const std::string& address,
                          const std::shared_ptr<http::Router>& router,
                          const std::vector<asio::any_io_executor>& executors) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Error(http::networkErrorText("listen", address, {}, "missing port in address"));
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Expected<http::Listener> listener = http::listen(io.get_executor(), host, address.substr(colon + 1));
  if (!listener) return std::move(listener).error();
  // The listener lives as long as its accept loop, which ends only with the process.
  auto held = std::make_shared<http::Listener>(std::move(*listener));
  asio::co_spawn(
      io, [held, router, executors]() -> asio::awaitable<void> { co_await http::serve(*held, router, executors); },
      asio::detached);
  return Status{};
}

// The message of the exception being handled, for a start-up line.
std::string currentFaultText() { return describeCurrentException().message; }

// Runs an I/O thread's handlers. The tasks catch their own faults; a handler outside every task
// that throws (none is known) is logged and the thread goes on serving the rest.
void runIOThread(asio::io_context& io) {
  // The records this thread's handlers log go out together once the handlers ready at the moment
  // have run: under load one write carries many requests' records.
  gatherLogWritesOnThisThread([&io](void (*flush)()) { asio::post(io, flush); });
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      const Fault fault = describeCurrentException();
      logLine("I/O handler ended by a fault: " + fault.message + "\n" + stackText(fault.frames));
    }
  }
}

}  // namespace

int main() {
  // A write to a child that has gone must fail with EPIPE, not end the service.
  platform::ignoreBrokenPipeSignal();
  // Large results (a resource of many megabytes) are held in blocks of their own, backed by large
  // pages where the system can, and given back to the system as soon as they are freed.
  platform::setUpLargeBlocks();
  setLargeBlockAdvice(platform::adviseLargePages);

  const std::string serverPath = setting("MCP_SERVER_PATH", kDefaultServerPath);
  if (platform::queryPath(serverPath) == platform::PathState::NotFound) {
    logLine("MCP server not found at: " + serverPath);
    return 1;
  }

  // One I/O thread per core, each with an io_context of its own; connections are spread over
  // them in turn, and the bridge (child process, reader, writer) lives on the first. Threads
  // that share one io_context hand completions to each other, waking the idle one each time:
  // measured on 2 cores, an echo call at one connection cost 8-9 context switches and 7-9 futex
  // calls that way, and 3-6 and 0-3 with a context per thread, at the same throughput under 64
  // connections.
  const unsigned threadCount = std::max(1U, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<asio::any_io_executor> connectionExecutors;
  for (unsigned i = 0; i < threadCount; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(*contexts.back()));
    connectionExecutors.push_back(contexts.back()->get_executor());
  }
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([&io = *context] { runIOThread(io); });
  asio::io_context& io = *contexts.front();

  // Counting runs whether or not anyone reads it: the admin listener, when it is configured,
  // reports these.
  auto bridgeMetrics = std::make_shared<BridgeMetrics>();
  auto httpMetrics = std::make_shared<http::HTTPMetrics>();
  http::Readiness readiness;

  // The admin listener opens before the bridge, so that "starting" can be seen during the
  // handshake; unset or empty, nothing more listens.
  if (const std::string adminAddress = setting("BRIDGE_ADMIN_ADDRESS", ""); !adminAddress.empty()) {
    const http::AdminSources sources{readiness, *bridgeMetrics, *httpMetrics};
    if (Status failed = startAdminListener(io, adminAddress, http::newAdminRouter(sources), connectionExecutors)) {
      logLine("Failed to start admin listener: " + failed->message());
      exitWithFailure();
    }
  }

  BridgeOptions options;
  options.serverPath = serverPath;
  options.metrics = bridgeMetrics;
  std::shared_ptr<HTTPBridge> bridge;
  try {
    Expected<std::shared_ptr<HTTPBridge>> created = runAndWait(io, NewHTTPBridge(io.get_executor(), options));
    if (!created) {
      logLine("Failed to create HTTP bridge: " + created.error().message());
      exitWithFailure();
    }
    bridge = std::move(*created);
  } catch (...) {
    // A fault of the start-up task itself (no memory, say); the bridge has stopped any child
    // it had started.
    logLine("Failed to create HTTP bridge: " + currentFaultText());
    exitWithFailure();
  }

  readiness.setPhase(http::Readiness::Phase::Serving);
  std::shared_ptr<http::Router> router = http::newServiceRouter(*bridge, httpMetrics.get());

  const std::string port = setting("PORT", kDefaultPort);
  logLine("HTTP bridge listening on port " + port);
  logLine("MCP server path: " + serverPath);
  logLine("Frontend CORS enabled for: http://localhost:5173, http://localhost:3000");

  // Every interface unless BRIDGE_LISTEN_HOST names one address (loopback behind a proxy, or in tests).
  const std::string host = setting("BRIDGE_LISTEN_HOST", "");
  std::string failure;
  try {
    Status failed = runAndWait(io, http::listenAndServe(router, host, port, connectionExecutors, httpMetrics.get()));
    failure = failed ? failed->message() : std::string("server stopped");
  } catch (...) {
    failure = currentFaultText();
  }
  logLine("Failed to start HTTP server: " + failure);
  (void)bridge->stop();
  exitWithFailure();
}
