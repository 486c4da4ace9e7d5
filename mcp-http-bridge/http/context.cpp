// The per-request context: the answer and the chain.
#include "mcp-http-bridge/http/context.hpp"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>

#include "mcp-http-bridge/http/errors.hpp"
#include "mcp-http-bridge/log/stamp.hpp"
#include "mcp-http-bridge/log/write_order.hpp"

namespace mcpbridge::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// "Date: Mon, 14 Dec 2026 06:53:36 GMT\r\n", formatted once per second per thread from the
// current second's UTC time.
std::string_view dateLine() {
  // No real second equals INT64_MIN, so the first call on each thread formats the line. Being
  // thread-local, the buffer needs no lock, but the returned view is overwritten by a later call
  // on the same thread and must be copied at once, as buildHead does.
  thread_local std::int64_t lineSecond = INT64_MIN;
  thread_local char line[64];
  thread_local std::size_t lineSize = 0;
  const CurrentSecond& now = currentSecond();
  if (now.second != lineSecond) {
    // The line takes 37 of the 64 bytes. Day and month names follow the C locale, so they are
    // English while its time category stays "C".
    lineSize = std::strftime(line, sizeof line, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &now.utc);
    lineSecond = now.second;
  }
  return {line, lineSize};
}

// A 64-bit value has at most 20 digits, so the conversion cannot run out of room and ec needs no
// check.
void appendDecimal(std::string& out, std::size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

Context::Context(const Request& request, RequestInfo info, const WriteAnswer& write)
    : request_(request), info_(std::move(info)), write_(write) {}

std::string_view Context::header(std::string_view name) const {
  // Field lines keep their arrival order within a name, so the range starts at the first one.
  auto range = request_.equal_range(name);
  // An absent field and a field with an empty value look the same to the caller.
  if (range.first == range.second) return {};
  auto v = range.first->value();
  return {v.data(), v.size()};
}

// The decoded query is kept in query_, so later calls only look up. The static empty string gives
// the returned reference something lasting to name when the parameter is absent.
const std::string& Context::query(std::string_view name) {
  static const std::string empty;
  if (!query_) query_ = decodeQuery(info_.rawQuery);
  const std::string* v = query_->first(name);
  return v ? *v : empty;
}

void Context::setStatus(int status) noexcept {
  if (!headSent_) status_ = status;
}

// answer() must have settled status_ and keepAlive before this runs. bodySize is the length to
// announce, which for HEAD is not the length sent.
std::string Context::buildHead(std::size_t bodySize) const {
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ");
  appendDecimal(head, static_cast<std::size_t>(status_));
  head.push_back(' ');
  head.append(reasonPhrase(status_));
  head.append("\r\n");
  for (const auto& [name, value] : responseHeaders_.fields()) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  // A 1xx, 204 or 304 answer never has a body, so it carries no length either.
  if (!(status_ < 200 || status_ == 204 || status_ == 304)) {
    head.append("Content-Length: ");
    appendDecimal(head, bodySize);
    head.append("\r\n");
  }
  head.append(dateLine());
  // HTTP/1.1 keeps a connection open by default, so only older requests (version 10 for HTTP/1.0)
  // need to be told that it stays open.
  if (!info_.keepAlive) {
    head.append("Connection: close\r\n");
  } else if (request_.version() < 11) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  return head;
}

asio::awaitable<void> Context::answer(int status, std::string_view contentType, std::string_view body) {
  if (headSent_ || broken_) co_return;
  status_ = status;
  if (!contentType.empty() && !responseHeaders_.get("Content-Type")) {
    responseHeaders_.set("Content-Type", std::string(contentType));
  }
  // The same test as in buildHead; the two must change together, or the announced length and the
  // body sent would disagree.
  const bool bodyless = status_ < 200 || status_ == 204 || status_ == 304;
  if (bodyless) body = {};
  // Set before the first suspension and whatever the write's outcome, so a later answer(),
  // setStatus() or finish() cannot start or alter a second head.
  headSent_ = true;
  // Must come before buildHead, which picks the Connection line from keepAlive; reusable() reads
  // the same flag afterwards.
  if (info_.closing != nullptr && info_.closing->load(std::memory_order_relaxed)) info_.keepAlive = false;
  // A request's records are written before its answer is sent (log/write_order.hpp).
  co_await flushLogBeforeAnswer();
  // The head is built before HEAD drops the body, so HEAD /live announces Content-Length: 5 and
  // sends no body bytes.
  const std::string head = buildHead(body.size());
  if (request_.method() == beast::http::verb::head) body = {};
  const boost::system::error_code ec = co_await write_(head, body);
  if (ec) {
    // Part of the answer may already be out, so the connection cannot be reused and nothing more
    // is sent.
    broken_ = true;
    recordError(RecordedError::Kind::General, networkErrorText("write", info_.local + "->" + info_.peer, "write", ec));
  }
}

asio::awaitable<void> Context::json(int status, const json::Value& value) {
  auto encoded = json::encode(value);
  if (!encoded) {
    // The head is still unsent here, so finish() later sends this status with an empty body unless
    // another answer comes first.
    setStatus(status);
    recordError(RecordedError::Kind::General, encoded.error().message());
    co_return;
  }
  co_await answer(status, "application/json; charset=utf-8", *encoded);
}

asio::awaitable<void> Context::json(int status, const std::optional<json::Value>& value) {
  if (!value) {
    co_await answer(status, "application/json; charset=utf-8", "null");
    co_return;
  }
  co_await json(status, *value);
}

// Not a coroutine itself: index_ moves for the last stage at the call, before the result is
// awaited. With three stages and index_ at 1, 1 + 2 equals 3 and stage 2 is returned directly.
asio::awaitable<void> Context::next() {
  // The last stage is handed back as it is: nothing can follow it, so it needs no loop around it
  // (docs/architecture.md, "What a waiting call holds").
  if (index_ + 2 == static_cast<std::ptrdiff_t>(chain_.size())) {
    ++index_;
    return chain_[static_cast<std::size_t>(index_)](*this);
  }
  return runRest();
}

// index_ is shared with nested next() calls, which is why no stage runs twice. With three stages
// that each call next(), the inner calls carry index_ to 3, and the outer loop then steps to 4 and
// ends. A stopped chain ends likewise, as kStopped lies far above any size yet leaves room to
// increment.
asio::awaitable<void> Context::runRest() {
  const auto size = static_cast<std::ptrdiff_t>(chain_.size());
  for (++index_; index_ < size; ++index_) {
    co_await chain_[static_cast<std::size_t>(index_)](*this);
  }
}

asio::awaitable<void> Context::abort(int status) {
  index_ = kStopped;
  co_await answer(status, {}, {});
}

// With broken_ set, answer() and finish() do nothing and reusable() is false.
void Context::abandon() noexcept {
  index_ = kStopped;
  broken_ = true;
}

void Context::recordError(RecordedError::Kind kind, std::string message) {
  errors_.push_back(RecordedError{kind, std::move(message)});
}

// Gives an answer to requests whose stages set at most a status, such as a preset 404.
asio::awaitable<void> Context::finish() {
  if (!headSent_ && !broken_) co_await answer(status_, {}, {});
}

std::string_view reasonPhrase(int status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: break;
  }
  if (status < 0 || status > 999) return {};
  // Beast gives a placeholder starting with "<" for codes it does not know; that becomes an empty
  // phrase.
  auto text = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  if (text.empty() || text.front() == '<') return {};
  return {text.data(), text.size()};
}

}  // namespace mcpbridge::http
