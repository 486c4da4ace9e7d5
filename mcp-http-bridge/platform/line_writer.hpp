// The only writer of the child's standard input. A line with nothing queued before it is written
// by its caller once the handlers ready on the caller's thread have run, together with the lines
// they queued meanwhile; lines the pipe does not take then go to one writer task, which hands
// them to the pipe whole and in order, several at a time when several wait. Lines never
// interleave and no task holds a lock while the pipe is full.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp-http-bridge/base/error.hpp"
#include "mcp-http-bridge/platform/process.hpp"
#include "mcp-http-bridge/platform/slot.hpp"

namespace mcpbridge {

class LineWriter : public std::enable_shared_from_this<LineWriter> {
 public:
  // Takes ownership of the write end `handle`.
  LineWriter(boost::asio::any_io_executor executor, platform::NativeHandle handle);

  // Starts the writer task. Call once, after construction through make_shared. `onFault` is the
  // task's completion handler: it receives the exception that ended it, if one did.
  void start(std::function<void(std::exception_ptr)> onFault);

  // Writes `line` (which ends with its line feed) whole, after every line queued before it.
  // Fails with the write's error, or, when the child has not taken the lines before it within
  // `limit`, with a time-out; a line that timed out before its first byte was written is never
  // written, and one already begun is still finished, so the child never sees a torn line.
  boost::asio::awaitable<Status> writeLine(std::string line, std::chrono::steady_clock::duration limit);

  // Closes the write end; queued and later lines fail. Any thread.
  void close();

 private:
  struct Pending {
    enum class State {
      Queued,     // no byte written yet; its writer may still give up
      Begun,      // some bytes are in the pipe: it will be finished whole
      Abandoned,  // its writer gave up before any byte was written; never written
    };
    Pending(std::string l, boost::asio::any_io_executor ex) : line(std::move(l)), done(std::move(ex)) {}
    std::string line;
    std::size_t written = 0;
    State state = State::Queued;
    Slot<Status> done;
  };

  // The platform's part (posix/ and windows/line_writer.cpp): readies the pipe end at
  // construction, hands the pipe what it takes now of the queued lines (under mu_; finished
  // lines leave the queue for `finished`; would_block when none can be written now), and runs
  // the writer task.
  void prepareStream();
  boost::system::error_code writeQueuedLocked(std::vector<std::shared_ptr<Pending>>& finished);
  boost::asio::awaitable<void> writerTask();

  // The parts both platforms' writers share (line_writer.cpp). Under mu_: drops the lines whose
  // writers gave up; counts `n` bytes the pipe took against the lines at the front, which are
  // begun, and moves the finished ones to `finished`.
  void dropAbandonedLocked();
  void takeWrittenLocked(std::size_t n, std::vector<std::shared_ptr<Pending>>& finished);
  // The pipe is gone: every line still queued fails now with "write stdin: " and the reason,
  // begun or not. Takes mu_.
  void failQueued(const boost::system::error_code& ec);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  platform::PipeStream stream_;  // non-blocking; used on strand_ only
  // Guards queue_, closed_ and the state of every queued line. It is held across the
  // non-blocking write itself, so that a line is either begun (some byte written) or abandoned,
  // never both; it is never held while waiting for the pipe.
  std::mutex mu_;
  std::deque<std::shared_ptr<Pending>> queue_;  // lines not yet finished, in order
  bool closed_ = false;
  Slot<bool> wake_;
};

}  // namespace mcpbridge
