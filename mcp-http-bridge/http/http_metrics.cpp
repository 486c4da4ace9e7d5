// The HTTP side's counters and their families.
#include "mcp-http-bridge/http/http_metrics.hpp"

#include <array>
#include <string>

namespace mcpbridge::http {

namespace {

// Methods outside the list are "other": a client must not grow the label set.
constexpr std::array<std::string_view, 8> kMethodLabels = {"GET",    "POST",  "OPTIONS", "HEAD",
                                                           "PUT",    "DELETE", "PATCH", "other"};
// One slot past the listed statuses takes whatever status is not in kStatuses, so statusIndex has
// a cell for every number.
constexpr std::size_t kStatusSlots = kStatuses.size() + 1;
// The statuses of a request refused before routing.
constexpr auto kRefusals = std::to_array<metrics::LabelOf<int>>({{400, "400"}, {431, "431"}, {501, "501"}});
static_assert(metrics::spellsRisingNumbers(kRefusals));

// Bucket bounds in seconds, from 0.1 ms to 30 s, shared by all routes.
const std::vector<double>& durationBounds() {
  static const std::vector<double> bounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,    0.25,    0.5,    1,     2.5,    5,     10,   30};
  return bounds;
}

// The loop stops before the last entry, which is the fallback. The comparison is case-sensitive,
// so "get" is counted as "other".
std::size_t methodIndex(std::string_view method) noexcept {
  for (std::size_t i = 0; i + 1 < kMethodLabels.size(); ++i) {
    if (kMethodLabels[i] == method) return i;
  }
  return kMethodLabels.size() - 1;
}

std::size_t statusIndex(int status) noexcept {
  for (std::size_t i = 0; i < kStatuses.size(); ++i) {
    if (kStatuses[i].value == status) return i;
  }
  return kStatuses.size();
}

// Flattens the three labels into one index, with status varying fastest. There are 8 methods and
// 15 status slots, so ToolsCall (2), POST (1) and 400 (slot 3) give (2 * 8 + 1) * 15 + 3 = 258.
// Each part must be below its own size, or the count lands in another label's cell.
std::size_t cell(std::size_t route, std::size_t method, std::size_t status) noexcept {
  return (route * kMethodLabels.size() + method) * kStatusSlots + status;
}

}  // namespace

// The size of requests_ must stay the product that cell() indexes into.
HTTPMetrics::HTTPMetrics()
    : requests_(kRoutes * kMethodLabels.size() * kStatusSlots),
      duration_(kRoutes, durationBounds()),
      refused_(kRefusals.size()),
      connections_(2) {}

void HTTPMetrics::countRequest(Route route, std::string_view method, int status,
                               std::chrono::nanoseconds latency) noexcept {
  // Only an unmatched request is relabelled; an OPTIONS that matched a route keeps that route's
  // label.
  if (route == Route::Other && method == "OPTIONS" && status == 204) {
    route = Route::Preflight;  // the cross-origin filter's answer to a preflight
  }
  const auto r = static_cast<std::size_t>(route);
  requests_.add(cell(r, methodIndex(method), statusIndex(status)));
  // A negative latency becomes 0, since the cast to unsigned would turn it into a huge duration.
  duration_.observe(r, static_cast<std::uint64_t>(latency.count() > 0 ? latency.count() : 0));
}

// A status outside kRefusals is not counted at all, unlike in countRequest, which has an "other"
// slot.
void HTTPMetrics::countRefused(int status) noexcept {
  for (std::size_t i = 0; i < kRefusals.size(); ++i) {
    if (kRefusals[i].value == status) refused_.add(i);
  }
}

void HTTPMetrics::render(metrics::TextWriter& out) const {
  using metrics::Label;
  const std::string p = "mcp_http_bridge_";

  out.family(p + "http_requests_total", "HTTP requests by route, method and status code, as the access log records them.",
             "counter");
  for (std::size_t r = 0; r < kRoutes; ++r) {
    for (std::size_t m = 0; m < kMethodLabels.size(); ++m) {
      for (std::size_t s = 0; s < kStatusSlots; ++s) {
        const std::uint64_t n = requests_.value(cell(r, m, s));
        // Combinations that never occurred are left out, which keeps the output far below the full
        // product of routes, methods and statuses.
        if (n == 0) continue;
        const std::string_view code = s < kStatuses.size() ? kStatuses[s].label : "other";
        const Label labels[] = {{"route", kRouteLabels[r].label}, {"method", kMethodLabels[m]}, {"code", code}};
        out.sample(p + "http_requests_total", labels, n);
      }
    }
  }

  out.family(p + "http_request_duration_seconds", "Time to serve an HTTP request, as the access log measures it.",
             "histogram");
  for (std::size_t r = 0; r < kRoutes; ++r) {
    const metrics::Histograms::Snapshot s = duration_.snapshot(r);
    if (s.count == 0) continue;
    const Label labels[] = {{"route", kRouteLabels[r].label}};
    out.histogram(p + "http_request_duration_seconds", labels, duration_.bounds(), s);
  }

  out.family(p + "http_refused_requests_total",
             "Requests the HTTP server refused before routing (malformed, header too large, transfer coding not "
             "implemented), by status code.",
             "counter");
  // Refusals are written even at zero, so these few series exist from the first scrape.
  for (std::size_t i = 0; i < kRefusals.size(); ++i) {
    const Label labels[] = {{"code", kRefusals[i].label}};
    out.sample(p + "http_refused_requests_total", labels, refused_.value(i));
  }

  // The two counters are read one after the other, not as a pair. With 5 accepted and 5 closed, a
  // connection that opens and closes between the reads gives 5 and 6; the gauge then reports 0
  // instead of wrapping around.
  const std::uint64_t accepted = connections_.value(0);
  const std::uint64_t closed = connections_.value(1);
  out.family(p + "http_connections_accepted_total", "HTTP connections accepted.", "counter");
  out.sample(p + "http_connections_accepted_total", {}, accepted);
  out.family(p + "http_open_connections", "HTTP connections open now.", "gauge");
  out.sample(p + "http_open_connections", {}, accepted > closed ? accepted - closed : 0);
}

}  // namespace mcpbridge::http
