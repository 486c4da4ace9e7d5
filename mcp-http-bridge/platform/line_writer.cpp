// The serialised writer of request lines: the parts both platforms share. The write strategy
// (prepareStream, writeQueuedLocked, writerTask) is in posix/line_writer.cpp and
// windows/line_writer.cpp.
#include "mcp-http-bridge/platform/line_writer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <vector>

#include "mcp-http-bridge/base/duration.hpp"
#include "mcp-http-bridge/base/text.hpp"

namespace asio = boost::asio;

namespace mcpbridge {

LineWriter::LineWriter(asio::any_io_executor executor, platform::NativeHandle handle)
    : strand_(asio::make_strand(executor)), stream_(strand_, handle), wake_(strand_) {
  prepareStream();
}

void LineWriter::start(std::function<void(std::exception_ptr)> onFault) {
  asio::co_spawn(strand_, [self = shared_from_this()]() { return self->writerTask(); }, std::move(onFault));
}

asio::awaitable<Status> LineWriter::writeLine(std::string line, std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(std::move(line), executor);
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error("write stdin: file already closed");
    first = queue_.empty();
    queue_.push_back(pending);
  }
  if (first) {
    // No line waits before this one, so the writer task is idle and this task writes. It first
    // lets the handlers ready on its thread run: the lines they queue meanwhile go into the pipe
    // in the same write, so under load one write carries many requests. Lines that fit (nearly
    // always) are then done without waking the writer task; the rest, a full pipe and any
    // failure are the writer task's. A line with bytes in the pipe counts as begun.
    co_await asio::post(executor, asio::use_awaitable);
    std::vector<std::shared_ptr<Pending>> finished;
    bool rest = false;
    {
      std::lock_guard lock(mu_);
      dropAbandonedLocked();
      if (!queue_.empty() && !closed_) (void)writeQueuedLocked(finished);
      rest = !queue_.empty();
    }
    for (auto& p : finished) p->done.put(Status{});
    if (rest) wake_.put(true);
  }
  // A line queued behind others is written by whoever writes those: the first line's task, or
  // the writer task.

  std::optional<Status> result = co_await pending->done.take(limit);
  if (result) co_return std::move(*result);
  {
    std::lock_guard lock(mu_);
    if (pending->state == Pending::State::Queued) pending->state = Pending::State::Abandoned;
  }
  co_return Error("write stdin: the MCP server did not read its input within " +
                  formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
}

void LineWriter::dropAbandonedLocked() {
  std::erase_if(queue_, [](const auto& p) { return p->state == Pending::State::Abandoned; });
}

void LineWriter::takeWrittenLocked(std::size_t n, std::vector<std::shared_ptr<Pending>>& finished) {
  while (n > 0) {
    Pending& p = *queue_.front();
    const std::size_t take = std::min(n, p.line.size() - p.written);
    p.written += take;
    p.state = Pending::State::Begun;
    n -= take;
    if (p.written == p.line.size()) {
      finished.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
}

void LineWriter::failQueued(const boost::system::error_code& ec) {
  std::deque<std::shared_ptr<Pending>> failed;
  {
    std::lock_guard lock(mu_);
    failed.swap(queue_);
  }
  // The texts of a closed pipe end and of a child that has gone read the same on every platform.
  const std::string text = ec == asio::error::bad_descriptor ? std::string("file already closed")
                           : ec == asio::error::broken_pipe  ? std::string("broken pipe")
                                                             : lowerFirst(ec.message());
  for (auto& p : failed) p->done.put(Error("write stdin: " + text));
}

void LineWriter::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->stream_.close(ignored);
  });
  wake_.put(true);
}

}  // namespace mcpbridge
