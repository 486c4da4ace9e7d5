// The admin listener's answers and the readiness reasons, served without a socket.
#include "mcp-http-bridge/http/admin.hpp"

#include <gtest/gtest.h>

#include "http_test_support.hpp"

namespace mcpbridge::http {
namespace {

using httptest::makeRequest;
using httptest::serveOffline;

// Fixes the reason text for each phase and, while serving, the rank of the two failures: a server
// that has both exited and stopped answering is reported as exited. The Starting and Draining rows
// set neither failure, so they say nothing about how those phases rank against one.
TEST(Admin, ReadinessTellsWhyNot) {
  struct Case {
    const char* name;
    Readiness::Phase phase;
    // True in every row, so the metrics have seen a server start before an exit or a time-out is
    // noted.
    bool started;
    bool exited;
    bool silent;
    const char* want;
  } cases[] = {
      {"handshake running", Readiness::Phase::Starting, true, false, false, "starting"},
      {"serving", Readiness::Phase::Serving, true, false, false, "ready"},
      {"child exited", Readiness::Phase::Serving, true, true, false, "MCP server exited"},
      {"hung", Readiness::Phase::Serving, true, false, true, "MCP server not answering"},
      {"exited beats hung", Readiness::Phase::Serving, true, true, true, "MCP server exited"},
      {"draining", Readiness::Phase::Draining, true, false, false, "draining"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, since an exit or a time-out noted for one row would otherwise still
    // count in the next.
    BridgeMetrics bridge;
    if (c.started) bridge.serverStarted(1.0);
    if (c.exited) bridge.serverExited();
    // Stamped with the current steady time, and nothing is noted after it, so the silence is the
    // newest thing the metrics know when the reason is asked for.
    if (c.silent) bridge.noteTimeout(steadyNanoseconds());
    EXPECT_EQ(readinessReason(c.phase, bridge), c.want);
  }
}

// Method and path must both match exactly: POST /metrics and GET /metrics/ get the router's plain
// 404, whose media type has no charset, unlike the admin answers.
TEST(Admin, AnswersItsThreePathsAndNothingElse) {
  // Left as constructed, which is the starting phase, so /ready answers 503 here. The three
  // sources are declared before the router and so outlive it.
  Readiness readiness;
  BridgeMetrics bridge;
  HTTPMetrics http;
  const auto router = newAdminRouter(AdminSources{readiness, bridge, http});
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* contentType;
    const char* body;  // "" : not compared
  } cases[] = {
      {"GET", "/ready", 503, "text/plain; charset=utf-8", "starting\n"},
      {"GET", "/live", 200, "text/plain; charset=utf-8", "live\n"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", ""},
      {"POST", "/metrics", 404, "text/plain", "404 page not found"},
      {"GET", "/metrics/", 404, "text/plain", "404 page not found"},
      {"GET", "/health", 404, "text/plain", "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The Origin is sent so that the check below means something: even a cross-origin request gets
    // no Access-Control-Allow-Origin from this router. A missing field reads back as empty text.
    const auto served = serveOffline(*router, makeRequest(c.method, c.target, {{"Origin", "http://localhost:3000"}}));
    const auto answer = served.answer();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.field("Content-Type"), c.contentType);
    EXPECT_EQ(answer.field("Access-Control-Allow-Origin"), "");
    if (*c.body != '\0') {
      EXPECT_EQ(answer.body, c.body);
    }
  }
}

// Label values come from a fixed set, so odd requests cannot add new series: the method BREW and
// the code 418 both turn into "other", while 415 keeps its own label.
TEST(Admin, RequestsAreLabelledByRouteWithTheirPreflightsApart) {
  Readiness readiness;
  BridgeMetrics bridge;
  HTTPMetrics http;
  // 50 µs is 0.00005 s, which falls within the 0.0001 bucket. The 2 ms call below is 0.002 s, so
  // its 0.001 bucket stays at 0 and its 0.0025 bucket counts 1.
  http.countRequest(Route::Health, "GET", 200, std::chrono::microseconds(50));
  http.countRequest(Route::ToolsCall, "POST", 400, std::chrono::milliseconds(2));
  // Two OPTIONS requests on the same route differ by their code alone: 204 is counted under the
  // route "preflight", while the refused 403 stays under "other".
  http.countRequest(Route::Other, "OPTIONS", 204, std::chrono::microseconds(10));
  http.countRequest(Route::Other, "OPTIONS", 403, std::chrono::microseconds(10));
  http.countRequest(Route::Other, "BREW", 404, std::chrono::microseconds(10));
  http.countRequest(Route::Other, "GET", 418, std::chrono::microseconds(10));
  http.countRequest(Route::Other, "POST", 415, std::chrono::microseconds(10));
  const std::string text = scrapeText(AdminSources{readiness, bridge, http});
  for (const char* line : {
           "mcp_http_bridge_http_requests_total{route=\"/health\",method=\"GET\",code=\"200\"} 1\n",
           "mcp_http_bridge_http_requests_total{route=\"/api/mcp/tools/call\",method=\"POST\",code=\"400\"} 1\n",
           "mcp_http_bridge_http_requests_total{route=\"preflight\",method=\"OPTIONS\",code=\"204\"} 1\n",
           "mcp_http_bridge_http_requests_total{route=\"other\",method=\"OPTIONS\",code=\"403\"} 1\n",
           "mcp_http_bridge_http_requests_total{route=\"other\",method=\"other\",code=\"404\"} 1\n",
           "mcp_http_bridge_http_requests_total{route=\"other\",method=\"GET\",code=\"other\"} 1\n",
           "mcp_http_bridge_http_requests_total{route=\"other\",method=\"POST\",code=\"415\"} 1\n",
           "mcp_http_bridge_http_request_duration_seconds_bucket{route=\"/health\",le=\"0.0001\"} 1\n",
           "mcp_http_bridge_http_request_duration_seconds_bucket{route=\"/api/mcp/tools/call\",le=\"0.001\"} 0\n",
           "mcp_http_bridge_http_request_duration_seconds_bucket{route=\"/api/mcp/tools/call\",le=\"0.0025\"} 1\n",
           "mcp_http_bridge_build_info{version=\"1.0.0\",protocol_version=\"2024-11-05\"} 1\n",
       }) {
    // The newline that ends each expected line is part of the search, so a count of 1 cannot match
    // a longer number such as 10.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace mcpbridge::http
