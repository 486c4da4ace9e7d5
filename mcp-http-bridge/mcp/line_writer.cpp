// The serialised writer of request lines.
#include "mcp-http-bridge/mcp/line_writer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "mcp-http-bridge/base/duration.hpp"

namespace asio = boost::asio;

namespace mcpbridge {

struct LineWriter::Pending {
  enum class State {
    Queued,     // no byte written yet; its writer may still give up
    Begun,      // some bytes are in the pipe: it will be finished whole
    Abandoned,  // its writer gave up before any byte was written; never written
  };
  Pending(std::string l, asio::any_io_executor ex) : line(std::move(l)), done(std::move(ex)) {}
  std::string line;
  std::size_t written = 0;
  State state = State::Queued;
  Slot<Status> done;
};

namespace {

// Lines handed to one write call at most; more wait for the next call.
constexpr std::size_t kMaxBuffersPerWrite = 64;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

LineWriter::LineWriter(asio::any_io_executor executor, platform::NativeHandle handle)
    : strand_(asio::make_strand(executor)), stream_(strand_, handle), wake_(strand_) {
#ifndef _WIN32
  boost::system::error_code ignored;
  stream_.non_blocking(true, ignored);
#endif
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
#ifndef _WIN32
    // No line waits before this one, so the writer task is idle: write it from here. A line that
    // fits in the pipe (nearly always) is then done without waking the writer and waiting to hear
    // back, which would cost two hand-overs between threads per request. Whatever did not fit,
    // and any failure, goes to the writer as usual; a line with bytes in the pipe counts as begun.
    std::size_t written = 0;
    if (queue_.empty()) {
      const ssize_t n = ::write(stream_.native_handle(), line.data(), line.size());
      if (n > 0) written = static_cast<std::size_t>(n);
      if (written == line.size()) co_return Status{};
    }
    pending = std::make_shared<Pending>(std::move(line), executor);
    pending->written = written;
    if (written > 0) pending->state = Pending::State::Begun;
#else
    pending = std::make_shared<Pending>(std::move(line), executor);
#endif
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

#ifdef _WIN32
// An overlapped pipe write has no "take what fits now": once handed to the pipe, it completes
// when the child has taken all of it. A line therefore counts as begun as soon as it is part of a
// write handed to the pipe. Each write carries the first unfinished line, and further whole lines
// only while they fit in the pipe's buffer, so a child that stops reading holds at most one
// buffer's worth of committed lines and every line behind them can still be abandoned. The
// lines of one write are copied together: a Windows handle writes one buffer per call.
asio::awaitable<void> LineWriter::run() {
  std::string staged;
  std::vector<std::shared_ptr<Pending>> finished;
  for (;;) {
    co_await wake_.take(Slot<bool>::kForever);
    for (;;) {
      boost::system::error_code ec;
      asio::const_buffer out;
      {
        std::lock_guard lock(mu_);
        std::erase_if(queue_, [](const auto& p) { return p->state == Pending::State::Abandoned; });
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
          while (n > 0) {
            Pending& p = *queue_.front();
            const std::size_t take = std::min(n, p.line.size() - p.written);
            p.written += take;
            n -= take;
            if (p.written == p.line.size()) {
              finished.push_back(std::move(queue_.front()));
              queue_.pop_front();
            }
          }
          // close() cancels a write in progress.
          ec = writeError == asio::error::operation_aborted && closed_ ? asio::error::bad_descriptor : writeError;
        }
        for (auto& p : finished) p->done.put(Status{});
      }
      if (ec) {
        // The pipe is gone: every line still queued fails now, begun or not.
        std::deque<std::shared_ptr<Pending>> failed;
        {
          std::lock_guard lock(mu_);
          failed.swap(queue_);
        }
        // A child that has gone answers ERROR_NO_DATA ("the pipe is being closed") or
        // ERROR_BROKEN_PIPE: both read as on POSIX.
        const std::string text = ec == asio::error::bad_descriptor ? std::string("file already closed")
                                 : ec == asio::error::broken_pipe || ec == boost::system::error_code(ERROR_NO_DATA, asio::error::get_system_category())
                                     ? std::string("broken pipe")
                                     : lowerFirst(ec.message());
        for (auto& p : failed) p->done.put(Error("write stdin: " + text));
      }
    }
  }
}
#else
asio::awaitable<void> LineWriter::run() {
  std::vector<asio::const_buffer> buffers;
  std::vector<std::shared_ptr<Pending>> finished;
  for (;;) {
    co_await wake_.take(Slot<bool>::kForever);
    for (;;) {
      boost::system::error_code ec;
      bool idle = false;
      finished.clear();
      {
        std::lock_guard lock(mu_);
        std::erase_if(queue_, [](const auto& p) { return p->state == Pending::State::Abandoned; });
        if (queue_.empty()) {
          idle = true;
        } else if (closed_) {
          ec = asio::error::bad_descriptor;
        } else {
          buffers.clear();
          for (const auto& p : queue_) {
            if (buffers.size() == kMaxBuffersPerWrite) break;
            buffers.push_back(asio::buffer(p->line) + p->written);
          }
          // Non-blocking: takes what the pipe has room for now, or fails with would_block.
          std::size_t n = stream_.write_some(buffers, ec);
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
      }
      for (auto& p : finished) p->done.put(Status{});
      if (idle) break;
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [waitError] = co_await stream_.async_wait(asio::posix::descriptor_base::wait_write,
                                                       asio::as_tuple(asio::use_awaitable));
        if (!waitError) continue;
        ec = waitError;
      }
      if (ec) {
        // The pipe is gone: every line still queued fails now, begun or not.
        std::deque<std::shared_ptr<Pending>> failed;
        {
          std::lock_guard lock(mu_);
          failed.swap(queue_);
        }
        const std::string text = ec == asio::error::bad_descriptor ? std::string("file already closed")
                                                                   : lowerFirst(ec.message());
        for (auto& p : failed) p->done.put(Error("write stdin: " + text));
      }
    }
  }
}
#endif

}  // namespace mcpbridge
