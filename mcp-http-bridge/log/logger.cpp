// The process-wide logger: builds each record (stamp, message, escaping) without locale or
// iostreams and hands it to its stream's sink. The stamp comes from stamp.hpp, the escaping from
// terminal_escape.hpp, the writing from output_sink.hpp, and when a record is written, against
// the answers, from write_order.hpp.
#include "mcp-http-bridge/log/logger.hpp"

#include "mcp-http-bridge/base/large_block.hpp"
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
  if (text.size() <= kWriteAtOnce || hasTerminalControl(prefix) || hasTerminalControl(text)) {
    logLineWith([prefix, text](std::string& out) {
      reserveLarge(out, out.size() + prefix.size() + text.size() + 1);  // with the line feed: no regrowth
      out.append(prefix).append(text);
    });
    return;
  }
  // The record is the stamp and prefix, the text where it lies, and the line feed unless the text
  // ends with one: the same bytes as logLine writes, in the same single write, without a copy of
  // the text. Over kWriteAtOnce, it is written at once on every thread, as emitLogRecord would.
  std::string head = currentLogStamp();
  head.append(prefix);
  const std::string_view tail = text.back() == '\n' ? std::string_view() : std::string_view("\n");
  stderrSink().writeParts(head, text, tail);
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
  emitLogRecord(stderrSink(), record, &record);
  // Keep the reused buffer from holding on to one huge record's memory for the thread's life.
  constexpr std::size_t kKeepCapacity = 64 * 1024;
  if (record.capacity() > kKeepCapacity) std::string().swap(record);
}

void writeLogRecord(std::string_view record) { emitLogRecord(stderrSink(), record, nullptr); }

void writeLogRecords(std::string&& records) { emitLogRecord(stderrSink(), records, &records); }

void writeAccessRecord(std::string_view record) { emitLogRecord(stdoutSink(), record, nullptr); }

void flushLog() {
  stderrSink().flush();
  stdoutSink().flush();
}

void logLine(std::string_view message) {
  logLineWith([message](std::string& out) {
    out.reserve(out.size() + message.size() + 1);  // with the line feed: no regrowth
    out.append(message);
  });
}

}  // namespace mcpbridge
