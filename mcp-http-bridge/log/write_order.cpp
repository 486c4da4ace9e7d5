// Gathering log writes per round, and the wait an answer makes for them.
#include "mcp-http-bridge/log/write_order.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp-http-bridge/log/output_sink.hpp"

namespace mcpbridge {
namespace {

// Set on a thread that gathers its writes: runs the flush after the thread's current handlers.
thread_local FlushScheduler* tGatherer = nullptr;
thread_local bool tFlushScheduled = false;

void writeGathered() {
  tFlushScheduled = false;
  // Diagnostics first: a request's records come before its access record.
  stderrSink().writeQueued();
  stdoutSink().writeQueued();
}

}  // namespace

void emitLogRecord(OutputSink& sink, std::string_view record, std::string* movable) {
  if (tGatherer == nullptr || record.size() > kWriteAtOnce) {
    sink.write(record, movable);
    return;
  }
  sink.queue(record, movable);
  if (!tFlushScheduled) {
    tFlushScheduled = true;
    (*tGatherer)(writeGathered);
  }
}

void gatherLogWritesOnThisThread(FlushScheduler schedule) {
  static thread_local FlushScheduler held;
  held = std::move(schedule);
  tGatherer = held ? &held : nullptr;
}

boost::asio::awaitable<void> flushLogBeforeAnswer() {
  // The flush was posted when the first record was queued; a post now runs behind it.
  if (tFlushScheduled) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

}  // namespace mcpbridge
