// When log records are written, and in which order against the answers they describe. The rule is
// written here once; the code that keeps it points here.
//
// For one request, a reader of the client's answer and of both streams sees:
//   1. the request's diagnostic records (standard error: the line sent to the MCP server, the
//      response received, its delivery, a fault) written before
//   2. its answer is sent, and
//   3. its access record (standard output) written after the answer.
// Across threads, records keep the order they were logged in and never interleave.
//
// Why: a diagnostic record tells what led to an answer, so whoever holds the answer (a client, a
// test that reads the log once its request returns) finds those records already written, as if
// every record were written the moment it was logged. The access record describes the answer
// itself, its status and latency, so it can only be built once the answer has gone.
//
// How the code keeps it:
//   - every record reaches its stream through emitLogRecord. On an I/O thread (runIOThread calls
//     gatherLogWritesOnThisThread) a record is queued, and the first one queued posts one flush
//     behind the handlers ready at that moment, so under load one write carries the records of
//     many requests; the flush writes standard error's queue before standard output's. A record
//     over kWriteAtOnce is written at once.
//   - Context::answer awaits flushLogBeforeAnswer before it sends (rule 1).
//   - the access-log stage builds its record once the rest of the chain, the answer included, has
//     finished, and logs it through writeAccessRecord (rule 3).
//   - the bridge's response reader writes the records of one read before it wakes their
//     requesters, so what a requester logs afterwards follows them.
// "Written" means written, or handed to the thread writing that stream at that moment, which
// writes it before anything logged later (see OutputSink).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mcpbridge {

class OutputSink;

// Runs a flush: an I/O thread passes one that posts it to its own event loop, behind the
// handlers already queued there.
using FlushScheduler = std::function<void(void (*flush)())>;

// From now on the records this thread logs (diagnostics and access records) are queued, not
// written, and the first one queued hands `schedule` the flush that writes them, so a round of
// handlers costs one write per stream rather than one per record. Records keep their order with
// every other thread's. An empty `schedule` makes the thread write at once again.
void gatherLogWritesOnThisThread(FlushScheduler schedule);

// Returns once the records this thread has logged so far are written, letting the flush already
// posted for them run first. A task awaits it before it shows the outside world what those
// records describe (an HTTP answer); with nothing queued it returns at once.
boost::asio::awaitable<void> flushLogBeforeAnswer();

// A record this large is written at once even on a thread that gathers its writes: it is a write
// of its own anyway, and holding it to the end of the round would keep a large result's log text
// in memory beside the answer built from the same result.
inline constexpr std::size_t kWriteAtOnce = 64 * 1024;

// Writes the record now, or, on a thread that gathers its writes, queues it for the end of the
// round. When `movable` is given it holds the record's bytes and may be taken. The logger's one
// way to its streams.
void emitLogRecord(OutputSink& sink, std::string_view record, std::string* movable);

}  // namespace mcpbridge
