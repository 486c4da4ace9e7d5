// The serialised writer of request lines: the parts both platforms share. The write strategy
// (run, writeNow, prepareStream) is in posix/line_writer.cpp and windows/line_writer.cpp.
#include "mcp-http-bridge/platform/line_writer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "mcp-http-bridge/base/duration.hpp"

namespace asio = boost::asio;

namespace mcpbridge {

LineWriter::LineWriter(asio::any_io_executor executor, platform::NativeHandle handle)
    : strand_(asio::make_strand(executor)), stream_(strand_, handle), wake_(strand_) {
  prepareStream();
}

void LineWriter::start(std::function<void(std::exception_ptr)> onFault) {
  asio::co_spawn(strand_, [self = shared_from_this()]() { return self->run(); }, std::move(onFault));
}

asio::awaitable<Status> LineWriter::writeLine(std::string line, std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error("write stdin: file already closed");
    // No line waits before this one, so the writer task is idle: write it from here. A line that
    // fits in the pipe (nearly always) is then done without waking the writer and waiting to hear
    // back, which would cost two hand-overs between threads per request. Whatever did not fit,
    // and any failure, goes to the writer as usual; a line with bytes in the pipe counts as begun.
    const std::size_t written = queue_.empty() ? writeNow(line) : 0;
    if (written == line.size()) co_return Status{};
    pending = std::make_shared<Pending>(std::move(line), executor);
    pending->written = written;
    if (written > 0) pending->state = Pending::State::Begun;
    queue_.push_back(pending);
  }
  wake_.put(true);

  std::optional<Status> result = co_await pending->done.take(limit);
  if (result) co_return std::move(*result);
  {
    std::lock_guard lock(mu_);
    if (pending->state == Pending::State::Queued) pending->state = Pending::State::Abandoned;
  }
  co_return Error("write stdin: the MCP server did not read its input within " +
                  formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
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
