// Entry point: reads the settings, starts the I/O threads and the bridge to the MCP server, then
// serves HTTP until the server fails. Every fatal failure ends the process with status 1. Two
// settings add ways to end: BRIDGE_DRAIN_TIMEOUT (a stop request drains, then exits 0) and
// BRIDGE_EXIT_WITH_MCP_SERVER=1 (the MCP server's end ends the service with status 1).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mcp-http-bridge/base/duration.hpp"
#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/http/access_tokens.hpp"
#include "mcp-http-bridge/http/admin.hpp"
#include "mcp-http-bridge/http/errors.hpp"
#include "mcp-http-bridge/http/mcp_checks.hpp"
#include "mcp-http-bridge/http/mcp_endpoint.hpp"
#include "mcp-http-bridge/http/routes.hpp"
#include "mcp-http-bridge/http/server.hpp"
#include "mcp-http-bridge/log/fault.hpp"
#include "mcp-http-bridge/log/logger.hpp"
#include "mcp-http-bridge/log/write_order.hpp"
#include "mcp-http-bridge/main/settings.hpp"
#include "mcp-http-bridge/mcp/http_bridge.hpp"
#include "mcp-http-bridge/platform/cpu_count.hpp"
#include "mcp-http-bridge/platform/file_status.hpp"
#include "mcp-http-bridge/platform/memory.hpp"
#include "mcp-http-bridge/platform/process.hpp"
#include "mcp-http-bridge/platform/stop_requests.hpp"

namespace asio = boost::asio;
using namespace mcpbridge;

namespace {

// What ends the serving phase, as the main task learns of it.
struct EndEvent {
  enum class Kind {
    ServeEnded,   // the HTTP server returned: `failure` tells why
    StopRequest,  // SIGTERM, SIGINT, Ctrl+C...: drain (BRIDGE_DRAIN_TIMEOUT)
    ServerGone,   // the MCP server has gone (BRIDGE_EXIT_WITH_MCP_SERVER)
    Started,      // the bridge's start has ended: `failure` tells why when it failed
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

// What ended a task, for its event: the fault's message when one ended it, else `failure`.
std::string endText(std::exception_ptr e, std::string failure) {
  if (!e) return failure;
  try {
    std::rethrow_exception(std::move(e));
  } catch (...) {
    return currentFaultText();
  }
}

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


// The I/O threads, each running an io_context of its own; connections are dealt out to them in
// turn. The bridge (child process, reader, writer) has a context and thread of its own, which
// serves no connection: the reader builds a large answer in one go (200 MB took about half a
// second), and a connection served on its thread, the accept loop's included, would wait that
// long. Threads that share one io_context hand completions to each other, waking the idle one
// each time: measured on 2 cores, an echo call at one connection cost 8-9 context switches and
// 7-9 futex calls that way, and 3-6 and 0-3 with a context per thread, at the same throughput
// under 64 connections.
class IOThreads {
 public:
  // Opens every context's reactor (on Linux its epoll, eventfd and timerfd) before any thread
  // runs, so that the descriptors a ready service holds are the ones it holds under load: a
  // reactor opened lazily would open when its thread's first connection arrives. Throws
  // std::system_error (or boost's) when one cannot be opened or a thread cannot start.
  explicit IOThreads(unsigned count) {
    for (unsigned i = 0; i <= count; ++i) {  // the last is the bridge's
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      asio::io_context& context = *contexts_.back();
      // A timer's service starts the context's reactor task when it is made.
      asio::steady_timer opensTheReactor(context);
      work_.push_back(asio::make_work_guard(context));
      if (i < count) executors_.push_back(context.get_executor());
    }
    for (auto& context : contexts_) threads_.emplace_back([&io = *context] { runIOThread(io); });
  }
  IOThreads(const IOThreads&) = delete;
  IOThreads& operator=(const IOThreads&) = delete;
  // The threads are never joined: the process ends by std::_Exit or exitWithFailure while they run.
  ~IOThreads() {
    for (auto& thread : threads_) thread.detach();
  }

  asio::io_context& first() { return *contexts_.front(); }
  // The bridge's: it serves no connection.
  asio::io_context& bridge() { return *contexts_.back(); }
  // The contexts that serve connections.
  const std::vector<asio::any_io_executor>& executors() const { return executors_; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<asio::any_io_executor> executors_;
  std::vector<std::thread> threads_;
};

// ---- The steps of main, in their order ----------------------------------------------------------

// A token file is a few lines; anything much larger is a wrong path.
constexpr std::size_t kTokenFileLimit = 1024 * 1024;

void setUpProcess() {
  // A write to a child that has gone must fail with EPIPE, not end the service.
  platform::ignoreBrokenPipeSignal();
  // Large results (a resource of many megabytes) are held in blocks of their own, backed by large
  // pages where the system can, and given back to the system as soon as they are freed.
  platform::setUpLargeBlocks();
  setLargeBlockAdvice(platform::adviseLargePages);
  setGrowingSpace({platform::reserveSpace, platform::releaseSpace});
}

// The access tokens: from BRIDGE_TOKEN_FILE when it is set, else from the systemd credential
// "token" when the unit passes one (LoadCredential=), else none, and then no request is asked
// for one (null). A file that cannot be read, or that holds no token, ends the start with status
// 1 before the MCP server is launched. Only the number of tokens is ever logged.
std::shared_ptr<const http::AccessTokens> loadAccessTokens(const Settings& settings) {
  std::string source = "BRIDGE_TOKEN_FILE";
  std::string path = settings.tokenFile;
  if (path.empty()) {
    if (settings.credentialsDirectory.empty()) return nullptr;
    source = "CREDENTIALS_DIRECTORY/token";
    path = settings.credentialsDirectory + "/token";
    if (platform::queryPath(path) == platform::PathState::NotFound) return nullptr;
  }
  Expected<std::string> text = platform::readSmallFile(path, kTokenFileLimit);
  if (!text) {
    logLine("Cannot read " + source + " " + path + ": " + text.error().message());
    exitWithFailure();
  }
  auto tokens = std::make_shared<const http::AccessTokens>(http::AccessTokens::fromText(*text));
  if (tokens->empty()) {
    logLine(source + " " + path + " holds no token");
    exitWithFailure();
  }
  logLine("Access tokens required: " + std::to_string(tokens->size()) + " from " + source + " " + path);
  return tokens;
}

// As many I/O threads as CPUs the process may use (its affinity mask, capped by its cgroup's CPU
// quota), unless BRIDGE_IO_THREADS says otherwise. Fixed at start.
std::unique_ptr<IOThreads> startIOThreads(const Settings& settings) {
  const unsigned count = settings.ioThreads.value_or(platform::usableCPUs());
  try {
    return std::make_unique<IOThreads>(count);
  } catch (const boost::system::system_error& e) {
    logLine("Cannot start " + std::to_string(count) + " I/O threads: " + e.code().message());
  } catch (const std::system_error& e) {
    logLine("Cannot start " + std::to_string(count) + " I/O threads: " + e.code().message());
  }
  exitWithFailure();
}

// What /metrics reports; counting runs whether or not anyone reads it.
struct Counting {
  // The duration histograms reach the configured time-out.
  explicit Counting(const Settings& settings)
      : bridge(std::make_shared<BridgeMetrics>(settings.requestTimeout.value_or(std::chrono::nanoseconds{}))),
        http(std::make_shared<http::HTTPMetrics>(settings.requestTimeout.value_or(std::chrono::nanoseconds{}))) {}
  std::shared_ptr<BridgeMetrics> bridge;
  std::shared_ptr<http::HTTPMetrics> http;
  http::Readiness readiness;
  unsigned ioThreads = 0;
  std::atomic<const Relay*> relay{nullptr};  // the MCP endpoint's, once it is made
};

// The admin listener opens before the bridge, so that "starting" can be seen during the handshake;
// without BRIDGE_ADMIN_ADDRESS nothing more listens.
void startAdmin(const Settings& settings, IOThreads& threads, const Counting& counting) {
  if (settings.adminAddress.empty()) return;
  http::AdminSources sources{counting.readiness, *counting.bridge, *counting.http};
  sources.ioThreads = counting.ioThreads;
  sources.relay = &counting.relay;
  if (Status failed = startAdminListener(threads.first(), settings.adminAddress, http::newAdminRouter(sources),
                                         threads.executors())) {
    logLine("Failed to start admin listener: " + failed->message());
    exitWithFailure();
  }
}

// With a drain, stop requests are watched from before the MCP server is launched: one during the
// start ends the start (exitStoppedDuringStart), one later drains.
std::unique_ptr<platform::StopRequests> watchStopRequests(const Settings& settings, IOThreads& threads,
                                                          EndEvents& events) {
  if (!settings.drainTimeout) return nullptr;
  return std::make_unique<platform::StopRequests>(
      threads.first().get_executor(), [&events] { events.post({EndEvent::Kind::StopRequest, {}}); },
      // A second request: nothing the MCP server started may outlive the service, and what is
      // logged goes out before the request's default action ends the process.
      [] {
        platform::killDescendants();
        flushLog();
      });
}

// A stop request during the launch or the handshake: the start launches nothing more, the MCP
// server it launched is ended as a drain ends it, with its tree, and the process exits 0.
[[noreturn]] void exitStoppedDuringStart(HTTPBridge& bridge, platform::StopRequests* stopRequests) {
  bridge.abandonStart();
  logLine("Stopped during start-up; exiting");
  bridge.shutdown();
  flushLog();
  if (stopRequests != nullptr) stopRequests->finished();
  std::_Exit(0);
}

// Launches the MCP server and completes the handshake; on failure logs why and exits 1, and on a
// stop request meanwhile ends what it started and exits 0.
std::shared_ptr<HTTPBridge> createBridge(const Settings& settings, IOThreads& threads, const Counting& counting,
                                         EndEvents& events, platform::StopRequests* stopRequests) {
  BridgeOptions options;
  options.serverPath = settings.serverPath;
  options.metrics = counting.bridge;
  if (settings.requestTimeout) {
    // One deadline for the write and the wait; the handshake keeps its 30 s unless this is longer.
    options.requestTimeout = *settings.requestTimeout;
    options.initializeTimeout = std::max<std::chrono::steady_clock::duration>(kInitializeTimeout, *settings.requestTimeout);
    options.timeoutCoversWrite = true;
  }
  options.messageLog = settings.logMessages;
  options.pingInterval = settings.pingInterval;
  if (settings.mcpEndpoint.empty()) {
    options.protocolVersion = settings.mcpProtocolVersion.value_or(std::string(kProtocolVersion));
  } else {
    // The MCP endpoint relays the requests its clients can answer: the handshake declares those.
    options.protocolVersion = settings.mcpProtocolVersion.value_or("2025-11-25");
    json::Value capabilities = json::Value::object();
    capabilities.set("sampling", json::Value::object());
    if (options.protocolVersion >= "2025-06-18") capabilities.set("elicitation", json::Value::object());
    capabilities.set("roots", json::Value::object());
    options.clientCapabilities = std::move(capabilities);
  }
  options.maxMessage = settings.maxMessage;
  options.maxMessageText = settings.maxMessageText;
  if (settings.endsOtherwise()) {
    // The MCP server's whole tree is the service's to end; orphans of its children come here.
    if (Status failed = platform::adoptOrphans(threads.first().get_executor())) {
      logLine("Cannot adopt the MCP server's orphans: " + failed->message());
    }
    options.tree = platform::ChildTree::Owned;
  }
  if (settings.exitWithServer) {
    options.onServerGone = [&events] { events.post({EndEvent::Kind::ServerGone, {}}); };
  }
  asio::io_context& io = threads.bridge();
  auto bridge = std::make_shared<HTTPBridge>(io.get_executor(), std::move(options));
  asio::co_spawn(io,
                 [bridge]() -> asio::awaitable<std::string> {
                   Expected<std::shared_ptr<HTTPBridge>> created = co_await NewHTTPBridge(bridge);
                   co_return created ? std::string() : created.error().message();
                 },
                 // A fault of the start-up task itself (no memory, say): the bridge has stopped
                 // any child it had started.
                 [&events](std::exception_ptr e, std::string failure) {
                   events.post({EndEvent::Kind::Started, endText(std::move(e), std::move(failure))});
                 });
  // Events of the serving phase that come before the start's end wait for it.
  std::vector<EndEvent> later;
  for (;;) {
    std::optional<EndEvent> event = events.next(std::chrono::hours(24));
    if (!event) continue;
    if (event->kind == EndEvent::Kind::StopRequest) exitStoppedDuringStart(*bridge, stopRequests);
    if (event->kind != EndEvent::Kind::Started) {
      later.push_back(std::move(*event));
      continue;
    }
    if (!event->failure.empty()) {
      logLine("Failed to create HTTP bridge: " + event->failure);
      exitWithFailure();
    }
    for (EndEvent& e : later) events.post(std::move(e));
    return bridge;
  }
}

// What the serving phase needs to end: the server's control (for a drain or the exit-with) and
// the watch for stop requests (with a drain).
struct Serving {
  // Lives as long as the process: a drain's handlers still reach its acceptor after the accept
  // loop has returned.
  std::shared_ptr<http::Listener> listener;
  std::shared_ptr<http::ServerControl> control;
  std::unique_ptr<platform::StopRequests> stopRequests;
  std::shared_ptr<Relay> relay;  // the MCP endpoint's, when it is set
};

// The MCP endpoint's relay, attached to the bridge, with the task that ends idle sessions.
std::shared_ptr<Relay> startRelay(const Settings& settings, IOThreads& threads, HTTPBridge& bridge) {
  RelayOptions options;
  options.maxSessions = settings.mcpMaxSessions;
  options.sessionIdle = settings.mcpSessionIdle;
  options.sessionPrefix = settings.mcpSessionPrefix;
  std::shared_ptr<HTTPBridge> held = bridge.shared_from_this();
  std::weak_ptr<HTTPBridge> weak = held;
  auto relay = std::make_shared<Relay>(
      options,
      [weak](std::string line) {
        if (auto b = weak.lock()) b->postMessage(std::move(line));
      },
      [weak] {
        auto b = weak.lock();
        return b && b->pendingCount() > 0;
      });
  bridge.attachRelay(relay);
  const auto period = std::clamp<std::chrono::steady_clock::duration>(options.sessionIdle / 4, std::chrono::milliseconds(10),
                                                                      std::chrono::seconds(1));
  asio::co_spawn(
      threads.first(),
      [relay, period]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          timer.expires_after(period);
          (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          relay->reap(std::chrono::steady_clock::now());
        }
      },
      logTaskFault("MCP session reaper"));
  return relay;
}

// Writes the three start-up lines, then listens and serves on the I/O threads; the server's end
// comes as an event.
Serving startServing(const Settings& settings, IOThreads& threads, HTTPBridge& bridge, Counting& counting,
                     std::shared_ptr<const http::AccessTokens> tokens, EndEvents& events,
                     std::unique_ptr<platform::StopRequests> stopRequests) {
  counting.readiness.setPhase(http::Readiness::Phase::Serving);
  std::shared_ptr<http::Router> router = http::newServiceRouter(bridge, counting.http.get(), tokens);
  std::shared_ptr<Relay> relay;
  if (!settings.mcpEndpoint.empty()) {
    relay = startRelay(settings, threads, bridge);
    counting.relay.store(relay.get(), std::memory_order_release);
    http::MCPEndpointOptions endpoint;
    endpoint.path = settings.mcpEndpoint;
    endpoint.allowedHosts = http::allowedHostList(settings.allowedHosts);
    endpoint.allowedOrigins = http::serviceOrigins();
    endpoint.tokens = tokens;
    endpoint.requestTimeout = settings.requestTimeout.value_or(kRequestTimeout);
    http::addMCPEndpoint(*router, bridge, relay, std::move(endpoint), counting.http.get());
  }
  std::shared_ptr<const http::BodyLimit> bodyLimit;
  if (settings.maxBody) bodyLimit = std::make_shared<const http::BodyLimit>(*settings.maxBody, settings.maxBodyText);

  logLine("HTTP bridge listening on port " + settings.port);
  logLine("MCP server path: " + settings.serverPath);
  logLine("Frontend CORS enabled for: http://localhost:5173, http://localhost:3000");

  asio::io_context& io = threads.first();
  Serving serving;
  serving.relay = relay;
  if (settings.endsOtherwise()) serving.control = std::make_shared<http::ServerControl>();
  serving.stopRequests = std::move(stopRequests);
  // Every interface unless BRIDGE_LISTEN_HOST names one address (loopback behind a proxy, or in tests).
  Expected<http::Listener> listener = http::listen(io.get_executor(), settings.listenHost, settings.port);
  if (!listener) {
    events.post({EndEvent::Kind::ServeEnded, listener.error().message()});
    return serving;
  }
  serving.listener = std::make_shared<http::Listener>(std::move(*listener));
  asio::co_spawn(io,
                 [held = serving.listener, router, executors = threads.executors(), metrics = counting.http,
                  control = serving.control, bodyLimit]() -> asio::awaitable<Status> {
                   co_return co_await http::serve(*held, router, executors, metrics.get(), control, bodyLimit);
                 },
                 [&events](std::exception_ptr e, Status failed) {
                   events.post({EndEvent::Kind::ServeEnded,
                                endText(std::move(e), failed ? failed->message() : std::string())});
                 });
  return serving;
}

// Waits for what ends the serving phase. Returns only for a stop request (a drain follows); every
// other end exits here.
void waitForStopRequest(HTTPBridge& bridge, const Serving& serving, EndEvents& events) {
  for (;;) {
    std::optional<EndEvent> event = events.next(std::chrono::hours(24));
    if (!event) continue;
    if (event->kind == EndEvent::Kind::ServerGone) exitWithServer(bridge, serving.control.get());
    if (event->kind == EndEvent::Kind::StopRequest) return;
    // The server returns without an error only when a drain closed it, and a drain is not
    // waited for here.
    if (event->failure.empty() && serving.control && serving.control->draining()) continue;
    logLine("Failed to start HTTP server: " + (event->failure.empty() ? std::string("server stopped") : event->failure));
    (void)bridge.stop();
    exitWithFailure();
  }
}

// The drain: the listener closes, every later answer closes its connection, and the calls in
// flight are answered; connections idle between requests are closed after its first second; it
// ends when no connection is open, or at the time-out, when whatever still waits gets 503 "service is
// stopping". Then the MCP server is ended as MCP's stdio transport asks, and the process exits 0.
[[noreturn]] void drainAndExit(const Settings& settings, HTTPBridge& bridge, Serving& serving, Counting& counting,
                               EndEvents& events) {
  logLine("Draining: the service stops after the calls in flight (at most " + formatDuration(*settings.drainTimeout) +
          ")");
  counting.readiness.setPhase(http::Readiness::Phase::Draining);
  http::ServerControl& control = *serving.control;
  control.drain();
  // Sessions live on this instance alone: their streams end now, and their clients start anew
  // wherever they reconnect.
  if (serving.relay) serving.relay->endAll();
  // Every connection closes after its next answer. A proxy goes on choosing this instance for a
  // moment after its listener closes, and sends calls on the connections it keeps idle: those are
  // answered in the drain's first second; then the connections still idle between requests are
  // closed, as they would hold the drain to its time-out without ever sending another call.
  const auto nothingInFlight = [&] { return control.openConnections() == 0; };
  const auto started = std::chrono::steady_clock::now();
  const std::chrono::steady_clock::duration limit = *settings.drainTimeout;
  if (waitUntil(events, nothingInFlight, std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), limit))) {
    exitWithServer(bridge, &control);
  }
  control.closeIdle();
  if (waitUntil(events, nothingInFlight, limit - (std::chrono::steady_clock::now() - started))) {
    exitWithServer(bridge, &control);
  }
  if (!nothingInFlight()) {
    bridge.refuseRequests(HTTPBridge::Refusal::Stopping);
    const auto answered = [&] { return control.requestsInFlight() == 0; };
    if (waitUntil(events, answered, std::chrono::seconds(1))) exitWithServer(bridge, &control);
  }
  bridge.shutdown();
  flushLog();
  logLine("Drained; exiting");
  flushLog();
  serving.stopRequests->finished();
  std::_Exit(0);
}

}  // namespace

int main() {
  setUpProcess();

  Expected<Settings> read = readSettings(std::getenv);
  if (!read) {
    logLine(read.error().message());
    return 1;
  }
  const Settings& settings = *read;
  if (platform::queryPath(settings.serverPath) == platform::PathState::NotFound) {
    logLine("MCP server not found at: " + settings.serverPath);
    return 1;
  }

  std::shared_ptr<const http::AccessTokens> tokens = loadAccessTokens(settings);

  std::unique_ptr<IOThreads> threads = startIOThreads(settings);
  Counting counting(settings);
  counting.ioThreads = static_cast<unsigned>(threads->executors().size());
  startAdmin(settings, *threads, counting);

  EndEvents events;
  std::unique_ptr<platform::StopRequests> stopRequests = watchStopRequests(settings, *threads, events);
  std::shared_ptr<HTTPBridge> bridge = createBridge(settings, *threads, counting, events, stopRequests.get());
  Serving serving =
      startServing(settings, *threads, *bridge, counting, std::move(tokens), events, std::move(stopRequests));
  waitForStopRequest(*bridge, serving, events);
  drainAndExit(settings, *bridge, serving, counting, events);
}
