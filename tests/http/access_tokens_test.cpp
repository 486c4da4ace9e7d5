// Access tokens: the token file's lines, the Authorization value, and the token check in the
// service's chain (access log, cross-origin filter, token check, handler), without sockets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_test_support.hpp"
#include "mcp-http-bridge/http/access_log.hpp"
#include "mcp-http-bridge/http/access_tokens.hpp"
#include "mcp-http-bridge/http/cors.hpp"
#include "mcp-http-bridge/http/handlers.hpp"
#include "mcp-http-bridge/metrics/metrics.hpp"

namespace mcpbridge::http {
namespace {

namespace asio = boost::asio;
using httptest::CapturedLog;
using httptest::makeRequest;
using httptest::serveOffline;
using Lines = std::vector<std::string>;

TEST(AccessTokens, OneTokenALineWithoutTheWhiteSpaceAroundIt) {
  // Six lines, two of them blank once trimmed, leave four tokens. Only the white space at the ends
  // goes: "third has spaces" keeps its inner spaces, and the last line counts without a line feed.
  const AccessTokens tokens = AccessTokens::fromText(" first \r\n\n\t\r\nsecond\r\nthird has spaces\nlast-without-LF");
  EXPECT_EQ(tokens.size(), 4U);
  for (const char* accepted : {"first", "second", "third has spaces", "last-without-LF"}) {
    EXPECT_TRUE(tokens.accepts(accepted)) << accepted;
  }
  // A token has to match whole and in the same case. The list tries one character too few, one too
  // many, two tokens run together, and a single word out of a longer token.
  for (const char* refused : {"", " first", "first\r", "firs", "first1", "FIRST", "secondfirst", "third", "\n"}) {
    EXPECT_FALSE(tokens.accepts(refused)) << refused;
  }
  for (const char* none : {"", "\n", "\r\n \t\r\n\n", "   "}) {
    EXPECT_TRUE(AccessTokens::fromText(none).empty()) << '"' << none << '"';
  }
  // bearerToken returns an empty string when there is no usable token, so an empty list that
  // accepted "" would let such requests through.
  EXPECT_FALSE(AccessTokens::fromText("").accepts(""));
  // A byte-order mark at the start, as some Windows editors write one, belongs to no token.
  const AccessTokens marked = AccessTokens::fromText("\xEF\xBB\xBF" "first\r\n");
  EXPECT_TRUE(marked.accepts("first"));
  // The literal is split in two because a hex escape takes in every hex digit that follows, and
  // the "f" of "first" would become part of the last one.
  EXPECT_FALSE(marked.accepts("\xEF\xBB\xBF" "first"));
}

TEST(AccessTokens, BearerTokenOfTheAuthorizationValue) {
  struct Case {
    const char* value;
    const char* token;
  };
  // The scheme matches in any case and must be followed by at least one space; further spaces are
  // skipped, and what remains is the token, inner spaces included. A tab doesn't separate, and a
  // space before the scheme spoils the value. An empty result stands for both a missing and an
  // unusable token.
  const Case cases[] = {
      {"Bearer abc", "abc"},   {"bearer abc", "abc"},  {"BEARER   abc", "abc"}, {"Bearer a b", "a b"},
      {"Bearer ", ""},         {"Bearer", ""},         {"Bearerabc", ""},       {"Basic YTpi", ""},
      {"abc", ""},             {"", ""},               {"Bearer\tabc", ""},     {" Bearer abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bearerToken(c.value), c.token) << '"' << c.value << '"';
}

// The service's chain with a token check; GET /api/mcp/tools and POST /api/mcp/tools/call answer
// "reached" when the chain lets them through.
struct Service {
  CapturedLog log;
  // The access log keeps a pointer to this, so it stays declared ahead of the router, which is
  // then destroyed first.
  HTTPMetrics metrics;
  Router router;
  int reached = 0;

  Service() {
    // The stages run in the order they are added. With the access log outermost, answers given by
    // the later stages, such as a 401 or 403, are recorded and counted too.
    router.use(newAccessLog({log.sink(), false, &metrics}));
    CORSPolicy policy = servicePolicy("ui.example");
    // Without this a browser page could not send its token across origins: the preflight answer
    // lists the allowed headers, and this one is appended at the end of that list.
    policy.allowHeaders.emplace_back("Authorization");
    router.use(newCORSFilter(policy));
    // Placed after the cross-origin filter, so preflights are answered before a token is asked
    // for, and a 401 to an allowed origin still carries the cross-origin fields.
    router.use(newTokenCheck(std::make_shared<const AccessTokens>(AccessTokens::fromText("tok-one\nsecond-token\n"))));
    router.handle(Route::Health, "GET", "/health", handleHealth);
    // Captures this, so the routes point into this very object; a Service must not be copied or
    // moved once built.
    const auto reach = [this](Context& ctx) -> asio::awaitable<void> {
      ++reached;
      co_await ctx.answer(200, "text/plain", "reached");
    };
    router.handle(Route::Tools, "GET", "/api/mcp/tools", reach);
    router.handle(Route::ToolsCall, "POST", "/api/mcp/tools/call", reach);
  }

  std::string scrape() const {
    std::string text;
    metrics::TextWriter out(text);
    metrics.render(out);
    return text;
  }
};

// Exactly 83 bytes, the Content-Length the health case expects; change both together.
const std::string kHealth = R"({"service":"velloran-coordinator-http-bridge","status":"healthy","version":"1.0.0"})";
// Compared as text and in this order. The 43 is the length of kUnauthorizedBody.
const Lines kUnauthorized = {"Www-Authenticate: Bearer realm=\"mcp-http-bridge\"",
                             "Content-Type: application/json; charset=utf-8", "Content-Length: 43"};

TEST(TokenCheck, EveryRequestButHealthAndPreflightsShowsAToken) {
  const std::string origin = "http://localhost:5173";
  const Lines corsFields = {"Access-Control-Allow-Credentials: true", "Vary: Origin",
                            "Access-Control-Allow-Origin: " + origin};
  struct Case {
    const char* name;
    Request request;
    int status;
    Lines fields;  // every field line but Date
    std::string body;
    bool reached;
  };
  // The filter sets its fields before the token check answers, so they come ahead of the 401's
  // own.
  Lines corsUnauthorized = corsFields;
  corsUnauthorized.insert(corsUnauthorized.end(), kUnauthorized.begin(), kUnauthorized.end());
  const Lines reachedFields = {"Content-Type: text/plain", "Content-Length: 7"};
  const Lines notFound = {"Content-Type: text/plain", "Content-Length: 18"};
  const std::string unauthorized(kUnauthorizedBody);
  // Only GET /health and real preflights pass without a token; HEAD /health and an OPTIONS without
  // an origin get 401. The HEAD answer keeps Content-Length 43 but sends no body. A refused origin
  // gets 403 whether or not its token is right, because the filter runs first. An unknown path
  // gives 404 only with a token; without one it looks the same as a known path.
  Case cases[] = {
      {"no header", makeRequest("GET", "/api/mcp/tools"), 401, kUnauthorized, unauthorized, false},
      {"empty header", makeRequest("GET", "/api/mcp/tools", {{"Authorization", ""}}), 401, kUnauthorized,
       unauthorized, false},
      {"another scheme", makeRequest("GET", "/api/mcp/tools", {{"Authorization", "Basic dG9rLW9uZQ=="}}), 401,
       kUnauthorized, unauthorized, false},
      {"the token without a scheme", makeRequest("GET", "/api/mcp/tools", {{"Authorization", "tok-one"}}), 401,
       kUnauthorized, unauthorized, false},
      {"a wrong token", makeRequest("GET", "/api/mcp/tools", {{"Authorization", "Bearer tok-two"}}), 401,
       kUnauthorized, unauthorized, false},
      {"a token's prefix", makeRequest("GET", "/api/mcp/tools", {{"Authorization", "Bearer tok-on"}}), 401,
       kUnauthorized, unauthorized, false},
      {"the right token", makeRequest("GET", "/api/mcp/tools", {{"Authorization", "Bearer tok-one"}}), 200,
       reachedFields, "reached", true},
      {"the scheme in small letters", makeRequest("GET", "/api/mcp/tools", {{"Authorization", "bearer tok-one"}}), 200,
       reachedFields, "reached", true},
      {"the file's second token", makeRequest("POST", "/api/mcp/tools/call", {{"Authorization", "Bearer second-token"}}),
       200, reachedFields, "reached", true},
      {"only the first Authorization counts",
       makeRequest("GET", "/api/mcp/tools", {{"Authorization", "Bearer nope"}, {"Authorization", "Bearer tok-one"}}),
       401, kUnauthorized, unauthorized, false},
      {"GET /health without a token", makeRequest("GET", "/health"), 200,
       {"Content-Type: application/json; charset=utf-8", "Content-Length: 83"}, kHealth, false},
      {"HEAD /health is no route", makeRequest("HEAD", "/health"), 401, kUnauthorized, "", false},
      {"an allowed origin without a token", makeRequest("GET", "/api/mcp/tools", {{"Origin", origin}}), 401,
       corsUnauthorized, unauthorized, false},
      {"a preflight without a token",
       makeRequest("OPTIONS", "/api/mcp/tools/call",
                   {{"Origin", origin}, {"Access-Control-Request-Headers", "authorization,content-type"}}),
       204,
       {"Access-Control-Allow-Credentials: true", "Access-Control-Allow-Methods: GET,POST,OPTIONS",
        "Access-Control-Allow-Headers: Origin,Content-Type,Accept,X-Request-Id,Authorization",
        "Access-Control-Max-Age: 43200", "Vary: Origin", "Vary: Access-Control-Request-Method",
        "Vary: Access-Control-Request-Headers", "Access-Control-Allow-Origin: " + origin},
       "", false},
      {"OPTIONS without an origin is no preflight", makeRequest("OPTIONS", "/api/mcp/tools"), 401, kUnauthorized,
       unauthorized, false},
      {"a refused origin", makeRequest("GET", "/api/mcp/tools", {{"Origin", "http://evil.example"}}), 403,
       {"Content-Length: 0"}, "", false},
      {"a refused origin with the token",
       makeRequest("GET", "/api/mcp/tools", {{"Origin", "http://evil.example"}, {"Authorization", "Bearer tok-one"}}),
       403, {"Content-Length: 0"}, "", false},
      {"an unknown path without a token", makeRequest("GET", "/nowhere"), 401, kUnauthorized, unauthorized, false},
      {"an unknown path with the token", makeRequest("GET", "/nowhere", {{"Authorization", "Bearer tok-one"}}), 404,
       notFound, "404 page not found", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so the handler count and the log start empty.
    Service service;
    const auto served = serveOffline(service.router, c.request);
    // Head and body are expected to leave in a single write. The ASSERT stops the case before
    // answer() would work on anything else.
    ASSERT_EQ(served.writes.size(), 1U);
    const auto a = served.answer();
    EXPECT_EQ(a.status, c.status);
    // Order and repeats matter here: the preflight has three separate Vary lines.
    EXPECT_EQ(a.fieldLines(), c.fields);
    EXPECT_EQ(a.body, c.body);
    // Comparing with a count rather than a flag also catches a handler that runs twice.
    EXPECT_EQ(service.reached, c.reached ? 1 : 0);
    // Every outcome has its access-log record, with the final status.
    const Lines records = service.log.records();
    ASSERT_EQ(records.size(), 1U);
    // The bars around the number keep it from matching digits in the latency or the path.
    EXPECT_NE(records[0].find(" | " + std::to_string(c.status) + " |"), std::string::npos) << records[0];
  }
}

// A 401 is counted under its route and code; the tokens themselves appear nowhere.
TEST(TokenCheck, RefusalsAreCountedAndTokensNeverShown) {
  // One service for all three requests, since the counters have to add up across them.
  Service service;
  serveOffline(service.router, makeRequest("GET", "/api/mcp/tools", {{"Authorization", "Bearer tok-two"}}));
  // No route matches this path, so its refusal is counted under the label "other" rather than
  // under the path the client sent.
  serveOffline(service.router, makeRequest("POST", "/nowhere"));
  serveOffline(service.router, makeRequest("GET", "/api/mcp/tools", {{"Authorization", "Bearer tok-one"}}));
  const std::string text = service.scrape();
  EXPECT_NE(text.find(R"(mcp_http_bridge_http_requests_total{route="/api/mcp/tools",method="GET",code="401"} 1)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(mcp_http_bridge_http_requests_total{route="other",method="POST",code="401"} 1)"),
            std::string::npos)
      << text;
  // Same route and method as the first refusal, yet each code has its own series, so both stand at
  // 1.
  EXPECT_NE(text.find(R"(mcp_http_bridge_http_requests_total{route="/api/mcp/tools",method="GET",code="200"} 1)"),
            std::string::npos)
      << text;
  std::string logged;
  for (const auto& record : service.log.records()) logged += record;
  // "tok-" begins both the accepted and the refused token sent above, so one search covers the
  // two, in the metrics as well as in the log.
  for (const std::string& shown : {text, logged}) {
    EXPECT_EQ(shown.find("tok-"), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace mcpbridge::http
