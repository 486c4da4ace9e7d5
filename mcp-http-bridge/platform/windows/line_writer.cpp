// The line writer on Windows: an overlapped pipe write completes only when the child has taken
// all of it, so nothing is written from the task that queued a line and the writer task stages
// whole lines.
#include "mcp-http-bridge/platform/line_writer.hpp"

#include <windows.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace asio = boost::asio;

namespace mcpbridge {

void LineWriter::prepareStream() {}

// An overlapped write cannot be begun from the caller and left: the writer task writes every line.
boost::system::error_code LineWriter::writeQueuedLocked(std::vector<std::shared_ptr<Pending>>&) {
  return asio::error::would_block;
}

// An overlapped pipe write has no "take what fits now": once handed to the pipe, it completes
// when the child has taken all of it. A line therefore counts as begun as soon as it is part of a
// write handed to the pipe. Each write carries the first unfinished line, and further whole lines
// only while they fit in the pipe's buffer, so a child that stops reading holds at most one
// buffer's worth of committed lines and every line behind them can still be abandoned. The
// lines of one write are copied together: a Windows handle writes one buffer per call.
asio::awaitable<void> LineWriter::writerTask() {
  std::string staged;
  std::vector<std::shared_ptr<Pending>> finished;
  for (;;) {
    co_await wake_.take(Slot<bool>::kForever);
    for (;;) {
      boost::system::error_code ec;
      asio::const_buffer out;
      {
        std::lock_guard lock(mu_);
        dropAbandonedLocked();
        if (queue_.empty()) break;
        if (closed_) {
          ec = asio::error::bad_descriptor;
        } else {
          Pending& first = *queue_.front();
          first.state = Pending::State::Begun;
          out = asio::buffer(first.line) + first.written;
          if (out.size() < platform::kPipeBufferSize) {
            staged.assign(static_cast<const char*>(out.data()), out.size());
            for (std::size_t i = 1; i < queue_.size(); ++i) {
              Pending& p = *queue_[i];
              if (staged.size() + p.line.size() > platform::kPipeBufferSize) break;
              p.state = Pending::State::Begun;
              staged += p.line;
            }
            out = asio::buffer(staged);
          }
        }
      }
      if (!ec) {
        // Lines queued meanwhile go to the back: the front lines are the ones being written.
        auto [writeError, n] = co_await stream_.async_write_some(out, asio::as_tuple(asio::use_awaitable));
        finished.clear();
        {
          std::lock_guard lock(mu_);
          takeWrittenLocked(n, finished);
          // close() cancels a write in progress.
          ec = writeError == asio::error::operation_aborted && closed_ ? asio::error::bad_descriptor : writeError;
        }
        for (auto& p : finished) p->done.put(Status{});
      }
      if (ec) {
        // A child that has gone answers ERROR_NO_DATA ("the pipe is being closed") or
        // ERROR_BROKEN_PIPE: both are a broken pipe, as on POSIX.
        if (ec == boost::system::error_code(ERROR_NO_DATA, asio::error::get_system_category())) {
          ec = asio::error::broken_pipe;
        }
        failQueued(ec);
      }
    }
  }
}

}  // namespace mcpbridge
