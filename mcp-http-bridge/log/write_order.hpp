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
//   - every diagnostic record reaches standard error through emitDiagnosticRecord, which queues
//     it for the diagnostic writer's thread (diagnostic_writer.hpp) in the order records are
//     logged; no other thread ever writes that stream, so none waits on it. On an I/O thread
//     (runIOThread calls gatherLogWritesOnThisThread) the writer is woken once per round of
//     handlers, by a flush posted behind the handlers ready at that moment, which also writes
//     the round's access records (emitLogRecord, standard output, written by the thread).
//   - Context::answer awaits flushLogBeforeAnswer before it sends (rule 1). An answer whose
//     request logged a record waits, without holding its thread, until every record queued so
//     far is written: its own, and the response reader's for its answer, which were queued
//     before the reader woke it. An answer whose request logged nothing (/health, a refusal)
//     does not wait, so a stalled reader of standard error holds up only the answers whose
//     records it holds.
//   - the access-log stage builds its record once the rest of the chain, the answer included, has
//     finished, and logs it through writeAccessRecord (rule 3).
//   - the bridge's response reader queues the records of one read before it wakes their
//     requesters, so what a requester logs afterwards follows them.
// For standard output, "written" means written, or handed to the thread writing that stream at
// that moment, which writes it before anything logged later (see OutputSink).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mcpbridge {

class OutputSink;

// Runs a flush: an I/O thread passes one that posts it to its own event loop, behind the
// handlers already queued there.
using FlushScheduler = std::function<void(void (*flush)())>;

// From now on the records this thread logs are gathered per round: the first one hands `schedule`
// the flush that wakes standard error's writer and writes the access records, so a round of
// handlers costs one wake-up and one write rather than one per record. Records keep their order
// with every other thread's. An empty `schedule` makes the thread hand records on at once again.
void gatherLogWritesOnThisThread(FlushScheduler schedule);

// How many diagnostic records this thread has logged so far. A request takes the count when its
// handling starts; the count at its answer tells whether it logged anything meanwhile.
std::uint64_t diagnosticsLoggedOnThisThread() noexcept;

// Returns once the records that describe an answer are written: when this thread has logged a
// diagnostic record since its count was `loggedBefore`, once every record queued so far is
// written (it suspends meanwhile; the thread goes on serving others); otherwise at once. A task
// awaits it before it shows the outside world what those records describe (an HTTP answer).
boost::asio::awaitable<void> flushLogBeforeAnswer(std::uint64_t loggedBefore);

// A record this large is handed on at once even on a thread that gathers its writes: it is a
// write of its own anyway, and holding it to the end of the round would keep a large result's log
// text in memory beside the answer built from the same result.
inline constexpr std::size_t kWriteAtOnce = 64 * 1024;

// Queues a diagnostic record for standard error's writer; on a thread that gathers its writes the
// writer is woken at the end of the round. When `movable` is given it holds the record's bytes and
// may be taken. The logger's one way to standard error.
void emitDiagnosticRecord(std::string_view record, std::string* movable);

// Writes an access record now, or, on a thread that gathers its writes, queues it for the end of
// the round. The logger's one way to standard output.
void emitLogRecord(OutputSink& sink, std::string_view record, std::string* movable);

}  // namespace mcpbridge
