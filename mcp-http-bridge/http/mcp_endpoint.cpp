// The MCP endpoint: its stages, its three methods and the waits of its answers.
#include "mcp-http-bridge/http/mcp_endpoint.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "mcp-http-bridge/base/duration.hpp"
#include "mcp-http-bridge/base/identity.hpp"
#include "mcp-http-bridge/http/access_log.hpp"
#include "mcp-http-bridge/http/http_metrics.hpp"
#include "mcp-http-bridge/http/mcp_checks.hpp"
#include "mcp-http-bridge/http/recovery.hpp"
#include "mcp-http-bridge/log/logger.hpp"

namespace mcpbridge::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kAllowHeaders =
    "Origin,Content-Type,Accept,X-Request-Id,Authorization,Mcp-Session-Id,MCP-Protocol-Version,Last-Event-ID,"
    "Mcp-Method,Mcp-Name";

// One instance is shared by the handlers of all four methods. It holds the bridge by reference, so
// the bridge must outlive the router's handlers.
struct Endpoint {
  HTTPBridge& bridge;
  std::shared_ptr<Relay> relay;
  MCPEndpointOptions options;
};

// ---- Answers ----------------------------------------------------------------------------------

asio::awaitable<void> answerRPCError(Context& ctx, int status, std::int64_t code, std::string_view message,
                                     const json::Value& id = json::Value()) {
  // The default id serves the refusals made before a request's own id is known.
  co_await ctx.answer(status, kJSON, rpcError(id, code, message));
}

// ---- The stages in front of the handlers ------------------------------------------------------

// Against DNS rebinding: a page on another site that resolves its own name to this machine
// reaches the endpoint under that name, which is refused here before anything else is looked at.
asio::awaitable<void> hostCheck(const Endpoint& e, Context& ctx) {
  // Set before the check, so that a refused host is also recorded under this endpoint's route.
  ctx.setRoute(Route::MCP);
  if (hostAllowed(ctx.host(), e.options.allowedHosts)) co_return;
  ctx.stopChain();
  co_await answerRPCError(ctx, 403, -32600, "Forbidden: host not allowed");
}

// The same allowed origins as the REST routes, with the endpoint's own methods and headers.
asio::awaitable<void> crossOrigin(const Endpoint& e, Context& ctx) {
  const std::string_view origin = ctx.header("Origin");
  if (origin.empty()) co_return;
  const std::string_view host = ctx.host();
  const bool ownHost = (origin.starts_with("http://") && origin.substr(7) == host) ||
                       (origin.starts_with("https://") && origin.substr(8) == host);
  if (ownHost) co_return;
  const auto& allowed = e.options.allowedOrigins;
  // The comparison is exact, so the configured origins must be spelled as browsers send them:
  // scheme, host and any port, without a trailing slash.
  if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
    ctx.stopChain();
    co_await answerRPCError(ctx, 403, -32600, "Forbidden: origin not allowed");
    co_return;
  }
  ctx.setHeader("Access-Control-Allow-Credentials", "true");
  // The origin is echoed by name because browsers reject a "*" here when credentials are allowed.
  ctx.setHeader("Access-Control-Allow-Origin", std::string(origin));
  // A preflight is answered in this stage, ahead of the token check, because browsers send
  // preflights without credentials.
  if (ctx.method() == "OPTIONS") {
    ctx.setHeader("Access-Control-Allow-Methods", "GET,POST,DELETE,OPTIONS");
    ctx.setHeader("Access-Control-Allow-Headers", std::string(kAllowHeaders));
    // 43200 seconds are 12 hours.
    ctx.setHeader("Access-Control-Max-Age", "43200");
    // These are added rather than set, because setting a name replaces its earlier values and only
    // the last Vary line would remain.
    ctx.responseHeaders().add("Vary", "Origin");
    ctx.responseHeaders().add("Vary", "Access-Control-Request-Method");
    ctx.responseHeaders().add("Vary", "Access-Control-Request-Headers");
    co_await ctx.abort(204);
    co_return;
  }
  // Without this a browser hides both fields from the page's script, which needs the session id
  // for its later requests.
  ctx.setHeader("Access-Control-Expose-Headers", "Mcp-Session-Id,WWW-Authenticate");
  ctx.responseHeaders().add("Vary", "Origin");
}

// ---- Waiting for an outbox --------------------------------------------------------------------

// A wake-up of an answer's task, handed to its own thread: the timer is touched there alone.
struct Wake {
  explicit Wake(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  // Remembers a wake that arrives while the timer is not being waited on; cancelling an idle timer
  // leaves no trace, so that wake would otherwise be lost.
  bool pending = false;
};

// The Wake is taken by value so that it lives as long as this task. The wait's outcome comes back
// as a tuple, so being cancelled by a wake does not throw.
asio::awaitable<void> sleepUnlessWoken(std::shared_ptr<Wake> w, Clock::duration d) {
  if (w->pending) co_return;
  w->timer.expires_after(d);
  (void)co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Ready means "look at the outbox again", not that a message is certain to be there.
enum class Woke : std::uint8_t { Ready, TimedOut, PeerClosed };

// Waits until the outbox has something or closes, `timeout` passes, or the peer closes its
// connection (watched while `watch` holds; a peer that sends more bytes is watched no longer).
asio::awaitable<Woke> waitOutbox(Context& ctx, Outbox& outbox, const std::shared_ptr<Wake>& w, Clock::duration timeout,
                                 bool& watch) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  // Clears what the previous round left. A wake still queued from then may set it again, which
  // costs no more than one extra look at the outbox.
  w->pending = false;
  bool ready = false;
  // The first callback only posts to the connection's executor and shares ownership of the Wake,
  // so a late call still finds the timer alive. The second reports what the outbox holds already;
  // it writes to a local that is read right after this call.
  outbox.waitFor([w, ex] { asio::post(ex, [w] { w->pending = true; w->timer.cancel(); }); },
                 [&ready](bool r) { ready = r; });
  // Something was there before the wait began, so sleeping now could delay it until the timeout.
  if (ready) {
    outbox.stopWaiting();
    co_return Woke::Ready;
  }
  Woke woke = Woke::Ready;
  if (watch) {
    // Whichever side finishes first cancels the other; index 1 is the watch on the peer.
    auto r = co_await (sleepUnlessWoken(w, timeout) || ctx.watchPeer());
    if (r.index() == 1) {
      const PeerEvent event = std::get<1>(r);
      if (event == PeerEvent::Closed) woke = Woke::PeerClosed;
      // The flag belongs to the caller, so the watch stays off in later rounds too. This round
      // ends as Ready and the caller simply looks again.
      if (event == PeerEvent::Data) watch = false;
    }
  } else {
    co_await sleepUnlessWoken(w, timeout);
  }
  outbox.stopWaiting();
  // A wake that arrives together with the timeout counts as Ready, so the message is taken before
  // the caller acts on the time. The clock is checked because the wait can also end early when the
  // peer sends data.
  if (woke == Woke::Ready && !w->pending && Clock::now() - start >= timeout) woke = Woke::TimedOut;
  co_return woke;
}

// The data must not contain a line break, as that would end the data field; the blank line ends
// the event.
std::string eventOf(std::string_view data) {
  std::string event = "event: message\ndata: ";
  event.append(data).append("\n\n");
  return event;
}

// Past its bound, an outbox ends its connection, even in the middle of a write that a client
// which does not read has stalled. The guard lives as long as the answer's task; the abort runs
// on the connection's own thread, and only while the guard does.
std::shared_ptr<int> abortOnOverflow(Context& ctx, Outbox& outbox, const asio::any_io_executor& ex) {
  // The caller must keep the returned pointer in a named local until its task ends. Dropping it
  // early disarms the abort.
  auto guard = std::make_shared<int>(0);
  outbox.onOverflow([ex, weak = std::weak_ptr<int>(guard), &ctx] {
    asio::post(ex, [weak, &ctx] {
      if (weak.lock()) ctx.abortConnection();
    });
  });
  return guard;
}

asio::awaitable<bool> openEventStream(const Endpoint& e, Context& ctx) {
  // Both fields keep intermediaries from holding events back: the first concerns caches, the
  // second turns off response buffering in nginx.
  ctx.setHeader("Cache-Control", "no-cache");
  ctx.setHeader("X-Accel-Buffering", "no");
  // Streams get a route label of their own, so that their long durations do not mix with those of
  // plain answers.
  ctx.setRoute(Route::MCPStream);
  const bool started = co_await ctx.startStream(200, kEventStream);
  if (!started) co_return false;
  // Counted only when the stream really started. A caller that gets true must call streamClosed
  // once the stream has ended.
  e.relay->streamOpened();
  co_return true;
}

// ---- POST -------------------------------------------------------------------------------------

const json::Value* memberOf(const json::Value& v, std::string_view key) {
  return v.isObject() ? v.find(key) : nullptr;
}

// What a message of the client is.
enum class Kind : std::uint8_t { Request, Notification, Response, Invalid };
// The method decides first: with a string method, no id makes a notification, and a string or
// number id makes a request. An id of null is Invalid, since it is neither. An array is Invalid
// too, so handlePost has to test for a batch separately.
Kind kindOf(const json::Value& m) {
  if (!m.isObject()) return Kind::Invalid;
  const json::Value* version = m.find("jsonrpc");
  if (version == nullptr || !version->isString() || version->asString() != "2.0") return Kind::Invalid;
  const json::Value* method = m.find("method");
  const json::Value* id = m.find("id");
  if (method != nullptr) {
    if (!method->isString()) return Kind::Invalid;
    if (id == nullptr) return Kind::Notification;
    return id->isString() || id->isNumber() ? Kind::Request : Kind::Invalid;
  }
  if (id != nullptr && (m.find("result") != nullptr || m.find("error") != nullptr)) return Kind::Response;
  return Kind::Invalid;
}

// A params member of null is treated like an absent one.
std::optional<json::Value> paramsOf(const json::Value& m) {
  const json::Value* p = m.find("params");
  if (p == nullptr || p->isNull()) return std::nullopt;
  return *p;
}

// The answer to a client's initialize, from the MCP server's own answer to the service's.
json::Value initializeResult(const ServerHandshake& h, std::string_view version) {
  json::Value result = json::Value::object();
  result.set("protocolVersion", json::Value(version));
  json::Value capabilities = json::Value::object();
  // Without a handshake's capabilities the client still gets the member, as an empty object.
  if (h.capabilities) {
    for (const json::Member& m : h.capabilities->asObject()) {
      // Tasks live in the MCP server's session with the service, which clients do not share.
      if (m.key.view() != "tasks") capabilities.set(m.key.view(), m.value);
    }
  }
  result.set("capabilities", std::move(capabilities));
  // When the MCP server gave no serverInfo, the service names itself in its place.
  if (h.serverInfo) {
    result.set("serverInfo", *h.serverInfo);
  } else {
    json::Value info = json::Value::object();
    info.set("name", json::Value(kServiceName));
    info.set("version", json::Value(kServiceVersion));
    result.set("serverInfo", std::move(info));
  }
  if (h.instructions) result.set("instructions", json::Value(*h.instructions));
  return result;
}

asio::awaitable<void> initialize(const Endpoint& e, Context& ctx, const json::Value& message) {
  // The caller has established through kindOf that this is a request, so the id is present.
  const json::Value& id = *message.find("id");
  const std::optional<json::Value> params = paramsOf(message);
  const json::Value* asked = params ? memberOf(*params, "protocolVersion") : nullptr;
  // The version may view text inside `params`, which therefore has to stay alive until the answer
  // is built. A client asking for "2024-11-05" is answered with "2025-11-25", the last version in
  // the table.
  const std::string_view version = answerVersion(asked != nullptr && asked->isString() ? asked->asString() : "");
  const json::Value* capabilities = params ? memberOf(*params, "capabilities") : nullptr;
  std::optional<Relay::Opened> opened = e.relay->open(
      std::string(version), capabilities != nullptr && capabilities->isObject() ? *capabilities : json::Value::object());
  // The refusal carries the request's own id, so the client can match it to its initialize.
  if (!opened) {
    ctx.setHeader("Retry-After", "5");
    co_await answerRPCError(ctx, 503, -32603, "Service Unavailable: no session can be opened now", id);
    co_return;
  }
  // The client names its session by this value in later requests, so it must be in place before
  // the answer is sent.
  ctx.setHeader("Mcp-Session-Id", opened->id);
  co_await ctx.answer(200, kJSON, rpcResult(id, initializeResult(e.bridge.handshake(), version)));
}

// The client requests of one POST, each under its wire id, answered together: application/json
// when the responses are all there is (one object, or a batch's array), else an event stream
// with everything in the order it came.
asio::awaitable<void> relayCalls(const Endpoint& e, Context& ctx, const std::shared_ptr<Relay::Session>& session,
                                 std::vector<Relay::Call> calls, std::shared_ptr<Outbox> outbox,
                                 std::vector<std::string> ready, bool batch) {
  // Answers that needed no MCP server come first; the others are appended as they arrive.
  std::vector<std::string> responses = std::move(ready);
  std::size_t waiting = 0;
  std::vector<std::uint64_t> wires;
  for (Relay::Call& call : calls) {
    // A failed write settles only this call, with an error of its own; the remaining calls are
    // still sent. The failed call enters neither `wires` nor `waiting`, so nothing waits for it.
    if (Status failed = co_await e.bridge.writeMessage(std::move(call.line))) {
      Relay::Ended ended = e.relay->endCall(call.wireId, {});
      if (ended.unansweredId) responses.push_back(rpcError(*ended.unansweredId, -32603, failed->message()));
      continue;
    }
    // `wires` lists the calls to settle at the end, and `waiting` counts the final messages still
    // due.
    wires.push_back(call.wireId);
    ++waiting;
  }
  const auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(ex);
  // The named local keeps the overflow abort armed until this task ends.
  const std::shared_ptr<int> guard = abortOnOverflow(ctx, *outbox, ex);
  bool watch = ctx.watchable();
  bool timedOut = false;
  bool peerGone = false;
  auto deadline = Clock::now() + e.options.requestTimeout;
  while (waiting > 0) {
    Outbox::Taken taken = outbox->take();
    for (Outbox::Message& m : taken.messages) {
      // A final message is the response to one of the calls; the others are messages that come
      // along the way.
      if (m.final) --waiting;
      // While only responses have come, they are collected and the answer can still be plain JSON.
      // The first message that is not final turns it into a stream, and from then on each message
      // is written as it comes.
      if (!ctx.streaming() && m.final) {
        responses.push_back(std::move(m.text));
        continue;
      }
      if (!ctx.streaming()) {
        const bool opened = co_await openEventStream(e, ctx);
        if (!opened) break;
        // The responses collected so far go out before the message that opened the stream, which
        // keeps the order of arrival.
        for (const std::string& r : responses) co_await ctx.writeStream(eventOf(r));
        responses.clear();
      }
      const bool written = co_await ctx.writeStream(eventOf(m.text));
      // This leaves only the inner loop; the reusable() test further down ends the wait on a
      // broken stream.
      if (!written) break;
    }
    // Each arrival moves the deadline, so requestTimeout limits the silence between messages, not
    // the whole duration of the calls.
    if (!taken.messages.empty()) deadline = Clock::now() + e.options.requestTimeout;
    if (waiting == 0 || taken.closed || (ctx.streaming() && !ctx.reusable())) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      timedOut = true;
      break;
    }
    // A stream wakes at least every keepAlive to write something: with a keepAlive of 15 s and 4 s
    // left to the deadline it waits 4 s. Before a stream is open nothing can be written, so the
    // wait runs to the deadline.
    const auto wait = ctx.streaming() ? std::min(e.options.keepAlive, deadline - now) : deadline - now;
    const Woke woke = co_await waitOutbox(ctx, *outbox, wake, wait, watch);
    if (woke == Woke::PeerClosed) {
      peerGone = true;
      break;
    }
    // A line starting with a colon is a comment in an event stream, which clients ignore. At the
    // deadline none is written; the next round takes what has arrived and then ends the wait.
    if (woke == Woke::TimedOut && ctx.streaming() && Clock::now() < deadline) {
      const bool written = co_await ctx.writeStream(": keep-alive\n\n");
      if (!written) break;
    }
  }

  // The requests that got no response: the MCP server stops them, unless the client just went
  // away (a closed connection does not cancel a request at these versions).
  const std::string reason = timedOut ? "request timeout after " + formatDuration(e.options.requestTimeout)
                                      : std::string("session ended");
  // Every call that was sent is ended here, answered or not. An answered one brings back no
  // unanswered id and is skipped, so no request gets two answers.
  for (std::uint64_t wire : wires) {
    Relay::Ended ended = e.relay->endCall(wire, reason);
    if (!ended.unansweredId || peerGone) continue;
    // The client has already withdrawn this request, so it gets its error without another cancel
    // being posted.
    if (ended.cancelledByClient) {
      responses.push_back(rpcError(*ended.unansweredId, -32800, "request cancelled"));
      continue;
    }
    e.bridge.postMessage(std::move(ended.cancel));
    // An unanswered request gets its error in place of its response.
    responses.push_back(rpcError(*ended.unansweredId, -32603, reason));
  }
  (void)session;
  // Once the stream is open the status and media type are fixed, so the remaining errors can only
  // follow as events.
  if (ctx.streaming()) {
    for (const std::string& r : responses) co_await ctx.writeStream(eventOf(r));
    co_await ctx.endStream();
    e.relay->streamClosed();
    co_return;
  }
  // No stream was opened and the peer is gone, so there is nobody to answer.
  if (peerGone) {
    ctx.abandon();
    co_return;
  }
  // The form follows the request: a batch with a single response is still answered with an array
  // of one.
  if (!batch && responses.size() == 1) {
    co_await ctx.answer(200, kJSON, responses.front());
    co_return;
  }
  // The responses are encoded JSON already, so they are joined as text: two of them become
  // "[a,b]".
  std::string array = "[";
  for (std::size_t i = 0; i < responses.size(); ++i) {
    if (i > 0) array.push_back(',');
    array.append(responses[i]);
  }
  array.push_back(']');
  co_await ctx.answer(200, kJSON, array);
}

// One client message of a POST. A request either is answered here at once (`ready`) or becomes
// a call to the MCP server (`calls`); a notification or response goes on to the MCP server.
asio::awaitable<void> takeMessage(const Endpoint& e, const std::shared_ptr<Relay::Session>& session,
                                  const json::Value& m, Kind kind, const std::shared_ptr<Outbox>& outbox,
                                  std::vector<Relay::Call>& calls, std::vector<std::string>& ready) {
  switch (kind) {
    case Kind::Notification: {
      const std::string_view method = m.find("method")->asString();
      e.relay->countMessage(0, method);
      std::string line = e.relay->fromClientNotification(session, method, paramsOf(m));
      // An empty line means there is nothing to pass on. The result of the write is dropped
      // because a notification has no answer that could carry an error.
      if (!line.empty()) (void)co_await e.bridge.writeMessage(std::move(line));
      co_return;
    }
    case Kind::Response: {
      e.relay->countMessage(0, "response");
      std::string line = e.relay->fromClientResponse(session, m);
      // As with a notification, the client is owed no answer, so a failed write is not reported to
      // it.
      if (!line.empty()) (void)co_await e.bridge.writeMessage(std::move(line));
      co_return;
    }
    case Kind::Request:
      break;
    case Kind::Invalid:
      // Reached for an element of a batch; handlePost refuses a single invalid message with 400
      // before it gets here.
      ready.push_back(rpcError(json::Value(), -32600, "Invalid Request"));
      co_return;
  }
  const json::Value& id = *m.find("id");
  const std::string_view method = m.find("method")->asString();
  e.relay->countMessage(0, method);
  if (method == "ping") {
    // Answered here, so a ping does not depend on the MCP server.
    ready.push_back(rpcResult(id, json::Value::object()));
  } else if (method == "initialize") {
    ready.push_back(rpcError(id, -32600, "Invalid Request: the session is initialized already"));
  } else if (method.starts_with("tasks/")) {
    // Matches initializeResult, which leaves "tasks" out of the capabilities a client is told
    // about.
    ready.push_back(rpcError(id, -32601, "Method not found"));
  } else if (std::optional<std::string> here = e.relay->answerHere(session, id, method, paramsOf(m))) {
    ready.push_back(std::move(*here));
  } else {
    // Registers the call with its outbox but sends nothing. relayCalls writes the line later, so a
    // quick response already has an outbox to go to.
    Expected<Relay::Call> call = e.relay->beginCall(session, id, method, paramsOf(m), outbox);
    if (call) {
      calls.push_back(std::move(*call));
    } else {
      ready.push_back(rpcError(id, -32603, "session ended"));
    }
  }
}

asio::awaitable<void> handlePost(const Endpoint& e, Context& ctx) {
  if (!accepts(ctx.header("Accept"), kJSON) || !accepts(ctx.header("Accept"), kEventStream)) {
    co_await answerRPCError(ctx, 406, -32600, "Not Acceptable: the client must accept both application/json and text/event-stream");
    co_return;
  }
  if (!isJSONContentType(ctx.header("Content-Type"))) {
    co_await answerRPCError(ctx, 415, -32600, "Unsupported Media Type: the body must be application/json");
    co_return;
  }
  Expected<json::Value> parsed = json::parse(ctx.body());
  if (!parsed) {
    co_await answerRPCError(ctx, 400, -32700, "Parse error");
    co_return;
  }
  // This refers into `parsed`, which must stay in place while the messages are being taken.
  const json::Value& message = *parsed;
  const Kind kind = kindOf(message);
  // Handled before the session lookup, because a client has no session id until this request is
  // answered.
  if (kind == Kind::Request && message.find("method")->asString() == "initialize") {
    e.relay->countMessage(0, "initialize");
    co_await initialize(e, ctx, message);
    co_return;
  }
  const std::string_view sessionId = ctx.header("Mcp-Session-Id");
  if (sessionId.empty()) {
    co_await answerRPCError(ctx, 400, -32600, "Bad Request: Mcp-Session-Id header is required");
    co_return;
  }
  std::shared_ptr<Relay::Session> session = e.relay->find(sessionId);
  // An unknown session gets 404, not the 400 of a missing header: the client learns that it has to
  // initialize again.
  if (!session) {
    co_await answerRPCError(ctx, 404, -32001, "Session not found");
    co_return;
  }
  // The header may be absent; only a version that is named and not spoken is refused.
  if (const std::string_view version = ctx.header("MCP-Protocol-Version"); !version.empty() && !speaksVersion(version)) {
    co_await answerRPCError(ctx, 400, -32600, "Bad Request: Unsupported protocol version: " + std::string(version));
    co_return;
  }
  const bool batch = message.isArray();
  // What counts is the version agreed for the session, not the header of this request. Later
  // protocol versions dropped batches.
  if (batch && Relay::versionOf(*session) != "2025-03-26") {
    co_await answerRPCError(ctx, 400, -32600, "Invalid Request: batches are not accepted at this protocol version");
    co_return;
  }
  if (batch && message.asArray().empty()) {
    co_await answerRPCError(ctx, 400, -32600, "Invalid Request");
    co_return;
  }
  // kindOf calls every array Invalid, so batches are exempt here and their elements are judged one
  // by one below.
  if (!batch && kind == Kind::Invalid) {
    co_await answerRPCError(ctx, 400, -32600, "Invalid Request");
    co_return;
  }

  // All calls of this POST share one outbox, which is how their messages reach the client in order
  // of arrival.
  auto outbox = std::make_shared<Outbox>(e.relay->streamLimit());
  std::vector<Relay::Call> calls;
  std::vector<std::string> ready;
  bool anyRequest = false;
  if (batch) {
    for (const json::Value& m : message.asArray()) {
      const Kind k = kindOf(m);
      if (k == Kind::Request && m.find("method")->asString() == "initialize") {
        // The answer joins the others instead of failing the batch, so the remaining messages are
        // still handled.
        ready.push_back(rpcError(*m.find("id"), -32600, "Invalid Request: initialize cannot be part of a batch"));
        anyRequest = true;
        continue;
      }
      // An invalid element counts as well, because its error has to be sent. A batch of one
      // notification and the number 5 is therefore answered with an array holding one error, not
      // with 202.
      anyRequest = anyRequest || k == Kind::Request || k == Kind::Invalid;
      co_await takeMessage(e, session, m, k, outbox, calls, ready);
    }
  } else {
    anyRequest = kind == Kind::Request;
    co_await takeMessage(e, session, message, kind, outbox, calls, ready);
  }
  // Only notifications and responses came, so there is nothing to answer but that they were taken.
  if (!anyRequest) {
    co_await ctx.answer(202, {}, {});
    co_return;
  }
  // A single request answered on the spot needs no waiting. A batch without calls still goes
  // through relayCalls, which finds nothing to wait for and builds the array.
  if (calls.empty()) {
    if (!batch && ready.size() == 1) {
      co_await ctx.answer(200, kJSON, ready.front());
      co_return;
    }
  }
  co_await relayCalls(e, ctx, session, std::move(calls), std::move(outbox), std::move(ready), batch);
}

// ---- GET and DELETE ---------------------------------------------------------------------------

asio::awaitable<void> answerNoSessionStream(Context& ctx) {
  // A 405 answer has to name the methods that are allowed; GET is missing because it needs a
  // session.
  ctx.setHeader("Allow", "POST, DELETE");
  co_await answerRPCError(ctx, 405, -32600, "Method Not Allowed: GET needs a session");
}

asio::awaitable<void> handleGet(const Endpoint& e, Context& ctx) {
  if (!accepts(ctx.header("Accept"), kEventStream)) {
    co_await answerRPCError(ctx, 406, -32600, "Not Acceptable: the client must accept text/event-stream");
    co_return;
  }
  const std::string_view sessionId = ctx.header("Mcp-Session-Id");
  if (sessionId.empty()) {
    co_await answerNoSessionStream(ctx);
    co_return;
  }
  std::shared_ptr<Relay::Session> session = e.relay->find(sessionId);
  if (!session) {
    co_await answerRPCError(ctx, 404, -32001, "Session not found");
    co_return;
  }
  if (const std::string_view version = ctx.header("MCP-Protocol-Version"); !version.empty() && !speaksVersion(version)) {
    co_await answerRPCError(ctx, 400, -32600, "Bad Request: Unsupported protocol version: " + std::string(version));
    co_return;
  }
  auto outbox = std::make_shared<Outbox>(e.relay->streamLimit());
  // Attached before the stream's head is sent, since a conflict or a vanished session can only be
  // answered with its own status until then. The session may have ended since it was found above,
  // hence Gone.
  switch (e.relay->attachStream(session, outbox)) {
    case Relay::Attach::Attached:
      break;
    case Relay::Attach::Busy:
      co_await answerRPCError(ctx, 409, -32600, "Conflict: the session's stream is open already");
      co_return;
    case Relay::Attach::Gone:
      co_await answerRPCError(ctx, 404, -32001, "Session not found");
      co_return;
  }
  const bool opened = co_await openEventStream(e, ctx);
  if (opened) {
    const auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Wake>(ex);
    const std::shared_ptr<int> guard = abortOnOverflow(ctx, *outbox, ex);
    bool watch = ctx.watchable();
    for (;;) {
      Outbox::Taken taken = outbox->take();
      bool failed = false;
      for (const Outbox::Message& m : taken.messages) {
        const bool written = co_await ctx.writeStream(eventOf(m.text));
        if (!written) {
          failed = true;
          break;
        }
      }
      // Checked after the writing loop, so messages taken together with the close still reach the
      // client.
      if (failed || taken.closed) break;
      // There is no deadline here: the stream stays open until the session closes it, the peer
      // leaves or a write fails.
      const Woke woke = co_await waitOutbox(ctx, *outbox, wake, e.options.keepAlive, watch);
      if (woke == Woke::PeerClosed) break;
      if (woke == Woke::TimedOut) {
        const bool written = co_await ctx.writeStream(": keep-alive\n\n");
        if (!written) break;
      }
    }
    // Detached before the wait for the stream's end, so that a client reconnecting meanwhile is
    // not refused as Busy on account of this stream.
    e.relay->detachStream(session, outbox.get());
    co_await ctx.endStream();
    e.relay->streamClosed();
  } else {
    // The attachment was made before the head failed to go out; left in place, it would make later
    // GETs of this session answer 409.
    e.relay->detachStream(session, outbox.get());
  }
}

asio::awaitable<void> handleDelete(const Endpoint& e, Context& ctx) {
  const std::string_view sessionId = ctx.header("Mcp-Session-Id");
  if (sessionId.empty()) {
    co_await answerRPCError(ctx, 400, -32600, "Bad Request: Mcp-Session-Id header is required");
    co_return;
  }
  // The lookup and the ending are one call, so there is no gap in which the session could vanish
  // between them.
  if (!e.relay->end(sessionId, SessionEnd::Delete)) {
    co_await answerRPCError(ctx, 404, -32001, "Session not found");
    co_return;
  }
  co_await ctx.answer(200, {}, {});
}

// An OPTIONS that is not a preflight from an allowed origin.
asio::awaitable<void> handleOptions(Context& ctx) {
  // Runs behind all the stages, so when tokens are configured this request has passed the token
  // check.
  ctx.setHeader("Allow", "GET, POST, DELETE, OPTIONS");
  co_await ctx.answer(204, {}, {});
}

}  // namespace

void addMCPEndpoint(Router& router, HTTPBridge& bridge, std::shared_ptr<Relay> relay, MCPEndpointOptions options,
                    HTTPMetrics* metrics) {
  // Every handler below captures this pointer, which keeps the endpoint alive for tasks that refer
  // to it.
  auto e = std::make_shared<const Endpoint>(Endpoint{bridge, std::move(relay), std::move(options)});
  // The order matters: the access log is outermost so that it also records refusals, recovery
  // comes next to cover the stages after it, and the host is checked before the origin.
  std::vector<Handler> stages = {
      newAccessLog({writeAccessRecord, accessLogColourWanted(), metrics}),
      newRecovery(writeLogRecord),
      [e](Context& ctx) { return hostCheck(*e, ctx); },
      [e](Context& ctx) { return crossOrigin(*e, ctx); },
  };
  // Placed after the cross-origin stage, so preflights pass without a token and a refusal already
  // carries the fields that let a browser's script read it.
  if (e->options.tokens) stages.push_back(newTokenCheck(e->options.tokens));
  const auto route = [&](std::string method, Handler handler) {
    // Each method gets its own copy of the stages, since the chain is moved into the router.
    std::vector<Handler> chain = stages;
    chain.push_back(std::move(handler));
    router.handleWithChain(Route::MCP, std::move(method), e->options.path, std::move(chain));
  };
  route("POST", [e](Context& ctx) { return handlePost(*e, ctx); });
  route("GET", [e](Context& ctx) { return handleGet(*e, ctx); });
  route("DELETE", [e](Context& ctx) { return handleDelete(*e, ctx); });
  route("OPTIONS", [](Context& ctx) { return handleOptions(ctx); });
}

}  // namespace mcpbridge::http
