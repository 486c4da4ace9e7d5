// The process-wide logger: builds each record (stamp, message, escaping) without locale or
// iostreams and hands it to its stream's writer. The stamp comes from stamp.hpp, the escaping from
// terminal_escape.hpp, the writing from diagnostic_writer.hpp (standard error) and
// output_sink.hpp (standard output), and when a record is written, against the answers, from
// write_order.hpp.
#include "mcp-http-bridge/log/logger.hpp"

#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/log/diagnostic_writer.hpp"
#include "mcp-http-bridge/log/output_sink.hpp"
#include "mcp-http-bridge/log/terminal_escape.hpp"
#include "mcp-http-bridge/log/write_order.hpp"

namespace mcpbridge {
namespace {

void appendMessage(std::string& out, std::string_view message) {
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

}  // namespace

std::string formatLogRecord(std::string_view stamp, std::string_view message) {
  std::string out;
  out.reserve(stamp.size() + message.size() + 1);
  out.append(stamp);
  appendMessage(out, message);
  return out;
}

void logLineLarge(std::string_view prefix, std::string_view text) {
  // Built into the record as logLine's would be, and moved, not copied again, into the queue
  // (write_order.hpp): standard error is written on the diagnostic writer's thread, so the
  // record cannot be written from where the text lies.
  logLineWith([prefix, text](std::string& out) {
    reserveLarge(out, out.size() + prefix.size() + text.size() + 1);  // with the line feed: no regrowth
    out.append(prefix).append(text);
  });
}

void appendLogRecord(std::string& batch, std::string_view prefix, std::string_view text) {
  batch.append(currentLogStamp());
  const std::size_t messageStart = batch.size();
  batch.append(prefix);
  appendMessage(batch, text);
  escapeTerminalControls(batch, messageStart);
}

void detail::logLineWith(void* append, void (*call)(void* append, std::string& out)) {
  thread_local std::string record;
  const std::string& stamp = currentLogStamp();

  record.clear();
  record.append(stamp);
  call(append, record);
  escapeTerminalControls(record, stamp.size());
  if (record.size() == stamp.size() || record.back() != '\n') record.push_back('\n');
  emitDiagnosticRecord(record, &record);
  // Keep the reused buffer from holding on to one huge record's memory for the thread's life.
  constexpr std::size_t kKeepCapacity = 64 * 1024;
  if (record.capacity() > kKeepCapacity) std::string().swap(record);
}

void writeLogRecord(std::string_view record) { emitDiagnosticRecord(record, nullptr); }

void writeLogRecords(std::string&& records) { emitDiagnosticRecord(records, &records); }

void writeAccessRecord(std::string_view record) { emitLogRecord(stdoutSink(), record, nullptr); }

void flushLog() {
  (void)stderrWriter().flush(kExitFlushLimit);
  stdoutSink().flush();
}

std::uint64_t droppedLogRecords() { return stderrWriter().dropped(); }

void logLine(std::string_view message) {
  logLineWith([message](std::string& out) {
    out.reserve(out.size() + message.size() + 1);  // with the line feed: no regrowth
    out.append(message);
  });
}

}  // namespace mcpbridge
