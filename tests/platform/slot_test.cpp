// The one-element hand-over between tasks that the line writer reports and wakes through.
#include "mcp-http-bridge/platform/slot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace mcpbridge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Slot, FirstPutWinsAndTakeWaitsOrTimesOut) {
  asio::io_context io;
  Slot<int> slot(io.get_executor());
  std::vector<std::optional<int>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The slot is still empty and this coroutine makes the first put itself, so only the 20ms
    // limit can end this wait, giving nullopt.
    got.push_back(co_await slot.take(20ms));  // nothing comes: times out
    EXPECT_TRUE(slot.put(1));
    EXPECT_FALSE(slot.put(2));  // a full slot keeps its value
    // The value 1 is already there, so the 10s is only an upper bound.
    got.push_back(co_await slot.take(10s));
  }, asio::detached);
  // Returns once the coroutine has finished, so got can be read without a lock.
  io.run();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], std::nullopt);
  EXPECT_EQ(got[1], 1);
}

TEST(Slot, PutFromAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  Slot<int> slot(io.get_executor());
  std::optional<int> got;
  const auto start = std::chrono::steady_clock::now();
  // No time limit here: only the put from the other thread can end this wait.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await slot.take(Slot<int>::kForever); },
                 asio::detached);
  std::thread putter([&] {
    // Gives the loop time to reach take first, so that put normally meets a suspended waiter.
    std::this_thread::sleep_for(10ms);
    slot.put(42);
  });
  io.run();
  putter.join();
  EXPECT_EQ(got, 42);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace mcpbridge
