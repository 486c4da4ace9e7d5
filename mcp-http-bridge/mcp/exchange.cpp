// The exchange with the MCP server: sendRequest writes one request line and waits for its
// answer, and the response reader reads every message the child writes and hands each on by its
// kind.
#include "mcp-http-bridge/mcp/http_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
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

// The tool a tools/call names, "" when it names none.
std::string_view toolName(const std::optional<json::Value>& params) {
  const json::Value* name = params && params->isObject() ? params->find("name") : nullptr;
  return name != nullptr && name->isString() ? std::string_view(name->asString()) : std::string_view();
}

// The line that carries a request to the MCP server, logged as it is sent (in full, or as
// "<method> id <id>[ tool <name>] (<n> bytes)" with the bytes of its JSON text). Built outside
// the request's coroutine, so the record it is built from takes no room in the coroutine's frame
// while the request waits for its answer.
Expected<std::string> requestLine(std::string jsonrpc, json::Value id, std::string method,
                                  std::optional<json::Value> params, MessageLog log) {
  json::MCPRequest request{std::move(jsonrpc), std::move(id), std::move(method), std::move(params)};
  Expected<std::string> line = json::encodeLine(request);
  if (!line) return Error::wrap("failed to marshal request: ", std::move(line).error());
  std::string_view text(*line);
  text.remove_suffix(1);  // the line feed
  if (log == MessageLog::Full) logLineLarge("Sending MCP request: ", text);
  if (log == MessageLog::Summary) {
    logLineWith([&request, bytes = text.size()](std::string& out) {
      out.append("Sending MCP request: ").append(request.method).append(" id ").append(json::logText(request.id));
      if (request.method == "tools/call") out.append(" tool ").append(toolName(request.params));
      out.append(" (").append(std::to_string(bytes)).append(" bytes)");
    });
  }
  return line;
}

// How an answer ended its request.
CallOutcome classify(const json::MCPResponse& response) {
  if (response.error) return CallOutcome::MCPError;
  if (!response.result) return CallOutcome::NoResult;
  const json::Value* flag = response.result->isObject() ? response.result->find("isError") : nullptr;
  return flag != nullptr && flag->isBool() && flag->asBool() ? CallOutcome::ResultIsError : CallOutcome::Result;
}

// "Received MCP response: <outcome> (<n> bytes)", the summary of an answer that came: result,
// result isError, no result or error <code>, and the bytes of the message's JSON text.
void logAnswerSummary(CallOutcome outcome, const json::MCPResponse& response) {
  logLineWith([outcome, &response](std::string& out) {
    out.append("Received MCP response: ");
    switch (outcome) {
      case CallOutcome::ResultIsError: out.append("result isError"); break;
      case CallOutcome::NoResult: out.append("no result"); break;
      case CallOutcome::MCPError: out.append("error ").append(std::to_string(response.error->code)); break;
      default: out.append("result"); break;
    }
    out.append(" (").append(std::to_string(response.size)).append(" bytes)");
  });
}

// What an answer gives the request's caller, with the answer's record logged as `log` says.
// Outside the request's coroutine, so the answer takes no room in its frame.
Expected<std::optional<json::Value>> answerOf(CallOutcome outcome, json::MCPResponse* response,
                                              std::chrono::steady_clock::duration timeout, MessageLog log) {
  switch (outcome) {
    case CallOutcome::Timeout:
      return Error("request timeout after " + formatDuration(timeout));
    case CallOutcome::Stopping:
      return Error::unavailable("service is stopping");
    case CallOutcome::ServerExited:
      return Error::unavailable("MCP server exited");
    case CallOutcome::MCPError:
      if (log == MessageLog::Summary) logAnswerSummary(outcome, *response);
      return Error("MCP error " + std::to_string(response->error->code) + ": " + response->error->message);
    case CallOutcome::Result:
    case CallOutcome::ResultIsError:
    case CallOutcome::NoResult:
    case CallOutcome::WriteFailed:
    case CallOutcome::EncodeFailed:
    case CallOutcome::Unreadable:  // these come with their error (conclude)
    case CallOutcome::TooLarge:
      break;
  }
  // Built straight into the record: a large result is not rendered, concatenated and copied.
  if (log == MessageLog::Full) {
    logLineWith([&response](std::string& out) {
      out.append("Received MCP response: ");
      json::appendResultLogText(out, response->result);
    });
  }
  if (log == MessageLog::Summary) logAnswerSummary(outcome, *response);
  return std::move(response->result);
}

}  // namespace

asio::awaitable<Expected<std::optional<json::Value>>> HTTPBridge::sendRequest(
    std::string jsonrpc, json::Value id, std::string method, std::optional<json::Value> params) {
  // The timer is declared before the clean-up: the request is ended, and its waker dropped,
  // before the timer the waker wakes goes.
  WakeTimer answerWake(co_await asio::this_coro::executor);
  PendingRequests::Begun begun = pendingReqs.begin(id, wakeGroup(answerWake.executor()));
  Call call = beginCall(begun.ticket, method, params);
  // For a way out that does not pass conclude: the coroutine destroyed while it waits.
  ScopeExit cleanup([&] {
    if (!call.ended) pendingReqs.end(call.ticket);
  });

  // A service that has stopped waiting for answers writes nothing more to its MCP server.
  if (refusing_.load(std::memory_order_acquire)) co_return conclude(call, CallStop::Refused);

  Expected<std::string> line =
      requestLine(std::move(jsonrpc), std::move(begun.wireId), std::move(method), std::move(params), options_.messageLog);
  if (!line) co_return conclude(call, CallStop::NotEncoded, std::move(line).error());

  const std::size_t lineSize = line->size();
  const auto writeBegan = std::chrono::steady_clock::now();
  if (Status failed = co_await stdinWriter->writeLine(std::move(*line), call.timeout)) {
    co_return conclude(call, CallStop::NotWritten, Error::wrap("failed to write request: ", std::move(*failed)));
  }
  metrics_->bytesWritten(lineSize);
  call.writtenAt = steadyNanoseconds();

  // The wait for the answer: the time-out runs from the moment the line is written (or, with
  // timeoutCoversWrite, what the write left of it), and the response reader wakes the wait when
  // it hands the answer over (after logging it). The wait starts under the table lock, so an
  // answer handed over first ends it at once.
  const auto wait =
      options_.timeoutCoversWrite ? call.timeout - (std::chrono::steady_clock::now() - writeBegan) : call.timeout;
  co_await answerWake.wait(wait, [&](auto start) {
    pendingReqs.waitFor(call.ticket, [&answerWake] { answerWake.wake(); }, start);
  });
  noteThisThread(answerWake.executor());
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
      if (ended.unread) {
        outcome = ended.unread->tooLarge ? CallOutcome::TooLarge : CallOutcome::Unreadable;
        failure = Error(std::move(ended.unread->error));
      } else if (ended.answer) {
        outcome = classify(*ended.answer);
      } else if (ended.fate == PendingRequests::EndFate::Released) {
        // Woken without an answer because the service stopped waiting (refuseRequests).
        outcome = refusalOutcome();
      }
      break;
  }
  if (!call.unlabelled.empty() && !ended.unread && ended.answer && ended.answer->result) {
    call.tool = metrics_->toolAnswered(call.unlabelled, *ended.answer->result);
  }
  metrics_->requestEnded(call.kind, outcome, call.tool, static_cast<std::uint64_t>(steadyNanoseconds() - call.startedAt));
  if (stop == CallStop::WaitOver && ended.fate == PendingRequests::EndFate::AnswerDropped) metrics_->lateAnswer();
  if (outcome == CallOutcome::Timeout) metrics_->noteTimeout(call.writtenAt);
  if (call.kind == MCPMethod::ToolsList && outcome == CallOutcome::Result) metrics_->noteToolsList(*ended.answer->result);
  if (failure) {
    if (ended.answer) giveBack(nullptr, std::move(ended.answer));
    return std::move(*failure);
  }
  Expected<std::optional<json::Value>> answer = answerOf(outcome, ended.answer.get(), call.timeout, options_.messageLog);
  if (ended.answer) giveBack(nullptr, std::move(ended.answer));
  return answer;
}

void HTTPBridge::release(json::Value result) {
  constexpr std::size_t kFreeOnReaderAloneFrom = 4096;  // encoded bytes, about
  const std::size_t size = json::encodedSizeHint(result);
  if (size < kFreeOnReaderAloneFrom) {
    if (result.isObject() || result.isArray()) giveBack(&result, nullptr);
    return;
  }
  asio::post(readStrand_, [doomed = std::move(result), size]() mutable {
    doomed = json::Value();
    // The allocator keeps what a large result's many small blocks leave free: give it back.
    if (size >= kLargeBlock) platform::returnFreeMemory();
  });
}

// What the response reader built and an I/O thread is done with, gathered over one round of that
// thread's handlers and handed back to the reader's strand in one post, so that it is freed on
// the thread whose heap it came from: freed elsewhere, each block would take that heap's lock
// against the reader's own allocations. The lock is the thread's own: it is taken by another
// thread only when the post after the round runs there (threads that share an io_context).
struct HTTPBridge::GivenBack {
  std::mutex mu;
  std::uint64_t owner = 0;  // serial_ of the bridge whose reader built what is held
  std::weak_ptr<HTTPBridge> keep;
  asio::any_io_executor here;  // this thread's, for the post after the round
  std::vector<json::Value> values;
  std::vector<std::unique_ptr<json::MCPResponse>> answers;
  bool sendPosted = false;
};

HTTPBridge::GivenBack& HTTPBridge::givenBack() {
  thread_local GivenBack held;
  return held;
}

void HTTPBridge::noteThisThread(const asio::any_io_executor& executor) {
  GivenBack& g = givenBack();
  std::lock_guard lock(g.mu);
  if (!g.here) g.here = executor;
}

void HTTPBridge::giveBack(json::Value* value, std::unique_ptr<json::MCPResponse> answer) {
  GivenBack& g = givenBack();
  std::unique_lock lock(g.mu);
  if (!g.here) return;  // a thread that never waited for an answer: freed here
  if (g.owner != serial_) {
    lock.unlock();
    sendGivenBack(g);
    lock.lock();
    g.owner = serial_;
    g.keep = weak_from_this();
  }
  if (value != nullptr) g.values.push_back(std::move(*value));
  if (answer) g.answers.push_back(std::move(answer));
  if (!g.sendPosted) {
    g.sendPosted = true;
    asio::post(g.here, [&g] { sendGivenBack(g); });
  }
}

void HTTPBridge::sendGivenBack(GivenBack& g) {
  std::vector<json::Value> values;
  std::vector<std::unique_ptr<json::MCPResponse>> answers;
  std::shared_ptr<HTTPBridge> bridge;
  {
    std::lock_guard lock(g.mu);
    g.sendPosted = false;
    values.swap(g.values);
    answers.swap(g.answers);
    bridge = g.keep.lock();
  }
  if (bridge && (!values.empty() || !answers.empty())) {
    asio::post(bridge->readStrand_, [values = std::move(values), answers = std::move(answers)]() mutable {
      values.clear();
      answers.clear();
    });
  }
}

// The records and answers of the messages decoded from one read, handled together: the records
// go out in one write, and only then are the answered requests woken, so every record a request
// logs after its answer came follows these (log/write_order.hpp). The requests are woken on their
// own threads, each thread's in one post: the reader touches none of their timers.
struct HTTPBridge::ReadBatch {
  std::string records;
  std::size_t answered = 0;
  std::vector<std::vector<PendingRequests::Ticket>> toWake;  // by wake group
};

std::uint32_t HTTPBridge::wakeGroup(const asio::any_io_executor& executor) {
  struct Cached {
    std::uint64_t bridge = 0;  // serial_ of the bridge the group is of
    std::uint32_t group = 0;
  };
  thread_local Cached cached;
  if (cached.bridge != serial_) {
    std::lock_guard lock(wakeGroupsMu_);
    cached.group = static_cast<std::uint32_t>(wakeGroups_.size());
    wakeGroups_.push_back(executor);
    cached.bridge = serial_;
  }
  return cached.group;
}

void HTTPBridge::wakeAnswered(ReadBatch& batch) {
  if (batch.answered == 0) return;
  batch.answered = 0;
  std::lock_guard lock(wakeGroupsMu_);
  for (std::size_t g = 0; g < batch.toWake.size(); ++g) {
    if (batch.toWake[g].empty()) continue;
    if (g >= wakeGroups_.size()) {  // not expected: every request is begun in a group
      for (PendingRequests::Ticket t : batch.toWake[g]) pendingReqs.wake(t);
      batch.toWake[g].clear();
      continue;
    }
    asio::post(wakeGroups_[g], [self = shared_from_this(), tickets = std::move(batch.toWake[g])] {
      for (PendingRequests::Ticket t : tickets) self->pendingReqs.wake(t);
    });
    batch.toWake[g] = {};
  }
}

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
    wakeAnswered(batch);
  };
  // So that the first responses of a long run of small ones are not held back by the rest.
  constexpr std::size_t kMaxHeld = 64;
  constexpr std::size_t kMaxRecordBytes = 64 * 1024;

  for (;;) {
    json::MCPMessage message;
    json::StreamReader::Result r = responseReader.next(message);
    takeUnreadFound(batch);  // what was dropped before this outcome's value, in order
    if (r.outcome != json::StreamReader::Outcome::Decoded || batch.answered >= kMaxHeld ||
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
        metrics_->unreadable();
        appendLogRecord(batch.records, "Error reading response: ", r.error);
        // The message was read whole, its id with it: the call it answered need not wait.
        if (!message.method && message.id && message.id->isString()) {
          takeUnread(std::move(*message.id), {false, "unreadable answer: " + r.error}, batch);
        }
        continue;
      case json::StreamReader::Outcome::SyntaxError:
        metrics_->unreadable();
        appendLogRecord(batch.records, "Error reading response: ", r.error);
        continue;
      case json::StreamReader::Outcome::UnexpectedEOF:
      case json::StreamReader::Outcome::ReadFailure:
        metrics_->unreadable();
        appendLogRecord(batch.records, "Error reading response: ", r.error);
        continue;
      case json::StreamReader::Outcome::Decoded:
        break;
    }

    // With the MCP endpoint, its clients' answers and every message of the server's own go to
    // the relay, which routes them.
    if (Relay* relay = relay_.load(std::memory_order_acquire);
        relay != nullptr && (message.kind() != json::MCPMessage::Kind::Response || Relay::ownsId(message.id))) {
      relay->fromServer(std::move(message));
      continue;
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

void HTTPBridge::attachRelay(std::shared_ptr<Relay> relay) {
  relayHeld_ = std::move(relay);
  relay_.store(relayHeld_.get(), std::memory_order_release);
}

asio::awaitable<Status> HTTPBridge::writeMessage(std::string line) {
  if (refusing_.load(std::memory_order_acquire)) co_return Error::unavailable("service is stopping");
  const std::size_t size = line.size();
  if (Status failed = co_await stdinWriter->writeLine(std::move(line), options_.requestTimeout)) {
    co_return Error::wrap("failed to write request: ", std::move(*failed));
  }
  metrics_->bytesWritten(size);
  co_return Status{};
}

void HTTPBridge::postMessage(std::string line) {
  asio::co_spawn(
      executor_, [self = shared_from_this(), line = std::move(line)]() mutable -> asio::awaitable<void> {
        (void)co_await self->writeMessage(std::move(line));
      },
      asio::detached);
}

void HTTPBridge::takeResponse(json::MCPResponse response, ReadBatch& batch) {
  // The probe's own pings are answered and dropped here, unlogged: reading them was the point.
  if (answersPing(response)) return;
  // BRIDGE_LOG_MESSAGES=off: no line per message, the unknown-id warning included.
  const bool logged = options_.messageLog != MessageLog::Off;
  const std::string idText = logged ? json::logText(response.id) : std::string();
  if (logged) appendLogRecord(batch.records, "Received MCP response for ID: ", idText);
  const PendingRequests::Delivery delivery = pendingReqs.deliver(std::move(response));
  switch (delivery.fate) {
    case PendingRequests::DeliveryFate::ToRequest:
      if (logged) appendLogRecord(batch.records, "Response delivered for ID: ", idText);
      if (batch.toWake.size() <= delivery.group) batch.toWake.resize(delivery.group + 1);
      batch.toWake[delivery.group].push_back(delivery.ticket);
      ++batch.answered;
      return;
    case PendingRequests::DeliveryFate::Late:
      metrics_->lateAnswer();
      break;
    case PendingRequests::DeliveryFate::Unknown:
      metrics_->unknownAnswer();
      break;
  }
  if (logged) appendLogRecord(batch.records, "Warning: received response for unknown request ID: ", idText);
}

void HTTPBridge::takeUnreadFound(ReadBatch& batch) {
  while (std::optional<json::StreamReader::Dropped> found = responseReader.takeDropped()) {
    if (found->tooLarge) {
      // Counted and logged as a message that does not read.
      metrics_->unreadable();
      appendLogRecord(batch.records, "Error reading response: message larger than ", options_.maxMessageText);
    }
    if (!found->id) continue;
    takeUnread(std::move(*found->id),
               {found->tooLarge,
                found->tooLarge ? "answer larger than " + options_.maxMessageText : "unreadable answer: " + found->error},
               batch);
  }
}

void HTTPBridge::takeUnread(json::Value id, PendingRequests::Unread unread, ReadBatch& batch) {
  // Its lines ("Error reading response") are written already; one more says whom it answered,
  // when a call waited for it. Otherwise it is dropped as before.
  json::MCPResponse response;
  response.id = std::move(id);
  const std::string idText = json::logText(response.id);
  const PendingRequests::Delivery delivery = pendingReqs.deliver(std::move(response), std::move(unread));
  if (delivery.fate != PendingRequests::DeliveryFate::ToRequest) return;
  appendLogRecord(batch.records, "Answer for ID " + idText, " could not be read; its call ended");
  if (batch.toWake.size() <= delivery.group) batch.toWake.resize(delivery.group + 1);
  batch.toWake[delivery.group].push_back(delivery.ticket);
  ++batch.answered;
}

void HTTPBridge::takeServerMessage(json::MCPMessage message, ReadBatch& batch) {
  // A request or notification of the server's own answers no call, even under a waiting call's
  // id: that call goes on waiting for its answer. Nobody takes such messages: they are logged and
  // counted as messages for an unknown id, and a request is never answered.
  metrics_->unknownAnswer();
  if (options_.messageLog == MessageLog::Off) return;
  const std::string idText = json::logText(message.id);
  appendLogRecord(batch.records, "Received MCP response for ID: ", idText);
  appendLogRecord(batch.records, "Warning: received response for unknown request ID: ", idText);
}

}  // namespace mcpbridge
