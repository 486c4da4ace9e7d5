// The writer of the diagnostic stream (standard error): records are queued by whoever logs them
// and written by a thread of the writer's own, so no thread that logs ever waits on the stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mcpbridge {

// Standard error is shared with the MCP server and read by whoever started the service (a
// terminal, a supervisor's pipe, a journal's socket). When that reader pauses, a write to the
// stream blocks; a thread that wrote its records itself would then hold up every connection it
// serves. Here the records are queued in the order they are logged and a thread of the writer's
// own writes them, in that order and never interleaved, in as few writes as it can.
//
// Past `limit` bytes queued and not yet written, a new record is dropped whole and counted; once
// writes go through again, the record "Dropped <n> diagnostic records: standard error was not
// read" takes the place of those that were dropped. So a reader that never comes back costs at
// most `limit` bytes (plus the record being written), and a reader that keeps up sees every
// record, however large.
//
// Positions: every byte queued has a position in the stream of queued bytes; `queuedUpTo()` is
// the end of what is queued so far, and a caller can learn when everything up to a position is
// written (whenWritten), without waiting for it.
class DiagnosticWriter {
 public:
  using WriteParts = void (*)(const std::string_view* parts, std::size_t count) noexcept;
  // Builds the stamp that starts the record of dropped records.
  using Stamp = std::string (*)();
  static constexpr std::size_t kUnwrittenLimit = 64 * 1024 * 1024;

  DiagnosticWriter(WriteParts writeParts, Stamp stamp, std::size_t limit = kUnwrittenLimit);
  DiagnosticWriter(const DiagnosticWriter&) = delete;
  DiagnosticWriter& operator=(const DiagnosticWriter&) = delete;
  // Only for a writer made in a test: stops the thread after writing what is queued.
  ~DiagnosticWriter();

  // Queues the record behind everything queued before it, or drops it (false) past the limit.
  // When `movable` is given it holds the record's bytes, and a large record is moved out of it.
  // With `wake` false the writer's thread is not woken for it: the caller calls wake() soon (at
  // the end of an I/O thread's round, so a round costs one wake-up).
  bool add(std::string_view record, std::string* movable, bool wake);
  // Lets the writer's thread write what is queued.
  void wake();

  // The position after the last byte queued so far.
  std::uint64_t queuedUpTo();
  // Whether everything up to `position` is written.
  bool writtenUpTo(std::uint64_t position);
  // Calls `then` once everything up to `position` is written: on the writer's thread, so `then`
  // must only hand the news on (post to an executor) and never log. Wakes the writer's thread.
  void whenWritten(std::uint64_t position, std::function<void()> then);

  // Waits until everything queued so far is written, at most `limit`; whether it was.
  bool flush(std::chrono::milliseconds limit);

  // How many records were dropped so far.
  std::uint64_t dropped();

 private:
  struct Waiter {
    std::uint64_t position;
    std::function<void()> then;
  };

  void enqueue(std::string_view record, std::string* movable);
  void queueDropNotice();
  void run();

  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::size_t kSpareChunks = 4;
  // One write takes at most this many chunks, or fewer past this many bytes.
  static constexpr std::size_t kPartsPerWrite = 8;
  static constexpr std::size_t kBytesPerWrite = 1024 * 1024;

  const WriteParts writeParts_;
  const Stamp stamp_;
  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable work_;     // the writer's thread waits here for wake()
  std::condition_variable written_;  // flush waits here
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;  // emptied chunks, reused so small records cost no allocation
  std::size_t queuedBytes_ = 0;     // in queue_, not yet taken by the writer's thread
  std::uint64_t queuedUpTo_ = 0;
  std::uint64_t writtenUpTo_ = 0;
  std::uint64_t droppedSinceNotice_ = 0;
  std::uint64_t dropped_ = 0;
  std::vector<Waiter> waiters_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The process's writer of standard error. Never destroyed: threads may log while the process
// ends; an exit through exit() (a return from main) first waits up to kExitFlushLimit for it.
DiagnosticWriter& stderrWriter();
inline constexpr std::chrono::milliseconds kExitFlushLimit{2000};

}  // namespace mcpbridge
