// A one-element hand-over between tasks: put never blocks and the first value stays; take waits
// for a value or a time-out. The line writer reports each write through one and is woken
// through another.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace mcpbridge {

template <class T>
class Slot {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kForever = Clock::duration::max();

  // The timer that wakes a waiting take runs on `executor`.
  explicit Slot(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Stores v when the slot is empty and wakes the waiter; a slot that already holds a value
  // keeps it and v is dropped. Returns whether v was stored. Any thread.
  bool put(T v) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(v));
    timer_.cancel();
    return true;
  }

  // Waits until a value is stored or `timeout` has passed, then takes the value (if any), which
  // empties the slot. One waiter at a time.
  boost::asio::awaitable<std::optional<T>> take(Clock::duration timeout) {
    {
      std::lock_guard lock(mu_);
      if (value_) co_return takeLocked();
      if (timeout == kForever) {
        timer_.expires_at(Clock::time_point::max());
      } else {
        timer_.expires_after(timeout);
      }
    }
    // Every call on the timer happens under mu_: a put from another thread may race with the
    // start of the wait, and the initiation below re-checks the value before it waits.
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mu_);
          if (value_) timer_.expires_at(Clock::time_point::min());
          timer_.async_wait(std::move(handler));
        },
        token);
    std::lock_guard lock(mu_);
    co_return takeLocked();
  }

 private:
  std::optional<T> takeLocked() {
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  std::mutex mu_;
  std::optional<T> value_;
  boost::asio::steady_timer timer_;
};

}  // namespace mcpbridge
