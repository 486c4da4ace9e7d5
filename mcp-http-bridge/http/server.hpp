// The HTTP/1.0 and 1.1 server: accepts connections, reads requests and hands each one to the
// router on the connection's own coroutine.
//
// Settings: keep-alive, chunked request bodies, no body-size limit unless one is given (the body
// grows with the bytes that arrive), a request-header limit of kHeaderLimit bytes and 64 KiB per field (431 beyond
// them), "Expect: 100-continue" answered before the body is read, "OPTIONS *" answered 200 with an
// empty body outside the router, one empty line before a request line ignored, no time-outs and
// no limit on the number of connections.
//
// A body past the limit, when there is one, gets 413 {"error":"request body larger than <limit>"}
// and the connection closes: the declared Content-Length is judged before a byte of the body is
// read (and before "100 Continue"), a chunked body chunk by chunk as each chunk's size arrives.
// A malformed request gets 400 (a Transfer-Encoding other than exactly "chunked" included, or
// any on HTTP/1.0), 431 or 501 (transfer codings before chunked) and the connection closes, with
// no diagnostic line. A fault ends its own connection only, logged as one line.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "mcp-http-bridge/base/error.hpp"
#include "mcp-http-bridge/http/http_metrics.hpp"
#include "mcp-http-bridge/http/router.hpp"

namespace mcpbridge::http {

// The largest request head (request line and header fields) accepted. Far above what any
// browser or script sends, while a head that never ends still cannot grow without bound.
inline constexpr std::uint32_t kHeaderLimit = 1024 * 1024;

// A bound, listening socket. `address` is the text used in error messages (":8095",
// "127.0.0.1:0").
struct Listener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::string address;
};
// Listens on host:port ("" host = every interface, IPv6 dual-stack with IPv4 fallback; port "0":
// one the system picks). An error names the address and the reason, e.g.
// "listen tcp :8095: bind: address already in use", or "listen tcp :http: invalid port" for a
// port text that is not a usable port.
Expected<Listener> listen(const boost::asio::any_io_executor& executor, std::string_view host, std::string_view port);
// The largest request body served: its bytes, and its text as configured ("64MiB"), which the
// 413 answer names.
struct BodyLimit {
  std::uint64_t bytes = 0;
  std::string text;
};

// What a drain needs of a running server: the listener closed without an error, every answer
// from then on closing its connection, and the number of connections still open. Any thread.
class ServerControl {
 public:
  // Stops serve's accept loop: connections already waiting in the listener's queue are taken and
  // served, then the listener closes (a new connection attempt is refused), and serve returns
  // with no error. From this moment every answer carries "Connection: close", so each open
  // connection closes after its next answer, or when its peer closes it.
  void drain();
  // Closes every connection idle between requests, and each that becomes idle from now on: a
  // proxy's keep-alive pool would otherwise hold the drain to its time-out. A drain calls it a
  // moment after its start, once the proxy has had the time to stop choosing this instance: a
  // request sent on a connection as it closes is lost to a proxy that does not retry it.
  void closeIdle();
  bool draining() const noexcept { return draining_.load(std::memory_order_relaxed); }
  // Connections accepted and not yet closed.
  std::size_t openConnections() const noexcept { return open_.load(std::memory_order_acquire); }
  // Requests read whole and not yet answered.
  std::size_t requestsInFlight() const noexcept { return inFlight_.load(std::memory_order_acquire); }

 private:
  friend boost::asio::awaitable<Status> serve(Listener&, std::shared_ptr<const Router>,
                                              std::vector<boost::asio::any_io_executor>, HTTPMetrics*,
                                              std::shared_ptr<ServerControl>, std::shared_ptr<const BodyLimit>);
  friend class ConnectionCount;
  std::atomic<bool> draining_{false};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> inFlight_{0};
  // Connections waiting, with nothing buffered, for the first byte of their next request (a
  // proxy's keep-alive pool): a drain closes them at its start, since they would hold it for its
  // whole time-out without ever sending another call, and closing one loses nothing.
  std::atomic<bool> closingIdle_{false};
  std::mutex idleMu_;
  std::unordered_set<boost::asio::ip::tcp::socket*> idle_;
  std::atomic<Listener*> listener_{nullptr};  // set by serve while it accepts
};

// Accepts until the acceptor fails, or until control->drain(); each connection runs on a
// coroutine of its own, on the next of `connectionExecutors` in turn, or on the acceptor's
// executor when there are none. Returns the accept error, or no error after a drain. `metrics`,
// when given, counts connections and refused requests, and must outlive the server. Without
// `bodyLimit` a body may be of any size.
boost::asio::awaitable<Status> serve(Listener& listener, std::shared_ptr<const Router> router,
                                     std::vector<boost::asio::any_io_executor> connectionExecutors = {},
                                     HTTPMetrics* metrics = nullptr,
                                     std::shared_ptr<ServerControl> control = nullptr,
                                     std::shared_ptr<const BodyLimit> bodyLimit = nullptr);

// "127.0.0.1:54321", "[::1]:54321"; an IPv4 client of a dual-stack socket shows as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace mcpbridge::http
