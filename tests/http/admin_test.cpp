// The admin listener's answers and the readiness reasons, served without a socket.
#include "mcp-http-bridge/http/admin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http_test_support.hpp"

namespace mcpbridge::http {
namespace {

using httptest::makeRequest;
using httptest::serveOffline;

TEST(Admin, ReadinessTellsWhyNot) {
  struct Case {
    const char* name;
    Readiness::Phase phase;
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
    BridgeMetrics bridge;
    if (c.started) bridge.serverStarted(1.0);
    if (c.exited) bridge.serverExited();
    if (c.silent) bridge.noteTimeout(steadyNanoseconds());
    EXPECT_EQ(readinessReason(c.phase, bridge), c.want);
  }
}

TEST(Admin, AnswersItsThreePathsAndNothingElse) {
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

TEST(Admin, RequestsAreLabelledByRouteWithTheirPreflightsApart) {
  Readiness readiness;
  BridgeMetrics bridge;
  HTTPMetrics http;
  http.countRequest(Route::Health, "GET", 200, std::chrono::microseconds(50));
  http.countRequest(Route::ToolsCall, "POST", 400, std::chrono::milliseconds(2));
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
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}


// The bounds ("le" values) of one histogram series in a scrape, in order.
std::vector<std::string> bucketBounds(const std::string& text, const std::string& seriesPrefix) {
  std::vector<std::string> bounds;
  for (std::size_t at = text.find(seriesPrefix); at != std::string::npos; at = text.find(seriesPrefix, at + 1)) {
    const std::size_t from = at + seriesPrefix.size();
    bounds.push_back(text.substr(from, text.find('"', from) - from));
  }
  return bounds;
}

TEST(Admin, DurationBucketsStepUpToTenMinutesAndToALongerTimeOut) {
  const std::vector<std::string> mcpDefault = {"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                               "0.5",   "1",      "1.5",   "2",    "3",     "4",    "6",   "8",
                                               "10",    "15",     "20",    "30",   "60",    "120",  "300", "600"};
  const std::vector<std::string> httpFiner = {"0.0001", "0.00025", "0.0005"};
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    std::vector<std::string> beyond;  // bounds past 600 s
  } cases[] = {
      {"unset", {}, {}},
      {"10 minutes", std::chrono::minutes(10), {}},
      {"15 minutes", std::chrono::minutes(15), {"900"}},
      {"an odd length", std::chrono::milliseconds(3600500), {"3600.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Readiness readiness;
    BridgeMetrics bridge(c.timeout);
    HTTPMetrics http(c.timeout);
    bridge.requestEnded(MCPMethod::ToolsCall, CallOutcome::Result, 0, 2'500'000'000);
    http.countRequest(Route::ToolsCall, "POST", 200, std::chrono::milliseconds(2500));
    const std::string text = scrapeText(AdminSources{readiness, bridge, http});
    std::vector<std::string> mcp = mcpDefault;
    mcp.insert(mcp.end(), c.beyond.begin(), c.beyond.end());
    mcp.push_back("+Inf");
    std::vector<std::string> httpBounds = httpFiner;
    httpBounds.insert(httpBounds.end(), mcp.begin(), mcp.end());
    EXPECT_EQ(bucketBounds(text, "mcp_http_bridge_mcp_request_duration_seconds_bucket{method=\"tools/call\",le=\""), mcp);
    EXPECT_EQ(bucketBounds(text, "mcp_http_bridge_http_request_duration_seconds_bucket{route=\"/api/mcp/tools/call\",le=\""),
              httpBounds);
    // A call of 2.5 s lies between 2 and 3.
    EXPECT_NE(text.find("mcp_http_bridge_mcp_request_duration_seconds_bucket{method=\"tools/call\",le=\"2\"} 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("mcp_http_bridge_mcp_request_duration_seconds_bucket{method=\"tools/call\",le=\"3\"} 1\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace mcpbridge::http
