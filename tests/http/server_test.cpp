// The server over real loopback HTTP: keep-alive, pipelining, chunked bodies, 100-continue,
// OPTIONS *, HEAD, refusals, fault recovery and a client that leaves while its handler waits.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "http_test_support.hpp"
#include "mcp-http-bridge/http/access_log.hpp"
#include "mcp-http-bridge/http/recovery.hpp"
#include "mcp-http-bridge/metrics/metrics.hpp"
#include "mcp-http-bridge/http/server.hpp"
#include "mcp-http-bridge/log/logger.hpp"
#include "support/eventually.hpp"

namespace mcpbridge::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using httptest::CapturedLog;
using httptest::parseAnswer;
using namespace std::chrono_literals;

// Polls until the predicate holds or five seconds pass (a broken server must fail, not hang).
template <class Pred>
bool eventually(Pred pred) {
  return testsupport::eventually(pred, 5s, 1ms);
}

// A server on 127.0.0.1 with a port of the system's choice, run by two threads; stopped and
// joined on destruction.
class LiveServer {
 public:
  explicit LiveServer(std::shared_ptr<const Router> router, std::shared_ptr<ServerControl> control = nullptr,
                      std::shared_ptr<const BodyLimit> bodyLimit = nullptr, HTTPMetrics* metrics = nullptr) {
    auto listener = listen(ioc_.get_executor(), "127.0.0.1", "0");
    if (!listener) throw std::runtime_error(listener.error().message());
    listener_.emplace(std::move(*listener));
    port_ = listener_->acceptor.local_endpoint().port();
    asio::co_spawn(ioc_, serve(*listener_, std::move(router), {}, metrics, std::move(control), std::move(bodyLimit)),
                   [this](std::exception_ptr, Status status) {
                     result_ = status ? status->message() : "no error";
                     returned_ = true;
                   });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~LiveServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return port_; }
  // Whether serve has returned, and its error text ("no error" for none).
  bool returned() const { return returned_; }
  std::string result() const { return returned_ ? result_ : ""; }

 private:
  // Members are destroyed in reverse order, so the listener goes before the context it was made
  // on, and the flag and text that the completion handler writes outlive both.
  std::atomic<bool> returned_{false};
  std::string result_;
  asio::io_context ioc_;
  std::optional<Listener> listener_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

// A blocking client with a five-second receive limit.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Reports a failed write instead of throwing, for the case where the server may close the
  // connection while the client is still sending.
  boost::system::error_code trySend(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return ec;
  }
  // The head up to and including the blank line.
  std::string readHead() {
    // read_until may fetch bytes past the blank line, such as a body or the next pipelined answer.
    // Only the first n bytes are taken; the rest stay in buffer_ for the next read.
    const std::size_t n = asio::read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n");
    std::string head = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return head;
  }
  // One whole answer; the body's length comes from Content-Length (none for HEAD).
  std::string readAnswer(bool head = false) {
    std::string answer = readHead();
    std::smatch m;
    std::size_t length = 0;
    // An answer without this field counts as having an empty body. For HEAD the field is ignored,
    // because it states a length whose bytes do not follow.
    if (!head && std::regex_search(answer, m, std::regex("\r\nContent-Length: (\\d+)\r\n"))) length = std::stoul(m[1]);
    // Only the missing bytes are read: with Content-Length 18 and 5 bytes already buffered, it
    // asks for 13. Asking for the full length would block on a connection that stays open.
    if (buffer_.size() < length) asio::read(socket_, asio::dynamic_buffer(buffer_), asio::transfer_exactly(length - buffer_.size()));
    answer.append(buffer_.substr(0, length));
    buffer_.erase(0, length);
    return answer;
  }
  // Everything up to the server's close.
  std::string readToEnd() {
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(buffer_), ec);
    std::string rest = std::move(buffer_);
    buffer_.clear();
    // An orderly close gives the collected bytes, including those left over from earlier reads.
    // Any other ending gives a text that cannot equal an expected answer, so a reset shows up as a
    // failed comparison.
    return ec == asio::error::eof ? rest : "read failed: " + ec.message();
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    // With linger on and a timeout of zero, close() drops the connection with a TCP reset, so a
    // later write by the server fails instead of going into a half-closed connection.
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }
  std::string localText() const { return endpointText(socket_.local_endpoint()); }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  std::string buffer_;
};

// Gives the size next to the bytes, so a body that is cut or doubled shows in the comparison:
// "abc" comes back as "got 3: abc".
asio::awaitable<void> echo(Context& ctx) {
  co_await ctx.answer(200, "text/plain", "got " + std::to_string(ctx.body().size()) + ": " + ctx.body());
}

asio::awaitable<void> health(Context& ctx) { co_await ctx.answer(200, "text/plain", "fine"); }

// Each field line in extra must bring its own CR LF, since the one added at the end forms the
// blank line that closes the head.
std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A POST head to /echo with the given field lines (without their final CR LF).
std::string post(std::string_view fields) { return "POST /echo HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n\r\n"; }

struct LoggedRouter {
  CapturedLog access;
  CapturedLog faults;
  std::shared_ptr<Router> router = std::make_shared<Router>();
  LoggedRouter() {
    router->use(newAccessLog({access.sink(), false}));
    router->use(newRecovery(faults.sink()));
    router->handle(Route::Other, "GET", "/health", health);
    router->handle(Route::Other, "POST", "/echo", echo);
  }
};

TEST(Server, KeepAliveAndPipelining) {
  LoggedRouter r;
  LiveServer server(r.router);
  Client c(server.port());

  c.send(get("/health"));
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, "fine");
  c.send(get("/health"));
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, "fine");
  // Two requests in one write are answered in order.
  c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + get("/nowhere"));
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, "got 3: abc");
  EXPECT_EQ(parseAnswer(c.readAnswer()).status, 404);
  // The last request asks to close: the answer says so and the connection ends after it.
  c.send(get("/health", "Connection: close\r\n"));
  const auto last = parseAnswer(c.readAnswer());
  EXPECT_EQ(last.field("Connection"), "close");
  // An empty result means both that the server closed in an orderly way and that no stray bytes
  // followed the last answer.
  EXPECT_EQ(c.readToEnd(), "");
  // Five requests were sent, the 404 among them, and an unrouted path is logged too. The count is
  // polled because a record may be written after the client has its answer.
  EXPECT_TRUE(eventually([&] { return r.access.records().size() == 5; }));
}

TEST(Server, HTTP10ClosesUnlessAskedToKeepAlive) {
  LoggedRouter r;
  LiveServer server(r.router);
  Client keep(server.port());
  keep.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(parseAnswer(keep.readAnswer()).field("Connection"), "keep-alive");
  // Without the keep-alive field an HTTP/1.0 request ends the connection, so this answer can be
  // read up to the close. Its status line still says HTTP/1.1.
  keep.send("GET /health HTTP/1.0\r\n\r\n");
  const std::string rest = keep.readToEnd();
  EXPECT_EQ(parseAnswer(rest).statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(parseAnswer(rest).body, "fine");
}

TEST(Server, ChunkedBodyAndExpectContinue) {
  LoggedRouter r;
  LiveServer server(r.router);
  Client c(server.port());

  c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\r\n defg\r\n0\r\n\r\n");
  // The chunks hold 3 and 5 bytes, the second starting with a space, so the joined body has 8
  // bytes and no trace of the chunk framing.
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, "got 8: abc defg");

  // The interim answer comes before the body is sent; the final one after.
  c.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(c.readHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, "got 5: hello");

  // Nothing to wait for without a body.
  c.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n");
  // If a 100 Continue were sent here, readAnswer would take it as a whole answer with an empty
  // body, and this comparison would fail.
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, "got 0: ");
}

TEST(Server, OptionsAsteriskAndHead) {
  LoggedRouter r;
  LiveServer server(r.router);
  Client c(server.port());

  c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\nOrigin: http://evil.example\r\n\r\n");
  const auto options = parseAnswer(c.readAnswer());
  EXPECT_EQ(options.statusLine, "HTTP/1.1 200 OK");
  // The complete list of fields is compared, so the Origin sent with the request must not add a
  // cross-origin field to the answer.
  EXPECT_EQ(options.fieldLines(), (std::vector<std::string>{"Content-Length: 0"}));

  // HEAD has no route: the not-found head, its length included, and no body bytes, as the
  // next answer on the connection shows.
  c.send("HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n" + get("/health"));
  // The flag matters: the head announces 18 bytes that never come, and without it readAnswer would
  // swallow the first 18 bytes of the /health answer.
  const auto head = parseAnswer(c.readAnswer(true));
  EXPECT_EQ(head.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(head.fieldLines(), (std::vector<std::string>{"Content-Type: text/plain", "Content-Length: 18"}));
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, "fine");

  // Three requests were made but two records are expected: OPTIONS * is answered without passing
  // through the router's access log, while the unrouted HEAD does pass through it.
  ASSERT_TRUE(eventually([&] { return r.access.records().size() == 2; }));
  const auto records = r.access.records();
  EXPECT_NE(records[0].find("| HEAD    "), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("| GET     "), std::string::npos) << records[1];
}

TEST(Server, MalformedRequestsAreRefused) {
  LoggedRouter r;
  LiveServer server(r.router);
  struct Case {
    const char* name;
    std::string request;
    const char* want;
  };
  const Case cases[] = {
      {"bad escape in path", get("/a%zz"), "HTTP/1.1 400 Bad Request"},
      {"no Host in HTTP/1.1", "GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header line", "GET /health HTTP/1.1\r\nHost t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"head beyond the limit", get("/health", "X-Big: " + std::string(kHeaderLimit, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"field value beyond what a field holds", get("/health", "X-Request-ID: " + std::string(70000, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"field name beyond what a field holds", get("/health", std::string(70000, 'X') + ": 1\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"two empty lines before the request line", "\r\n\r\n" + get("/health"), "HTTP/1.1 400 Bad Request"},
      {"Content-Length and Transfer-Encoding", post("Content-Length: 1\r\nTransfer-Encoding: chunked"),
       "HTTP/1.1 400 Bad Request"},
      {"bad chunk size", post("Transfer-Encoding: chunked") + "zz\r\nab\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  // A Transfer-Encoding other than exactly chunked leaves the end of the body unknown.
  const std::pair<const char*, const char*> codings[] = {
      {"identity", "HTTP/1.1 400 Bad Request"},
      {"gzip", "HTTP/1.1 400 Bad Request"},
      {"xchunked", "HTTP/1.1 400 Bad Request"},
      {"\"chunked\"", "HTTP/1.1 400 Bad Request"},
      {"chunked, identity", "HTTP/1.1 400 Bad Request"},
      {"chunked, chunked", "HTTP/1.1 400 Bad Request"},
      {"chunked;x=1", "HTTP/1.1 400 Bad Request"},
      {",", "HTTP/1.1 400 Bad Request"},
      {"gzip, chunked", "HTTP/1.1 501 Not Implemented"},
      {"gzip,,  Chunked", "HTTP/1.1 501 Not Implemented"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Each coding comes with a well-formed chunked body, so the field alone is the cause of the
  // refusal. The 501 cases are those with an unsupported coding before one final chunked; a
  // repeated chunked is a 400.
  for (const auto& [coding, want] : codings) {
    all.push_back({coding, post("Transfer-Encoding: " + std::string(coding)) + "5\r\nhello\r\n0\r\n\r\n", want});
  }
  all.push_back({"HTTP/1.0 with Transfer-Encoding",
                 "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                 "HTTP/1.1 400 Bad Request"});
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    // What follows a refused request is never read as a request of its own.
    client.send(c.request + get("/health"));
    // Reading to the close also checks how the connection ends: a reset would give "read failed:
    // ..." and no status line, so the refusal has to reach the client whole.
    const std::string answers = client.readToEnd();
    const auto a = parseAnswer(answers);
    EXPECT_EQ(a.statusLine, c.want);
    EXPECT_EQ(a.field("Connection"), "close");
    // The body repeats the status without the protocol: dropping the 9 characters of "HTTP/1.1 "
    // leaves, for example, "400 Bad Request".
    EXPECT_EQ(a.body, std::string(c.want).substr(9));
    // The search starts at 1 to pass over the answer's own status line. A second match would mean
    // that the trailing /health request had been answered.
    EXPECT_EQ(answers.find("HTTP/1.1", 1), std::string::npos) << answers;
  }
  EXPECT_EQ(r.access.records().size(), 0u);
  EXPECT_EQ(r.faults.records().size(), 0u);
}

// With a body limit, a body past it is answered 413 and its connection closed: a declared length
// over it at once, before a byte of the body (and instead of 100 Continue), a chunked body as the
// chunk that takes it over arrives. Nothing behind the refused request is read as a request, and
// a body at the limit is served.
TEST(Server, BodyPastTheLimitIs413AndCloses) {
  LoggedRouter r;
  HTTPMetrics metrics;
  LiveServer server(r.router, nullptr, std::make_shared<const BodyLimit>(BodyLimit{10, "10B"}), &metrics);
  const std::string tooLarge =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 40\r\n"
      "Connection: close\r\n\r\n{\"error\":\"request body larger than 10B\"}";
  struct Case {
    const char* name;
    std::string request;  // as sent; the client sends nothing more and reads to the end
    std::string want;     // the whole answer, or for a 200 its body
  };
  const Case cases[] = {
      {"declared one byte over", post("Content-Length: 11"), tooLarge},
      {"declared a tebibyte", post("Content-Length: 1099511627776"), tooLarge},
      {"declared over, asking to continue", post("Expect: 100-continue\r\nContent-Length: 11"), tooLarge},
      {"declared at the limit", post("Content-Length: 10\r\nConnection: close") + "0123456789", "got 10: 0123456789"},
      {"chunks to the limit", post("Transfer-Encoding: chunked\r\nConnection: close") + "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n",
       "got 10: 0123456789"},
      {"a chunk that goes over", post("Transfer-Encoding: chunked") + "5\r\n01234\r\n6\r\n", tooLarge},
      {"a chunk of 2^64 - 1 bytes", post("Transfer-Encoding: chunked") + "ffffffffffffffff\r\n", tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(c.request + (c.want == tooLarge ? get("/health") : ""));
    const std::string answers = client.readToEnd();
    if (c.want == tooLarge) {
      EXPECT_EQ(answers, tooLarge);
    } else {
      EXPECT_EQ(parseAnswer(answers).body, c.want);
    }
  }
  // A client that goes on sending past the limit still gets the answer.
  Client sender(server.port());
  sender.send(post("Transfer-Encoding: chunked") + "8\r\n01234567\r\n");
  for (int i = 0; i < 64; ++i) {
    if (sender.trySend("8\r\n01234567\r\n")) break;
  }
  EXPECT_EQ(sender.readToEnd(), tooLarge);

  EXPECT_EQ(r.access.records().size(), 2u);  // the two bodies served
  std::string text;
  metrics::TextWriter out(text);
  metrics.render(out);
  EXPECT_NE(text.find("mcp_http_bridge_http_refused_requests_total{code=\"413\"} 6\n"), std::string::npos) << text;
}

// Without a limit the refusals' family reads as it did before there was one: no 413 sample.
TEST(Server, WithoutABodyLimitNo413IsCounted) {
  HTTPMetrics metrics;
  std::string text;
  metrics::TextWriter out(text);
  metrics.render(out);
  const auto start = text.find("mcp_http_bridge_http_refused_requests_total{");
  const auto end = text.find("# HELP", start);
  EXPECT_EQ(text.substr(start, end - start),
            "mcp_http_bridge_http_refused_requests_total{code=\"400\"} 0\n"
            "mcp_http_bridge_http_refused_requests_total{code=\"431\"} 0\n"
            "mcp_http_bridge_http_refused_requests_total{code=\"501\"} 0\n");
}

TEST(Server, OneEmptyLineBeforeARequestLineIsIgnored) {
  LoggedRouter r;
  LiveServer server(r.router);
  Client client(server.port());
  client.send("\r\n" + get("/health") + "\n" + get("/health") + "\r\n");
  EXPECT_EQ(parseAnswer(client.readAnswer()).statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(parseAnswer(client.readAnswer()).statusLine, "HTTP/1.1 200 OK");
  client.send(get("/health"));
  EXPECT_EQ(parseAnswer(client.readAnswer()).statusLine, "HTTP/1.1 200 OK");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A body the process cannot hold ends its own connection with one logged line; the others are
// served on. The allocation fails for real, under an address-space limit set in a child process
// (the sanitizers need far more address space than any limit would leave).
TEST(ServerDeathTest, BodyThatCannotBeHeldEndsOnlyItsConnection) {
  const auto run = [] {
    LoggedRouter r;
    LiveServer server(r.router);
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    std::ifstream status("/proc/self/status");
    std::size_t vmKiB = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stoul(line.substr(7));
    }
    limit.rlim_cur = (vmKiB + 96 * 1024) * 1024;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::exit(3);

    Client big(server.port());
    // The header claims 1 TiB; the body is held as it arrives, so only the bytes sent count.
    big.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1099511627776\r\n\r\n");
    const std::string chunk(1 << 20, 'b');
    boost::system::error_code ec;
    for (int i = 0; i < 256 && !ec; ++i) ec = big.trySend(chunk);
    if (big.readToEnd().find("HTTP/1.1") != std::string::npos) std::exit(5);  // closed unanswered
    Client other(server.port());
    other.send(get("/health"));
    if (parseAnswer(other.readAnswer()).statusLine != "HTTP/1.1 200 OK") std::exit(4);
    // The record is written by the diagnostics' own thread: out before the line that follows it.
    flushLog();
    std::fprintf(stderr, "served on\n");
    std::exit(0);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run(), testing::ExitedWithCode(0),
              "Closed the connection from 127.0.0.1:[0-9]+: its request body does not fit in memory\n(.|\n)*served on");
}
#endif

TEST(Server, FaultInHandlerAnswers500AndServingGoesOn) {
  LoggedRouter r;
  static int throwLine = 0;
  r.router->handle(Route::Other, "GET", "/boom", [](Context&) -> asio::awaitable<void> {
    throwLine = __LINE__ + 1;
    throw std::runtime_error("boom");
    co_return;
  });
  LiveServer server(r.router);
  Client c(server.port());

  c.send(get("/boom"));
  const auto a = parseAnswer(c.readAnswer());
  EXPECT_EQ(a.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(a.fieldLines(), (std::vector<std::string>{"Content-Length: 0"}));
  c.send(get("/health"));
  EXPECT_EQ(parseAnswer(c.readAnswer()).body, "fine");

  ASSERT_TRUE(eventually([&] { return r.access.records().size() == 2; }));
  EXPECT_NE(r.access.records()[0].find("| 500 |"), std::string::npos) << r.access.records()[0];
  const auto faults = r.faults.records();
  ASSERT_EQ(faults.size(), 1u);
  const std::string& record = faults[0];
  const std::regex head(
      "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Recovery\\] \\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d "
      "panic recovered:\nboom\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(record, m, head, std::regex_constants::match_continuous)) << record;
  // The stack starts where the exception was thrown, with that source line.
  const std::string stack = record.substr(static_cast<std::size_t>(m.length(0)));
  const std::string firstFrame = std::string(__FILE__) + ":" + std::to_string(throwLine) + " (0x";
  EXPECT_EQ(stack.substr(0, firstFrame.size()), firstFrame) << stack;
  const auto tab = stack.find("\n\t");
  ASSERT_NE(tab, std::string::npos);
  const std::string frameLine = stack.substr(tab + 2, stack.find('\n', tab + 2) - tab - 2);
  EXPECT_TRUE(frameLine.ends_with(": throw std::runtime_error(\"boom\");")) << frameLine;
  EXPECT_TRUE(record.ends_with("\x1b[0m\n"));
}

// GET /slow: notes that it was entered, then answers 200 "late" once released.
Handler slowHandler(std::atomic<bool>& entered, std::atomic<bool>& release) {
  // Both flags are captured by reference, so a test must declare them before the server whose
  // threads use them.
  return [&entered, &release](Context& ctx) -> asio::awaitable<void> {
    entered = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waits on a timer in 1 ms steps instead of blocking, so the server's two threads stay free
    // for other connections.
    while (!release) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await ctx.answer(200, "text/plain", "late");
  };
}

TEST(Server, ClientLeavingWhileHandlerWaitsIsRecordedAndOthersAreServed) {
  LoggedRouter r;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  r.router->handle(Route::Other, "GET", "/slow", slowHandler(entered, release));
  LiveServer server(r.router);

  Client leaving(server.port());
  const std::string leavingAddress = leaving.localText();
  leaving.send(get("/slow"));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  leaving.reset();

  Client other(server.port());
  other.send(get("/health"));
  EXPECT_EQ(parseAnswer(other.readAnswer()).body, "fine");

  release = true;
  ASSERT_TRUE(eventually([&] { return r.access.records().size() == 2; }));
  // Records come in the order requests finish: /health's is written after its answer, so the
  // released /slow may still be logged first.
  const auto records = r.access.records();
  const std::string record = records[0].find("\"/slow\"") != std::string::npos ? records[0] : records[1];
  const std::string prefix = "Error #01: write tcp 127.0.0.1:" + std::to_string(server.port()) + "->" + leavingAddress +
                             ": write: ";
  const auto errorLine = record.substr(record.find('\n') + 1);
  EXPECT_TRUE(errorLine == prefix + "connection reset by peer\n" || errorLine == prefix + "broken pipe\n") << record;
  EXPECT_NE(record.find("| 200 |"), std::string::npos) << record;
  EXPECT_NE(record.find("\"/slow\"\n"), std::string::npos) << record;
}

TEST(Server, DrainClosesTheListenerAndEachConnectionAfterItsNextAnswerAndCloseIdleTheIdleOnes) {
  LoggedRouter r;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  r.router->handle(Route::Other, "GET", "/slow", slowHandler(entered, release));
  auto control = std::make_shared<ServerControl>();
  LiveServer server(r.router, control);

  Client idle(server.port());  // kept alive, with no request when the drain starts
  idle.send(get("/health"));
  EXPECT_EQ(parseAnswer(idle.readAnswer()).field("Connection"), "");
  Client stillIdle(server.port());  // kept alive, and never sends another request
  stillIdle.send(get("/health"));
  EXPECT_EQ(parseAnswer(stillIdle.readAnswer()).field("Connection"), "");
  Client waiting(server.port());  // its call is in flight
  waiting.send(get("/slow"));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  EXPECT_EQ(control->openConnections(), 3U);

  control->drain();
  ASSERT_TRUE(eventually([&] { return server.returned(); }));
  EXPECT_EQ(server.result(), "no error");
  EXPECT_THROW(Client refused(server.port()), boost::system::system_error);

  // Both connections are still served, and each closes after its next answer.
  release = true;
  const auto late = parseAnswer(waiting.readAnswer());
  EXPECT_EQ(late.body, "late");
  EXPECT_EQ(late.field("Connection"), "close");
  EXPECT_EQ(waiting.readToEnd(), "");
  idle.send(get("/health"));
  const auto last = parseAnswer(idle.readAnswer());
  EXPECT_EQ(last.body, "fine");
  EXPECT_EQ(last.field("Connection"), "close");
  EXPECT_EQ(idle.readToEnd(), "");
  EXPECT_TRUE(eventually([&] { return control->openConnections() == 1; }));

  // closeIdle closes a connection idle between requests without an answer: it would otherwise
  // hold the drain without ever sending another call (a proxy's keep-alive pool).
  control->closeIdle();
  EXPECT_EQ(stillIdle.readToEnd(), "");
  EXPECT_TRUE(eventually([&] { return control->openConnections() == 0; }));
}

TEST(Listen, ErrorsNameTheAddressAndTheReason) {
  asio::io_context ioc;
  // This listener is kept for the whole test, which is what makes its port count as taken in the
  // first case.
  auto taken = listen(ioc.get_executor(), "127.0.0.1", "0");
  ASSERT_TRUE(taken.ok());
  const std::string port = std::to_string(taken->acceptor.local_endpoint().port());
  struct Case {
    const char* name;
    std::string host;
    std::string port;
    std::string want;
  };
  // The address is shown as given: an empty host leaves nothing before the colon, and an IPv6 host
  // gets brackets. 65536 is one above the largest port, 65535.
  const Case cases[] = {
      {"port taken", "127.0.0.1", port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {"not a number", "", "http", "listen tcp :http: invalid port"},
      {"out of range", "", "65536", "listen tcp :65536: invalid port"},
      {"IPv6 host shown in brackets", "::1", "x", "listen tcp [::1]:x: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = listen(ioc.get_executor(), c.host, c.port);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message(), c.want);
  }
}

}  // namespace
}  // namespace mcpbridge::http
