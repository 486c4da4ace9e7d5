// The exchange with the MCP server: sendRequest writes one request line and waits for its
// answer, and the response reader reads every message the child writes and hands each on by its
// kind.
#include "mcp-http-bridge/mcp/http_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "mcp-http-bridge/base/duration.hpp"
#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/base/text.hpp"
#include "mcp-http-bridge/log/logger.hpp"
#include "mcp-http-bridge/platform/memory.hpp"
#include "mcp-http-bridge/platform/wake_timer.hpp"

namespace asio = boost::asio;

namespace mcpbridge {

namespace {

// Reads from the child's output this much at a time; large results arrive in few reads.
constexpr std::size_t kReadChunk = 256 * 1024;

// Runs `f` when the scope ends, however it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

// The line that carries a request to the MCP server, logged as it is sent. Built outside the
// request's coroutine, so the record it is built from takes no room in the coroutine's frame
// while the request waits for its answer.
Expected<std::string> requestLine(std::string jsonrpc, json::Value id, std::string method,
                                  std::optional<json::Value> params) {
  json::MCPRequest request{std::move(jsonrpc), std::move(id), std::move(method), std::move(params)};
  Expected<std::string> line = json::encodeLine(request);
  if (!line) return Error::wrap("failed to marshal request: ", std::move(line).error());
  std::string_view text(*line);
  text.remove_suffix(1);  // the line feed
  logLineLarge("Sending MCP request: ", text);
  return line;
}

// How an answer ended its request.
CallOutcome classify(const json::MCPResponse& response) {
  if (response.error) return CallOutcome::MCPError;
  if (!response.result) return CallOutcome::NoResult;
  const json::Value* flag = response.result->isObject() ? response.result->find("isError") : nullptr;
  return flag != nullptr && flag->isBool() && flag->asBool() ? CallOutcome::ResultIsError : CallOutcome::Result;
}

// What an answer gives the request's caller, with the answer's record logged. Outside the
// request's coroutine, so the answer takes no room in its frame.
Expected<std::optional<json::Value>> answerOf(CallOutcome outcome, std::optional<json::MCPResponse> response,
                                              std::chrono::steady_clock::duration timeout) {
  switch (outcome) {
    case CallOutcome::Timeout:
      return Error("request timeout after " + formatDuration(timeout));
    case CallOutcome::Stopping:
      return Error::unavailable("service is stopping");
    case CallOutcome::ServerExited:
      return Error::unavailable("MCP server exited");
    case CallOutcome::MCPError:
      return Error("MCP error " + std::to_string(response->error->code) + ": " + response->error->message);
    case CallOutcome::Result:
    case CallOutcome::ResultIsError:
    case CallOutcome::NoResult:
    case CallOutcome::WriteFailed:
    case CallOutcome::EncodeFailed:
      break;
  }
  // Built straight into the record: a large result is not rendered, concatenated and copied.
  logLineWith([&response](std::string& out) {
    out.append("Received MCP response: ");
    json::appendResultLogText(out, response->result);
  });
  return std::move(response->result);
}

// The tool a tools/call names, "" when it names none.
std::string_view toolName(const std::optional<json::Value>& params) {
  const json::Value* name = params && params->isObject() ? params->find("name") : nullptr;
  return name != nullptr && name->isString() ? std::string_view(name->asString()) : std::string_view();
}

}  // namespace

asio::awaitable<Expected<std::optional<json::Value>>> HTTPBridge::sendRequest(
    std::string jsonrpc, json::Value id, std::string method, std::optional<json::Value> params) {
  // The timer is declared before the clean-up: the request is ended, and its waker dropped,
  // before the timer the waker wakes goes.
  WakeTimer answerWake(co_await asio::this_coro::executor);
  PendingRequests::Begun begun = pendingReqs.begin(id);
  Call call = beginCall(begun.ticket, method, params);
  // For a way out that does not pass conclude: the coroutine destroyed while it waits.
  ScopeExit cleanup([&] {
    if (!call.ended) pendingReqs.end(call.ticket);
  });

  // A service that has stopped waiting for answers writes nothing more to its MCP server.
  if (refusing_.load(std::memory_order_acquire)) co_return conclude(call, CallStop::Refused);

  Expected<std::string> line = requestLine(std::move(jsonrpc), std::move(begun.wireId), std::move(method), std::move(params));
  if (!line) co_return conclude(call, CallStop::NotEncoded, std::move(line).error());

  const std::size_t lineSize = line->size();
  if (Status failed = co_await stdinWriter->writeLine(std::move(*line), call.timeout)) {
    co_return conclude(call, CallStop::NotWritten, Error::wrap("failed to write request: ", std::move(*failed)));
  }
  metrics_->bytesWritten(lineSize);
  call.writtenAt = steadyNanoseconds();

  // The wait for the answer: the time-out runs from the moment the line is written, and the
  // response reader wakes the wait when it hands the answer over (after logging it). The wait
  // starts under the table lock, so an answer handed over first ends it at once.
  co_await answerWake.wait(call.timeout, [&](auto start) {
    pendingReqs.waitFor(call.ticket, [&answerWake] { answerWake.wake(); }, start);
  });
  co_return conclude(call, CallStop::WaitOver);
}

HTTPBridge::Call HTTPBridge::beginCall(PendingRequests::Ticket ticket, std::string_view method,
                                       const std::optional<json::Value>& params) {
  Call call;
  call.ticket = ticket;
  call.kind = mcpMethod(method);
  call.tool = call.kind == MCPMethod::ToolsCall ? metrics_->toolSlot(toolName(params)) : 0;
  if (call.kind == MCPMethod::ToolsCall && call.tool == 0) call.unlabelled = toolName(params);
  call.startedAt = steadyNanoseconds();
  call.timeout = method == "initialize" ? options_.initializeTimeout : options_.requestTimeout;
  metrics_->requestBegun(call.kind);
  metrics_->noteCallBegun(call.startedAt);
  return call;
}

Expected<std::optional<json::Value>> HTTPBridge::conclude(Call& call, CallStop stop, std::optional<Error> failure) {
  PendingRequests::Ended ended = pendingReqs.end(call.ticket);
  call.ended = true;
  CallOutcome outcome = CallOutcome::Timeout;
  switch (stop) {
    case CallStop::Refused:
      outcome = refusalOutcome();
      break;
    case CallStop::NotEncoded:
      outcome = CallOutcome::EncodeFailed;
      break;
    case CallStop::NotWritten:
      outcome = CallOutcome::WriteFailed;
      break;
    case CallStop::WaitOver:
      if (ended.answer) {
        outcome = classify(*ended.answer);
      } else if (ended.fate == PendingRequests::EndFate::Released) {
        // Woken without an answer because the service stopped waiting (refuseRequests).
        outcome = refusalOutcome();
      }
      break;
  }
  if (!call.unlabelled.empty() && ended.answer && ended.answer->result) {
    call.tool = metrics_->toolAnswered(call.unlabelled, *ended.answer->result);
  }
  metrics_->requestEnded(call.kind, outcome, call.tool, static_cast<std::uint64_t>(steadyNanoseconds() - call.startedAt));
  if (stop == CallStop::WaitOver && ended.fate == PendingRequests::EndFate::AnswerDropped) metrics_->lateAnswer();
  if (outcome == CallOutcome::Timeout) metrics_->noteTimeout(call.writtenAt);
  if (call.kind == MCPMethod::ToolsList && outcome == CallOutcome::Result) metrics_->noteToolsList(*ended.answer->result);
  if (failure) return std::move(*failure);
  return answerOf(outcome, std::move(ended.answer), call.timeout);
}

void HTTPBridge::release(json::Value result) {
  constexpr std::size_t kFreeOnReaderFrom = 4096;  // encoded bytes, about
  const std::size_t size = json::encodedSizeHint(result);
  if (size < kFreeOnReaderFrom) return;
  asio::post(readStrand_, [doomed = std::move(result), size]() mutable {
    doomed = json::Value();
    // The allocator keeps what a large result's many small blocks leave free: give it back.
    if (size >= kLargeBlock) platform::returnFreeMemory();
  });
}

// The records and answers of the messages decoded from one read, handled together: the records
// go out in one write, and only then are the answered requests woken, so every record a request
// logs after its answer came follows these (log/write_order.hpp).
struct HTTPBridge::ReadBatch {
  std::string records;
  std::vector<PendingRequests::Ticket> answered;
};

asio::awaitable<void> HTTPBridge::handleResponses() {
  // Holds the bridge for as long as the child's output can still be read.
  auto self = shared_from_this();

  // The loop reads, feeds the stream reader, hands each message on by its kind, logs and wakes.
  ReadBatch batch;
  const auto logAndWake = [&] {
    if (!batch.records.empty()) {
      writeLogRecords(std::move(batch.records));
      batch.records.clear();
    }
    for (PendingRequests::Ticket t : batch.answered) pendingReqs.wake(t);
    batch.answered.clear();
  };
  // So that the first responses of a long run of small ones are not held back by the rest.
  constexpr std::size_t kMaxHeld = 64;
  constexpr std::size_t kMaxRecordBytes = 64 * 1024;

  for (;;) {
    json::MCPMessage message;
    json::StreamReader::Result r = responseReader.next(message);
    if (r.outcome != json::StreamReader::Outcome::Decoded || batch.answered.size() >= kMaxHeld ||
        batch.records.size() >= kMaxRecordBytes) {
      logAndWake();
    }
    switch (r.outcome) {
      case json::StreamReader::Outcome::NeedMore: {
        char* space = responseReader.prepare(kReadChunk);
        auto [ec, n] = co_await stdoutPipe->async_read_some(asio::buffer(space, kReadChunk),
                                                            asio::as_tuple(asio::use_awaitable));
        responseReader.commit(n);
        if (n > 0) {
          metrics_->bytesRead(n);
          metrics_->noteRead(steadyNanoseconds());
        }
        if (ec == asio::error::eof) {
          responseReader.endOfInput();
        } else if (ec) {
          responseReader.failInput("read stdout: " + lowerFirst(ec.message()));
        }
        continue;
      }
      case json::StreamReader::Outcome::EndOfStream:
        metrics_->outputEnded();
        logLine("MCP server connection closed");
        serverGone();
        co_return;
      case json::StreamReader::Outcome::Mismatch:
      case json::StreamReader::Outcome::SyntaxError:
      case json::StreamReader::Outcome::UnexpectedEOF:
      case json::StreamReader::Outcome::ReadFailure:
        metrics_->unreadable();
        logLine("Error reading response: " + r.error);
        continue;
      case json::StreamReader::Outcome::Decoded:
        break;
    }

    switch (message.kind()) {
      case json::MCPMessage::Kind::Response:
        takeResponse(std::move(message).takeResponse(), batch);
        break;
      case json::MCPMessage::Kind::Request:
      case json::MCPMessage::Kind::Notification:
        takeServerMessage(std::move(message), batch);
        break;
    }
  }
}

void HTTPBridge::takeResponse(json::MCPResponse response, ReadBatch& batch) {
  // The probe's own pings are answered and dropped here, unlogged: reading them was the point.
  if (answersPing(response)) return;
  const std::string idText = json::logText(response.id);
  appendLogRecord(batch.records, "Received MCP response for ID: ", idText);
  const PendingRequests::Delivery delivery = pendingReqs.deliver(std::move(response));
  switch (delivery.fate) {
    case PendingRequests::DeliveryFate::ToRequest:
      appendLogRecord(batch.records, "Response delivered for ID: ", idText);
      batch.answered.push_back(delivery.ticket);
      return;
    case PendingRequests::DeliveryFate::Late:
      metrics_->lateAnswer();
      break;
    case PendingRequests::DeliveryFate::Unknown:
      metrics_->unknownAnswer();
      break;
  }
  appendLogRecord(batch.records, "Warning: received response for unknown request ID: ", idText);
}

void HTTPBridge::takeServerMessage(json::MCPMessage message, ReadBatch& batch) {
  // A request or notification of the server's own answers no call, even under a waiting call's
  // id: that call goes on waiting for its answer. Nobody takes such messages: they are logged and
  // counted as messages for an unknown id, and a request is never answered.
  const std::string idText = json::logText(message.id);
  appendLogRecord(batch.records, "Received MCP response for ID: ", idText);
  metrics_->unknownAnswer();
  appendLogRecord(batch.records, "Warning: received response for unknown request ID: ", idText);
}

}  // namespace mcpbridge
