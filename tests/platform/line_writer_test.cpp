// The serialised, bounded writer of request lines, over a real pipe.
#include "mcp-http-bridge/platform/line_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <fcntl.h>

namespace mcpbridge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The writer task's completion handler: a fault that ends it fails the test through io.run().
void rethrowFault(std::exception_ptr fault) {
  if (fault) std::rethrow_exception(fault);
}

// Runs the loop until `done` holds or `limit` passes; the writer task never ends by itself.
template <class Pred>
void runUntil(asio::io_context& io, Pred done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
}

std::string drain(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(LineWriter, ConcurrentLinesArriveWholeAndInOrderOfQueueing) {
  asio::io_context io;
  auto pipe = platform::createPipe(platform::PipeDirection::ToChild);
  ASSERT_TRUE(pipe);
  auto writer = std::make_shared<LineWriter>(io.get_executor(), pipe->parentEnd);
  writer->start(rethrowFault);
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) lines.push_back(std::string(static_cast<std::size_t>(100 + i), char('a' + i % 26)) + "\n");
  int ok = 0;
  for (const auto& l : lines) {
    asio::co_spawn(io, [&, l]() -> asio::awaitable<void> {
      if (!co_await writer->writeLine(l, 5s)) ++ok;
    }, asio::detached);
  }
  runUntil(io, [&] { return ok == 50; }, 5s);
  EXPECT_EQ(ok, 50);
  std::string all;
  for (const auto& l : lines) all += l;
  EXPECT_EQ(drain(pipe->childEnd), all);
  platform::closeHandle(pipe->childEnd);
}

// A child that stops reading must not hold anyone for longer than their limit, and must never
// see a torn line or a line whose writer already gave up.
TEST(LineWriter, StalledReaderBoundsTheWaitAndNeverTearsALine) {
  asio::io_context io;
  auto pipe = platform::createPipe(platform::PipeDirection::ToChild);
  ASSERT_TRUE(pipe);
  auto writer = std::make_shared<LineWriter>(io.get_executor(), pipe->parentEnd);
  writer->start(rethrowFault);

  const std::string big = std::string(1 << 20, 'x') + "\n";  // far more than the pipe holds
  const std::string small = "{\"late\":true}\n";
  Status bigResult, smallResult;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    bigResult = co_await writer->writeLine(big, 200ms);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    smallResult = co_await writer->writeLine(small, 200ms);
  }, asio::detached);
  runUntil(io, [&] { return bigResult && smallResult; }, 5s);
  ASSERT_TRUE(bigResult);
  ASSERT_TRUE(smallResult);
  EXPECT_EQ(bigResult->message(), "write stdin: the MCP server did not read its input within 200ms");
  EXPECT_EQ(smallResult->message(), bigResult->message());

  // The reader wakes up: the begun line is finished whole, the abandoned one never appears, and
  // later lines flow again.
  std::string seen;
  Status nextResult = Error("not run");
  bool nextDone = false;
  std::thread reader([&] {
    char buf[65536];
    while (seen.size() < big.size() + 5) {
      ssize_t n = ::read(pipe->childEnd, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { 
    nextResult = co_await writer->writeLine("next\n", 5s);
    nextDone = true;
  },
                 asio::detached);
  runUntil(io, [&] { return nextDone; }, 5s);
  reader.join();
  EXPECT_FALSE(nextResult);
  EXPECT_EQ(seen, big + "next\n");
  platform::closeHandle(pipe->childEnd);
}

TEST(LineWriter, ClosedReaderFailsTheWriteAtOnce) {
  asio::io_context io;
  platform::ignoreBrokenPipeSignal();
  auto pipe = platform::createPipe(platform::PipeDirection::ToChild);
  ASSERT_TRUE(pipe);
  platform::closeHandle(pipe->childEnd);
  auto writer = std::make_shared<LineWriter>(io.get_executor(), pipe->parentEnd);
  writer->start(rethrowFault);
  Status result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await writer->writeLine("x\n", 10s); },
                 asio::detached);
  runUntil(io, [&] { return result.has_value(); }, 5s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message(), "write stdin: broken pipe");
}

}  // namespace
}  // namespace mcpbridge
