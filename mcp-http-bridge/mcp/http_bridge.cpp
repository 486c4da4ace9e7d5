// The bridge object: its making (NewHTTPBridge) and the refusal of requests when the service
// stops waiting for answers. The child's lifecycle is in server_process.cpp, the exchange of
// messages with it in exchange.cpp, the handshake in handshake.cpp.
#include "mcp-http-bridge/mcp/http_bridge.hpp"

#include <utility>

namespace asio = boost::asio;

namespace mcpbridge {

HTTPBridge::HTTPBridge(asio::any_io_executor executor, BridgeOptions options)
    : options_(std::move(options)),
      metrics_(options_.metrics ? options_.metrics : std::make_shared<BridgeMetrics>()),
      executor_(executor), readStrand_(asio::make_strand(executor)) {}

HTTPBridge::~HTTPBridge() = default;

std::size_t HTTPBridge::pendingCount() const { return pendingReqs.size(); }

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
