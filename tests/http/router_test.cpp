// Router: matching, trailing-slash redirects, the not-found answer, the chain, query decoding
// and path cleaning, all without sockets.
#include <gtest/gtest.h>

#include <algorithm>

#include "http_test_support.hpp"
#include "mcp-http-bridge/http/query.hpp"
#include "mcp-http-bridge/http/request_head.hpp"
#include "mcp-http-bridge/http/router.hpp"
#include "mcp-http-bridge/http/routes.hpp"
#include "mcp-http-bridge/mcp/http_bridge.hpp"

namespace mcpbridge::http {
namespace {

namespace asio = boost::asio;
using httptest::makeRequest;
using httptest::serveOffline;

asio::awaitable<void> answerOK(Context& ctx) { co_await ctx.answer(200, "text/plain", "ok"); }

// The routes include paths that are prefixes of others under a different method, such as GET
// /api/mcp/tools and POST /api/mcp/tools/call, so a match by prefix or by path alone would show
// up.
Router serviceLikeRouter() {
  Router r;
  r.handle(Route::Other, "GET", "/health", answerOK);
  r.handle(Route::Other, "GET", "/api/mcp/tools", answerOK);
  r.handle(Route::Other, "POST", "/api/mcp/tools/call", answerOK);
  r.handle(Route::Other, "GET", "/api/mcp/resources", answerOK);
  r.handle(Route::Other, "GET", "/api/mcp/resources/read", answerOK);
  return r;
}

// A redirect is offered when dropping exactly one trailing slash gives a route of the same method.
// "/health//" loses one slash and becomes "/health/", which is no route, so it is not found.
TEST(RouterMatch, ExactMethodAndPathTrailingSlashOrNotFound) {
  using Kind = Router::Match::Kind;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Kind kind;
    // The registered path for a route or a redirect, without the trailing slash; empty when
    // nothing matched.
    const char* routePath;
  };
  const Case cases[] = {
      {"route", "GET", "/health", Kind::Route, "/health"},
      {"nested route", "POST", "/api/mcp/tools/call", Kind::Route, "/api/mcp/tools/call"},
      {"GET trailing slash", "GET", "/api/mcp/tools/", Kind::Redirect, "/api/mcp/tools"},
      {"POST trailing slash", "POST", "/api/mcp/tools/call/", Kind::Redirect, "/api/mcp/tools/call"},
      {"two trailing slashes", "GET", "/health//", Kind::NotFound, ""},
      {"slash variant of another method's route", "POST", "/health/", Kind::NotFound, ""},
      {"wrong method", "GET", "/api/mcp/tools/call", Kind::NotFound, ""},
      {"wrong method 2", "POST", "/api/mcp/tools", Kind::NotFound, ""},
      {"HEAD has no routes", "HEAD", "/health", Kind::NotFound, ""},
      {"OPTIONS has no routes", "OPTIONS", "/health", Kind::NotFound, ""},
      {"root", "GET", "/", Kind::NotFound, ""},
      {"case matters", "GET", "/HEALTH", Kind::NotFound, ""},
      {"method case matters", "get", "/health", Kind::NotFound, ""},
      {"repeated slash kept", "GET", "//health", Kind::NotFound, ""},
      {"prefix only", "GET", "/api/mcp", Kind::NotFound, ""},
      {"dot segment kept", "GET", "/api/mcp/../health", Kind::NotFound, ""},
  };
  const Router router = serviceLikeRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is compared as given: match does no cleaning, so doubled slashes and dot segments
    // do not reach a route.
    const auto m = router.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.path, c.routePath);
  }
}

TEST(RouterRedirect, LocationFromPathQueryAndForwardedPrefix) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* query;
    const char* want;
  };
  // The prefix is cleaned as a path before unsafe characters, dots among them, are dropped.
  // "/a/./b/../c//d" becomes "/a/c/d"; dropping the dots first would have kept "b". What remains
  // gets one leading slash, so the location stays a path on the same host, and a prefix with
  // nothing left adds nothing.
  const Case cases[] = {
      {"plain", "", "", "/api/mcp/tools"},
      {"query kept raw", "", "uri=a%20b&x=1", "/api/mcp/tools?uri=a%20b&x=1"},
      {"prefix", "/gateway", "", "/gateway/api/mcp/tools"},
      {"prefix with trailing slash", "/gateway/", "q=1", "/gateway/api/mcp/tools?q=1"},
      {"prefix cleaned as a path", "/a/./b/../c//d", "", "/a/c/d/api/mcp/tools"},
      {"unsafe characters dropped", "/pre fix<script>\"%2F", "", "/prefixscript2F/api/mcp/tools"},
      {"no leading slash gets one", "evil.example.com", "", "/evilexamplecom/api/mcp/tools"},
      {"scheme and host cannot escape", "https://evil.example.com/x", "", "/https/evilexamplecom/x/api/mcp/tools"},
      {"slash only", "/", "", "/api/mcp/tools"},
      {"dot only", ".", "", "/api/mcp/tools"},
      {"nothing safe left", "~~~", "", "/api/mcp/tools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redirectLocation("/api/mcp/tools", c.query, c.prefix), c.want);
  }
}

TEST(RouterServe, RedirectAnswersWithoutTheChain) {
  Router router;
  int stageRuns = 0;
  // Counts its runs through a reference, so the zero checked at the end covers both redirects.
  router.use([&stageRuns](Context& ctx) -> asio::awaitable<void> {
    ++stageRuns;
    co_await ctx.next();
  });
  router.handle(Route::Other, "GET", "/api/mcp/resources/read", answerOK);
  router.handle(Route::Other, "POST", "/api/mcp/tools/call", answerOK);

  // The trailing slash is judged on the path alone; the query after it is carried over to the
  // location.
  auto get = serveOffline(router, makeRequest("GET", "/api/mcp/resources/read/?uri=x", {{"X-Forwarded-Prefix", "/p"}}));
  ASSERT_EQ(get.writes.size(), 1u);
  const auto a = get.answer();
  EXPECT_EQ(a.statusLine, "HTTP/1.1 301 Moved Permanently");
  // The length counts the body's final newline: 9 characters up to the opening quote, 31 of
  // location, 2 to close the tag, 17 of text, 4 for the end tag and 1 newline make 64.
  EXPECT_EQ(a.fieldLines(), (std::vector<std::string>{"Location: /p/api/mcp/resources/read?uri=x",
                                                      "Content-Type: text/html; charset=utf-8",
                                                      "Content-Length: 64"}));
  EXPECT_EQ(a.body, "<a href=\"/p/api/mcp/resources/read?uri=x\">Moved Permanently</a>\n");

  auto post = serveOffline(router, makeRequest("POST", "/api/mcp/tools/call/", {}, "{}"));
  const auto b = post.answer();
  // A POST gets 307 because that status makes the client repeat the same method and body, while
  // after a 301 many clients switch to GET. No HTML body is sent with it.
  EXPECT_EQ(b.statusLine, "HTTP/1.1 307 Temporary Redirect");
  EXPECT_EQ(b.fieldLines(), (std::vector<std::string>{"Location: /api/mcp/tools/call", "Content-Length: 0"}));
  EXPECT_EQ(b.body, "");
  EXPECT_EQ(stageRuns, 0);
}

TEST(RouterServe, RedirectBodyEscapesTheLocation) {
  // Quotes turn into numeric references, so a quote in the location cannot end the href attribute
  // early.
  EXPECT_EQ(redirectBody("/x?a=1&b=\"<'>\""), "<a href=\"/x?a=1&amp;b=&#34;&lt;&#39;&gt;&#34;\">Moved Permanently</a>\n");
}

TEST(RouterServe, NotFoundRunsTheChainWithStatusPreset) {
  Router router;
  int seenStatus = 0;
  router.use([&seenStatus](Context& ctx) -> asio::awaitable<void> {
    // Read before next(), so this sees the status the router set ahead of the chain, not one left
    // behind by the answer.
    seenStatus = ctx.status();
    co_await ctx.next();
  });
  router.handle(Route::Other, "GET", "/health", answerOK);

  for (const char* method : {"GET", "HEAD", "POST", "OPTIONS"}) {
    SCOPED_TRACE(method);
    // Cleared for each method, or a 404 left from the previous round would hide a chain that did
    // not run.
    seenStatus = 0;
    auto served = serveOffline(router, makeRequest(method, "/nowhere"));
    EXPECT_EQ(seenStatus, 404);
    EXPECT_EQ(served.status, 404);
    ASSERT_EQ(served.writes.size(), 1u);
    const auto a = served.answer();
    EXPECT_EQ(a.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(a.fieldLines(), (std::vector<std::string>{"Content-Type: text/plain", "Content-Length: 18"}));
    // A HEAD answer carries the length of the body it leaves out.
    EXPECT_EQ(a.body, std::string(method) == "HEAD" ? "" : "404 page not found");
  }
}

TEST(RouterServe, NotFoundAnswerYieldsToAStageThatAnswered) {
  Router router;
  // The stage answers without calling next(). The router must then leave out its own not-found
  // answer, or a second write would follow the 403.
  router.use([](Context& ctx) -> asio::awaitable<void> { co_await ctx.abort(403); });
  router.handle(Route::Other, "GET", "/health", answerOK);

  auto served = serveOffline(router, makeRequest("GET", "/nowhere"));
  ASSERT_EQ(served.writes.size(), 1u);
  EXPECT_EQ(served.status, 403);
  EXPECT_EQ(served.writes.front().substr(0, served.writes.front().find("\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(served.answer().body, "");
}

TEST(RouterServe, ChainRunsInOrderAndAbortStopsIt) {
  std::vector<std::string> trace;
  auto stage = [&trace](std::string name, bool abort) {
    // The name and the flag are copied because the outer call's parameters are gone by the time
    // the stage runs. The trace is held by reference and has to outlive the router's use of it.
    return [&trace, name, abort](Context& ctx) -> asio::awaitable<void> {
      trace.push_back(name + " in");
      if (abort) {
        co_await ctx.abort(409);
      } else {
        co_await ctx.next();
      }
      trace.push_back(name + " out");
    };
  };
  Router router;
  router.use(stage("log", false));
  // A stage that just returns lets the router run the next one.
  router.use([&trace](Context&) -> asio::awaitable<void> {
    trace.push_back("plain");
    co_return;
  });
  router.use(stage("filter", true));
  router.handle(Route::Other, "GET", "/x", [&trace](Context&) -> asio::awaitable<void> {
    trace.push_back("handler");
    co_return;
  });

  auto served = serveOffline(router, makeRequest("GET", "/x"));
  // Abort keeps the handler from running but does not cut off stages already entered: "filter"
  // resumes after its abort, then control returns to "log" behind its next().
  EXPECT_EQ(trace, (std::vector<std::string>{"log in", "plain", "filter in", "filter out", "log out"}));
  EXPECT_EQ(served.status, 409);
  EXPECT_EQ(served.answer().statusLine, "HTTP/1.1 409 Conflict");
  EXPECT_EQ(served.answer().fieldLines(), (std::vector<std::string>{"Content-Length: 0"}));
}

TEST(RouterServe, MatchesThePercentDecodedPath) {
  Router router = serviceLikeRouter();
  EXPECT_EQ(serveOffline(router, makeRequest("GET", "/heal%74h")).status, 200);
  // An escaped slash counts as a separator, because decoding comes before matching.
  EXPECT_EQ(serveOffline(router, makeRequest("GET", "/api%2Fmcp/tools")).status, 200);
  // The slash at the end belongs to the query, so no redirect is made.
  EXPECT_EQ(serveOffline(router, makeRequest("GET", "/health?x=/")).status, 200);
  // A plus stays a plus in a path; it stands for a space in queries alone.
  EXPECT_EQ(serveOffline(router, makeRequest("GET", "/health+")).status, 404);
}

TEST(RouterServe, ARequestCarriesTheLabelItsRouteWasRegisteredWith) {
  Router router;
  // Starts as a label that no case expects, so a stage that failed to run would be noticed.
  Route seen = Route::Preflight;
  router.use([&seen](Context& ctx) -> asio::awaitable<void> {
    co_await ctx.next();
    seen = ctx.route();
  });
  // Registered out of the labels' order: the label is what was given, not a position.
  router.handle(Route::ResourcesRead, "GET", "/b", answerOK);
  router.handle(Route::Health, "GET", "/a", answerOK);
  const struct {
    const char* method;
    const char* target;
    Route want;
  } cases[] = {
      {"GET", "/a", Route::Health},
      {"GET", "/b?x=1", Route::ResourcesRead},
      {"POST", "/a", Route::Other},
      {"GET", "/c", Route::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    seen = Route::Preflight;
    serveOffline(router, makeRequest(c.method, c.target));
    // Compared through the label text, so a mismatch shows names instead of raw enum values.
    EXPECT_EQ(metrics::labelOf(kRouteLabels, seen), metrics::labelOf(kRouteLabels, c.want));
  }
}

// A route added without its label, or a label without its route, fails here.
TEST(ServiceRoutes, EachRouteHasALabelOfItsOwnThatIsItsPath) {
  // The context is never run; the bridge needs an executor just to be built, and the test only
  // lists routes.
  asio::io_context io;
  auto bridge = std::make_shared<HTTPBridge>(io.get_executor(), BridgeOptions{});
  const auto router = newServiceRouter(*bridge);
  std::vector<std::string> got;
  for (const auto& r : router->routes()) {
    // Joined as method, path and label. A route at /a registered with the label of /b would give
    // "GET /a /b", which the wanted list does not hold.
    got.push_back(std::string(r.method) + " " + std::string(r.path) + " " +
                  std::string(metrics::labelOf(kRouteLabels, r.label)));
  }
  std::vector<std::string> want;
  for (const auto& [route, label] : kRouteLabels) {
    // These two label requests that belong to no registered route, so no entry is expected for
    // them.
    if (route == Route::Preflight || route == Route::Other) continue;
    const std::string method = route == Route::ToolsCall ? "POST" : "GET";
    want.push_back(method + " " + std::string(label) + " " + std::string(label));
  }
  // Registration order need not follow the label table, so both lists are sorted. As they stay
  // vectors, a route registered twice still fails the comparison.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(RouterServe, AnswerWithoutHandlerOutputIsAnEmpty200) {
  Router router;
  // The handler returns without answering, which leaves the router to send the default status with
  // no body.
  router.handle(Route::Other, "GET", "/quiet", [](Context&) -> asio::awaitable<void> { co_return; });
  auto served = serveOffline(router, makeRequest("GET", "/quiet"));
  EXPECT_EQ(served.answer().statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(served.answer().fieldLines(), (std::vector<std::string>{"Content-Length: 0"}));
}

TEST(RouterServe, ConnectionFieldFollowsKeepAlive) {
  Router router = serviceLikeRouter();
  struct Case {
    const char* name;
    unsigned version;
    const char* connection;
    const char* want;  // the Connection field sent, "" for none
  };
  // HTTP/1.1 keeps a connection open by default, so the field is sent there just to announce a
  // close. For HTTP/1.0 the answer states the outcome both ways, even when it closes by default.
  const Case cases[] = {
      {"1.1 default", 11, nullptr, ""},
      {"1.1 close", 11, "close", "close"},
      {"1.0 default", 10, nullptr, "close"},
      {"1.0 keep-alive", 10, "keep-alive", "keep-alive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = makeRequest("GET", "/health", {}, {}, c.version);
    // A null entry means the request has no Connection field at all, which differs from an empty
    // one.
    if (c.connection) req.set("Connection", c.connection);
    EXPECT_EQ(serveOffline(router, req).answer().field("Connection"), c.want);
  }
}

TEST(RouterServe, FailedWriteIsRecordedAsGeneralError) {
  Router router = serviceLikeRouter();
  // The last argument is the error the offline write reports. The recorded message names the
  // server's end first and the peer after the arrow.
  auto served = serveOffline(router, makeRequest("GET", "/health"), "192.0.2.7:40000",
                             make_error_code(boost::system::errc::broken_pipe));
  ASSERT_EQ(served.errors.size(), 1u);
  EXPECT_EQ(served.errors[0].kind, RecordedError::Kind::General);
  EXPECT_EQ(served.errors[0].message, "write tcp 198.51.100.1:8095->192.0.2.7:40000: write: broken pipe");
  // The status was settled before the write failed, so the failure shows in the error list and not
  // in the status.
  EXPECT_EQ(served.status, 200);
}

TEST(DescribeRequest, TargetsAndHosts) {
  struct Case {
    const char* name;
    Request request;
    bool ok;
    const char* path;
    const char* query;
    const char* host;
  };
  Request noHost11 = makeRequest("GET", "/health");
  // makeRequest supplies a Host when none is given, as the default host in the table shows, so a
  // request without one needs it erased.
  noHost11.erase("Host");
  Request noHost10 = makeRequest("GET", "/health", {}, {}, 10);
  noHost10.erase("Host");
  Request twoHosts = makeRequest("GET", "/health", {{"Host", "a"}, {"Host", "b"}});
  // The path is percent-decoded while the query stays raw: "/a%20b?x=%41&y" gives "/a b" and
  // "x=%41&y". A target in absolute form takes the host from the target, even against a differing
  // Host field.
  const Case cases[] = {
      {"origin form", makeRequest("GET", "/a%20b?x=%41&y"), true, "/a b", "x=%41&y", "bridge.test:8095"},
      {"query starts at the first ?", makeRequest("GET", "/p?a?b"), true, "/p", "a?b", "bridge.test:8095"},
      {"absolute form takes its authority", makeRequest("GET", "http://other:1/health?q", {{"Host", "x"}}), true,
       "/health", "q", "other:1"},
      {"absolute form without a path", makeRequest("GET", "http://other"), true, "/", "", "other"},
      {"asterisk", makeRequest("OPTIONS", "*"), true, "*", "", "bridge.test:8095"},
      {"bad escape", makeRequest("GET", "/a%zz"), false, "", "", ""},
      {"relative target", makeRequest("GET", "health"), false, "", "", ""},
      {"HTTP/1.1 without Host", noHost11, false, "", "", ""},
      {"HTTP/1.0 without Host", noHost10, true, "/health", "", ""},
      {"two Host fields", twoHosts, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = describeRequest(c.request, "p", "l");
    ASSERT_EQ(info.has_value(), c.ok);
    // A refused request has no description to read; its empty path, query and host columns are
    // fillers.
    if (!info) continue;
    EXPECT_EQ(info->path, c.path);
    EXPECT_EQ(info->rawQuery, c.query);
    EXPECT_EQ(info->host, c.host);
  }
}

TEST(QueryDecode, PiecesNamesAndValues) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    const char* raw;
    Params want;
  };
  // A bad piece is dropped by itself and its neighbours survive: in "uri=%zz&uri=%4&ok=%41" the
  // first escape is not hex and the second is cut short, leaving ok=A. Pieces are split at & and =
  // before decoding, so an escaped separator stays part of its value.
  const Case cases[] = {
      {"empty", "", {}},
      {"one", "uri=a", {{"uri", "a"}}},
      {"repeated name keeps order", "uri=a&uri=b", {{"uri", "a"}, {"uri", "b"}}},
      {"plus is a space, %2B a plus", "a=x+y&b=x%2By", {{"a", "x y"}, {"b", "x+y"}}},
      {"escapes in names and values", "%75ri=%2Fp%20q", {{"uri", "/p q"}}},
      {"no = gives an empty value", "flag&uri=", {{"flag", ""}, {"uri", ""}}},
      {"split at the first =", "a=b=c", {{"a", "b=c"}}},
      {"empty pieces skipped", "&&a=1&", {{"a", "1"}}},
      {"semicolon drops the piece", "uri=a;b&x=1", {{"x", "1"}}},
      {"malformed escape drops the piece", "uri=%zz&uri=%4&ok=%41", {{"ok", "A"}}},
      {"empty name kept", "=v", {{"", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeQuery(c.raw).params, c.want);
  }
  // Names are compared with case, so "URI" is passed over and the second piece is found.
  EXPECT_EQ(*decodeQuery("URI=x&uri=y").first("uri"), "y");
  // An absent name gives a null pointer, so callers must test it before reading the value.
  EXPECT_EQ(decodeQuery("URI=x").first("uri"), nullptr);
}

TEST(PathClean, SlashesAndDotSegments) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A ".." removes the segment before it. In "/a/../../b" the first removes "a" and the second has
  // nothing left above the root, giving "/b". A relative path keeps a leading ".." it cannot
  // resolve, and an empty result is written as ".".
  const Case cases[] = {
      {"", "."},          {"/", "/"},           {"//a///b/", "/a/b"}, {"/a/./b/.", "/a/b"},
      {"/a/../../b", "/b"}, {"/..", "/"},        {"a/b/../c", "a/c"},  {"../a", "../a"},
      {"a/..", "."},       {"./", "."},          {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(HeaderFields, CanonicalNamesSetAddAndCopy) {
  // The first letter and each letter after a hyphen are raised and the others lowered, so "ID"
  // becomes "Id".
  EXPECT_EQ(canonicalHeaderKey("x-request-ID"), "X-Request-Id");
  EXPECT_EQ(canonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("a--b"), "A--B");

  HeaderFields h;
  h.add("vary", "A");
  h.set("content-type", "text/plain");
  h.add("Vary", "B");
  h.set("VARY", "C");  // replaces both values, in the first one's place
  // Names are stored in canonical form, so "VARY" reads back as "Vary" and matches the two values
  // added under other spellings.
  EXPECT_EQ(h.fields(), (std::vector<HeaderFields::Field>{{"Vary", "C"}, {"Content-Type", "text/plain"}}));

  HeaderFields prepared;
  prepared.add("Vary", "Origin");
  prepared.add("Vary", "Access-Control-Request-Method");
  // Copying replaces fields of the same name and leaves the others: the old "C" goes, and both
  // prepared Vary values arrive in order after Content-Type.
  h.copyFrom(prepared);
  EXPECT_EQ(h.fields(), (std::vector<HeaderFields::Field>{
                            {"Content-Type", "text/plain"}, {"Vary", "Origin"}, {"Vary", "Access-Control-Request-Method"}}));
  // With several values under one name, get returns the first.
  EXPECT_EQ(*h.get("vary"), "Origin");
}

}  // namespace
}  // namespace mcpbridge::http
