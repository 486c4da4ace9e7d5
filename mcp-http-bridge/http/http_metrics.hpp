// What the HTTP side counts: requests by route, method and status with their durations
// (exactly the requests that get an access-log record, counted by the access log), requests
// refused before routing, and connections. Any thread updates; the admin listener's scrape reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "mcp-http-bridge/metrics/metrics.hpp"

namespace mcpbridge::http {

// The route label of a request. The five routes come first, in the order newServiceRouter
// registers them, so a router's route index is its Route.
enum class Route : std::uint8_t { Health, Tools, ToolsCall, Resources, ResourcesRead, Preflight, Other, MCP, MCPStream };
inline constexpr std::size_t kRoutes = 9;
// The route indices the MCP endpoint sets on its requests: an answer, and a stream's whole life.
inline constexpr int kMCPRouteIndex = 1000;
inline constexpr int kMCPStreamRouteIndex = 1001;

class HTTPMetrics {
 public:
  HTTPMetrics();

  // One request that got an access-log record. routeIndex: the router's index of the matched
  // route, or -1 when none matched (an OPTIONS answered 204 there is a preflight).
  void countRequest(int routeIndex, std::string_view method, int status, std::chrono::nanoseconds latency) noexcept;
  // A request the server refused before routing (400, 431 or 501).
  void countRefused(int status) noexcept;
  void connectionAccepted() noexcept { connections_.add(0); }
  void connectionClosed() noexcept { connections_.add(1); }

  void render(metrics::TextWriter& out) const;

 private:
  metrics::Counters requests_;     // by route, method, status
  metrics::Histograms duration_;   // by route
  metrics::Counters refused_;      // by status
  metrics::Counters connections_;  // accepted, closed
};

}  // namespace mcpbridge::http
