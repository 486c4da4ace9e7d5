// The per-request context that the router hands to every middleware stage and handler: the
// request as received, the answer being built, the errors recorded against the request, and
// the position in the chain of stages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp-http-bridge/http/header_fields.hpp"
#include "mcp-http-bridge/http/http_metrics.hpp"
#include "mcp-http-bridge/http/query.hpp"
#include "mcp-http-bridge/http/request_body.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::http {

using Request = boost::beast::http::request<RequestBody>;

class Context;
// A middleware stage or a route handler. It runs on the request's task; a stage that wants
// control back after the rest of the chain co_awaits ctx.next().
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

// An error recorded against a request. General errors (a failed write of an answer, a broken
// connection) are listed by the access log; binding errors (an undecodable body) are not.
struct RecordedError {
  enum class Kind { General, Binding };
  Kind kind;
  std::string message;
};

// Writes one answer: the head and the body (empty for HEAD and for bodiless answers) in one go.
// The connection provides it; tests capture the bytes instead.
using WriteAnswer = std::function<boost::asio::awaitable<boost::system::error_code>(
    std::string_view head, std::string_view body)>;

// What the connection knows about the request besides the message itself.
struct RequestInfo {
  std::string path;      // percent-decoded
  std::string rawQuery;  // after the first "?", as received
  std::string host;      // Host header, or the authority of an absolute target
  std::string peer;      // "127.0.0.1:54321", "[::1]:54321"
  std::string local;     // the server's end, same form
  bool keepAlive = true;  // answer with keep-alive (the connection decides)
  // When set and true at the moment the answer is written, the answer closes its connection
  // instead (a draining server).
  const std::atomic<bool>* closing = nullptr;
};

class Context {
 public:
  // `request` and `write` must outlive the context.
  Context(const Request& request, RequestInfo info, const WriteAnswer& write);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- The request ----
  const Request& request() const noexcept { return request_; }
  std::string_view method() const noexcept { return request_.method_string(); }
  const std::string& path() const noexcept { return info_.path; }
  const std::string& rawQuery() const noexcept { return info_.rawQuery; }
  const std::string& host() const noexcept { return info_.host; }
  const std::string& peer() const noexcept { return info_.peer; }
  const std::string& body() const noexcept { return request_.body(); }
  // The first value of a request header (name matched without regard to case), "" when absent.
  std::string_view header(std::string_view name) const;
  // The first value of a query parameter (name matched exactly), "" when absent. The raw query
  // is decoded on first use.
  const std::string& query(std::string_view name);

  // ---- The answer ----
  int status() const noexcept { return status_; }
  // Ignored once the head has been sent.
  void setStatus(int status) noexcept;
  bool headSent() const noexcept { return headSent_; }
  HeaderFields& responseHeaders() noexcept { return responseHeaders_; }
  const HeaderFields& responseHeaders() const noexcept { return responseHeaders_; }
  void setHeader(std::string_view name, std::string value) { responseHeaders_.set(name, std::move(value)); }

  // Sends the answer now: the status, the header fields set so far, Content-Type when given and
  // none is set yet, and the body (left out for HEAD, Content-Length kept). A failed write is
  // recorded as a general error. Does nothing when the head was already sent.
  boost::asio::awaitable<void> answer(int status, std::string_view contentType, std::string_view body);
  // A JSON answer: one compact value, no trailing line feed, "application/json; charset=utf-8"
  // unless a Content-Type is set. A value that cannot be encoded is recorded as a general
  // error and leaves the answer unsent (the status stands).
  boost::asio::awaitable<void> json(int status, const json::Value& value);
  boost::asio::awaitable<void> json(int status, const std::optional<json::Value>& value);

  // ---- The chain ----
  // Runs the rest of the chain; returns when it has finished or was stopped.
  boost::asio::awaitable<void> next();
  // Sets the status, sends the head with an empty body at once and stops the chain.
  boost::asio::awaitable<void> abort(int status);
  // Stops the chain without sending anything; the connection closes without an answer.
  void abandon() noexcept;
  bool chainStopped() const noexcept { return index_ >= kStopped; }
  void setChain(std::span<const Handler> chain) noexcept { chain_ = chain; index_ = kBeforeFirst; }
  // The label of the route that matched, as it was registered; Other when none did.
  Route route() const noexcept { return route_; }
  void setRoute(Route route) noexcept { route_ = route; }

  // ---- Errors ----
  void recordError(RecordedError::Kind kind, std::string message);
  const std::vector<RecordedError>& errors() const noexcept { return errors_; }

  // ---- For the connection ----
  // Sends the head with the current status and an empty body when nothing was sent yet and the
  // request was not abandoned.
  boost::asio::awaitable<void> finish();
  // The connection may serve another request after this one.
  bool reusable() const noexcept { return info_.keepAlive && !broken_; }

 private:
  static constexpr std::ptrdiff_t kBeforeFirst = -1;
  static constexpr std::ptrdiff_t kStopped = PTRDIFF_MAX / 2;

  std::string buildHead(std::size_t bodySize) const;

  const Request& request_;
  RequestInfo info_;
  const WriteAnswer& write_;
  std::optional<Query> query_;

  int status_ = 200;
  bool headSent_ = false;
  bool broken_ = false;  // a write failed or the request was abandoned
  HeaderFields responseHeaders_;
  std::vector<RecordedError> errors_;

  std::span<const Handler> chain_;
  std::ptrdiff_t index_ = kBeforeFirst;
  Route route_ = Route::Other;

  // Runs the stages after index_ in turn (a stage that does not call next() still lets the rest run).
  boost::asio::awaitable<void> runRest();
};

// The reason phrase sent after a status code ("Not Found"); "" for a code without one.
std::string_view reasonPhrase(int status) noexcept;

}  // namespace mcpbridge::http
