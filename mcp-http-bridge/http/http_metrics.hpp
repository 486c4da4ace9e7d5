// What the HTTP side counts: requests by route, method and status with their durations
// (exactly the requests that get an access-log record, counted by the access log), requests
// refused before routing, and connections. Any thread updates; the admin listener's scrape reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "mcp-http-bridge/metrics/label_table.hpp"
#include "mcp-http-bridge/metrics/metrics.hpp"

namespace mcpbridge::http {

// The route label of a request: the route it matched, given where the route is registered
// (newServiceRouter), a preflight the cross-origin filter answered, or Other.
enum class Route : std::uint8_t { Health, Tools, ToolsCall, Resources, ResourcesRead, Preflight, Other };
// A route's label is its path.
inline constexpr auto kRouteLabels = std::to_array<metrics::LabelOf<Route>>({
    {Route::Health, "/health"},
    {Route::Tools, "/api/mcp/tools"},
    {Route::ToolsCall, "/api/mcp/tools/call"},
    {Route::Resources, "/api/mcp/resources"},
    {Route::ResourcesRead, "/api/mcp/resources/read"},
    {Route::Preflight, "preflight"},
    {Route::Other, "other"},
});
static_assert(metrics::coversEnum(kRouteLabels), "one label per Route, in its order");
inline constexpr std::size_t kRoutes = kRouteLabels.size();

// The status labels of a request: the statuses its answer may have, each its own number; any
// other status is "other".
inline constexpr auto kStatuses = std::to_array<metrics::LabelOf<int>>({
    {200, "200"}, {202, "202"}, {204, "204"}, {400, "400"}, {401, "401"}, {403, "403"}, {404, "404"}, {405, "405"},
    {406, "406"}, {409, "409"}, {413, "413"}, {415, "415"}, {500, "500"}, {503, "503"},
});
static_assert(metrics::spellsRisingNumbers(kStatuses), "each status label is its number, in rising order");

class HTTPMetrics {
 public:
  HTTPMetrics();

  // One request that got an access-log record. route: the matched route's label, Other when none
  // matched (an OPTIONS answered 204 there is a preflight).
  void countRequest(Route route, std::string_view method, int status, std::chrono::nanoseconds latency) noexcept;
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
