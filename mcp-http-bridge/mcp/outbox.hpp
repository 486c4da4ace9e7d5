// The messages waiting for one HTTP answer of the MCP endpoint: a request's own stream (its
// progress, the MCP server's requests sent on it, its response) or a session's stream opened by
// GET. The relay fills it on the response reader's thread; the answer's task empties it. It is
// bounded: a client that does not read its stream gets that stream closed, and nothing else waits.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mcpbridge {

class Outbox {
 public:
  // Wakes the answer's task. Called under the outbox's lock: it must only start a wake-up.
  using Waker = std::function<void()>;

  // One message: its compact JSON text; `final` for the response that ends a request's stream.
  struct Message {
    std::string text;
    bool final = false;
  };
  // What take() hands over.
  struct Taken {
    std::vector<Message> messages;
    bool closed = false;      // nothing more will come
    bool overflowed = false;  // closed because the bound was passed
  };

  // `limit`: the bytes that may wait at once.
  explicit Outbox(std::size_t limit) : limit_(limit) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues one message. Past the bound the outbox closes as overflowed and drops what waits;
  // false then, and for a closed outbox.
  bool push(std::string text, bool final = false);
  // Nothing more comes; what waits is still taken.
  void close();
  bool closed() const;
  // Takes what waits.
  Taken take();

  // Calls startWait(ready) under the lock, ready when something waits or the outbox is closed;
  // otherwise keeps `waker` for the next push or close (WakeTimer::wait's pattern).
  template <class StartWait>
  void waitFor(Waker waker, StartWait&& startWait) {
    std::lock_guard lock(mu_);
    const bool ready = !queue_.empty() || closed_;
    waker_ = ready ? Waker() : std::move(waker);
    startWait(ready);
  }
  // Forgets the waker (the answer's task stops waiting).
  void stopWaiting();
  // Called once, under the lock, when the bound is passed: the answer's task may be stuck in a
  // write to a client that does not read, and must be made to stop. It must only start that.
  void onOverflow(Waker handler);

 private:
  void wakeLocked();

  mutable std::mutex mu_;
  std::deque<Message> queue_;
  std::size_t bytes_ = 0;
  std::size_t limit_;
  bool closed_ = false;
  bool overflowed_ = false;
  Waker waker_;
  Waker overflow_;
};

}  // namespace mcpbridge
