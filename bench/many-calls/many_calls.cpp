// many-calls: opens N keep-alive connections to the service, then sends one POST
// /api/mcp/tools/call on every connection at once and waits for all answers. Prints one line:
//   connections=N completed=C failed=F ... connect_ms=... wall_ms=... sent_ms=... first_answer_ms=...
// where wall_ms runs from the first request sent to the last answer received, sent_ms to the last
// request handed to the kernel and first_answer_ms to the first answer. An answer counts
// as completed when it is 200 with the expected body. Bounded: gives up after --deadline seconds.
//
// Usage: many-calls --port P [--host 127.0.0.1] [--connections 10000] [--ms 3000]
//                   [--deadline 60] [--connect-batch 256]
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::size_t connections = 10000;
  long ms = 3000;
  long deadlineSeconds = 60;
  std::size_t connectBatch = 256;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--host") o.host = value;
    else if (name == "--port") o.port = static_cast<unsigned short>(std::atoi(value));
    else if (name == "--connections") o.connections = std::strtoull(value, nullptr, 10);
    else if (name == "--ms") o.ms = std::atol(value);
    else if (name == "--deadline") o.deadlineSeconds = std::atol(value);
    else if (name == "--connect-batch") o.connectBatch = std::strtoull(value, nullptr, 10);
    else {
      std::fprintf(stderr, "many-calls: unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
  if (o.port == 0 || o.connections == 0) {
    std::fprintf(stderr, "usage: many-calls --port P [--host H] [--connections N] [--ms MS] [--deadline S]\n");
    std::exit(2);
  }
  return o;
}

struct Run {
  Options options;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  std::size_t completed = 0;
  std::size_t failed = 0;
  std::size_t finished = 0;
  std::size_t connectFailed = 0;
  Clock::time_point sent;
  Clock::time_point lastWritten;  // the last request handed to the kernel
  Clock::time_point firstAnswer;
  Clock::time_point lastAnswer;
  std::string firstError;
};

void fail(Run& run, std::string what) {
  ++run.failed;
  if (run.firstError.empty()) run.firstError = std::move(what);
}

std::string requestText(const Options& options, std::size_t index) {
  const std::string body = R"({"name":"sleep","arguments":{"ms":)" + std::to_string(options.ms) + "}}";
  return "POST /api/mcp/tools/call HTTP/1.1\r\nHost: " + options.host +
         "\r\nContent-Type: application/json\r\nX-Request-ID: many-" + std::to_string(index) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads the answer to the request already written on `socket` (writeError: how that went).
asio::awaitable<void> awaitAnswer(Run& run, tcp::socket& socket, boost::system::error_code writeError,
                                  std::string_view expected) {
  if (writeError) {
    fail(run, "write: " + writeError.message());
  } else {
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    auto [readError, m] = co_await bhttp::async_read(socket, buffer, response, kAwait);
    if (readError) {
      fail(run, "read: " + readError.message());
    } else if (response.result_int() != 200 || response.body() != expected) {
      fail(run, "answer " + std::to_string(response.result_int()) + ": " + response.body().substr(0, 200));
    } else {
      ++run.completed;
    }
  }
  run.lastAnswer = Clock::now();
  if (run.finished++ == 0) run.firstAnswer = run.lastAnswer;
}

asio::awaitable<void> connectAll(Run& run, tcp::endpoint endpoint) {
  auto executor = co_await asio::this_coro::executor;
  run.sockets.resize(run.options.connections);
  // A batch at a time, so the listen backlog never overflows into SYN retries.
  for (std::size_t first = 0; first < run.options.connections; first += run.options.connectBatch) {
    const std::size_t last = std::min(first + run.options.connectBatch, run.options.connections);
    std::size_t pending = last - first;
    asio::steady_timer done(executor, Clock::time_point::max());
    for (std::size_t i = first; i < last; ++i) {
      run.sockets[i] = std::make_unique<tcp::socket>(executor);
      asio::co_spawn(
          executor,
          [&run, &done, &pending, i, endpoint]() -> asio::awaitable<void> {
            auto [ec] = co_await run.sockets[i]->async_connect(endpoint, kAwait);
            if (ec) {
              ++run.connectFailed;
              if (run.firstError.empty()) run.firstError = "connect: " + ec.message();
              run.sockets[i].reset();
            } else {
              run.sockets[i]->set_option(tcp::no_delay(true));
            }
            if (--pending == 0) done.cancel();
          },
          asio::detached);
    }
    if (pending > 0) co_await done.async_wait(kAwait);
  }
}

}  // namespace

int main(int argc, char** argv) {
  asio::io_context io(1);  // before the sockets, which must go first
  Run run;
  run.options = parseOptions(argc, argv);
  const tcp::endpoint endpoint(asio::ip::make_address(run.options.host), run.options.port);
  const std::string expected = R"({"content":[{"text":"slept","type":"text"}]})";

  const auto connectStart = Clock::now();
  Clock::time_point connected = connectStart;
  asio::steady_timer deadline(io, std::chrono::seconds(run.options.deadlineSeconds));
  deadline.async_wait([&io](boost::system::error_code ec) {
    if (!ec) io.stop();
  });

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await connectAll(run, endpoint);
        connected = Clock::now();
        // Every request is built first, then all are written in one tight loop (each fits in the
        // socket's buffer, so no write waits): the service gets them as close to at once as one
        // client can send them, and the client's own pace stays out of the wall time.
        std::vector<std::string> requests(run.sockets.size());
        for (std::size_t i = 0; i < run.sockets.size(); ++i) requests[i] = requestText(run.options, i);
        run.sent = Clock::now();
        std::vector<boost::system::error_code> writeErrors(run.sockets.size());
        for (std::size_t i = 0; i < run.sockets.size(); ++i) {
          if (run.sockets[i]) asio::write(*run.sockets[i], asio::buffer(requests[i]), writeErrors[i]);
        }
        run.lastWritten = Clock::now();
        run.lastAnswer = run.firstAnswer = run.lastWritten;
        for (std::size_t i = 0; i < run.sockets.size(); ++i) {
          if (run.sockets[i]) {
            asio::co_spawn(io, awaitAnswer(run, *run.sockets[i], writeErrors[i], expected), asio::detached);
          }
        }
        // Stop as soon as every call has ended.
        const std::size_t started = run.sockets.size() - run.connectFailed;
        asio::steady_timer poll(io);
        while (run.finished < started) {
          poll.expires_after(std::chrono::milliseconds(5));
          co_await poll.async_wait(kAwait);
        }
        deadline.cancel();
      },
      asio::detached);
  io.run();

  using ms = std::chrono::duration<double, std::milli>;
  const std::size_t unanswered = run.options.connections - run.connectFailed - run.finished;
  std::printf(
      "connections=%zu completed=%zu failed=%zu connect_failed=%zu unanswered=%zu connect_ms=%.0f wall_ms=%.0f "
      "sent_ms=%.0f first_answer_ms=%.0f\n",
      run.options.connections, run.completed, run.failed, run.connectFailed, unanswered,
      ms(connected - connectStart).count(), ms(run.lastAnswer - run.sent).count(),
      ms(run.lastWritten - run.sent).count(), ms(run.firstAnswer - run.sent).count());
  if (!run.firstError.empty()) std::fprintf(stderr, "many-calls: first error: %s\n", run.firstError.c_str());
  return run.completed == run.options.connections ? 0 : 1;
}
