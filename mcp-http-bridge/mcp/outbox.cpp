// The bounded queue of one endpoint answer.
#include "mcp-http-bridge/mcp/outbox.hpp"

#include <utility>

namespace mcpbridge {

bool Outbox::push(std::string text, bool final) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // An empty queue takes a message of any size, so one larger than the limit still gets through:
  // with a limit of 100, 150 bytes enter an empty queue, but 30 on top of 80 waiting overflow it.
  if (bytes_ + text.size() > limit_ && !queue_.empty()) {
    // The reader is far behind: the stream ends here rather than hold the MCP server's output.
    queue_.clear();
    bytes_ = 0;
    closed_ = true;
    overflowed_ = true;
    wakeLocked();
    if (overflow_) {
      Waker handler = std::move(overflow_);
      overflow_ = Waker();
      handler();
    }
    return false;
  }
  bytes_ += text.size();
  queue_.push_back(Message{std::move(text), final});
  wakeLocked();
  return true;
}

void Outbox::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  wakeLocked();
}

bool Outbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Outbox::Taken Outbox::take() {
  std::lock_guard lock(mu_);
  Taken taken;
  taken.messages.reserve(queue_.size());
  for (Message& m : queue_) taken.messages.push_back(std::move(m));
  queue_.clear();
  bytes_ = 0;
  // Read under the same lock that emptied the queue, so closed here means this batch is the last:
  // push refuses everything afterwards.
  taken.closed = closed_;
  taken.overflowed = overflowed_;
  return taken;
}

void Outbox::stopWaiting() {
  std::lock_guard lock(mu_);
  waker_ = Waker();
}

void Outbox::onOverflow(Waker handler) {
  std::lock_guard lock(mu_);
  overflow_ = std::move(handler);
}

void Outbox::wakeLocked() {
  if (waker_) {
    Waker w = std::move(waker_);
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly;
    // each waker then fires at most once.
    waker_ = Waker();
    w();
  }
}

}  // namespace mcpbridge
