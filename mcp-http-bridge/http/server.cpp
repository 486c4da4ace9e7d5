// The HTTP server: listening, the accept loop and one coroutine per connection, which reads its
// requests one at a time and hands each to the router.
#include "mcp-http-bridge/http/server.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "mcp-http-bridge/base/text.hpp"
#include "mcp-http-bridge/http/errors.hpp"
#include "mcp-http-bridge/http/query.hpp"
#include "mcp-http-bridge/http/request_head.hpp"
#include "mcp-http-bridge/json/json.hpp"
#include "mcp-http-bridge/log/fault.hpp"
#include "mcp-http-bridge/log/logger.hpp"
#include "mcp-http-bridge/platform/socket.hpp"

namespace mcpbridge::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Counts a connection as open from its accept until its socket is closed.
class ConnectionCount {
 public:
  explicit ConnectionCount(std::shared_ptr<ServerControl> control) : control_(std::move(control)) {
    if (control_) control_->open_.fetch_add(1, std::memory_order_relaxed);
  }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;
  ~ConnectionCount() {
    if (control_) control_->open_.fetch_sub(1, std::memory_order_release);
  }
  const std::atomic<bool>* closing() const { return control_ ? &control_->draining_ : nullptr; }
  // Counts one request from its whole arrival until its answer is sent.
  void requestBegun() const {
    if (control_) control_->inFlight_.fetch_add(1, std::memory_order_relaxed);
  }
  void requestEnded() const {
    if (control_) control_->inFlight_.fetch_sub(1, std::memory_order_release);
  }
  // Marks the connection idle while it waits, with nothing buffered, for its next request; false
  // when idle connections are being closed (closeIdle), and the connection is to close instead.
  // Registered before the flag is read, so a closeIdle meanwhile either sees it or is seen.
  bool idleBegun(tcp::socket& socket) const {
    if (!control_) return true;
    {
      std::lock_guard lock(control_->idleMu_);
      control_->idle_.insert(&socket);
    }
    if (!control_->closingIdle_.load()) return true;
    idleEnded(socket);
    return false;
  }
  void idleEnded(tcp::socket& socket) const {
    if (!control_) return;
    std::lock_guard lock(control_->idleMu_);
    control_->idle_.erase(&socket);
  }

 private:
  std::shared_ptr<ServerControl> control_;
};

namespace {

// Completes with (error, result) instead of throwing: on a socket an error is an ordinary outcome.
constexpr auto kErrorsAsValues = asio::as_tuple(asio::use_awaitable);

std::optional<unsigned short> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

std::string addressText(std::string_view host, std::string_view port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text.append("[").append(host).append("]");
  } else {
    text.append(host);
  }
  text.append(":").append(port);
  return text;
}

// Errors of accept that concern one connection or a passing shortage, not the listener.
bool acceptCanGoOn(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::no_permission || ec == asio::error::timed_out ||
         ec == boost::system::errc::protocol_error || ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> closeConnection(tcp::socket& socket, bool drain) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (drain) {
    // The request was not read to its end. Closing with unread input would reset the
    // connection and could destroy the answer on its way, so take in what the client still
    // sends, for a second at most.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(socket.get_executor(), std::chrono::seconds(1));
    auto drainInput = [&socket]() -> asio::awaitable<void> {
      std::array<char, 4096> sink;
      for (std::size_t total = 0; total < 256 * 1024;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kErrorsAsValues);
        if (ec) co_return;
        total += n;
      }
    };
    co_await (drainInput() || timer.async_wait(asio::use_awaitable));
  }
  socket.close(ignored);
}

// Answers `status` and closes: the body is the status line's text, or the JSON body given.
asio::awaitable<void> refuse(tcp::socket& socket, int status, HTTPMetrics* metrics, std::string_view json = {}) {
  if (metrics) metrics->countRefused(status);
  std::string text = std::to_string(status);
  text.push_back(' ');
  text.append(reasonPhrase(status));
  const std::string_view contentType = json.empty() ? "text/plain; charset=utf-8" : "application/json; charset=utf-8";
  const std::string_view body = json.empty() ? std::string_view(text) : json;
  std::string head = "HTTP/1.1 " + text + "\r\nContent-Type: " + std::string(contentType) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(socket, buffers, kErrorsAsValues);
  co_await closeConnection(socket, !ec);
}

bool isParseError(const error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

using Parser = bhttp::request_parser<RequestBody>;

// Reads at most this much at a time; the rest of a large body, up to kMaxBodyRead.
constexpr std::size_t kMaxRead = 64 * 1024;
constexpr std::size_t kMaxBodyRead = 1024 * 1024;

// Reads into the room the buffer already has, at least 512 bytes and at least `want` (up to
// kMaxBodyRead): a connection whose requests are small keeps a small buffer (10,000 connections
// that wait on their calls each hold one), and a large body comes in large reads.
asio::awaitable<error_code> readMore(tcp::socket& socket, beast::flat_buffer& buffer, std::size_t want = 0) {
  const std::size_t size = std::max(beast::read_size(buffer, kMaxRead), std::min(want, kMaxBodyRead));
  auto [ec, n] = co_await socket.async_read_some(buffer.prepare(size), kErrorsAsValues);
  buffer.commit(n);
  co_return ec;
}

// How reading one request ended.
struct ReadOutcome {
  enum class Kind {
    Complete,  // the whole request is in the parser
    Ended,     // the client closed or the connection failed, mid-request or between requests
    Refused,   // malformed or not acceptable: answer `status` and close
    TooLarge,  // the body could not be held in memory: close without an answer
  };
  Kind kind;
  int status = 0;
};

// Feeds the parser what the buffer holds. Returns the bytes used.
std::size_t feed(Parser& parser, beast::flat_buffer& buffer, error_code& ec) {
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  return used;
}

// How a parser error ends the reading of a request.
ReadOutcome refusal(const error_code& ec) {
  using Kind = ReadOutcome::Kind;
  if (ec == bhttp::error::header_limit) return ReadOutcome{Kind::Refused, 431};
  // Past the body limit: a Content-Length over it, or a chunk that would take the body over it.
  if (ec == bhttp::error::body_limit) return ReadOutcome{Kind::Refused, 413};
  return isParseError(ec) ? ReadOutcome{Kind::Refused, 400} : ReadOutcome{Kind::Ended};
}

// Feeds the parser what the buffer holds and what arrives, until `done(parser, ec)` holds after
// a feed: nullopt then, else how reading ended. `tooLong` is the outcome when the parser cannot
// store what it was fed (std::length_error, and for a body std::bad_alloc too). The connection
// closing here cuts the request short: a request never ends with its connection.
template <class Done>
asio::awaitable<std::optional<ReadOutcome>> feedUntil(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                                                      Done done, ReadOutcome tooLong, bool body) {
  for (;;) {
    error_code ec;
    std::size_t used = 0;
    if (buffer.size() > 0) {
      try {
        used = feed(parser, buffer, ec);
      } catch (const std::length_error&) {
        co_return tooLong;
      } catch (const std::bad_alloc&) {
        if (!body) throw;
        co_return tooLong;
      }
      if (done(parser, ec)) co_return std::nullopt;
      if (ec && ec != bhttp::error::need_more) co_return refusal(ec);
    }
    if (used == 0 || buffer.size() == 0) {
      std::size_t want = 0;
      if (body) {
        const auto remaining = parser.content_length_remaining();
        want = remaining ? static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, kMaxBodyRead)) : kMaxRead;
      }
      if (co_await readMore(socket, buffer, want)) co_return ReadOutcome{ReadOutcome::Kind::Ended};
    }
  }
}

// Reads one request into `parser`, answering "Expect: 100-continue" before its body.
asio::awaitable<ReadOutcome> readRequest(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                                         const ConnectionCount& counted) {
  using Kind = ReadOutcome::Kind;

  // One empty line before a request line is ignored: some clients send a line break after a body.
  for (;;) {
    const char* p = static_cast<const char*>(buffer.data().data());
    if (buffer.size() >= 2 || (buffer.size() == 1 && p[0] != '\r')) break;
    // Waiting for a request's first bytes: a drain closes this connection rather than wait for it.
    const bool idle = buffer.size() == 0;
    if (idle && !counted.idleBegun(socket)) co_return ReadOutcome{Kind::Ended};
    const bool ended = static_cast<bool>(co_await readMore(socket, buffer));
    if (idle) counted.idleEnded(socket);
    if (ended) co_return ReadOutcome{Kind::Ended};
  }
  if (const char* p = static_cast<const char*>(buffer.data().data()); p[0] == '\n') {
    buffer.consume(1);
  } else if (p[0] == '\r' && p[1] == '\n') {
    buffer.consume(2);
  }

  // The head. A field name or value longer than a header can store (64 KiB), though the head is
  // within its limit, is refused with 431.
  const auto headDone = [](const Parser& p, const error_code& ec) { return !ec && p.is_header_done(); };
  if (auto ended = co_await feedUntil(socket, buffer, parser, headDone, ReadOutcome{Kind::Refused, 431}, false)) {
    co_return *ended;
  }
  if (const int status = transferCodingStatus(parser.get())) co_return ReadOutcome{Kind::Refused, status};
  if (parser.is_done()) co_return ReadOutcome{Kind::Complete};

  // The body. Clients that ask for it hold it back until they hear that it is wanted.
  const Request& head = parser.get();
  if (head.version() >= 11 && equalsIgnoringCase(view(head[bhttp::field::expect]), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [continueError, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kErrorsAsValues);
    if (continueError) co_return ReadOutcome{Kind::Ended};
  }
  parser.eager(true);
  const auto bodyDone = [](const Parser& p, const error_code&) { return p.is_done(); };
  if (auto ended = co_await feedUntil(socket, buffer, parser, bodyDone, ReadOutcome{Kind::TooLarge}, true)) {
    co_return *ended;
  }
  co_return ReadOutcome{Kind::Complete};
}

// The request's context, made in `context`; false for a request to refuse with 400. A plain
// function, so that what the context is made from stays out of the connection's coroutine frame
// (docs/architecture.md, "What a waiting call holds").
bool startContext(std::optional<Context>& context, const Request& request, const std::string& peer,
                  const std::string& local, const std::atomic<bool>* closing, const WriteAnswer& write,
                  const std::function<asio::awaitable<PeerEvent>()>& watchPeer,
                  const std::function<void()>& abortConnection) {
  auto info = describeRequest(request, peer, local);
  if (!info) return false;
  info->closing = closing;
  info->watchPeer = watchPeer;
  info->abortConnection = abortConnection;
  context.emplace(request, std::move(*info), write);
  return true;
}

// {"error":"request body larger than <limit as configured>"}
std::string bodyTooLargeAnswer(const BodyLimit& limit) {
  json::Value body = json::Value::object();
  body.set("error", json::Value("request body larger than " + limit.text));
  return json::encode(body).value();
}

asio::awaitable<void> serveRequests(tcp::socket& socket, const Router& router, const std::string& peer,
                                    const std::string& local, HTTPMetrics* metrics, const ConnectionCount& counted,
                                    const BodyLimit* bodyLimit) {
  const WriteAnswer write = [&socket](std::string_view head, std::string_view body) -> asio::awaitable<error_code> {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    auto [writeError, n] = co_await asio::async_write(socket, buffers, kErrorsAsValues);
    co_return writeError;
  };

  beast::flat_buffer buffer;
  // A waiting answer's watch on its connection: bytes that arrive are kept for the next request.
  const std::function<asio::awaitable<PeerEvent>()> watchPeer = [&socket, &buffer]() -> asio::awaitable<PeerEvent> {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(512), kErrorsAsValues);
    buffer.commit(n);
    if (n > 0) co_return PeerEvent::Data;
    if (ec == asio::error::operation_aborted) co_return PeerEvent::Cancelled;
    co_return PeerEvent::Closed;
  };
  const std::function<void()> abortConnection = [&socket] {
    error_code ignored;
    socket.cancel(ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  };
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(bodyLimit ? boost::optional<std::uint64_t>(bodyLimit->bytes) : boost::none);

    // Refusals write no diagnostic line: a flood of malformed requests must not flood the log.
    const ReadOutcome read = co_await readRequest(socket, buffer, parser, counted);
    switch (read.kind) {
      case ReadOutcome::Kind::Complete:
        break;
      case ReadOutcome::Kind::Ended:
        co_return;
      case ReadOutcome::Kind::Refused: {
        // A named local: a temporary in a co_await expression is not safe with every compiler.
        const std::string body = read.status == 413 ? bodyTooLargeAnswer(*bodyLimit) : std::string();
        co_await refuse(socket, read.status, metrics, body);
        co_return;
      }
      case ReadOutcome::Kind::TooLarge:
        logLine("Closed the connection from " + peer + ": its request body does not fit in memory");
        co_return;
    }

    // A call may wait long for its answer; a connection that has nothing buffered beyond the
    // request holds no read buffer meanwhile (10,000 waiting calls, 10,000 buffers).
    if (buffer.size() == 0) buffer.shrink_to_fit();

    const Request& request = parser.get();
    std::optional<Context> context;
    if (!startContext(context, request, peer, local, counted.closing(), write, watchPeer, abortConnection)) {
      co_await refuse(socket, 400, metrics);
      co_return;
    }
    Context& ctx = *context;
    counted.requestBegun();
    struct Ended {
      const ConnectionCount& counted;
      ~Ended() { counted.requestEnded(); }
    } ended{counted};
    if (request.target() == "*" && request.method() == bhttp::verb::options) {
      co_await ctx.answer(200, {}, {});
    } else {
      // A fault that escapes the router (from a stage in front of fault recovery) ends the
      // connection unanswered; the connection's fault boundary logs it.
      co_await router.serve(ctx);
      co_await ctx.finish();
    }
    if (!ctx.reusable()) co_return;
  }
}

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Router> router, HTTPMetrics* metrics,
                                      std::shared_ptr<ServerControl> control,
                                      std::shared_ptr<const BodyLimit> bodyLimit) {
  const ConnectionCount counted(std::move(control));
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const std::string peer = endpointText(socket.remote_endpoint(ec));
  const std::string local = endpointText(socket.local_endpoint(ec));
  std::exception_ptr fault;
  try {
    co_await serveRequests(socket, *router, peer, local, metrics, counted, bodyLimit.get());
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) logTaskFault("HTTP connection from " + peer)(std::move(fault));
  co_await closeConnection(socket, false);
  if (metrics) metrics->connectionClosed();
}

}  // namespace

std::string endpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.to_string();
  if (address.is_v6()) text = "[" + text + "]";
  text.push_back(':');
  text.append(std::to_string(endpoint.port()));
  return text;
}

Expected<Listener> listen(const asio::any_io_executor& executor, std::string_view host, std::string_view port) {
  const std::string address = addressText(host, port);
  const auto portNumber = parsePort(port);
  if (!portNumber) return Error(networkErrorText("listen", address, {}, "invalid port"));

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Dual stack: one IPv6 socket that takes IPv4 clients too; IPv4 alone where IPv6 is missing.
    candidates.emplace_back(asio::ip::address_v6::any(), *portNumber);
    candidates.emplace_back(asio::ip::address_v4::any(), *portNumber);
  } else {
    error_code ec;
    asio::ip::tcp::resolver resolver(executor);
    auto results = resolver.resolve(std::string(host), std::string(port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Error(networkErrorText("listen", address, "lookup " + std::string(host), ec));
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
    if (candidates.empty()) return Error(networkErrorText("listen", address, "lookup " + std::string(host), "no such host"));
  }

  Listener listener{tcp::acceptor(executor), address};
  error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& endpoint = candidates[i];
    const bool last = i + 1 == candidates.size();
    listener.acceptor.close(ec);
    listener.acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      if (!last) continue;
      return Error(networkErrorText("listen", address, "socket", ec));
    }
    if (endpoint.protocol() == tcp::v6() && host.empty()) {
      listener.acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    platform::setListenAddressOptions(listener.acceptor, ec);
    listener.acceptor.bind(endpoint, ec);
    if (ec) {
      const bool familyMissing = ec == asio::error::address_family_not_supported ||
                                 ec == boost::system::errc::address_not_available;
      if (familyMissing && !last) continue;
      return Error(networkErrorText("listen", address, "bind", ec));
    }
    listener.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(networkErrorText("listen", address, "listen", ec));
    return listener;
  }
  return Error(networkErrorText("listen", address, {}, "no address to listen on"));
}

void ServerControl::closeIdle() {
  closingIdle_.store(true);
  // Each read is cancelled on its connection's own executor, if the connection is still idle by then.
  std::lock_guard lock(idleMu_);
  for (tcp::socket* socket : idle_) {
    asio::post(socket->get_executor(), [this, socket] {
      std::lock_guard again(idleMu_);
      if (idle_.count(socket) != 0) {
        error_code ignored;
        socket->cancel(ignored);
      }
    });
  }
}

void ServerControl::drain() {
  draining_.store(true);
  // The accept loop may be waiting: wake it on the acceptor's own executor, where it runs.
  if (Listener* listener = listener_.load()) {
    asio::post(listener->acceptor.get_executor(), [listener] {
      error_code ignored;
      listener->acceptor.cancel(ignored);
    });
  }
}

asio::awaitable<Status> serve(Listener& listener, std::shared_ptr<const Router> router,
                              std::vector<asio::any_io_executor> connectionExecutors, HTTPMetrics* metrics,
                              std::shared_ptr<ServerControl> control, std::shared_ptr<const BodyLimit> bodyLimit) {
  error_code ec;
  const tcp::endpoint bound = listener.acceptor.local_endpoint(ec);
  const std::string address = ec ? listener.address : endpointText(bound);
  if (connectionExecutors.empty()) connectionExecutors.push_back(listener.acceptor.get_executor());
  std::size_t turn = 0;
  const auto spawnConnection = [&](tcp::socket socket) {
    if (metrics) metrics->connectionAccepted();
    asio::co_spawn(socket.get_executor(), serveConnection(std::move(socket), router, metrics, control, bodyLimit),
                   [](std::exception_ptr e) {
                     if (e) logTaskFault("HTTP connection")(std::move(e));
                   });
  };
  // A drain: the connections the kernel has already completed are served, not reset with the
  // listener; then the listener closes and new attempts are refused.
  const auto stopAccepting = [&] {
    listener.acceptor.non_blocking(true, ec);
    for (;;) {
      tcp::socket socket(connectionExecutors[turn++ % connectionExecutors.size()]);
      listener.acceptor.accept(socket, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        if (acceptCanGoOn(ec)) continue;
        break;
      }
      spawnConnection(std::move(socket));
    }
    listener.acceptor.close(ec);
    control->listener_.store(nullptr);
  };
  if (control) control->listener_.store(&listener);

  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (control && control->draining()) {
      stopAccepting();
      co_return Status{};
    }
    const asio::any_io_executor& target = connectionExecutors[turn++ % connectionExecutors.size()];
    auto [acceptError, socket] = co_await listener.acceptor.async_accept(target, kErrorsAsValues);
    if (acceptError && control && control->draining()) continue;
    if (acceptError) {
      if (!acceptCanGoOn(acceptError)) co_return Error(networkErrorText("accept", address, "accept", acceptError));
      // Out of descriptors or memory: wait for connections to end instead of spinning.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer timer(listener.acceptor.get_executor(), backoff);
      co_await timer.async_wait(kErrorsAsValues);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    spawnConnection(std::move(socket));
  }
}

}  // namespace mcpbridge::http
