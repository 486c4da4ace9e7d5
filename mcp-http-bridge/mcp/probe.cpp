// The probe that needs no traffic (BRIDGE_PING_INTERVAL): once the MCP server has been quiet for
// the interval, MCP's ping goes to it, so that a hung server shows as not answering on an idle
// instance too. Its ids are numbers, which no caller's request has (theirs are texts), and
// nothing of it is logged.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "mcp-http-bridge/log/fault.hpp"
#include "mcp-http-bridge/mcp/http_bridge.hpp"

namespace asio = boost::asio;

namespace mcpbridge {

namespace {

std::int64_t nanoseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

void HTTPBridge::startProbe() {
  if (!options_.pingInterval) return;
  metrics_->useProbe(nanoseconds(*options_.pingInterval + options_.requestTimeout), nanoseconds(options_.requestTimeout));
  asio::co_spawn(executor_, [self = shared_from_this()] { return self->pingWhenQuiet(); }, logTaskFault("MCP ping"));
}

asio::awaitable<void> HTTPBridge::pingWhenQuiet() {
  const std::int64_t interval = nanoseconds(*options_.pingInterval);
  asio::steady_timer timer(executor_);
  std::int64_t lastPing = 0;
  while (metrics_->serverUp() && !endingChild_.load() && !refusing_.load(std::memory_order_acquire)) {
    // Quiet since the last bytes read or the last ping, whichever came later.
    const std::int64_t now = steadyNanoseconds();
    const std::int64_t due = std::max(metrics_->lastReadNs(), lastPing) + interval;
    if (now < due) {
      timer.expires_after(std::chrono::nanoseconds(due - now));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    lastPing = now;
    // The ping before this one has had its interval: it counts as timed out, and its answer, if
    // it still comes, is dropped uncounted.
    if (pingWaiting_.exchange(0) != 0) {
      metrics_->requestEnded(MCPMethod::Ping, CallOutcome::Timeout, 0,
                             static_cast<std::uint64_t>(now - pingSentAt_.load(std::memory_order_relaxed)));
    }
    const std::uint64_t id = pingsSent_.fetch_add(1, std::memory_order_relaxed) + 1;
    metrics_->requestBegun(MCPMethod::Ping);
    pingSentAt_.store(now, std::memory_order_relaxed);
    pingWaiting_.store(id);
    const json::MCPRequest ping{"2.0", json::Value(static_cast<double>(id)), "ping", std::nullopt};
    Expected<std::string> line = json::encodeLine(ping);
    if (!line) co_return;
    const std::size_t size = line->size();
    // A ping the pipe does not take within the interval tells no more than an unanswered one.
    if (!co_await stdinWriter->writeLine(std::move(*line), *options_.pingInterval)) metrics_->bytesWritten(size);
  }
}

bool HTTPBridge::answersPing(const json::MCPResponse& response) noexcept {
  // Callers' requests carry text ids: a number can only be the probe's.
  if (!options_.pingInterval || !response.id || !response.id->isNumber()) return false;
  const double id = response.id->asNumber();
  if (id < 1 || id > static_cast<double>(pingsSent_.load(std::memory_order_relaxed))) return false;
  std::uint64_t waiting = static_cast<std::uint64_t>(id);
  if (static_cast<double>(waiting) == id && pingWaiting_.compare_exchange_strong(waiting, 0)) {
    const CallOutcome outcome = response.error ? CallOutcome::MCPError
                                : response.result ? CallOutcome::Result
                                                  : CallOutcome::NoResult;
    metrics_->requestEnded(MCPMethod::Ping, outcome, 0,
                           static_cast<std::uint64_t>(steadyNanoseconds() - pingSentAt_.load(std::memory_order_relaxed)));
  }
  return true;
}

}  // namespace mcpbridge
