// The admin listener's answers.
#include "mcp-http-bridge/http/admin.hpp"

#include "mcp-http-bridge/base/identity.hpp"
#include "mcp-http-bridge/mcp/http_bridge.hpp"
#include "mcp-http-bridge/platform/process_stats.hpp"

namespace mcpbridge::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// A reading that holds no value is left out whole, family and sample together, so a scrape never
// shows a made-up 0 for it.
void renderProcess(metrics::TextWriter& out) {
  const platform::ProcessStats s = platform::processStats();
  const auto family = [&](std::string_view name, std::string_view help, std::string_view type,
                          const std::optional<double>& value) {
    if (!value) return;
    out.family(name, help, type);
    out.sample(name, {}, *value);
  };
  family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter", s.cpuSeconds);
  family("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", s.residentBytes);
  family("process_open_fds", "Number of open file descriptors.", "gauge", s.openDescriptors);
  family("process_max_fds", "Maximum number of open file descriptors.", "gauge", s.maxDescriptors);
  family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge",
         s.startTimeSeconds);
}

// The reference points at the copy of AdminSources held in the router's stage, so the router must
// outlive each request it is answering.
asio::awaitable<void> answerAdmin(const AdminSources& sources, Context& ctx) {
  // Every request arrives here on the router's not-found path with 404 preset; what is not
  // answered here gets the router's "404 page not found".
  if (ctx.method() != "GET" && ctx.method() != "HEAD") co_return;
  const std::string& path = ctx.path();
  if (path == "/metrics") {
    // The scraped text is a temporary passed as a view. It lives until the whole co_await
    // expression ends, which keeps the body valid while the write is suspended.
    co_await ctx.answer(200, kMetricsType, scrapeText(sources));
  } else if (path == "/ready") {
    // The status hangs on the exact text "ready", so that word must stay the same here and in
    // readinessReason. While draining, for example, the answer is 503 with the body "draining" and
    // a line feed.
    const std::string_view reason = readinessReason(sources.readiness.phase(), sources.bridge);
    co_await ctx.answer(reason == "ready" ? 200 : 503, kText, std::string(reason) + "\n");
  } else if (path == "/live") {
    // No state is consulted, so this says 200 during start and drain too, when /ready says 503.
    co_await ctx.answer(200, kText, "live\n");
  }
}

}  // namespace

// The phase outranks the bridge: a server that exits during a drain is still reported as
// "draining". The results are string literals, so the views stay valid for good.
std::string_view readinessReason(Readiness::Phase phase, const BridgeMetrics& bridge) noexcept {
  switch (phase) {
    case Readiness::Phase::Starting:
      return "starting";
    case Readiness::Phase::Draining:
      return "draining";
    case Readiness::Phase::Serving:
      break;
  }
  // Asked before notAnswering(), so a server that is both down and silent is reported as exited.
  if (!bridge.serverUp()) return "MCP server exited";
  if (bridge.notAnswering()) return "MCP server not answering";
  return "ready";
}

std::string scrapeText(const AdminSources& sources) {
  std::string body;
  // Room set aside to spare regrowth while the writer appends; a longer body still fits.
  body.reserve(16 * 1024);
  metrics::TextWriter out(body);
  out.family("mcp_http_bridge_build_info", "The service's version and the MCP protocol version it asks for.", "gauge");
  const metrics::Label info[] = {{"version", kServiceVersion}, {"protocol_version", kProtocolVersion}};
  out.sample("mcp_http_bridge_build_info", info, std::uint64_t{1});
  if (sources.ioThreads != 0) {
    out.family("mcp_http_bridge_io_threads", "The service's I/O threads, chosen at start.", "gauge");
    out.sample("mcp_http_bridge_io_threads", {}, std::uint64_t{sources.ioThreads});
  }
  sources.http.render(out);
  sources.bridge.render(out);
  renderProcess(out);
  return body;
}

// The stage captures AdminSources by value, but three of its members are references, so the copy
// still reads the caller's live readiness and metrics objects. Only ioThreads is really copied.
std::shared_ptr<Router> newAdminRouter(const AdminSources& sources) {
  auto router = std::make_shared<Router>();
  // No routes: every request takes the not-found chain, whose one stage answers what it knows.
  router->use([sources](Context& ctx) { return answerAdmin(sources, ctx); });
  return router;
}

}  // namespace mcpbridge::http
