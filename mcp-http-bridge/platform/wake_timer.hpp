// A timer used as a condition variable by one waiting task: the wait ends when another task or
// thread calls wake() or when the time-out passes. The condition itself lives with the caller,
// under the caller's lock; the slot of the line writer and a request waiting for its answer wait
// through one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

namespace mcpbridge {

class WakeTimer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kForever = Clock::duration::max();

  // The timer runs on `executor`.
  explicit WakeTimer(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;

  // The executor the timer runs on.
  boost::asio::any_io_executor executor() { return timer_.get_executor(); }

  // Ends the wait in progress. Call it under the lock that guards the condition, once the
  // condition holds; with no wait in progress it does nothing (the next wait sees the condition).
  void wake() { timer_.cancel(); }

  // Waits until wake() is called or `timeout` (kForever: none) has passed. `underLock(start)`
  // takes the caller's lock and, holding it, calls start(holds) once with whether the condition
  // already holds. The wait begins under that lock, so a wake() on another thread either comes
  // after it has begun or is seen as a condition that holds, which ends the wait at once: never
  // lost in between. Every call on the timer happens under that lock. One waiter at a time.
  template <class UnderLock>
  boost::asio::awaitable<void> wait(Clock::duration timeout, UnderLock underLock) {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, timeout, &underLock](auto handler) {
          underLock([&](bool holds) {
            if (holds) {
              timer_.expires_at(Clock::time_point::min());
            } else if (timeout == kForever) {
              timer_.expires_at(Clock::time_point::max());
            } else {
              timer_.expires_after(timeout);
            }
            timer_.async_wait(std::move(handler));
          });
        },
        token);
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace mcpbridge
