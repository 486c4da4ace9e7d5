// An HTTP client for the end-to-end tests.
#include "e2e/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "mcp-http-bridge/base/text.hpp"
#include "mcp-http-bridge/base/utf8.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Matching ignores case because HTTP field names are case-insensitive. A field present with an
// empty value and an absent field both give "", so a caller that must tell them apart has to use
// headerValues.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return {};
}

// Collects repeated fields one entry per occurrence, in the order received; an empty vector means
// the field is absent.
std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) values.push_back(v);
  }
  return values;
}

namespace {

// Packs three bytes at a time into a 24-bit group and cuts it into four 6-bit indexes. A short
// last group is filled with zero bits and padded: "M" (0x4D) becomes 0x4D0000, whose first two
// indexes are 19 and 16, so the result is "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n input bytes fill n + 1 characters, so k <= n picks the real ones: one byte gives two
      // characters and two '=', two bytes give three and one.
      out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

// Held from open to close in recordExchange, so the threads of this process append one after
// another. Other processes don't share it and rely on O_APPEND.
std::mutex recordMu;

// The file that MHB_E2E_EXCHANGES names; empty when nothing is recorded.
const std::string& exchangesPath() {
  // The variable is read once, on the first call, and initialising a local static is thread-safe.
  // Changing the environment after that has no effect.
  static const std::string path = [] {
    const char* value = std::getenv("MHB_E2E_EXCHANGES");
    return std::string(value != nullptr ? value : "");
  }();
  return path;
}

// The method, target and Origin of the first request in bytes sent as they are, after the empty
// line the server tolerates before it; an empty method when there is no request line.
struct SentRequest {
  std::string method, target, origin;
};

SentRequest sentRequest(std::string_view sent) {
  SentRequest out;
  while (!sent.empty() && (sent.front() == '\r' || sent.front() == '\n')) sent.remove_prefix(1);
  // When the blank line is missing, find gives npos and substr takes all the bytes, so a request
  // cut off within its headers still yields its method and target.
  const std::string_view head = sent.substr(0, sent.find("\r\n\r\n"));
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto first = line.find(' ');
  // An npos from the first search is passed on, so the check below covers a line with no space as
  // well as one with a single space. For "GET /x HTTP/1.1" the spaces are at 3 and 6, which makes
  // the target substr(4, 2), "/x".
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return out;
  out.method = line.substr(0, first);
  out.target = line.substr(first + 1, second - first - 1);
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    // For the last field the inner find gives npos; the length is then still far larger than the
    // rest, and substr cuts it to the end of head.
    const std::string_view field = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (equalsIgnoringCase(field.substr(0, 7), "Origin:")) {
      std::string_view value = field.substr(7);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      out.origin = value;
      break;
    }
  }
  return out;
}

// The first whole answer other than an interim (1xx) one in bytes read as they came.
std::optional<HttpResponse> firstAnswer(std::string_view bytes, bool toHead) {
  while (!bytes.empty()) {
    // A Beast parser handles one message, so each pass needs a new one.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    // Without eager, put returns once the header is complete instead of going on into the body.
    parser.eager(true);
    // An answer to HEAD may carry a Content-Length yet has no body; without skip the parser would
    // wait for bytes that don't come.
    if (toHead) parser.skip(true);
    beast::error_code ec;
    std::size_t used = 0;
    while (!parser.is_done()) {
      const std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      // need_more with every byte used means the input has ended. put_eof then either completes
      // the message or sets an error, which the next line turns into no answer.
      if (ec == bhttp::error::need_more && used == bytes.size()) parser.put_eof(ec);
      if (ec && ec != bhttp::error::need_more) return std::nullopt;
      // A put that takes nothing while the message is unfinished would repeat forever, so it ends
      // the parse.
      if (n == 0 && !parser.is_done()) return std::nullopt;
    }
    bytes.remove_prefix(used);
    auto& res = parser.get();
    if (res.result_int() < 200) continue;
    HttpResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(res.body());
    return out;
  }
  return std::nullopt;
}

// Records the first whole answer in `received` to the first request in `sent`, when there is one.
bool recordRaw(std::string_view sent, std::string_view received) {
  if (exchangesPath().empty()) return false;
  const SentRequest request = sentRequest(sent);
  if (request.method.empty()) return false;
  const auto answer = firstAnswer(received, request.method == "HEAD");
  if (!answer) return false;
  recordExchange(request.method, request.target, request.origin, *answer);
  return true;
}

// Runs one exchange on a private io_context; rethrows what the coroutine threw.
template <class Fn>
void runExchange(Fn fn) {
  asio::io_context ioc;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(fn), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

}  // namespace

void recordExchange(std::string_view method, std::string_view target, std::string_view origin,
                    const HttpResponse& response) {
  const std::string& path = exchangesPath();
  if (path.empty()) return;
  json::Value request = json::Value::object();
  request.set("method", json::Value(method));
  request.set("target", json::Value(target));
  if (!origin.empty()) request.set("origin", json::Value(origin));
  json::Value headers = json::Value::array();
  for (const auto& [name, value] : response.headers) {
    headers.push(json::Value(json::Value::Array{json::Value(name), json::Value(value)}));
  }
  json::Value answer = json::Value::object();
  answer.set("status", json::Value(response.status));
  answer.set("headers", std::move(headers));
  // JSON text has to be UTF-8, so other bodies go under a separate key as base64, which keeps
  // their bytes exact.
  if (isValidUtf8(response.body)) {
    answer.set("body", json::Value(response.body));
  } else {
    answer.set("bodyBase64", json::Value(base64(response.body)));
  }
  json::Value line = json::Value::object();
  // current_test_info is null outside a running test; the line then carries an empty test name.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  line.set("test", json::Value(test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : ""));
  line.set("request", std::move(request));
  line.set("response", std::move(answer));
  std::string text = json::encode(line).value();
  text.push_back('\n');
  // One write per line with O_APPEND: lines from concurrent tests and processes never interleave.
  std::lock_guard lock(recordMu);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  // The whole line goes out in one call, and a short count is reported as an error rather than
  // continued, since a second write could land after another process's line.
  const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) throw std::runtime_error("cannot append to " + path);
}

HttpResponse http(std::uint16_t port, std::string method, std::string target, Env headers,
                  std::string body, std::chrono::milliseconds timeout) {
  HttpResponse out;
  try {
    runExchange([&]() -> asio::awaitable<void> {
      beast::tcp_stream stream(co_await asio::this_coro::executor);
      stream.expires_after(timeout);  // one deadline for the whole exchange
      co_await stream.async_connect(loopback(port), asio::use_awaitable);

      bhttp::request<bhttp::string_body> req;
      // Beast refuses verb::unknown in method(), so a method it doesn't know is sent as text
      // through method_string.
      if (auto verb = bhttp::string_to_verb(method); verb != bhttp::verb::unknown) {
        req.method(verb);
      } else {
        req.method_string(method);
      }
      req.target(target);
      req.version(11);
      bool hasHost = false, hasLength = false;
      for (const auto& [name, value] : headers) {
        // insert keeps repeated names as separate fields, where set would replace the earlier one.
        req.insert(name, value);
        hasHost = hasHost || equalsIgnoringCase(name, "Host");
        hasLength = hasLength || equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding");
      }
      if (!hasHost) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
      req.body() = body;
      // prepare_payload would overwrite the caller's framing, so it is skipped when headers give a
      // length or transfer encoding; a test can thus send a length that doesn't match the body.
      if (!hasLength) req.prepare_payload();
      co_await bhttp::async_write(stream, req, asio::use_awaitable);

      beast::flat_buffer buffer;
      bhttp::response_parser<bhttp::string_body> parser;
      // Beast limits response bodies by default; none lets large answers through.
      parser.body_limit(boost::none);
      if (req.method() == bhttp::verb::head) parser.skip(true);
      co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);

      auto& res = parser.get();
      out.status = static_cast<int>(res.result_int());
      for (const auto& field : res) {
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      out.body = std::move(res.body());
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  } catch (const std::exception& e) {
    // Failures to connect, write, read or meet the deadline all end here as one exception type.
    // Recording happens after this block, so an error in writing the record keeps its own message.
    throw std::runtime_error("HTTP " + method + " " + target + " on port " + std::to_string(port) +
                             ": " + e.what());
  }
  std::string origin;
  for (const auto& [name, value] : headers) {
    if (equalsIgnoringCase(name, "Origin")) {
      origin = value;
      break;
    }
  }
  recordExchange(method, target, origin, out);
  return out;
}

std::string jsonText(std::string_view s) {
  std::string out;
  json::appendJSONString(out, s);
  return out;
}

// With name "sleep" and arguments {"ms":5} the result is {"name":"sleep","arguments":{"ms":5}}. An
// empty argumentsJSON leaves nothing after the colon, which is not valid JSON, so pass {} for no
// arguments.
std::string toolBody(std::string_view name, std::string_view argumentsJSON) {
  return R"({"name":)" + jsonText(name) + R"(,"arguments":)" + std::string(argumentsJSON) + "}";
}

std::string rawExchange(std::uint16_t port, std::string bytes, std::chrono::milliseconds timeout) {
  std::string received;
  try {
    runExchange([&]() -> asio::awaitable<void> {
      beast::tcp_stream stream(co_await asio::this_coro::executor);
      stream.expires_after(timeout);
      co_await stream.async_connect(loopback(port), asio::use_awaitable);
      // A server may answer and close before taking all of a bad request: read regardless.
      beast::error_code ec;
      co_await asio::async_write(stream, asio::buffer(bytes),
                                 asio::redirect_error(asio::use_awaitable, ec));
      char chunk[16384];
      for (;;) {
        // The error goes to ec instead of being thrown, so a reset or the deadline still returns
        // what arrived before it.
        std::size_t n = co_await stream.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        received.append(chunk, n);
        if (ec) break;  // end of stream, reset or the deadline
      }
    });
  } catch (const std::exception& e) {
    throw std::runtime_error("raw exchange on port " + std::to_string(port) + ": " + e.what());
  }
  recordRaw(bytes, received);
  return received;
}

RawConnection::RawConnection(std::uint16_t port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Set before connect because TCP settles the window scale in the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may change errno. The explicit close is needed because the
    // destructor doesn't run for an object whose constructor throws.
    const int error = errno;
    close();
    throw std::system_error(error, std::generic_category(), "connect 127.0.0.1:" + std::to_string(port));
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

RawConnection::~RawConnection() { close(); }

// Setting fd_ to -1 makes a second call harmless, so the destructor may follow an explicit close;
// send and exchangeBytes check for it and do nothing on a closed connection.
void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// A passed deadline gives 0, because poll takes a negative time-out as waiting without end. The
// upper bound keeps the value within int: with 90 s left it returns 60000, and the callers loop
// and ask again.
int millisUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

}  // namespace

RawConnection::Received RawConnection::exchange(std::string_view bytes, std::chrono::milliseconds timeout) {
  Received out = exchangeBytes(bytes, timeout);
  // Tries on each call that read something until one attempt records, so a connection adds at most
  // one line. Each attempt sees just the bytes of its own call.
  if (!recorded_ && !out.bytes.empty()) recorded_ = recordRaw(firstRequest_, out.bytes);
  return out;
}

RawConnection::Received RawConnection::exchangeBytes(std::string_view bytes, std::chrono::milliseconds timeout) {
  Received out;
  if (fd_ < 0) return out;
  // Set by the first non-empty bytes, here or in send, and capped at 64 KiB. It must be taken
  // before the loop, which consumes bytes.
  if (firstRequest_.empty()) firstRequest_ = bytes.substr(0, 64 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool sending = !bytes.empty();
  char chunk[65536];
  for (;;) {
    const int wait = millisUntil(deadline);
    // POLLOUT is asked for only while something is left to send; an idle socket is nearly always
    // writable, and poll would return at once in a busy loop.
    pollfd p{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR) return out;
    // Hang-ups and errors are also read through recv, so bytes that arrived before the close are
    // collected first and the end then shows as 0 or an error.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        out.bytes.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        out.closed = true;
        return out;
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        bytes = {};  // the peer is gone; what it sent before going is still read
      }
      sending = !bytes.empty();
    }
    // Both conditions are needed: a poll that timed out after the 60 s cap may still be ahead of
    // the deadline. With wait at 0, poll looks once more and pending bytes are still taken.
    if (ready == 0 && wait == 0) return out;
  }
}

// Empty input makes the exchange read-only and leaves firstRequest_ alone, so an answer to bytes
// given earlier to send can be recorded here.
RawConnection::Received RawConnection::receive(std::chrono::milliseconds timeout) { return exchange({}, timeout); }

std::size_t RawConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (firstRequest_.empty()) firstRequest_ = bytes.substr(0, 64 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // Sending is tried before any wait, so even a zero time-out passes on what the socket buffer
    // has room for. The count is of bytes the kernel accepted, not of bytes the peer has read.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    const int wait = millisUntil(deadline);
    if (wait == 0) break;
    // The result of the poll isn't needed: the next send shows whether there is room, and an
    // expired deadline ends the loop.
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, wait);
  }
  return sent;
}

}  // namespace mcpbridge::e2e
