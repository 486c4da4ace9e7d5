// The process-wide diagnostic logger: one record per message on standard error,
// "YYYY/MM/DD HH:MM:SS message\n" in local time, with no prefix, level or source position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "mcp-http-bridge/log/stamp.hpp"

namespace mcpbridge {

// Writes one record. The line feed is added only when the message does not already end with one;
// embedded line feeds stay, so such a record spans several lines. Characters that would act on a
// terminal are escaped (escapeTerminalControls), since messages carry text from clients and from
// the MCP server. Safe from any thread, and never waits on the stream: the record is queued for
// the diagnostic writer's thread (diagnostic_writer.hpp), which writes records whole, in the
// order they were logged, never interleaved; past 64 MiB not yet written, it is dropped and
// counted (droppedLogRecords). On a thread that gathers its writes the writer is told at the
// end of the thread's round; when, against the answers, is written down in write_order.hpp.
void logLine(std::string_view message);

namespace detail {
void logLineWith(void* append, void (*call)(void* append, std::string& out));
}

// Writes one record like logLine, whose message `append(std::string& out)` appends straight into
// the record after the stamp, so a large message (a result in its log text) is built once rather
// than built, concatenated and copied.
template <class Append>
void logLineWith(Append&& append) {
  detail::logLineWith(&append, [](void* a, std::string& out) { (*static_cast<std::remove_reference_t<Append>*>(a))(out); });
}

// Writes the record of logLine(prefix + text), byte for byte, for a text that may be large (a
// request line of many megabytes): the record is built once, with room for all of it, and
// queued without a further copy.
void logLineLarge(std::string_view prefix, std::string_view text);

// Writes already formatted records (a fault record, say) the same way, in order with the rest.
// They are written as given: the caller escapes what came from outside.
// writeLogRecords may take the string's buffer, leaving it empty.
void writeLogRecord(std::string_view record);
void writeLogRecords(std::string&& records);

// Writes one access-log record (already formatted and escaped) on standard output, in order with
// the other access records and, like the diagnostics, gathered on a thread that gathers its writes.
// The access-log stage calls it once the answer has been sent (write_order.hpp).
void writeAccessRecord(std::string_view record);

// Appends the record for prefix + text, stamped now and escaped, to `batch`: a caller that has several
// records to log at once gathers them so and writes them with one writeLogRecords.
void appendLogRecord(std::string& batch, std::string_view prefix, std::string_view text);

// Returns once every record logged so far, queued ones included, is written, or, for standard
// error, after 2 s at most (a reader that has stopped reading must not keep the process from
// ending). Call it before ending the process with std::_Exit, which would drop records not yet
// written.
void flushLog();

// How many diagnostic records were dropped because standard error was not read.
std::uint64_t droppedLogRecords();

// The record for a stamp (as logStamp gives it) and a message: stamp + message + "\n" unless the
// message already ends with one.
std::string formatLogRecord(std::string_view stamp, std::string_view message);

}  // namespace mcpbridge
