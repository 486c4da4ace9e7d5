// The sink that writes records to standard output.
#include "mcp-http-bridge/log/output_sink.hpp"

#include <algorithm>
#include <iterator>

#include "mcp-http-bridge/platform/stdio.hpp"

namespace mcpbridge {

// Lets one thread at a time write the stream: whoever sets writing_ under mu_ owns batch_ and the
// calls to writeOut_ until drain finds the queue empty or passTurn hands the role on. write,
// writeQueued and flush each claim that role before calling drain, which swaps the whole queue
// into batch_ and writes it unlocked. Records added by queue while nobody writes stay there until
// one of those calls.
void OutputSink::write(std::string_view record, std::string* movable) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (writing_ || !queue_.empty()) {
      // Behind what is queued already, so the order holds.
      enqueue(record, movable);
      if (writing_) return;
      queued = true;
    }
    writing_ = true;
  }
  if (!queued) writeOut_(record);
  drain(kTurnBytes);
}

void OutputSink::queue(std::string_view record, std::string* movable) {
  std::lock_guard<std::mutex> lock(mu_);
  enqueue(record, movable);
}

void OutputSink::writeQueued() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (writing_ || queue_.empty()) return;
    writing_ = true;
  }
  drain(kTurnBytes);
}

void OutputSink::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!writing_ && !queue_.empty()) {
    writing_ = true;
    // drain locks mu_ itself, so keeping it here would deadlock; writing_ is already set, so no
    // other thread can become the writer in between.
    lock.unlock();
    drain(kUnbounded);
    lock.lock();
  }
  idle_.wait(lock, [this] { return !writing_; });
}

void OutputSink::enqueue(std::string_view record, std::string* movable) {
  detail::appendToChunks(queue_, spare_, kChunk, record, movable);
}

void OutputSink::drain(std::size_t budget) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (std::string& chunk : batch_) {
        // A buffer grown past 128 KiB is freed instead, so the spares hold at most 512 KiB.
        if (chunk.capacity() <= kChunk * 2 && spare_.size() < kSpareChunks) {
          chunk.clear();
          spare_.push_back(std::move(chunk));
        }
      }
      batch_.clear();
      if (queue_.empty()) {
        writing_ = false;
        lock.unlock();
        idle_.notify_all();
        return;
      }
      if (budget == 0) {
        passTurn(lock);
        return;
      }
      batch_.swap(queue_);
    }
    std::size_t written = 0;
    for (; written < batch_.size() && budget > 0; ++written) {
      writeOut_(batch_[written]);
      // Stops at 0 rather than wrapping: from 256 KiB, three chunks of 100 KiB leave 156, 56, then
      // 0.
      budget -= std::min(budget, batch_[written].size());
    }
    if (written < batch_.size()) {
      // The rest goes back in front of what came meanwhile, for the log's thread.
      std::unique_lock<std::mutex> lock(mu_);
      queue_.insert(queue_.begin(), std::make_move_iterator(batch_.begin() + static_cast<std::ptrdiff_t>(written)),
                    std::make_move_iterator(batch_.end()));
      batch_.clear();
      passTurn(lock);
      return;
    }
  }
}

void OutputSink::passTurn(std::unique_lock<std::mutex>& lock) {
  // The flag, set under the lock, keeps a notification from being lost when the thread is not yet
  // waiting.
  turnPassed_ = true;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] {
      for (;;) {
        {
          std::unique_lock<std::mutex> waitLock(mu_);
          turn_.wait(waitLock, [this] { return turnPassed_; });
          turnPassed_ = false;
        }
        drain(kUnbounded);
      }
    });
  }
  lock.unlock();
  turn_.notify_one();
}

OutputSink& stdoutSink() {
  static OutputSink& sink = *new OutputSink(platform::writeStdout);
  return sink;
}

}  // namespace mcpbridge
