// Gathering log writes per round, and the wait an answer makes for its records.
#include "mcp-http-bridge/log/write_order.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "mcp-http-bridge/log/diagnostic_writer.hpp"
#include "mcp-http-bridge/log/output_sink.hpp"

namespace mcpbridge {
namespace {

// Set on a thread that gathers its writes: runs the flush after the thread's current handlers.
thread_local FlushScheduler* tGatherer = nullptr;
thread_local bool tFlushScheduled = false;
thread_local std::uint64_t tDiagnosticsLogged = 0;

void writeGathered() {
  tFlushScheduled = false;
  // Diagnostics first: a request's records come before its access record.
  stderrWriter().wake();
  stdoutSink().writeQueued();
}

void scheduleFlush() {
  if (!tFlushScheduled) {
    tFlushScheduled = true;
    (*tGatherer)(writeGathered);
  }
}

}  // namespace

void emitDiagnosticRecord(std::string_view record, std::string* movable) {
  ++tDiagnosticsLogged;
  const bool gathered = tGatherer != nullptr && record.size() <= kWriteAtOnce;
  // Dropped or not, the record counts as logged: the answer still waits for what came before.
  (void)stderrWriter().add(record, movable, !gathered);
  if (gathered) scheduleFlush();
}

void emitLogRecord(OutputSink& sink, std::string_view record, std::string* movable) {
  if (tGatherer == nullptr || record.size() > kWriteAtOnce) {
    sink.write(record, movable);
    return;
  }
  sink.queue(record, movable);
  scheduleFlush();
}

void gatherLogWritesOnThisThread(FlushScheduler schedule) {
  static thread_local FlushScheduler held;
  held = std::move(schedule);
  tGatherer = held ? &held : nullptr;
}

std::uint64_t diagnosticsLoggedOnThisThread() noexcept { return tDiagnosticsLogged; }

boost::asio::awaitable<void> flushLogBeforeAnswer(std::uint64_t loggedBefore) {
  if (tDiagnosticsLogged == loggedBefore) co_return;
  DiagnosticWriter& writer = stderrWriter();
  const std::uint64_t position = writer.queuedUpTo();
  if (writer.writtenUpTo(position)) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&writer, position, executor](auto handler) {
        // The writer's thread only posts the resumption back to the answer's own thread. The
        // tracked executor counts as work meanwhile, so the thread's event loop does not run out.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        auto tracked = boost::asio::prefer(boost::asio::get_associated_executor(*held, executor),
                                           boost::asio::execution::outstanding_work.tracked);
        writer.whenWritten(position, [held, tracked] { boost::asio::post(tracked, [held] { std::move(*held)(); }); });
      },
      boost::asio::use_awaitable);
}

}  // namespace mcpbridge
