// Fault recovery: the stage and the request dump.
#include "mcp-http-bridge/http/recovery.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "mcp-http-bridge/base/text.hpp"
#include "mcp-http-bridge/log/logger.hpp"
#include "mcp-http-bridge/log/terminal_escape.hpp"
#include "mcp-http-bridge/platform/local_time.hpp"

namespace mcpbridge::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

struct RecoveryStage {
  LogSink sink;  // takes whole records from several threads at once (the logger does)
};

// A system error whose text says the client has gone: the answer cannot be sent.
bool isBrokenConnection(const Fault& fault) {
  if (!fault.systemError) return false;
  const std::string text = asciiLower(fault.message);
  return text.find("broken pipe") != std::string::npos || text.find("connection reset by peer") != std::string::npos;
}

std::string faultRecord(const Fault& fault, const Request& request) {
  const auto now = std::chrono::system_clock::now();
  std::string record = "\n\n";
  record.append(kRed);
  record.append(logStamp(now));
  // The message and the request come from outside: what would act on a terminal is escaped.
  std::string message = fault.message;
  escapeTerminalControls(message);
  if (isBrokenConnection(fault)) {
    record.append(message).append("\n");
    record.append(requestDump(request));
  } else {
    record.append("[Recovery] ");
    appendAccessTime(record, platform::localTime(now));
    record.append(" panic recovered:\n");
    record.append(message).append("\n");
    record.append(stackText(fault.frames));
  }
  record.append(kReset);
  record.append("\n");
  return record;
}

// Writes the record of the fault being handled; a broken connection is recorded and the request
// abandoned. True when a 500 is still to be answered. Called in the catch block, so that the
// fault stays out of the stage's coroutine frame (docs/architecture.md, "What a waiting call
// holds").
bool handleFault(RecoveryStage& stage, Context& ctx) {
  Fault fault = describeCurrentException();
  stage.sink(faultRecord(fault, ctx.request()));
  if (isBrokenConnection(fault)) {
    ctx.recordError(RecordedError::Kind::General, std::move(fault.message));
    ctx.abandon();
    return false;
  }
  return true;
}

asio::awaitable<void> recover(RecoveryStage& stage, Context& ctx) {
  bool answer500 = false;
  try {
    co_await ctx.next();
  } catch (...) {
    answer500 = handleFault(stage, ctx);
  }
  if (answer500) co_await ctx.abort(500);
}

}  // namespace

Handler newRecovery(LogSink sink) {
  auto stage = std::make_shared<RecoveryStage>();
  stage->sink = std::move(sink);
  return [stage](Context& ctx) { return recover(*stage, ctx); };
}

std::string requestDump(const Request& request) {
  std::string head;
  head.append(request.method_string()).append(" ").append(request.target());
  head.append(request.version() >= 11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  for (const auto& field : request) {
    const std::string name = canonicalHeaderKey({field.name_string().data(), field.name_string().size()});
    head.append(name).append(": ").append(field.value()).append("\r\n");
  }
  // Line by line: whatever stands before a line's first ":" is its name.
  std::string dump;
  dump.reserve(head.size());
  std::string_view rest = head;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (line.substr(0, line.find(':')) == "Authorization") {
      dump.append("Authorization: *");
    } else {
      const std::size_t start = dump.size();
      dump.append(line);
      escapeTerminalControls(dump, start);
    }
    dump.append("\r\n");
  }
  return dump;
}

}  // namespace mcpbridge::http
