// The sink that writes records to standard output, the access log: one writer at a time, the
// others hand their records over and go on (stdoutSink). Standard error has a writer of its own
// (diagnostic_writer.hpp), which no thread that logs ever waits on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mcpbridge {

namespace detail {

// Appends a record to a queue of chunks of about `chunk` bytes: a small record joins the last
// chunk or starts one (reusing an emptied chunk from `spare`), a larger one is a chunk of its own,
// moved out of `movable` when given. Both writers queue this way.
template <class Chunks>
void appendToChunks(Chunks& queue, std::vector<std::string>& spare, std::size_t chunk, std::string_view record,
                    std::string* movable) {
  if (record.size() > chunk) {
    queue.push_back(movable != nullptr ? std::move(*movable) : std::string(record));
    if (movable != nullptr) *movable = std::string();
  } else if (!queue.empty() && queue.back().size() < chunk) {
    queue.back().append(record);
  } else if (!spare.empty()) {
    // A chunk already written keeps its buffer for the next records.
    queue.push_back(std::move(spare.back()));
    spare.pop_back();
    queue.back().assign(record);
  } else {
    queue.emplace_back(record);
  }
}

}  // namespace detail

// Records reach their stream through one writer at a time. A thread that logs while another is writing hands its record over
// and goes on; the writer then writes everything handed over, in the order it came, in as few writes
// as it can. The lock only ever covers moving bytes between buffers, never a system call. Records
// keep their order and never interleave.
//
// A writer's turn is bounded: besides its own record it writes at most kTurnBytes of what others
// handed over (give or take one chunk); a writer that still finds records waiting then passes the
// turn to the log's own thread, started on first need, which writes until nothing is left.
// Otherwise steady logging from other threads, or a slow stream, could hold one I/O thread, and the
// connections it serves, in writes indefinitely. Either way no record handed over is left
// unwritten while nobody is writing.
class OutputSink {
 public:
  using WriteOut = void (*)(std::string_view) noexcept;
  explicit OutputSink(WriteOut writeOut) : writeOut_(writeOut) {}

  // Writes `record`, or hands it over to the current writer. When `movable` is given it holds the
  // record's bytes, and a large record is moved out of it rather than copied.
  void write(std::string_view record, std::string* movable = nullptr);

  // Queues `record` without writing it; writeQueued() writes it later.
  void queue(std::string_view record, std::string* movable = nullptr);

  // Writes what is queued, unless a writer is at work (it writes the queue before it stops).
  void writeQueued();

  // Writes what is queued and waits until everything handed over is written.
  void flush();

 private:
  // Small records are gathered into chunks of about this size; a larger one is queued on its own.
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::size_t kTurnBytes = 256 * 1024;
  static constexpr std::size_t kUnbounded = SIZE_MAX;

  void enqueue(std::string_view record, std::string* movable);

  // Called by the writer only: writes the queue until it is found empty, then stops being the
  // writer, or, past `budget` bytes, passes the turn to the log's thread.
  void drain(std::size_t budget);

  // The turn passes with writing_ still set, so records keep coming to the queue meanwhile.
  void passTurn(std::unique_lock<std::mutex>& lock);

  static constexpr std::size_t kSpareChunks = 4;

  const WriteOut writeOut_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::condition_variable turn_;
  bool writing_ = false;
  bool turnPassed_ = false;
  std::vector<std::string> queue_;
  std::vector<std::string> batch_;  // the current writer's; swapped with queue_ under the lock
  std::vector<std::string> spare_;  // emptied chunks, reused so small records cost no allocation
  std::thread thread_;  // the log's own writer, for turns passed on; runs until the process ends
};

// Access records go to standard output. Never destroyed: its threads may be waiting on it while
// the process ends.
OutputSink& stdoutSink();

}  // namespace mcpbridge
