// Cross-origin filter: the values derived from the policy and the outcome for each kind of
// request, through a router without sockets.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "http_test_support.hpp"
#include "mcp-http-bridge/http/cors.hpp"

namespace mcpbridge::http {
namespace {

namespace asio = boost::asio;
using httptest::makeRequest;
using httptest::serveOffline;
using Lines = std::vector<std::string>;

// Keeps the stored order and gives a repeated name one line per value, so the three Vary fields of
// a preflight stay apart and a comparison also checks their order.
Lines lines(const HeaderFields& h) {
  Lines out;
  for (const auto& [name, value] : h.fields()) out.push_back(name + ": " + value);
  return out;
}

// The host passed in yields the last two origins, one bare and one with port 80; the others do not
// depend on it. Neither field list holds Access-Control-Allow-Origin, because that value depends
// on the request and is added when one is answered.
TEST(CORSFields, DerivedFromTheServicePolicy) {
  const CORSFields f = deriveCORSFields(servicePolicy("ui.example"));
  EXPECT_EQ(f.allowedOrigins,
            (Lines{"http://localhost:5173", "http://localhost:5177", "http://localhost:5178", "http://localhost:7777",
                   "http://localhost:7779", "http://localhost:7780", "http://localhost:9173", "http://localhost:3000",
                   "http://localhost", "http://ui.example", "http://ui.example:80"}));
  EXPECT_EQ(lines(f.normal), (Lines{"Access-Control-Allow-Credentials: true", "Vary: Origin"}));
  // Max-Age is in seconds, so 43200 lets a browser keep the preflight's answer for 12 hours.
  EXPECT_EQ(lines(f.preflight), (Lines{"Access-Control-Allow-Credentials: true",
                                       "Access-Control-Allow-Methods: GET,POST,OPTIONS",
                                       "Access-Control-Allow-Headers: Origin,Content-Type,Accept,X-Request-Id",
                                       "Access-Control-Max-Age: 43200", "Vary: Origin",
                                       "Vary: Access-Control-Request-Method", "Vary: Access-Control-Request-Headers"}));
  EXPECT_EQ(f.preflightStatus, 204);
}

// Reads a file of the source tree, relative to MHB_SOURCE_DIR. A file that cannot be opened gives
// empty text instead of an error, and the caller's pattern search then fails its assertion. Binary
// mode keeps the line ends as they are on disk.
std::string sourceFile(const std::string& path) {
  std::ifstream in(std::string(MHB_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every match of `pattern`'s first group in `text`, in order.
Lines captures(const std::string& text, const std::regex& pattern) {
  Lines out;
  // The iterator points into both `text` and `pattern`, so they must live through the loop. Each
  // group is copied into its own string, and the result depends on neither.
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// The console offers the allowed origins in its error texts, and docs/http-api.md lists them: both
// are copies of the policy's fixed origins (the ones before the UI service's host), kept equal here.
TEST(CORSFields, ConsoleAndDocsListTheFixedOrigins) {
  const Lines policy = servicePolicy("ui.example").allowOrigins;
  // Cuts off the two origins made from the host, leaving 9 of the 11. The assertion below guards
  // this cut: if the policy gains or loses an origin at its end, the test stops there and does not
  // compare the wrong slice.
  const Lines fixed(policy.begin(), policy.end() - 2);
  ASSERT_EQ(policy.end()[-2], "http://ui.example");

  const std::string api = sourceFile("web/src/api.ts");
  // Holds positions inside the searched string, not copies, which is why `api` and `doc` are named
  // variables. The second search overwrites it, so the console's list has to be read out before
  // that.
  std::smatch list;
  // The negated class also matches line ends, so the array may be spread over several lines; the
  // match ends at the first closing bracket.
  ASSERT_TRUE(std::regex_search(api, list, std::regex(R"(export const allowedOrigins = \[([^\]]*)\])")))
      << "web/src/api.ts no longer declares allowedOrigins";
  EXPECT_EQ(captures(list[1], std::regex("'([^']*)'")), fixed) << "web/src/api.ts";

  const std::string doc = sourceFile("docs/http-api.md");
  // `[\s\S]` is used because a dot does not match line ends and the sentence may wrap. The lazy
  // repeat stops at the first mention of the UI service's host.
  ASSERT_TRUE(std::regex_search(doc, list, std::regex(R"(Browser front ends on ([\s\S]*?) and the UI service's host)")))
      << "docs/http-api.md no longer lists the front ends' origins";
  Lines listed = captures(list[1], std::regex("`([^`]*)`"));
  for (auto& origin : listed) {
    if (origin.starts_with(':')) origin = "http://localhost" + origin;  // the page's short form
  }
  EXPECT_EQ(listed, fixed) << "docs/http-api.md";
}

// Duplicates are dropped after normalising, and the first one keeps its place: "get" and "GET"
// give one GET ahead of POST. With credentials off and a maximum age of zero, those two fields are
// left out altogether, but the Vary fields remain.
TEST(CORSFields, NormalisedListsAndOptionalFields) {
  CORSPolicy p;
  // Trimmed and put in lower case, the first two become the same origin, so three entries give
  // two.
  p.allowOrigins = {" HTTP://Example.COM ", "http://example.com", "http://b"};
  p.allowMethods = {"get", " POST", "GET"};
  p.allowHeaders = {"x-request-id", "X-REQUEST-ID", "accept"};
  p.allowCredentials = false;
  p.maxAge = std::chrono::seconds(0);
  const CORSFields f = deriveCORSFields(p);
  EXPECT_EQ(f.allowedOrigins, (Lines{"http://example.com", "http://b"}));
  EXPECT_EQ(lines(f.normal), (Lines{"Vary: Origin"}));
  EXPECT_EQ(lines(f.preflight),
            (Lines{"Access-Control-Allow-Methods: GET,POST", "Access-Control-Allow-Headers: X-Request-Id,Accept",
                   "Vary: Origin", "Vary: Access-Control-Request-Method", "Vary: Access-Control-Request-Headers"}));
}

TEST(CORSFilter, Outcomes) {
  Router router;
  // The filter runs for requests that match no route as well, which is why a preflight to /nowhere
  // still gets 204 and a GET there carries the cross-origin fields on its 404.
  router.use(newCORSFilter(servicePolicy("ui.example")));
  // Shared by both handlers and set back to zero before each request. It proves that a refusal or
  // a preflight is answered by the filter alone, without reaching a handler.
  int handlerRuns = 0;
  router.handle(Route::Other, "GET", "/health", [&handlerRuns](Context& ctx) -> asio::awaitable<void> {
    ++handlerRuns;
    co_await ctx.answer(200, "text/plain", "fine");
  });
  router.handle(Route::Other, "POST", "/api/mcp/tools/call", [&handlerRuns](Context& ctx) -> asio::awaitable<void> {
    ++handlerRuns;
    co_await ctx.answer(200, "text/plain", "called");
  });

  // The fixed fields of the policy come first and the request's own origin is added last. The
  // lines are compared in order, so moving that field would fail the test.
  const Lines preflight = {"Access-Control-Allow-Credentials: true",
                           "Access-Control-Allow-Methods: GET,POST,OPTIONS",
                           "Access-Control-Allow-Headers: Origin,Content-Type,Accept,X-Request-Id",
                           "Access-Control-Max-Age: 43200",
                           "Vary: Origin",
                           "Vary: Access-Control-Request-Method",
                           "Vary: Access-Control-Request-Headers",
                           "Access-Control-Allow-Origin: http://localhost:5173"};
  // "404 page not found" is 18 bytes long. There are no cross-origin fields, because the rows
  // using this list have no origin or the bridge's own, and the filter lets those through
  // untouched.
  const Lines notFound = {"Content-Type: text/plain", "Content-Length: 18"};
  const Lines refused = {"Content-Length: 0"};
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* origin;  // nullptr: no Origin field
    int status;
    Lines fields;
    const char* body;
    int handlerRuns;
  };
  // Origins are compared with the list as plain text, so a trailing slash, capitals or an added
  // :80 is enough for a refusal. The exception is the request's own host: makeRequest sends Host
  // bridge.test:8095, and an origin with that host and port passes under http or https, without
  // any cross-origin fields.
  const Case cases[] = {
      {"allowed origin", "GET", "/health", "http://localhost:5173", 200,
       {"Access-Control-Allow-Credentials: true", "Vary: Origin", "Access-Control-Allow-Origin: http://localhost:5173",
        "Content-Type: text/plain", "Content-Length: 4"},
       "fine", 1},
      {"UI host origin", "POST", "/api/mcp/tools/call", "http://ui.example:80", 200,
       {"Access-Control-Allow-Credentials: true", "Vary: Origin", "Access-Control-Allow-Origin: http://ui.example:80",
        "Content-Type: text/plain", "Content-Length: 6"},
       "called", 1},
      {"no origin", "GET", "/health", nullptr, 200, {"Content-Type: text/plain", "Content-Length: 4"}, "fine", 1},
      {"empty origin", "GET", "/health", "", 200, {"Content-Type: text/plain", "Content-Length: 4"}, "fine", 1},
      {"own host, not listed", "GET", "/health", "http://bridge.test:8095", 200,
       {"Content-Type: text/plain", "Content-Length: 4"}, "fine", 1},
      {"own host over https", "GET", "/health", "https://bridge.test:8095", 200,
       {"Content-Type: text/plain", "Content-Length: 4"}, "fine", 1},
      {"trailing slash", "GET", "/health", "http://localhost:5173/", 403, refused, "", 0},
      {"capitals", "GET", "/health", "http://LOCALHOST:5173", 403, refused, "", 0},
      {"explicit default port", "GET", "/health", "http://localhost:80", 403, refused, "", 0},
      {"other origin on POST", "POST", "/api/mcp/tools/call", "http://evil.example", 403, refused, "", 0},
      {"preflight on a route path", "OPTIONS", "/api/mcp/tools/call", "http://localhost:5173", 204, preflight, "", 0},
      {"preflight on no route", "OPTIONS", "/nowhere", "http://localhost:5173", 204, preflight, "", 0},
      {"preflight from other origin", "OPTIONS", "/health", "http://evil.example", 403, refused, "", 0},
      {"OPTIONS without origin", "OPTIONS", "/health", nullptr, 404, notFound, "404 page not found", 0},
      {"OPTIONS from own host", "OPTIONS", "/health", "http://bridge.test:8095", 404, notFound, "404 page not found", 0},
      {"unregistered path, allowed origin", "GET", "/nowhere", "http://localhost:5173", 404,
       {"Access-Control-Allow-Credentials: true", "Vary: Origin", "Access-Control-Allow-Origin: http://localhost:5173",
        "Content-Type: text/plain", "Content-Length: 18"},
       "404 page not found", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handlerRuns = 0;
    Request req = makeRequest(c.method, c.target);
    // A null origin leaves the field out, while "" sends it with an empty value; the two rows
    // expect the same answer.
    if (c.origin) req.set("Origin", c.origin);
    const auto served = serveOffline(router, req);
    const auto a = served.answer();
    EXPECT_EQ(a.status, c.status);
    // The first status is read from the bytes written, this one from the context after the request
    // has finished. They must agree.
    EXPECT_EQ(served.status, c.status);
    EXPECT_EQ(a.fieldLines(), c.fields);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(handlerRuns, c.handlerRuns);
  }
}

// The preflight answer states the policy and does not depend on the question: PUT and X-Secret are
// outside the policy, yet the status is still 204 and the fields equal those of a preflight that
// asks for nothing. It is left to the browser to compare the lists and hold back the real request.
TEST(CORSFilter, PreflightIgnoresWhatItIsAskedFor) {
  Router router;
  router.use(newCORSFilter(servicePolicy("ui.example")));
  const auto plain = serveOffline(router, makeRequest("OPTIONS", "/health", {{"Origin", "http://localhost:3000"}}));
  const auto asking = serveOffline(router, makeRequest("OPTIONS", "/health",
                                                       {{"Origin", "http://localhost:3000"},
                                                        {"Access-Control-Request-Method", "PUT"},
                                                        {"Access-Control-Request-Headers", "X-Secret, Authorization"}}));
  EXPECT_EQ(asking.answer().status, 204);
  EXPECT_EQ(asking.answer().fieldLines(), plain.answer().fieldLines());
}

}  // namespace
}  // namespace mcpbridge::http
