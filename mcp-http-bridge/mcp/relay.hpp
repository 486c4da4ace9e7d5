// The MCP endpoint's routing over the one MCP server: its sessions, the client requests in flight
// under the wire ids they were given, and where each message the MCP server writes goes. Plain
// state behind one lock, no I/O: lines for the MCP server are handed back to the caller, or,
// for what the response reader answers itself, to PostLine.
//
// Wire ids: every client request goes to the MCP server under a JSON number from one counter
// that starts at kRelayIdBase, far above the probe's ping ids (1 and up); REST calls use texts.
// The client's own id, of whatever JSON type, is restored on its response. A progressToken in
// the request's _meta goes out as the request's wire id and comes back as the client's token; a
// notifications/cancelled names the wire id towards the MCP server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp-http-bridge/base/error.hpp"
#include "mcp-http-bridge/json/records.hpp"
#include "mcp-http-bridge/metrics/metrics.hpp"
#include "mcp-http-bridge/mcp/correlation.hpp"
#include "mcp-http-bridge/mcp/outbox.hpp"

namespace mcpbridge {

inline constexpr double kRelayIdBase = 4294967296.0;  // 2^32

struct RelayOptions {
  std::size_t maxSessions = 10000;
  std::chrono::steady_clock::duration sessionIdle = std::chrono::minutes(30);
  std::string sessionPrefix;
  std::size_t streamLimit = 1024 * 1024;  // bytes waiting on one stream
};

// Why a session ended.
enum class SessionEnd : std::uint8_t { Delete, Idle, Cap, Drain };
inline constexpr std::size_t kSessionEnds = 4;

// What the relay counts; read by the admin listener's scrape.
struct RelayCounts {
  std::uint64_t sessionsOpen = 0;
  std::uint64_t sessionsStarted = 0;
  std::uint64_t sessionsEnded[kSessionEnds] = {};
  std::uint64_t streamsOpen = 0;
  std::uint64_t droppedNoStream = 0;
};

// A JSON-RPC message's method, as a closed set of labels (client input never names one).
std::string_view relayMethodLabel(std::string_view method) noexcept;
// Every label relayMethodLabel gives, "response" and "other" last.
const std::vector<std::string_view>& relayMethodLabels();

// The compact texts of JSON-RPC messages, members in the order JSON-RPC writes them.
std::string rpcResult(const json::Value& id, const json::Value& result);
std::string rpcError(const json::Value& id, std::int64_t code, std::string_view message);
std::string rpcRequest(const json::Value& id, std::string_view method, const std::optional<json::Value>& params);
std::string rpcNotification(std::string_view method, const std::optional<json::Value>& params);

class Relay {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes one line to the MCP server without waiting (what the response reader answers itself).
  using PostLine = std::function<void(std::string line)>;
  // Whether any REST call waits for its answer: another party with requests in flight.
  using OthersInFlight = std::function<bool()>;

  struct Session;

  Relay(RelayOptions options, PostLine post, OthersInFlight others);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // ---- Sessions ----

  // A new session under a fresh id (the prefix, then 32 lower-case hex digits from the system's
  // random source); at the cap the session idle longest ends first. nullopt when none can end.
  struct Opened {
    std::shared_ptr<Session> session;
    std::string id;
  };
  std::optional<Opened> open(std::string version, json::Value clientCapabilities);
  // The session of that id, or null (unknown or ended).
  std::shared_ptr<Session> find(std::string_view id) const;
  // Ends the session of that id; false when there is none.
  bool end(std::string_view id, SessionEnd why);
  // Ends the sessions idle for sessionIdle by `now`.
  void reap(Clock::time_point now);
  // Ends every session (a drain): their streams close, and their requests in flight may still
  // finish.
  void endAll();
  static const std::string& versionOf(const Session& s);
  std::size_t streamLimit() const noexcept { return options_.streamLimit; }

  // ---- Client requests ----

  // Registers the request and gives its line for the MCP server; Error when the session ended.
  struct Call {
    std::uint64_t wireId = 0;
    std::string line;
  };
  // A request the relay answers itself, as MCP's one server would, or nullopt when it goes to the
  // MCP server: a subscription to a URI another session holds already, an unsubscribe that
  // leaves others subscribed, a log level that changes nothing at the MCP server.
  std::optional<std::string> answerHere(const std::shared_ptr<Session>& session, const json::Value& clientId,
                                        std::string_view method, const std::optional<json::Value>& params);
  Expected<Call> beginCall(const std::shared_ptr<Session>& session, const json::Value& clientId, std::string_view method,
                           std::optional<json::Value> params, std::shared_ptr<Outbox> outbox);
  // The request's answer has gone out, or its answer ends unsent. Unanswered: the line that
  // cancels it at the MCP server (notifications/cancelled with `reason`) and the client's id.
  struct Ended {
    std::string cancel;
    std::optional<json::Value> unansweredId;
    bool cancelledByClient = false;  // the client cancelled it: it gets no cancel line
  };
  Ended endCall(std::uint64_t wireId, std::string_view reason);

  // ---- The session's own stream (GET) ----
  enum class Attach : std::uint8_t { Attached, Busy, Gone };
  Attach attachStream(const std::shared_ptr<Session>& session, std::shared_ptr<Outbox> outbox);
  void detachStream(const std::shared_ptr<Session>& session, const Outbox* outbox);

  // ---- Other messages from the client ----

  // A notification: its line for the MCP server, or "" when it goes no further (the client's
  // notifications/initialized, a cancellation of a request not in flight).
  std::string fromClientNotification(const std::shared_ptr<Session>& session, std::string_view method,
                                     std::optional<json::Value> params);
  // A response to a request the MCP server sent this session: its line, or "" when the session
  // was not sent that request.
  std::string fromClientResponse(const std::shared_ptr<Session>& session, const json::Value& message);

  // ---- Messages from the MCP server (the response reader alone) ----

  // Whether a response's id is one of the relay's wire ids.
  static bool ownsId(const std::optional<json::Value>& id) noexcept;
  void fromServer(json::MCPMessage message);

  // ---- Counting ----
  RelayCounts counts() const;
  // Messages by direction (0: from clients, 1: from the MCP server) and method label.
  std::uint64_t messages(int direction, std::size_t label) const;
  void countMessage(int direction, std::string_view method);
  // Streams opened by the endpoint's answers (a request's event stream or GET), open now.
  void streamOpened();
  void streamClosed();
  // The relay's families for /metrics.
  void render(metrics::TextWriter& out) const;

 private:
  struct CallEntry {
    std::shared_ptr<Session> session;
    json::Value clientId;
    std::optional<json::Value> clientToken;
    std::shared_ptr<Outbox> outbox;
    bool answered = false;
    bool cancelled = false;  // by its client's notifications/cancelled
  };
  struct ServerRequest {
    std::shared_ptr<Session> session;
    std::shared_ptr<Outbox> outbox;  // where it was sent
  };

  void endLocked(const std::shared_ptr<Session>& session, SessionEnd why, std::vector<std::string>& lines);
  void updateIdleLocked(Session& s, Clock::time_point now);
  void routeServerRequestLocked(json::MCPMessage& message, std::vector<std::string>& lines);
  void broadcastLocked(const std::string& text, int level, const std::string* uri);
  // The most verbose level any session asked for; -1 when none did.
  int aggregateLevelLocked() const;
  // A request of the relay's own (its answer is dropped when it comes).
  std::string ownRequestLocked(std::string_view method, json::Value params);
  void postAll(std::vector<std::string> lines);

  const RelayOptions options_;
  PostLine post_;
  OthersInFlight others_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::list<Session*> idleOrder_;  // idle sessions, longest idle first
  std::unordered_map<std::uint64_t, CallEntry> calls_;
  std::unordered_map<IdKey, ServerRequest, IdKeyHash> serverRequests_;
  std::unordered_map<std::string, std::vector<Session*>> subscribers_;  // by URI
  int relayedLevel_ = -1;  // the log level last relayed to the MCP server
  std::uint64_t nextWire_ = 0;
  RelayCounts counts_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> messageCounts_;
};

}  // namespace mcpbridge
