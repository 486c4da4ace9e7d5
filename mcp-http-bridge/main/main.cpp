// Entry point: reads the environment, starts the bridge to the MCP server, then serves HTTP until
// the server fails. Every fatal failure ends the process with status 1. Two settings add ways to
// end: BRIDGE_DRAIN_TIMEOUT (a stop request drains, then exits 0) and
// BRIDGE_EXIT_WITH_MCP_SERVER=1 (the MCP server's end ends the service with status 1).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp-http-bridge/base/duration.hpp"
#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/http/admin.hpp"
#include "mcp-http-bridge/http/errors.hpp"
#include "mcp-http-bridge/http/routes.hpp"
#include "mcp-http-bridge/http/server.hpp"
#include "mcp-http-bridge/log/fault.hpp"
#include "mcp-http-bridge/log/logger.hpp"
#include "mcp-http-bridge/log/write_order.hpp"
#include "mcp-http-bridge/mcp/http_bridge.hpp"
#include "mcp-http-bridge/platform/file_status.hpp"
#include "mcp-http-bridge/platform/memory.hpp"
#include "mcp-http-bridge/platform/process.hpp"
#include "mcp-http-bridge/platform/stop_requests.hpp"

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

// The two settings of how the service ends, besides a failure of its HTTP server. With both
// unset it ends as it always has: only by that failure, or by a signal's default action.
struct EndSettings {
  std::optional<std::chrono::nanoseconds> drainTimeout;  // BRIDGE_DRAIN_TIMEOUT
  bool exitWithServer = false;                           // BRIDGE_EXIT_WITH_MCP_SERVER=1
  bool any() const { return drainTimeout.has_value() || exitWithServer; }
};

// Reads the settings; the error is the line to log before exiting with status 1.
Expected<EndSettings> readEndSettings() {
  EndSettings settings;
  if (const std::string text = setting("BRIDGE_DRAIN_TIMEOUT", ""); !text.empty()) {
    Expected<std::chrono::nanoseconds> timeout = parseDuration(text);
    if (!timeout) return Error("Invalid BRIDGE_DRAIN_TIMEOUT: " + timeout.error().message() + " (want a duration such as 30s or 1m30s)");
    if (timeout->count() <= 0) return Error("Invalid BRIDGE_DRAIN_TIMEOUT: \"" + text + "\" is not above zero");
    settings.drainTimeout = *timeout;
  }
  if (const std::string text = setting("BRIDGE_EXIT_WITH_MCP_SERVER", ""); !text.empty() && text != "0") {
    if (text != "1") return Error("Invalid BRIDGE_EXIT_WITH_MCP_SERVER: \"" + text + "\" (want 1 or 0)");
    settings.exitWithServer = true;
  }
  return settings;
}

// What ends the serving phase, as the main task learns of it.
struct EndEvent {
  enum class Kind {
    ServeEnded,   // the HTTP server returned: `failure` tells why
    StopRequest,  // SIGTERM, SIGINT, Ctrl+C...: drain (BRIDGE_DRAIN_TIMEOUT)
    ServerGone,   // the MCP server has gone (BRIDGE_EXIT_WITH_MCP_SERVER)
  };
  Kind kind;
  std::string failure;
};

// Events posted from the I/O threads, taken by the main task.
class EndEvents {
 public:
  void post(EndEvent event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
  }
  // The next event, waiting at most `timeout` (nullopt: none came).
  std::optional<EndEvent> next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!ready_.wait_for(lock, timeout, [this] { return !events_.empty(); })) return std::nullopt;
    EndEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<EndEvent> events_;
};

// Waits up to `limit` for `done`, looking every 10 ms; returns early with a ServerGone event that
// comes meanwhile (the others change nothing now).
template <class Done>
std::optional<EndEvent> waitUntil(EndEvents& events, Done done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (std::optional<EndEvent> event = events.next(std::chrono::milliseconds(10))) {
      if (event->kind == EndEvent::Kind::ServerGone) return event;
    }
  }
  return std::nullopt;
}

// The MCP server has gone: the waiting calls get 503 at once, the line is logged, whatever the
// server left is ended, and the process exits 1 for its supervisor to start a fresh instance.
[[noreturn]] void exitWithServer(HTTPBridge& bridge, const http::ServerControl* control) {
  bridge.refuseRequests(HTTPBridge::Refusal::ServerExited);
  logLine("MCP server exited; exiting so that a fresh instance can start");
  // The 503 answers are on their way; give them a moment to be written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (control != nullptr && control->requestsInFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)bridge.stop();
  exitWithFailure();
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
  // have run: under load one write carries many requests' records (log/write_order.hpp).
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
  setGrowingSpace({platform::reserveSpace, platform::releaseSpace});

  Expected<EndSettings> ends = readEndSettings();
  if (!ends) {
    logLine(ends.error().message());
    return 1;
  }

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
  EndEvents events;
  if (ends->any()) {
    // The MCP server's whole tree is the service's to end; orphans of its children come here.
    if (Status failed = platform::adoptOrphans(io.get_executor())) logLine("Cannot adopt the MCP server's orphans: " + failed->message());
    options.tree = platform::ChildTree::Owned;
  }
  if (ends->exitWithServer) {
    options.onServerGone = [&events] { events.post({EndEvent::Kind::ServerGone, {}}); };
  }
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
  std::shared_ptr<http::ServerControl> control;
  std::optional<platform::StopRequests> stopRequests;
  if (ends->any()) control = std::make_shared<http::ServerControl>();
  if (ends->drainTimeout) {
    stopRequests.emplace(
        io.get_executor(), [&events] { events.post({EndEvent::Kind::StopRequest, {}}); },
        // A second request: nothing the MCP server started may outlive the service.
        [] { platform::killDescendants(); });
  }
  Expected<http::Listener> listener = http::listen(io.get_executor(), host, port);
  if (listener) {
    asio::co_spawn(io, http::serve(*listener, router, connectionExecutors, httpMetrics.get(), control),
                   [&events](std::exception_ptr e, Status failed) {
                     std::string failure = failed ? failed->message() : std::string();
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (...) {
                         failure = currentFaultText();
                       }
                     }
                     events.post({EndEvent::Kind::ServeEnded, std::move(failure)});
                   });
  } else {
    events.post({EndEvent::Kind::ServeEnded, listener.error().message()});
  }

  for (;;) {
    std::optional<EndEvent> event = events.next(std::chrono::hours(24));
    if (!event) continue;
    if (event->kind == EndEvent::Kind::ServerGone) exitWithServer(*bridge, control.get());
    if (event->kind == EndEvent::Kind::StopRequest) break;
    // The server returns without an error only when a drain closed it, and a drain is not
    // waited for here.
    if (event->failure.empty() && control && control->draining()) continue;
    logLine("Failed to start HTTP server: " + (event->failure.empty() ? std::string("server stopped") : event->failure));
    (void)bridge->stop();
    exitWithFailure();
  }

  // The drain: the listener closes, every later answer closes its connection, and the calls in
  // flight are answered; it ends when no connection is open, or at the time-out, when whatever
  // still waits gets 503 "service is stopping". Then the MCP server is ended as MCP's stdio
  // transport asks, and the process exits 0.
  logLine("Draining: the service stops after the calls in flight (at most " + formatDuration(*ends->drainTimeout) + ")");
  readiness.setPhase(http::Readiness::Phase::Draining);
  control->drain();
  const auto allClosed = [&] { return control->openConnections() == 0; };
  if (waitUntil(events, allClosed, *ends->drainTimeout)) exitWithServer(*bridge, control.get());
  if (!allClosed()) {
    bridge->refuseRequests(HTTPBridge::Refusal::Stopping);
    const auto answered = [&] { return control->requestsInFlight() == 0; };
    if (waitUntil(events, answered, std::chrono::seconds(1))) exitWithServer(*bridge, control.get());
  }
  bridge->shutdown();
  flushLog();
  logLine("Drained; exiting");
  flushLog();
  stopRequests->finished();
  std::_Exit(0);
}