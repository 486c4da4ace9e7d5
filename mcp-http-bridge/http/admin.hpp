// The admin listener's router: GET /metrics (the Prometheus text format), GET /ready (whether
// the service can serve calls, with the reason when not) and GET /live. No access log, no
// cross-origin policy; anything else is 404.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mcp-http-bridge/http/http_metrics.hpp"
#include "mcp-http-bridge/http/router.hpp"
#include "mcp-http-bridge/mcp/bridge_metrics.hpp"

namespace mcpbridge::http {

// Where the service stands in its life, as far as readiness goes. main moves it on; any thread reads.
class Readiness {
 public:
  enum class Phase : std::uint8_t {
    Starting,  // the handshake has not succeeded yet
    Serving,   // calls are served
    Draining,  // the service is on its way out and takes no new calls
  };
  void setPhase(Phase phase) noexcept { phase_.store(phase, std::memory_order_relaxed); }
  Phase phase() const noexcept { return phase_.load(std::memory_order_relaxed); }

 private:
  std::atomic<Phase> phase_{Phase::Starting};
};

// What the admin listener reports on. Each must outlive the router.
struct AdminSources {
  const Readiness& readiness;
  const BridgeMetrics& bridge;
  const HTTPMetrics& http;
  unsigned ioThreads = 0;  // the service's I/O threads, fixed at start; 0 leaves the gauge out
};

// "ready", or the reason the service is not: "starting", "draining", "MCP server exited",
// "MCP server not answering".
std::string_view readinessReason(Readiness::Phase phase, const BridgeMetrics& bridge) noexcept;

// The whole /metrics body.
std::string scrapeText(const AdminSources& sources);

std::shared_ptr<Router> newAdminRouter(const AdminSources& sources);

}  // namespace mcpbridge::http
