// The bridge to the MCP server: it owns the child process and both pipe ends, writes JSON-RPC
// request lines to the child, reads every message the child writes and hands each response to
// the request that waits for its id. Its parts live apart: the child's lifecycle in
// server_process.cpp, the exchange (sendRequest, the response reader) in exchange.cpp, the
// handshake in handshake.cpp, the pairing itself in PendingRequests (correlation.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp-http-bridge/base/error.hpp"
#include "mcp-http-bridge/base/identity.hpp"
#include "mcp-http-bridge/base/message_log.hpp"
#include "mcp-http-bridge/json/json.hpp"
#include "mcp-http-bridge/mcp/bridge_metrics.hpp"
#include "mcp-http-bridge/mcp/correlation.hpp"
#include "mcp-http-bridge/mcp/relay.hpp"
#include "mcp-http-bridge/platform/line_writer.hpp"
#include "mcp-http-bridge/platform/process.hpp"

namespace mcpbridge {

// The MCP protocol version the handshake asks for.
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

// Time-outs for an answer, counted from the moment the request line has been written (the
// write itself may take as long again: see BridgeOptions::timeoutCoversWrite).
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::seconds kInitializeTimeout{30};

// What the bridge is started with. main fills it from the environment; settings added later join
// it here, each with the default that leaves the service as it is without them.
struct BridgeOptions {
  std::string serverPath;  // the MCP server's executable, as configured (MCP_SERVER_PATH)
  // How long a request waits for its answer: "initialize" alone waits initializeTimeout.
  std::chrono::steady_clock::duration requestTimeout = kRequestTimeout;
  std::chrono::steady_clock::duration initializeTimeout = kInitializeTimeout;
  // False: the write of the request line may take up to the time-out, and the wait for the answer
  // gets the time-out again once it is written (a call lasts at most 10 s + 10 s). True
  // (BRIDGE_REQUEST_TIMEOUT): one deadline, the time-out from the start of the write, covers both.
  bool timeoutCoversWrite = false;
  // How much of each message the log shows (BRIDGE_LOG_MESSAGES).
  MessageLog messageLog = MessageLog::Full;
  // Where the bridge counts what it does; null: counters of its own, read by nobody.
  std::shared_ptr<BridgeMetrics> metrics;
  // Owned: whenever the bridge stops the MCP server (stop, shutdown), everything the server
  // started ends with it, and a terminal's Ctrl+C reaches the service alone. Shared: the child
  // stays in the service's process group and stop ends the child alone.
  platform::ChildTree tree = platform::ChildTree::Shared;
  // Called once when the MCP server has gone after a successful handshake (its output ended or
  // the child exited, whichever comes first), unless the bridge itself was ending it (stop,
  // shutdown). Runs on an I/O thread: it must not block. Empty: nothing is called.
  std::function<void()> onServerGone = {};
  // When set: once the MCP server has been quiet (nothing read from it) that long, MCP's ping is
  // sent, with numeric ids that no caller's request has, not logged; its answer is read and
  // dropped. "Not answering" then follows the probe's rule (BridgeMetrics::notAnswering). Unset:
  // nothing is sent that no caller asked for.
  std::optional<std::chrono::steady_clock::duration> pingInterval = std::nullopt;
  // The version the handshake offers, and the client capabilities it declares (nullopt: none,
  // written as {}). The defaults are the handshake's bytes without the MCP endpoint.
  std::string protocolVersion = std::string(kProtocolVersion);
  std::optional<json::Value> clientCapabilities = std::nullopt;
  // When set (BRIDGE_MAX_MESSAGE): a message from the MCP server longer than this many bytes is
  // dropped as it arrives, and the call it answers ends with "answer larger than <maxMessageText>".
  // Unset: no bound.
  std::optional<std::uint64_t> maxMessage = std::nullopt;
  std::string maxMessageText = {};  // the bound as the operator wrote it
};

// What the MCP server said of itself in its answer to "initialize". The answer is not checked:
// a member that is missing, or not of its kind, is left empty.
struct ServerHandshake {
  std::string protocolVersion;              // the version the server answered with: the agreed one
  std::optional<json::Value> capabilities;  // an object, as the server sent it
  std::optional<json::Value> serverInfo;    // an object, as the server sent it
  std::optional<std::string> instructions;
};

// The one bridge of the service. Created by NewHTTPBridge, it lives until the process ends.
// start runs once, on an I/O context, before any other call. sendRequest, release and
// refuseRequests may be called from any task and any thread at once. stop and shutdown run on
// the main thread, except that a fault that ends the writer or reader task calls stop on an I/O
// thread just before the process ends.
class HTTPBridge : public std::enable_shared_from_this<HTTPBridge> {
 public:
  HTTPBridge(boost::asio::any_io_executor executor, BridgeOptions options);
  HTTPBridge(const HTTPBridge&) = delete;
  HTTPBridge& operator=(const HTTPBridge&) = delete;
  ~HTTPBridge();

  // ---- The child's lifecycle (server_process.cpp) ----

  // Launches the child, starts the response reader and runs the handshake. The reader task keeps
  // the bridge alive (it may outlive a bridge whose start failed), so the bridge must be owned by
  // a shared_ptr.
  boost::asio::awaitable<Status> start();
  // Kills the child and waits for it. A second call fails without signalling anything.
  Status stop();
  // A stop request while start runs (main thread): from the return on, start launches nothing,
  // and leaves the child it has launched, and its end, to the caller (shutdown), whatever the
  // handshake does; start then fails. Waits while start launches the child or ends it.
  void abandonStart();
  bool startAbandoned();

  // Ends the MCP server the way MCP's stdio transport asks: closes its standard input, gives it
  // 1 s to end, then SIGTERM to whatever is left of it and everything it started (Owned), 1 s
  // more, then SIGKILL; waits for it and releases it. Logs "Stopping MCP server (PID: <pid>)"
  // first. Blocks the calling thread (the main task) for at most about 2 s.
  void shutdown();

  // ---- The exchange (exchange.cpp) ----

  // Sends one JSON-RPC request and waits for its answer: the result object (nullopt when the
  // response had none), or an error ("failed to write request: ...", "request timeout after
  // 10s", "MCP error -32601: Method not found", ...).
  boost::asio::awaitable<Expected<std::optional<json::Value>>> sendRequest(
      std::string jsonrpc, json::Value id, std::string method, std::optional<json::Value> params);

  // Takes back a result sendRequest gave, to free it on the response reader's thread, which built
  // it. A large tree freed on another thread makes each free take the lock of the heap the reader
  // is allocating from at that moment; small results are simply freed here.
  void release(json::Value result);

  // ---- The MCP endpoint's relay (exchange.cpp) ----

  // From now on the reader hands the relay every message of the server's own and every response
  // under a relay wire id. Once, before the endpoint serves.
  void attachRelay(std::shared_ptr<Relay> relay);
  // Writes one line (ending with its line feed) to the MCP server, counted, within the request
  // time-out; refused once the service stops waiting for answers.
  boost::asio::awaitable<Status> writeMessage(std::string line);
  // writeMessage without waiting for it (the reader's own answers).
  void postMessage(std::string line);

  // ---- Refusing requests (http_bridge.cpp) ----

  // Why the service stops waiting for answers.
  enum class Refusal {
    Stopping,      // a drain's time-out: "service is stopping"
    ServerExited,  // the MCP server has gone: "MCP server exited"
  };
  // Ends every request that waits for its answer now, and every later one before it is written,
  // with Error::unavailable and the reason's text, counted as the outcome of that name. The
  // first call's reason stands. Any thread.
  void refuseRequests(Refusal why);

  // ---- The probe of a quiet MCP server (probe.cpp) ----

  // Starts the ping loop when options_.pingInterval is set; after the handshake.
  void startProbe();
  // The ping loop; ends when the MCP server has gone or the service stops waiting for answers.
  boost::asio::awaitable<void> pingWhenQuiet();
  // Whether a response answers one of the probe's pings (the response reader alone); counts the
  // answer of the ping still waiting.
  bool answersPing(const json::MCPResponse& response) noexcept;

  // ---- State ----

  const BridgeMetrics& metrics() const noexcept { return *metrics_; }
  // The handshake's result; empty until start has succeeded, and unchanged after.
  const ServerHandshake& handshake() const noexcept { return handshake_; }
  // The child's process id; 0 before the launch. Stays readable after stop.
  long childPid() const noexcept { return cmd.pid(); }
  // Number of requests registered and not yet cleaned up (for tests and diagnostics).
  std::size_t pendingCount() const;

 private:
  // ---- The child's lifecycle (server_process.cpp) ----

  // Start's steps before and after the handshake, each under startMu_ (abandonStart): the pipes,
  // the launch and the tasks around the child; then the handshake's outcome (false: abandoned).
  Status launchChild();
  bool concludeStart(const Status& handshake);
  // Starts watching for the child's exit, which ends mcp_server_up.
  void watchChildExit();
  // Calls options_.onServerGone once, unless the service itself is ending the child or the
  // handshake has not succeeded.
  void serverGone();

  // ---- The handshake (handshake.cpp) ----

  boost::asio::awaitable<Status> initialize();

  // ---- The exchange (exchange.cpp) ----

  // The response reader: reads every message the child writes and hands each on by its kind.
  boost::asio::awaitable<void> handleResponses();
  struct ReadBatch;
  // The group of the calling thread, whose requests are woken through `executor` (its own).
  std::uint32_t wakeGroup(const boost::asio::any_io_executor& executor);
  // Wakes the requests the batch answered, on their own threads.
  void wakeAnswered(ReadBatch& batch);
  // A response: to the request that waits for its id, or dropped as late or unknown.
  void takeResponse(json::MCPResponse response, ReadBatch& batch);
  // A request or notification of the server's own.
  void takeServerMessage(json::MCPMessage message, ReadBatch& batch);
  // Messages dropped unread whose ids the stream reader found: each ends the call that waits for
  // its id, if one does.
  void takeUnreadFound(ReadBatch& batch);
  void takeUnread(json::Value id, PendingRequests::Unread unread, ReadBatch& batch);

  // One call to the MCP server, from sendRequest's start to its end: what its outcome is counted
  // under. Small, as it lies in the request's coroutine frame, which 10,000 waiting calls each hold.
  struct Call {
    PendingRequests::Ticket ticket = 0;
    std::int64_t startedAt = 0;  // steady nanoseconds
    std::int64_t writtenAt = 0;  // when its line was written; 0 before
    std::chrono::steady_clock::duration timeout{};
    std::uint32_t tool = 0;  // the tool's label slot (tools/call)
    // A tools/call's tool without a label slot yet: an answer with a result gives it one.
    std::string unlabelled;
    MCPMethod kind = MCPMethod::Other;
    bool ended = false;  // its table entry is gone
  };
  // Where a call stopped.
  enum class CallStop : std::uint8_t {
    Refused,     // before its line, because the service stopped waiting for answers
    NotEncoded,  // its request could not be encoded
    NotWritten,  // its line could not be written
    WaitOver,    // its answer came, or its time-out passed, or the wait was released
  };
  // Registers the call's start and counts it begun.
  Call beginCall(PendingRequests::Ticket ticket, std::string_view method, const std::optional<json::Value>& params);
  // The one place a call's outcome is decided and counted: ends its request, and gives what the
  // caller gets (`failure` for NotEncoded and NotWritten). A plain function, so that the answer
  // takes no room in the request's coroutine frame.
  Expected<std::optional<json::Value>> conclude(Call& call, CallStop stop, std::optional<Error> failure = {});
  CallOutcome refusalOutcome() const noexcept;
  // Blocks the reader built, handed back to be freed on its strand: gathered per thread over one
  // round of handlers, then sent in one post.
  struct GivenBack;
  static GivenBack& givenBack();
  static void noteThisThread(const boost::asio::any_io_executor& executor);
  void giveBack(json::Value* value, std::unique_ptr<json::MCPResponse> answer);
  static void sendGivenBack(GivenBack& held);

  // ---- State ----

  // The bridge's state: the child, the two pipe ends, the pending-request table and the stream
  // reader. stdinWriter/stdoutPipe stand for the child's standard input and output (the plain
  // names are macros on some platforms).
  const BridgeOptions options_;  // the executable's path among them
  platform::ChildProcess cmd;
  std::shared_ptr<LineWriter> stdinWriter;           // serialised writer of whole lines (the write lock)
  std::unique_ptr<platform::PipeStream> stdoutPipe;  // used by the response reader alone
  PendingRequests pendingReqs;                       // any task; one lock inside
  json::StreamReader responseReader;                 // used by the response reader alone

  std::shared_ptr<BridgeMetrics> metrics_;  // options_.metrics, or one of its own
  std::shared_ptr<void> exitWatch_;          // held for the bridge's life: see watchChildExit
  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> readStrand_;  // the response reader's
  // Tells this bridge from any other made in the process, also one at the same address.
  const std::uint64_t serial_;
  // Where each wake group's requests are woken: one executor per thread that sent a request.
  std::mutex wakeGroupsMu_;
  std::vector<boost::asio::any_io_executor> wakeGroups_;

  // The service itself is ending the child (stop, shutdown): its going is no news.
  std::atomic<bool> endingChild_{false};
  std::mutex startMu_;
  bool startAbandoned_ = false;  // guarded by startMu_
  ServerHandshake handshake_;  // set by initialize, before handshakeDone_
  std::atomic<bool> handshakeDone_{false};
  std::atomic<std::uint64_t> pingsSent_{0};  // the probe's ids are 1 to this
  std::atomic<std::uint64_t> pingWaiting_{0};  // the id of the ping not yet answered, 0 for none
  std::atomic<std::int64_t> pingSentAt_{0};    // when it was sent
  std::atomic<bool> goneReported_{false};
  // refuseRequests: the reason, written once before the flag is raised.
  Refusal refusal_ = Refusal::Stopping;
  std::atomic<bool> refusing_{false};
  std::atomic<bool> refusalClaimed_{false};
  std::shared_ptr<Relay> relayHeld_;
  std::atomic<Relay*> relay_{nullptr};
};

// Creates the bridge and starts it; on failure the error is "failed to start MCP server: ..."
// and no child is left running.
boost::asio::awaitable<Expected<std::shared_ptr<HTTPBridge>>> NewHTTPBridge(
    boost::asio::any_io_executor executor, BridgeOptions options);
// The same for a bridge made beforehand, so that its maker can abandon the start meanwhile
// (abandonStart); a child an abandoned start launched is the maker's to end.
boost::asio::awaitable<Expected<std::shared_ptr<HTTPBridge>>> NewHTTPBridge(std::shared_ptr<HTTPBridge> bridge);

}  // namespace mcpbridge
