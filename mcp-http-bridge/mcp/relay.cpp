// The endpoint's routing: sessions, wire ids and where each message of the MCP server goes.
#include "mcp-http-bridge/mcp/relay.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "mcp-http-bridge/platform/random.hpp"

namespace mcpbridge {

// Routes JSON-RPC traffic between many client sessions and one MCP server. A client request passes
// through answerHere, which may settle it locally, or beginCall, which swaps the client's id for a
// wire id; fromServer uses that id to find the waiting outbox, and endCall removes the entry.
// Requests from the server go the other way, into the oldest call of the one session that could
// have caused them, and fromClientResponse lets the answer back. Sessions, calls, subscriptions
// and the idle list share one mutex: methods ending in Locked expect it held, and most lines they
// produce are posted after it is released.
struct Relay::Session {
  std::string id;
  std::string version;
  json::Value capabilities;  // the client's, from its initialize
  // Set by endLocked and not cleared again. Callers and calls in flight can hold the session after
  // it has left the map, so answerHere, beginCall and attachStream test this under the lock before
  // they change anything.
  bool ended = false;
  std::shared_ptr<Outbox> stream;              // its GET stream, when open
  // The keys are wire ids from a rising counter, so begin() is the oldest call;
  // routeServerRequestLocked relies on that order.
  std::map<std::uint64_t, std::shared_ptr<Outbox>> calls;  // in flight, oldest first
  // Lets a cancellation that names the client's own id find the wire id. When a client reuses an
  // id that is still in flight, the newer call takes the entry.
  std::unordered_map<IdKey, std::uint64_t, IdKeyHash> byClientId;
  int level = -1;  // the log level it asked for; -1: none, it gets every message
  std::vector<std::string> subscriptions;
  Clock::time_point idleSince{};
  // True exactly while idlePos points into idleOrder_; the iterator must not be used otherwise.
  bool listedIdle = false;
  std::list<Session*>::iterator idlePos;
};

namespace {

// The position in this table is also the index into messageCounts_ and the label number that
// messages() takes. "response" and "other" must stay the last two: relayMethodLabel stops before
// them, and countMessage falls back to the last.
constexpr std::array<std::string_view, 30> kMethodLabels = {
    "initialize",
    "ping",
    "tools/list",
    "tools/call",
    "resources/list",
    "resources/templates/list",
    "resources/read",
    "resources/subscribe",
    "resources/unsubscribe",
    "prompts/list",
    "prompts/get",
    "completion/complete",
    "logging/setLevel",
    "sampling/createMessage",
    "elicitation/create",
    "roots/list",
    "notifications/initialized",
    "notifications/progress",
    "notifications/cancelled",
    "notifications/message",
    "notifications/tools/list_changed",
    "notifications/prompts/list_changed",
    "notifications/resources/list_changed",
    "notifications/resources/updated",
    "notifications/roots/list_changed",
    "notifications/elicitation/complete",
    "tasks/get",
    "tasks/list",
    "response",
    "other",
};

// A value that cannot be encoded becomes null, so the message built around it is still well-formed
// JSON.
std::string encoded(const json::Value& v) {
  Expected<std::string> text = json::encode(v);
  return text ? std::move(*text) : std::string("null");
}

// Returns null for absent params, params that are not an object, and a missing key alike, so
// callers need one test. The pointer goes into the caller's value and lasts only as long as that
// value is left unchanged.
const json::Value* member(const std::optional<json::Value>& object, std::string_view key) {
  return object && object->isObject() ? object->find(key) : nullptr;
}

// The capability a request of the MCP server needs of the client that answers it; "" for a
// request no client is asked to answer here.
std::string_view capabilityFor(std::string_view method) {
  // The returned names are looked up as keys in the capabilities the client declared, so they must
  // match that spelling exactly.
  if (method == "sampling/createMessage") return "sampling";
  if (method == "elicitation/create") return "elicitation";
  if (method == "roots/list") return "roots";
  return {};
}

// Log levels, most verbose first; -1 for a text that is none of them.
int levelRank(std::string_view level) {
  static constexpr std::string_view kLevels[] = {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
  for (int i = 0; i < 8; ++i) {
    if (kLevels[i] == level) return i;
  }
  return -1;
}
std::string_view levelName(int rank) {
  static constexpr std::string_view kLevels[] = {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
  // There is no range check: rank must be 0 to 7, so callers rule out -1 first. The table must
  // keep the same order as the one in levelRank.
  return kLevels[rank];
}

bool isBroadcast(std::string_view method) {
  return method == "notifications/message" || method == "notifications/tools/list_changed" ||
         method == "notifications/prompts/list_changed" || method == "notifications/resources/list_changed" ||
         method == "notifications/resources/updated";
}

std::string newSessionId(std::string_view prefix) {
  unsigned char bytes[16] = {};
  // A true result means failure here. The empty id it leads to cannot be mistaken for a real one,
  // which has at least 32 characters.
  if (platform::randomBytes(bytes, sizeof bytes)) {
    // No random source: no session can be given a safe id.
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(prefix);
  for (unsigned char b : bytes) {
    // High half first, so the byte 0xA7 is written as "a7".
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

}  // namespace

std::string_view relayMethodLabel(std::string_view method) noexcept {
  // The bound leaves out the last two labels, so a message whose method is literally "response"
  // gets "other" rather than the label for responses.
  for (std::size_t i = 0; i + 2 < kMethodLabels.size(); ++i) {
    if (kMethodLabels[i] == method) return kMethodLabels[i];
  }
  return "other";
}

const std::vector<std::string_view>& relayMethodLabels() {
  static const std::vector<std::string_view> labels(kMethodLabels.begin(), kMethodLabels.end());
  return labels;
}

// Like the other three builders, this gives the text without a line end. Lines for the MCP server
// get their newline from the caller or postAll; texts pushed to an outbox go without one.
std::string rpcResult(const json::Value& id, const json::Value& result) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += encoded(id);
  out += ",\"result\":";
  out += encoded(result);
  out += '}';
  return out;
}

std::string rpcError(const json::Value& id, std::int64_t code, std::string_view message) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += encoded(id);
  out += ",\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  json::appendJSONString(out, message);
  out += "}}";
  return out;
}

std::string rpcRequest(const json::Value& id, std::string_view method, const std::optional<json::Value>& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += encoded(id);
  out += ",\"method\":";
  json::appendJSONString(out, method);
  if (params) {
    out += ",\"params\":";
    out += encoded(*params);
  }
  out += '}';
  return out;
}

std::string rpcNotification(std::string_view method, const std::optional<json::Value>& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
  json::appendJSONString(out, method);
  if (params) {
    out += ",\"params\":";
    out += encoded(*params);
  }
  out += '}';
  return out;
}

// make_unique zeroes the counters. There are 2 directions times 30 labels, 60 in all, with the
// server's half starting at index 30.
Relay::Relay(RelayOptions options, PostLine post, OthersInFlight others)
    : options_(std::move(options)),
      post_(std::move(post)),
      others_(std::move(others)),
      messageCounts_(std::make_unique<std::atomic<std::uint64_t>[]>(2 * kMethodLabels.size())) {}

// ---- Sessions ---------------------------------------------------------------------------------

std::optional<Relay::Opened> Relay::open(std::string version, json::Value clientCapabilities) {
  std::string id = newSessionId(options_.sessionPrefix);
  if (id.empty()) return std::nullopt;
  auto session = std::make_shared<Session>();
  session->id = id;
  session->version = std::move(version);
  session->capabilities = std::move(clientCapabilities);
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    // Only sessions with no call in flight and no stream are in idleOrder_, so a busy one is not
    // evicted to make room. endLocked takes the session out of both containers, which is what lets
    // the loop advance.
    while (sessions_.size() >= options_.maxSessions) {
      if (idleOrder_.empty()) return std::nullopt;
      Session* oldest = idleOrder_.front();
      endLocked(sessions_.at(oldest->id), SessionEnd::Cap, lines);
    }
    // 128 random bits do not repeat; a repeat would be a broken source, and is refused.
    if (!sessions_.emplace(id, session).second) return std::nullopt;
    // A new session has neither calls nor a stream, so it joins the idle list at once; one that is
    // opened and then never used still ages out.
    updateIdleLocked(*session, Clock::now());
    ++counts_.sessionsStarted;
    ++counts_.sessionsOpen;
  }
  // Posted only after the lock is released, as in end, reap, endAll and fromServer, so writing
  // these lines does not hold up other users of the relay.
  postAll(std::move(lines));
  return Opened{std::move(session), std::move(id)};
}

// The returned pointer keeps the object alive but not the session open: it can end right after the
// lock is released, which is why later calls check `ended` again.
std::shared_ptr<Relay::Session> Relay::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second;
}

bool Relay::end(std::string_view id, SessionEnd why) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return false;
    endLocked(it->second, why, lines);
  }
  postAll(std::move(lines));
  return true;
}

void Relay::reap(Clock::time_point now) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    // Sessions join the list at the back with the current steady time, so the front has waited
    // longest and the loop can stop at the first one that is too recent. With a limit of 30
    // minutes, a session idle for exactly 30 is ended.
    while (!idleOrder_.empty() && idleOrder_.front()->idleSince + options_.sessionIdle <= now) {
      endLocked(sessions_.at(idleOrder_.front()->id), SessionEnd::Idle, lines);
    }
  }
  postAll(std::move(lines));
}

void Relay::endAll() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    while (!sessions_.empty()) endLocked(sessions_.begin()->second, SessionEnd::Drain, lines);
  }
  postAll(std::move(lines));
}

const std::string& Relay::versionOf(const Session& s) { return s.version; }

// Undoes everything that refers to the session, then removes it from the map. idleOrder_ and
// subscribers_ hold raw pointers, so both must be cleared of it here, before the object can be
// freed. Lines for the MCP server are collected in `lines` for the caller to post once it has
// unlocked.
void Relay::endLocked(const std::shared_ptr<Session>& keep, SessionEnd why, std::vector<std::string>& lines) {
  Session& s = *keep;
  s.ended = true;
  if (s.listedIdle) {
    idleOrder_.erase(s.idlePos);
    s.listedIdle = false;
  }
  if (s.stream) s.stream->close();
  s.stream.reset();
  // Its requests in flight end unanswered: their tasks see the closed outbox and end them. A
  // drain lets them finish: it waits for the calls in flight, and only a session's own stream
  // would hold it.
  if (why != SessionEnd::Drain) {
    // The outboxes are closed but the entries stay in calls_. endCall removes each one later, and
    // the entry's shared_ptr keeps the session alive until then.
    for (auto& [wire, outbox] : s.calls) outbox->close();
  }
  // Requests the MCP server sent it get their answer now.
  for (auto it = serverRequests_.begin(); it != serverRequests_.end();) {
    if (it->second.session.get() == &s) {
      // Only the key of the server's request was stored, so its id is rebuilt from that with the
      // same JSON type; a text id must not come back as a number.
      json::Value id;
      switch (it->first.kind) {
        case IdKey::Kind::Text: id = json::Value(it->first.text); break;
        case IdKey::Kind::Number: id = json::Value(it->first.number); break;
        case IdKey::Kind::Bool: id = json::Value(it->first.boolean); break;
        case IdKey::Kind::None: break;
      }
      lines.push_back(rpcError(id, -32603, "session ended"));
      it = serverRequests_.erase(it);
    } else {
      ++it;
    }
  }
  // Its subscriptions end; a URI nobody holds any more is unsubscribed at the MCP server.
  for (const std::string& uri : s.subscriptions) {
    auto it = subscribers_.find(uri);
    if (it == subscribers_.end()) continue;
    std::erase(it->second, &s);
    if (it->second.empty()) {
      subscribers_.erase(it);
      json::Value params = json::Value::object();
      params.set("uri", json::Value(uri));
      lines.push_back(ownRequestLocked("resources/unsubscribe", std::move(params)));
    }
  }
  s.subscriptions.clear();
  ++counts_.sessionsEnded[static_cast<std::size_t>(why)];
  --counts_.sessionsOpen;
  // `keep` may be a reference to the very pointer that this erases, and that may be the last
  // owner. Neither `keep` nor `s` may be used after this line.
  sessions_.erase(s.id);
  // The most verbose level asked for may have gone with it.
  const int level = aggregateLevelLocked();
  // Runs after the erase so that the ended session no longer counts. If it had asked for debug (0)
  // and the most verbose level left is warning (3), the server is told warning. When no remaining
  // session has set a level, the result is -1 and the server's level stays as it is.
  if (level >= 0 && level != relayedLevel_) {
    relayedLevel_ = level;
    json::Value params = json::Value::object();
    params.set("level", json::Value(levelName(level)));
    lines.push_back(ownRequestLocked("logging/setLevel", std::move(params)));
  }
}

int Relay::aggregateLevelLocked() const {
  int level = -1;
  for (const auto& [id, session] : sessions_) {
    if (session->level >= 0 && (level < 0 || session->level < level)) level = session->level;
  }
  return level;
}

std::string Relay::ownRequestLocked(std::string_view method, json::Value params) {
  // Shares the counter with client calls, so the two cannot collide, but adds nothing to calls_.
  // That is how fromServer comes to drop the answer: it finds no entry for it.
  const std::uint64_t wire = ++nextWire_;
  return rpcRequest(json::Value(kRelayIdBase + static_cast<double>(wire)), method, params);
}

// Treats subscriptions as a count of holders per URI. If A and then B subscribe to one URI, A's
// request goes on and B is answered here; if A then B unsubscribe, A is answered here and B's
// request goes on. State is updated before returning nullopt, so the caller is expected to forward
// the request in that case.
std::optional<std::string> Relay::answerHere(const std::shared_ptr<Session>& session, const json::Value& clientId,
                                             std::string_view method, const std::optional<json::Value>& params) {
  std::lock_guard lock(mu_);
  if (session->ended) return std::nullopt;
  if (method == "resources/subscribe" || method == "resources/unsubscribe") {
    const json::Value* uri = member(params, "uri");
    if (uri == nullptr || !uri->isString()) return std::nullopt;  // the MCP server says what is wrong
    const std::string key(uri->asString());
    // This creates an empty entry when the URI is new. The unsubscribe path erases it again, so a
    // URI without holders does not stay in the map.
    std::vector<Session*>& holders = subscribers_[key];
    const bool held = std::find(holders.begin(), holders.end(), session.get()) != holders.end();
    if (method == "resources/subscribe") {
      const bool first = holders.empty();
      if (!held) {
        holders.push_back(session.get());
        // The session's own list mirrors subscribers_, and endLocked works from it. The two must
        // change together, or a raw pointer to an ended session would stay behind.
        session->subscriptions.push_back(key);
      }
      if (first) return std::nullopt;
      return rpcResult(clientId, json::Value::object());
    }
    if (held) {
      std::erase(holders, session.get());
      std::erase(session->subscriptions, key);
    }
    const bool last = held && holders.empty();
    if (holders.empty()) subscribers_.erase(key);
    if (last) return std::nullopt;
    return rpcResult(clientId, json::Value::object());
  }
  if (method == "logging/setLevel") {
    const json::Value* level = member(params, "level");
    const int rank = level != nullptr && level->isString() ? levelRank(level->asString()) : -1;
    if (rank < 0) return std::nullopt;  // the MCP server says what is wrong
    session->level = rank;
    const int aggregate = aggregateLevelLocked();
    // With another session at debug (0) and debug already relayed, a request for warning (3)
    // leaves the aggregate at 0, so the server need not hear of it. The session's own level still
    // filters what it receives.
    if (aggregate == relayedLevel_) return rpcResult(clientId, json::Value::object());
    relayedLevel_ = aggregate;
    if (aggregate == rank) return std::nullopt;  // the client's own request says it
    // Another session still wants more than this one now asks for: that level goes instead.
    json::Value own = json::Value::object();
    own.set("level", json::Value(levelName(aggregate)));
    // For example, this session goes from debug (0) to error (4) while another wants info (1): the
    // aggregate moves from 0 to 1, so the server is sent info and the client gets its result from
    // here.
    std::string line = ownRequestLocked("logging/setLevel", std::move(own));
    // Called with the lock held, unlike postAll. The mutex is not recursive, so PostLine must not
    // call back into the relay.
    post_(line + "\n");
    return rpcResult(clientId, json::Value::object());
  }
  return std::nullopt;
}

// Has to be called after each change to a session's calls or stream. Repeated calls are harmless:
// a session already listed keeps its place and its idleSince, so its time is not extended.
void Relay::updateIdleLocked(Session& s, Clock::time_point now) {
  const bool idle = !s.ended && s.calls.empty() && !s.stream;
  if (idle && !s.listedIdle) {
    s.idleSince = now;
    s.idlePos = idleOrder_.insert(idleOrder_.end(), &s);
    s.listedIdle = true;
  } else if (!idle && s.listedIdle) {
    idleOrder_.erase(s.idlePos);
    s.listedIdle = false;
  }
}

// ---- Client requests --------------------------------------------------------------------------

Expected<Relay::Call> Relay::beginCall(const std::shared_ptr<Session>& session, const json::Value& clientId,
                                       std::string_view method, std::optional<json::Value> params,
                                       std::shared_ptr<Outbox> outbox) {
  // The check and the registration share one lock, so a call cannot slip in after endLocked has
  // closed the outboxes and then wait on a session that is gone.
  std::lock_guard lock(mu_);
  if (session->ended) return Error("session ended");
  const std::uint64_t wire = ++nextWire_;
  const json::Value wireId(kRelayIdBase + static_cast<double>(wire));
  // Takes its own copy of the outbox pointer; the parameter is moved into the session's map
  // further down.
  CallEntry entry{session, clientId, std::nullopt, outbox, false};
  if (const json::Value* meta = member(params, "_meta"); meta != nullptr && meta->isObject()) {
    if (const json::Value* token = meta->find("progressToken")) {
      // The token may be any JSON value and is copied before params change, since `token` points
      // into them. With wire id 5, both the request id and the token go out as 4294967301, and
      // progress that names this number gets the client's token back.
      entry.clientToken = *token;
      json::Value rewritten = *meta;
      rewritten.set("progressToken", wireId);
      params->set("_meta", std::move(rewritten));
    }
  }
  Call call{wire, rpcRequest(wireId, method, params)};
  call.line.push_back('\n');
  // An id that makes no key is still routed and answered, but the client cannot cancel that call
  // by its id.
  if (std::optional<IdKey> key = IdKey::from(clientId)) session->byClientId[std::move(*key)] = wire;
  session->calls.emplace(wire, std::move(outbox));
  calls_.emplace(wire, std::move(entry));
  updateIdleLocked(*session, Clock::now());
  return call;
}

Relay::Ended Relay::endCall(std::uint64_t wire, std::string_view reason) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(wire);
  // The entry was already ended, so a second call for the same wire id does nothing and returns an
  // empty result.
  if (it == calls_.end()) return {};
  CallEntry& entry = it->second;
  Session& s = *entry.session;
  s.calls.erase(wire);
  if (std::optional<IdKey> key = IdKey::from(entry.clientId)) {
    auto mapped = s.byClientId.find(*key);
    // If the client reused the id, the mapping now belongs to the newer call and must survive the
    // end of this one.
    if (mapped != s.byClientId.end() && mapped->second == wire) s.byClientId.erase(mapped);
  }
  Ended ended;
  // Tested first because fromClientNotification has already produced the cancel line for the
  // server; a second one would be redundant. An answered call matches neither branch and returns
  // an empty result.
  if (entry.cancelled) {
    ended.unansweredId = std::move(entry.clientId);
    ended.cancelledByClient = true;
  } else if (!entry.answered) {
    json::Value params = json::Value::object();
    params.set("requestId", json::Value(kRelayIdBase + static_cast<double>(wire)));
    params.set("reason", json::Value(reason));
    ended.cancel = rpcNotification("notifications/cancelled", params);
    ended.cancel.push_back('\n');
    ended.unansweredId = std::move(entry.clientId);
  }
  // The entry may hold the last reference to the session, so a copy is taken before the erase; the
  // idle update below still needs the object.
  auto session = entry.session;
  calls_.erase(it);
  updateIdleLocked(*session, Clock::now());
  return ended;
}

// ---- Streams ----------------------------------------------------------------------------------

Relay::Attach Relay::attachStream(const std::shared_ptr<Session>& session, std::shared_ptr<Outbox> outbox) {
  std::lock_guard lock(mu_);
  if (session->ended) return Attach::Gone;
  // One stream per session: a second is refused and the first is left alone.
  if (session->stream) return Attach::Busy;
  session->stream = std::move(outbox);
  updateIdleLocked(*session, Clock::now());
  return Attach::Attached;
}

void Relay::detachStream(const std::shared_ptr<Session>& session, const Outbox* outbox) {
  std::lock_guard lock(mu_);
  // Compares identity, so a late detach from an earlier stream cannot remove a newer one. It also
  // does nothing once endLocked has cleared the stream.
  if (session->stream.get() != outbox) return;
  session->stream.reset();
  updateIdleLocked(*session, Clock::now());
}

// ---- Other client messages ----------------------------------------------------------------------

std::string Relay::fromClientNotification(const std::shared_ptr<Session>& session, std::string_view method,
                                          std::optional<json::Value> params) {
  // The service made the handshake with the MCP server itself.
  if (method == "notifications/initialized") return {};
  std::lock_guard lock(mu_);
  if (method == "notifications/cancelled") {
    const json::Value* requestId = member(params, "requestId");
    if (requestId == nullptr) return {};
    std::optional<IdKey> key = IdKey::from(*requestId);
    if (!key) return {};
    auto mapped = session->byClientId.find(*key);
    if (mapped == session->byClientId.end()) return {};
    // `params` holds an object here, because requestId was found in it. Only the id is rewritten;
    // other members, such as a reason, pass through unchanged.
    params->set("requestId", json::Value(kRelayIdBase + static_cast<double>(mapped->second)));
    // The client expects no response to it any more: its wait ends now.
    if (auto call = calls_.find(mapped->second); call != calls_.end() && !call->second.answered) {
      // Marked before the outbox closes, so a response arriving from now on is dropped and endCall
      // can tell this from a call that ended for other reasons.
      call->second.cancelled = true;
      call->second.outbox->close();
    }
  }
  std::string line = rpcNotification(method, params);
  line.push_back('\n');
  return line;
}

std::string Relay::fromClientResponse(const std::shared_ptr<Session>& session, const json::Value& message) {
  const json::Value* id = message.find("id");
  if (id == nullptr) return {};
  std::optional<IdKey> key = IdKey::from(*id);
  if (!key) return {};
  {
    std::lock_guard lock(mu_);
    auto it = serverRequests_.find(*key);
    // The session must be the one the request was sent to; otherwise one client could answer for
    // another by naming the id.
    if (it == serverRequests_.end() || it->second.session != session) return {};
    // Erased before the line is built, so a repeated response to the same request finds nothing
    // and is not sent on.
    serverRequests_.erase(it);
  }
  std::string line;
  if (const json::Value* error = message.find("error"); error != nullptr && error->isObject()) {
    line = "{\"jsonrpc\":\"2.0\",\"id\":" + encoded(*id) + ",\"error\":" + encoded(*error) + "}";
  } else {
    const json::Value* result = message.find("result");
    // A response with neither an error object nor a result is sent on as an empty result, so the
    // server still gets an answer.
    line = rpcResult(*id, result != nullptr ? *result : json::Value::object());
  }
  line.push_back('\n');
  return line;
}

// ---- From the MCP server ----------------------------------------------------------------------

bool Relay::ownsId(const std::optional<json::Value>& id) noexcept {
  if (!id || !id->isNumber()) return false;
  const double n = id->asNumber();
  // Wire ids start at 1, so the base itself is not one. 4294967297 is accepted as wire id 1;
  // 4294967296.5 and the small ids of the pings are not.
  return n > kRelayIdBase && std::floor(n) == n;
}

void Relay::fromServer(json::MCPMessage message) {
  std::vector<std::string> lines;
  const json::MCPMessage::Kind kind = message.kind();
  // Counted before routing, so messages that are dropped further down are included.
  countMessage(1, kind == json::MCPMessage::Kind::Response ? std::string_view("response") : std::string_view(*message.method));
  {
    std::lock_guard lock(mu_);
    switch (kind) {
      case json::MCPMessage::Kind::Response: {
        if (!ownsId(message.id)) break;
        const auto wire = static_cast<std::uint64_t>(message.id->asNumber() - kRelayIdBase);
        auto it = calls_.find(wire);
        if (it == calls_.end() || it->second.answered || it->second.cancelled) break;  // late: its client has gone
        CallEntry& entry = it->second;
        // Set before the push, so a duplicate response or progress arriving after the answer is
        // ignored, and endCall sends no cancellation.
        entry.answered = true;
        std::string text = message.error ? rpcError(entry.clientId, message.error->code, message.error->message)
                                         : rpcResult(entry.clientId, message.result ? *message.result : json::Value::object());
        entry.outbox->push(std::move(text), true);
        break;
      }
      case json::MCPMessage::Kind::Notification: {
        const std::string& method = *message.method;
        if (method == "notifications/progress") {
          const json::Value* token = member(message.params, "progressToken");
          if (token == nullptr || !ownsId(*token)) break;
          auto it = calls_.find(static_cast<std::uint64_t>(token->asNumber() - kRelayIdBase));
          // Without a stored token the client never asked for progress, so there is nothing to
          // translate the number back to.
          if (it == calls_.end() || it->second.answered || !it->second.clientToken) break;
          message.params->set("progressToken", *it->second.clientToken);
          it->second.outbox->push(rpcNotification(method, message.params));
        } else if (method == "notifications/cancelled") {
          const json::Value* requestId = member(message.params, "requestId");
          std::optional<IdKey> key = requestId != nullptr ? IdKey::from(*requestId) : std::nullopt;
          if (!key) break;
          auto it = serverRequests_.find(*key);
          if (it == serverRequests_.end()) break;
          // The cancellation should follow the request, so it prefers the outbox that carried it.
          // If that has closed in the meantime, the session's own stream is used when there is
          // one.
          std::shared_ptr<Outbox> to = it->second.outbox && !it->second.outbox->closed() ? it->second.outbox
                                                                                         : it->second.session->stream;
          if (to) to->push(rpcNotification(method, message.params));
          serverRequests_.erase(it);
        } else if (isBroadcast(method)) {
          const json::Value* level = method == "notifications/message" ? member(message.params, "level") : nullptr;
          const json::Value* uri = method == "notifications/resources/updated" ? member(message.params, "uri") : nullptr;
          const std::string uriText = uri != nullptr && uri->isString() ? std::string(uri->asString()) : std::string();
          broadcastLocked(rpcNotification(method, message.params),
                          level != nullptr && level->isString() ? levelRank(level->asString()) : -1,
                          method == "notifications/resources/updated" ? &uriText : nullptr);
        }
        break;
      }
      case json::MCPMessage::Kind::Request:
        routeServerRequestLocked(message, lines);
        break;
    }
  }
  postAll(std::move(lines));
}

void Relay::broadcastLocked(const std::string& text, int level, const std::string* uri) {
  const auto deliver = [&](Session& session) {
    // A session that set a level gets the messages at or above it; one that never did, all.
    if (level >= 0 && session.level > level) return;
    // Counted once for each session that misses the message, so one broadcast can add several.
    if (!session.stream || !session.stream->push(text)) ++counts_.droppedNoStream;
  };
  if (uri != nullptr) {
    auto it = subscribers_.find(*uri);
    if (it == subscribers_.end()) return;
    for (Session* session : it->second) deliver(*session);
    return;
  }
  for (auto& [id, session] : sessions_) deliver(*session);
}

// Either passes the server's request to a client or answers it with an error, so the server is not
// left waiting. It is routed only when exactly one party has calls in flight, since with several
// there is no telling here which of them it belongs to.
void Relay::routeServerRequestLocked(json::MCPMessage& message, std::vector<std::string>& lines) {
  const std::string& method = *message.method;
  const json::Value& id = *message.id;
  std::string line;
  if (method == "ping") {
    line = rpcResult(id, json::Value::object());
  } else {
    const std::string_view capability = capabilityFor(method);
    // The one session with requests in flight, when no other party has any.
    std::shared_ptr<Session> only;
    // Runs under the relay's lock, so this callback must not call the relay either. An unset
    // callback counts as no other party.
    bool several = others_ && others_();
    for (auto& [sid, session] : sessions_) {
      if (session->calls.empty()) continue;
      if (only) several = true;
      only = session;
    }
    std::string why;
    if (capability.empty()) {
      why = "no client answers it here";
    } else if (several) {
      why = "more than one party has requests in flight";
    } else if (!only) {
      why = "no session has a request in flight";
    } else if (const json::Value* declared = only->capabilities.isObject() ? only->capabilities.find(capability) : nullptr;
               declared == nullptr || !declared->isObject()) {
      why = "the session did not declare the " + std::string(capability) + " capability";
    }
    std::optional<IdKey> key = IdKey::from(message.id);
    // Server ids are passed on unchanged and are the only key for the client's response, so two
    // open requests cannot share one. An id that cannot form a key gets the same refusal.
    if (why.empty() && (!key || serverRequests_.count(*key) > 0)) why = "its id is already in use";
    if (why.empty()) {
      const std::shared_ptr<Outbox>& oldest = only->calls.begin()->second;
      if (oldest->push(rpcRequest(id, method, message.params))) {
        // Recorded only once the push has succeeded. The client's response cannot overtake this,
        // because fromClientResponse needs the same lock.
        serverRequests_.emplace(std::move(*key), ServerRequest{only, oldest});
        return;
      }
      why = "the session's stream is closed";
    }
    line = rpcError(id, -32603, "cannot route " + method + ": " + why);
  }
  line.push_back('\n');
  lines.push_back(std::move(line));
}

void Relay::postAll(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    // Lines come with or without their newline, depending on who built them. back() requires that
    // none of them is empty.
    if (line.back() != '\n') line.push_back('\n');
    post_(std::move(line));
  }
}

// ---- Counting ---------------------------------------------------------------------------------

RelayCounts Relay::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::uint64_t Relay::messages(int direction, std::size_t label) const {
  // These counters are atomics outside the mutex, so reading or adding to them takes no lock.
  // There is no bounds check: direction must be 0 or 1, and label a valid position in
  // kMethodLabels.
  return messageCounts_[static_cast<std::size_t>(direction) * kMethodLabels.size() + label].load(std::memory_order_relaxed);
}

void Relay::countMessage(int direction, std::string_view method) {
  // "response" is passed through as it is, because relayMethodLabel would turn it into "other".
  const std::string_view label = method == "response" ? method : relayMethodLabel(method);
  std::size_t index = kMethodLabels.size() - 1;
  for (std::size_t i = 0; i < kMethodLabels.size(); ++i) {
    if (kMethodLabels[i] == label) index = i;
  }
  messageCounts_[static_cast<std::size_t>(direction) * kMethodLabels.size() + index].fetch_add(1, std::memory_order_relaxed);
}

void Relay::streamOpened() {
  std::lock_guard lock(mu_);
  ++counts_.streamsOpen;
}

void Relay::streamClosed() {
  std::lock_guard lock(mu_);
  --counts_.streamsOpen;
}

void Relay::render(metrics::TextWriter& out) const {
  using metrics::Label;
  const std::string p = "mcp_http_bridge_mcp_";
  // One locked copy serves all the session and stream samples, so they agree with each other. The
  // message counters are read one by one later and may already be further on.
  const RelayCounts c = counts();
  out.family(p + "sessions_open", "MCP endpoint sessions open now.", "gauge");
  out.sample(p + "sessions_open", {}, c.sessionsOpen);
  out.family(p + "sessions_started_total", "MCP endpoint sessions started.", "counter");
  out.sample(p + "sessions_started_total", {}, c.sessionsStarted);
  out.family(p + "sessions_ended_total", "MCP endpoint sessions ended, by why: DELETE, idle, the cap, a drain.", "counter");
  // Indexed by the numeric value of SessionEnd, so the order must follow that enum.
  constexpr std::string_view kEnds[kSessionEnds] = {"delete", "idle", "cap", "drain"};
  for (std::size_t i = 0; i < kSessionEnds; ++i) {
    const Label labels[] = {{"reason", kEnds[i]}};
    out.sample(p + "sessions_ended_total", labels, c.sessionsEnded[i]);
  }
  out.family(p + "streams_open", "MCP endpoint event streams open now (a request's or a session's).", "gauge");
  out.sample(p + "streams_open", {}, c.streamsOpen);
  out.family(p + "messages_total", "JSON-RPC messages through the MCP endpoint, by direction and method.", "counter");
  for (int direction = 0; direction < 2; ++direction) {
    for (std::size_t i = 0; i < kMethodLabels.size(); ++i) {
      const std::uint64_t n = messages(direction, i);
      // Combinations not seen yet are left out, which keeps up to 60 zero samples out of the
      // scrape.
      if (n == 0) continue;
      const Label labels[] = {{"direction", direction == 0 ? "from_client" : "from_server"}, {"method", kMethodLabels[i]}};
      out.sample(p + "messages_total", labels, n);
    }
  }
  out.family(p + "messages_dropped_total", "Messages of the MCP server for a session that no stream could take, by reason.",
             "counter");
  const Label dropped[] = {{"reason", "no_stream"}};
  out.sample(p + "messages_dropped_total", dropped, c.droppedNoStream);
}

}  // namespace mcpbridge
