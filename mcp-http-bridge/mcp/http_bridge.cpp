// The MCP server process, the request/response exchange with it and the handshake.
#include "mcp-http-bridge/mcp/http_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "mcp-http-bridge/base/duration.hpp"
#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/base/text.hpp"
#include "mcp-http-bridge/log/fault.hpp"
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

// How an answer (nullopt: none came in time) ended its request.
CallOutcome classify(const std::optional<json::MCPResponse>& response) {
  if (!response) return CallOutcome::Timeout;
  if (response->error) return CallOutcome::MCPError;
  if (!response->result) return CallOutcome::NoResult;
  const json::Value* flag = response->result->isObject() ? response->result->find("isError") : nullptr;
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

HTTPBridge::HTTPBridge(asio::any_io_executor executor, BridgeOptions options)
    : options_(std::move(options)),
      metrics_(options_.metrics ? options_.metrics : std::make_shared<BridgeMetrics>()),
      executor_(executor), readStrand_(asio::make_strand(executor)) {}

HTTPBridge::~HTTPBridge() = default;

std::size_t HTTPBridge::pendingCount() const { return pendingReqs.size(); }

asio::awaitable<Expected<std::optional<json::Value>>> HTTPBridge::sendRequest(
    std::string jsonrpc, json::Value id, std::string method, std::optional<json::Value> params) {
  // The timer is declared before the clean-up: the request is ended, and its waker dropped,
  // before the timer the waker wakes goes.
  WakeTimer answerWake(co_await asio::this_coro::executor);
  PendingRequests::Begun begun = pendingReqs.begin(id);
  bool ended = false;
  ScopeExit cleanup([&] {
    if (!ended) pendingReqs.end(begun.ticket);
  });

  // Every way out below passes through finish, which counts the outcome where it is known.
  const std::int64_t startedAt = steadyNanoseconds();
  const MCPMethod kind = mcpMethod(method);
  const std::uint32_t tool = kind == MCPMethod::ToolsCall ? metrics_->toolSlot(toolName(params)) : 0;
  const std::string unlabelled(kind == MCPMethod::ToolsCall && tool == 0 ? toolName(params) : std::string_view());
  metrics_->requestBegun(kind);
  const auto finish = [&](CallOutcome outcome) {
    metrics_->requestEnded(kind, outcome, tool, static_cast<std::uint64_t>(steadyNanoseconds() - startedAt));
  };

  // A service that has stopped waiting for answers writes nothing more to its MCP server.
  if (refusing_.load(std::memory_order_acquire)) {
    finish(refusalOutcome());
    co_return answerOf(refusalOutcome(), std::nullopt, {});
  }

  const auto timeout = method == "initialize" ? options_.initializeTimeout : options_.requestTimeout;
  Expected<std::string> line = requestLine(std::move(jsonrpc), std::move(begun.wireId), std::move(method), std::move(params));
  if (!line) {
    finish(CallOutcome::EncodeFailed);
    co_return std::move(line).error();
  }

  const std::size_t lineSize = line->size();
  if (Status failed = co_await stdinWriter->writeLine(std::move(*line), timeout)) {
    finish(CallOutcome::WriteFailed);
    co_return Error::wrap("failed to write request: ", std::move(*failed));
  }
  metrics_->bytesWritten(lineSize);
  const std::int64_t writtenAt = steadyNanoseconds();

  // The wait for the answer: the time-out runs from the moment the line is written, and the
  // response reader wakes the wait when it hands the answer over (after logging it). The wait
  // starts under the table lock, so an answer handed over first ends it at once.
  co_await answerWake.wait(timeout, [&](auto start) {
    pendingReqs.waitFor(begun.ticket, [&answerWake] { answerWake.wake(); }, start);
  });
  co_return concludeRequest(begun.ticket, ended, kind, tool, unlabelled, startedAt, writtenAt, timeout);
}

Expected<std::optional<json::Value>> HTTPBridge::concludeRequest(PendingRequests::Ticket ticket, bool& ended,
                                                                 MCPMethod kind, std::uint32_t tool,
                                                                 std::string_view unlabelled,
                                                                 std::int64_t startedAt, std::int64_t writtenAt,
                                                                 std::chrono::steady_clock::duration timeout) {
  bool droppedAnswer = false;
  std::optional<json::MCPResponse> response = pendingReqs.end(ticket, droppedAnswer);
  ended = true;
  // Woken without an answer because the service stopped waiting (refuseRequests).
  const CallOutcome outcome = !response && refusing_.load(std::memory_order_acquire) ? refusalOutcome() : classify(response);
  if (!unlabelled.empty() && response && response->result) tool = metrics_->toolAnswered(unlabelled, *response->result);
  metrics_->requestEnded(kind, outcome, tool, static_cast<std::uint64_t>(steadyNanoseconds() - startedAt));
  if (droppedAnswer) metrics_->lateAnswer();
  if (outcome == CallOutcome::Timeout) metrics_->noteTimeout(writtenAt);
  if (kind == MCPMethod::ToolsList && outcome == CallOutcome::Result) metrics_->noteToolsList(*response->result);
  return answerOf(outcome, std::move(response), timeout);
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

asio::awaitable<void> HTTPBridge::handleResponses() {
  // Holds the bridge for as long as the child's output can still be read.
  auto self = shared_from_this();

  // The loop reads, feeds the stream reader, logs and wakes. The responses decoded from one read
  // are handled together: their log records go out in one write, and only then are their
  // requesters woken, so every record a request logs after its answer came follows these
  // (log/write_order.hpp).
  std::string records;
  std::vector<PendingRequests::Ticket> answered;
  const auto logAndWake = [&] {
    if (!records.empty()) {
      writeLogRecords(std::move(records));
      records.clear();
    }
    for (PendingRequests::Ticket t : answered) pendingReqs.wake(t);
    answered.clear();
  };
  // So that the first responses of a long run of small ones are not held back by the rest.
  constexpr std::size_t kMaxHeld = 64;
  constexpr std::size_t kMaxRecordBytes = 64 * 1024;

  for (;;) {
    json::MCPResponse response;
    json::StreamReader::Result r = responseReader.next(response);
    if (r.outcome != json::StreamReader::Outcome::Decoded || answered.size() >= kMaxHeld ||
        records.size() >= kMaxRecordBytes) {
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

    const std::string idText = json::logText(response.id);
    appendLogRecord(records, "Received MCP response for ID: ", idText);
    bool late = false;
    if (std::optional<PendingRequests::Ticket> t = pendingReqs.deliver(std::move(response), late)) {
      appendLogRecord(records, "Response delivered for ID: ", idText);
      answered.push_back(*t);
    } else {
      late ? metrics_->lateAnswer() : metrics_->unknownAnswer();
      appendLogRecord(records, "Warning: received response for unknown request ID: ", idText);
    }
  }
}

asio::awaitable<Status> HTTPBridge::start() {
  auto in = platform::createPipe(platform::PipeDirection::ToChild);
  if (!in) co_return Error::wrap("failed to create stdin pipe: ", std::move(in).error());
  auto out = platform::createPipe(platform::PipeDirection::FromChild);
  if (!out) {
    platform::closeHandle(in->parentEnd);
    platform::closeHandle(in->childEnd);
    co_return Error::wrap("failed to create stdout pipe: ", std::move(out).error());
  }

  // The child's standard error is ours: it is simply not redirected.
  auto child = platform::ChildProcess::launch(options_.serverPath, in->childEnd, out->childEnd, options_.tree);
  // Our copies of the child's ends must go, or the reader never sees the end of the output.
  platform::closeHandle(in->childEnd);
  platform::closeHandle(out->childEnd);
  if (!child) {
    platform::closeHandle(in->parentEnd);
    platform::closeHandle(out->parentEnd);
    co_return Error::wrap("failed to start MCP server: ", std::move(child).error());
  }
  cmd = std::move(*child);
  metrics_->serverStarted(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  logLine("MCP server started with PID: " + std::to_string(cmd.pid()));
  watchChildExit();

  // A bridge that can no longer write to its child or read from it serves nothing but errors:
  // a fault that ends either task stops the child and ends the process.
  const auto stopChild = [weak = weak_from_this()] {
    if (auto self = weak.lock()) (void)self->stop();
  };
  stdinWriter = std::make_shared<LineWriter>(executor_, in->parentEnd);
  stdinWriter->start(endProcessOnFault("MCP request writer", stopChild));
  stdoutPipe = std::make_unique<platform::PipeStream>(readStrand_, out->parentEnd);
  // The reader must run before the handshake: the handshake's answer arrives through it.
  asio::co_spawn(readStrand_, [self = shared_from_this()] { return self->handleResponses(); },
                 endProcessOnFault("MCP response reader", stopChild));

  if (Status failed = co_await initialize()) {
    (void)stop();
    co_return Error::wrap("failed to initialize MCP connection: ", std::move(*failed));
  }
  handshakeDone_.store(true);
  co_return Status{};
}

void HTTPBridge::watchChildExit() {
  // Without a way to watch (a kernel without process descriptors), the end of the child's
  // output alone tells that it has gone. The watch is kept after the child ended, so that its
  // descriptor does not come and go with the child.
  auto watch = cmd.watchExit(executor_, [metrics = metrics_, weak = weak_from_this()] {
    metrics->serverExited();
    if (auto self = weak.lock()) self->serverGone();
  });
  if (watch) exitWatch_ = std::move(*watch);
}

void HTTPBridge::serverGone() {
  // The child's exit and the end of its output both tell; the first one counts.
  if (!options_.onServerGone || !handshakeDone_.load() || endingChild_.load()) return;
  if (goneReported_.exchange(true)) return;
  options_.onServerGone();
}

Status HTTPBridge::stop() {
  if (!cmd.launched()) return Status{};
  endingChild_.store(true);
  logLine("Stopping MCP server (PID: " + std::to_string(cmd.pid()) + ")");
  if (Status failed = cmd.kill()) return Error::wrap("failed to kill MCP server: ", std::move(*failed));
  if (options_.tree == platform::ChildTree::Owned) cmd.killTree();
  cmd.wait();
  // Releasing the child also releases our ends of its pipes. The reader's end is closed on the
  // reader's own strand, since the reader may be in the middle of a read.
  if (stdinWriter) stdinWriter->close();
  if (stdoutPipe) {
    asio::post(readStrand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->stdoutPipe->close(ignored);
    });
  }
  return Status{};
}

void HTTPBridge::shutdown() {
  if (!cmd.launched()) return;
  endingChild_.store(true);
  logLine("Stopping MCP server (PID: " + std::to_string(cmd.pid()) + ")");
  constexpr std::chrono::seconds kGrace{1};
  // The server itself gets its second to end after its input closes; what it leaves behind, or
  // the server still running, gets SIGTERM and a second more, then SIGKILL.
  if (stdinWriter) stdinWriter->close();
  if (options_.tree == platform::ChildTree::Owned) {
    (void)cmd.waitForEnd(kGrace);
    if (!cmd.waitForTreeEnd(std::chrono::milliseconds(0))) {
      cmd.terminateTree();
      if (!cmd.waitForTreeEnd(kGrace)) cmd.killTree();
    }
  } else {
    (void)cmd.waitForEnd(kGrace);
  }
  (void)cmd.kill();  // an ended child counts as killed; one that runs on is ended here
  cmd.wait();
  if (stdoutPipe) {
    asio::post(readStrand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->stdoutPipe->close(ignored);
    });
  }
}

void HTTPBridge::refuseRequests(Refusal why) {
  if (refusalClaimed_.exchange(true)) return;
  refusal_ = why;
  refusing_.store(true, std::memory_order_release);
  pendingReqs.release();
}

CallOutcome HTTPBridge::refusalOutcome() const noexcept {
  return refusal_ == Refusal::Stopping ? CallOutcome::Stopping : CallOutcome::ServerExited;
}

asio::awaitable<Expected<std::shared_ptr<HTTPBridge>>> NewHTTPBridge(asio::any_io_executor executor,
                                                                    BridgeOptions options) {
  auto bridge = std::make_shared<HTTPBridge>(std::move(executor), std::move(options));
  Status failed;
  try {
    failed = co_await bridge->start();
  } catch (...) {
    // No child may outlive a start that ended by a fault.
    (void)bridge->stop();
    throw;
  }
  if (failed) {
    co_return Error::wrap("failed to start MCP server: ", std::move(*failed));
  }
  co_return bridge;
}

}  // namespace mcpbridge
