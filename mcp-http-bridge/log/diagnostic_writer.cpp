// The writer of the diagnostic stream and its thread.
#include "mcp-http-bridge/log/diagnostic_writer.hpp"

#include <cstdlib>
#include <utility>

#include "mcp-http-bridge/log/output_sink.hpp"
#include "mcp-http-bridge/log/stamp.hpp"
#include "mcp-http-bridge/platform/stdio.hpp"

namespace mcpbridge {

DiagnosticWriter::DiagnosticWriter(WriteParts writeParts, Stamp stamp, std::size_t limit)
    : writeParts_(writeParts), stamp_(stamp), limit_(limit), thread_([this] { run(); }) {}

DiagnosticWriter::~DiagnosticWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

bool DiagnosticWriter::add(std::string_view record, std::string* movable, bool wake) {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    if (queuedBytes_ >= limit_) {
      ++droppedSinceNotice_;
      ++dropped_;
      return false;
    }
    // The notice stands where the records dropped before this one would have.
    if (droppedSinceNotice_ > 0) queueDropNotice();
    enqueue(record, movable);
    if (wake && !woken_) notify = woken_ = true;
  }
  if (notify) work_.notify_one();
  return true;
}

void DiagnosticWriter::wake() {
  {
    std::lock_guard lock(mu_);
    if (woken_ || queue_.empty()) return;
    woken_ = true;
  }
  work_.notify_one();
}

std::uint64_t DiagnosticWriter::queuedUpTo() {
  std::lock_guard lock(mu_);
  return queuedUpTo_;
}

bool DiagnosticWriter::writtenUpTo(std::uint64_t position) {
  std::lock_guard lock(mu_);
  return writtenUpTo_ >= position;
}

void DiagnosticWriter::whenWritten(std::uint64_t position, std::function<void()> then) {
  {
    std::unique_lock lock(mu_);
    if (writtenUpTo_ < position) {
      waiters_.push_back(Waiter{position, std::move(then)});
      if (woken_) return;
      woken_ = true;
      lock.unlock();
      work_.notify_one();
      return;
    }
  }
  then();
}

bool DiagnosticWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queuedUpTo_;
  if (writtenUpTo_ >= target) return true;
  if (!woken_) {
    woken_ = true;
    work_.notify_one();
  }
  return written_.wait_for(lock, limit, [&] { return writtenUpTo_ >= target; });
}

std::uint64_t DiagnosticWriter::dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}

void DiagnosticWriter::enqueue(std::string_view record, std::string* movable) {
  const std::size_t size = record.size();  // before a move out of `movable` empties it
  detail::appendToChunks(queue_, spare_, kChunk, record, movable);
  queuedBytes_ += size;
  queuedUpTo_ += size;
}

void DiagnosticWriter::queueDropNotice() {
  std::string notice = stamp_();
  notice.append("Dropped ").append(std::to_string(droppedSinceNotice_)).append(" diagnostic records: standard error was not read\n");
  droppedSinceNotice_ = 0;
  enqueue(notice, &notice);
}

void DiagnosticWriter::run() {
  std::vector<std::string> batch;
  std::vector<std::string_view> parts;
  std::vector<Waiter> ready;
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return (woken_ && !queue_.empty()) || stopping_; });
    if (queue_.empty()) {
      woken_ = false;
      return;  // stopping, with everything written
    }
    // The bytes taken leave the count at once: the limit is on what waits behind the write.
    std::size_t bytes = 0;
    while (!queue_.empty() && batch.size() < kPartsPerWrite && (batch.empty() || bytes < kBytesPerWrite)) {
      bytes += queue_.front().size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    queuedBytes_ -= bytes;
    lock.unlock();

    parts.assign(batch.begin(), batch.end());
    writeParts_(parts.data(), parts.size());

    lock.lock();
    writtenUpTo_ += bytes;
    for (std::string& chunk : batch) {
      if (chunk.capacity() <= kChunk * 2 && spare_.size() < kSpareChunks) {
        chunk.clear();
        spare_.push_back(std::move(chunk));
      }
    }
    batch.clear();
    // Writes go through again, and no record has come since the last one was dropped.
    if (droppedSinceNotice_ > 0 && queuedBytes_ < limit_) queueDropNotice();
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->position <= writtenUpTo_) {
        ready.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    if (queue_.empty()) woken_ = false;
    lock.unlock();
    written_.notify_all();
    for (Waiter& w : ready) w.then();
    ready.clear();
    lock.lock();
  }
}

DiagnosticWriter& stderrWriter() {
  static DiagnosticWriter& writer = [] () -> DiagnosticWriter& {
    auto* made = new DiagnosticWriter(platform::writeStderrParts, [] { return std::string(currentLogStamp()); });
    // A return from main (a start-up failure) ends the process through exit(): what is queued
    // goes out first, if the stream lets it. Paths that end with _Exit flush themselves.
    std::atexit([] { (void)stderrWriter().flush(kExitFlushLimit); });
    return *made;
  }();
  return writer;
}

}  // namespace mcpbridge
