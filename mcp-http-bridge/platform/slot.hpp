// A one-element hand-over between tasks: put never blocks and the first value stays; take waits
// for a value or a time-out. The line writer reports each write through one and is woken
// through another.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "mcp-http-bridge/platform/wake_timer.hpp"

namespace mcpbridge {

template <class T>
class Slot {
 public:
  using Clock = WakeTimer::Clock;
  static constexpr Clock::duration kForever = WakeTimer::kForever;

  // The timer that wakes a waiting take runs on `executor`.
  explicit Slot(boost::asio::any_io_executor executor) : wake_(std::move(executor)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Stores v when the slot is empty and wakes the waiter; a slot that already holds a value
  // keeps it and v is dropped. Returns whether v was stored. Any thread.
  bool put(T v) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(v));
    wake_.wake();
    return true;
  }

  // Waits until a value is stored or `timeout` has passed, then takes the value (if any), which
  // empties the slot. One waiter at a time.
  boost::asio::awaitable<std::optional<T>> take(Clock::duration timeout) {
    {
      std::lock_guard lock(mu_);
      if (value_) co_return takeLocked();
    }
    co_await wake_.wait(timeout, [this](auto start) {
      std::lock_guard lock(mu_);
      start(value_.has_value());
    });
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
  WakeTimer wake_;
};

}  // namespace mcpbridge
