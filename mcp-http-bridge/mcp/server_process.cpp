// The MCP server's lifecycle: launching the child with its pipes and the response reader,
// watching for its exit, and ending it (stop, shutdown).
#include "mcp-http-bridge/mcp/http_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "mcp-http-bridge/log/fault.hpp"
#include "mcp-http-bridge/log/logger.hpp"

namespace asio = boost::asio;

namespace mcpbridge {

asio::awaitable<Status> HTTPBridge::start() {
  if (Status failed = launchChild()) co_return failed;
  const Status handshake = co_await initialize();
  if (!concludeStart(handshake)) co_return Error("start abandoned: the service is stopping");
  if (handshake) co_return Error::wrap("failed to initialize MCP connection: ", Error(*handshake));
  co_return Status{};
}

Status HTTPBridge::launchChild() {
  // Under the lock from the check to the last task started: a stop request then finds either no
  // child, or a child with everything around it in place.
  std::lock_guard lock(startMu_);
  if (startAbandoned_) return Error("start abandoned: the service is stopping");
  auto in = platform::createPipe(platform::PipeDirection::ToChild);
  if (!in) return Error::wrap("failed to create stdin pipe: ", std::move(in).error());
  auto out = platform::createPipe(platform::PipeDirection::FromChild);
  if (!out) {
    platform::closeHandle(in->parentEnd);
    platform::closeHandle(in->childEnd);
    return Error::wrap("failed to create stdout pipe: ", std::move(out).error());
  }

  // The child's standard error is ours: it is simply not redirected.
  auto child = platform::ChildProcess::launch(options_.serverPath, in->childEnd, out->childEnd, options_.tree);
  // Our copies of the child's ends must go, or the reader never sees the end of the output.
  platform::closeHandle(in->childEnd);
  platform::closeHandle(out->childEnd);
  if (!child) {
    platform::closeHandle(in->parentEnd);
    platform::closeHandle(out->parentEnd);
    return Error::wrap("failed to start MCP server: ", std::move(child).error());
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
  if (options_.maxMessage) {
    responseReader.setMaxMessage(static_cast<std::size_t>(std::min<std::uint64_t>(*options_.maxMessage, SIZE_MAX)));
  }
  // The reader must run before the handshake: the handshake's answer arrives through it.
  asio::co_spawn(readStrand_, [self = shared_from_this()] { return self->handleResponses(); },
                 endProcessOnFault("MCP response reader", stopChild));
  return Status{};
}

bool HTTPBridge::concludeStart(const Status& handshake) {
  std::lock_guard lock(startMu_);
  // The child is the abandoner's to end now, however the handshake went.
  if (startAbandoned_) return false;
  if (handshake) {
    (void)stop();
    return true;
  }
  handshakeDone_.store(true);
  startProbe();
  return true;
}

void HTTPBridge::abandonStart() {
  std::lock_guard lock(startMu_);
  startAbandoned_ = true;
}

bool HTTPBridge::startAbandoned() {
  std::lock_guard lock(startMu_);
  return startAbandoned_;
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

}  // namespace mcpbridge
