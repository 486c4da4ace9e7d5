// The line writer on POSIX: a non-blocking pipe takes what fits now, so lines can be begun from
// the task that queued them, and the writer task hands the pipe several queued lines in one
// gathering write.
#include "mcp-http-bridge/platform/line_writer.hpp"

#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace asio = boost::asio;

namespace mcpbridge {

namespace {

// Lines handed to one write call at most; more wait for the next call.
constexpr std::size_t kMaxBuffersPerWrite = 64;

}  // namespace

void LineWriter::prepareStream() {
  boost::system::error_code ignored;
  stream_.non_blocking(true, ignored);
}

boost::system::error_code LineWriter::writeQueuedLocked(std::vector<std::shared_ptr<Pending>>& finished) {
  thread_local std::vector<asio::const_buffer> buffers;
  buffers.clear();
  for (const auto& p : queue_) {
    if (buffers.size() == kMaxBuffersPerWrite) break;
    buffers.push_back(asio::buffer(p->line) + p->written);
  }
  // Non-blocking: takes what the pipe has room for now, or fails with would_block.
  boost::system::error_code ec;
  takeWrittenLocked(stream_.write_some(buffers, ec), finished);
  return ec;
}

asio::awaitable<void> LineWriter::writerTask() {
  std::vector<std::shared_ptr<Pending>> finished;
  for (;;) {
    co_await wake_.take(Slot<bool>::kForever);
    for (;;) {
      boost::system::error_code ec;
      bool idle = false;
      finished.clear();
      {
        std::lock_guard lock(mu_);
        dropAbandonedLocked();
        if (queue_.empty()) {
          idle = true;
        } else if (closed_) {
          ec = asio::error::bad_descriptor;
        } else {
          ec = writeQueuedLocked(finished);
        }
      }
      for (auto& p : finished) p->done.put(Status{});
      if (idle) break;
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [waitError] = co_await stream_.async_wait(asio::posix::descriptor_base::wait_write,
                                                       asio::as_tuple(asio::use_awaitable));
        if (!waitError) continue;
        ec = waitError;
      }
      if (ec) failQueued(ec);
    }
  }
}

}  // namespace mcpbridge
