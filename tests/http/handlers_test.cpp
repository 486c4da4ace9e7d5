// Handlers against a scripted bridge: the JSON-RPC calls they make and the answers they give.
#include <gtest/gtest.h>

#include "http_test_support.hpp"
#include "mcp-http-bridge/http/handlers.hpp"

namespace mcpbridge::http {
namespace {

namespace asio = boost::asio;
using httptest::makeRequest;
using httptest::serveOffline;

// Records every request and answers each with the scripted reply.
struct ScriptedBridge {
  // The arguments of one sendRequest call. An empty `params` means that none were passed, which is
  // different from passing a JSON null.
  struct Call {
    std::string jsonrpc;
    json::Value id;
    std::string method;
    std::optional<json::Value> params;
  };
  std::vector<Call> calls;
  // By default a success without a result: the outer value is present and the inner optional is
  // empty. A test that sets no reply therefore gets the body `null`.
  Expected<std::optional<json::Value>> reply{std::optional<json::Value>{}};

  // The parameters are taken by value, so the coroutine owns them however late it starts. The
  // reply is copied out, not moved, and stays in place for further calls.
  asio::awaitable<Expected<std::optional<json::Value>>> sendRequest(std::string jsonrpc, json::Value id,
                                                                    std::string method,
                                                                    std::optional<json::Value> params) {
    calls.push_back(Call{std::move(jsonrpc), std::move(id), std::move(method), std::move(params)});
    co_return reply;
  }
};
// Checks the fake against the handlers' concept here, so a changed sendRequest signature fails at
// this line and not deep inside a handler template.
static_assert(MCPRequester<ScriptedBridge>);

std::string encoded(const std::optional<json::Value>& v) { return v ? json::encode(*v).value() : "<none>"; }

// For the tests' own literals, which must be well-formed JSON: the result is unwrapped without a
// check.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// A router with the five routes, wired to its own scripted bridge. The route lambdas capture
// `this`, so a Service must stay where it was built; copying or moving it would leave the routes
// pointing at the old object's bridge.
struct Service {
  ScriptedBridge bridge;
  Router router;
  Service() {
    // Registered directly, without a lambda, because this handler takes no bridge.
    router.handle(Route::Health, "GET", "/health", handleHealth);
    router.handle(Route::Tools, "GET", "/api/mcp/tools",
                  [this](Context& ctx) { return handleListTools(bridge, ctx); });
    router.handle(Route::ToolsCall, "POST", "/api/mcp/tools/call",
                  [this](Context& ctx) { return handleCallTool(bridge, ctx); });
    router.handle(Route::Resources, "GET", "/api/mcp/resources",
                  [this](Context& ctx) { return handleListResources(bridge, ctx); });
    router.handle(Route::ResourcesRead, "GET", "/api/mcp/resources/read",
                  [this](Context& ctx) { return handleReadResource(bridge, ctx); });
  }
};

// The complete field list of a JSON answer, in the order sent. The tests compare it exactly, so an
// extra field also fails them.
std::vector<std::string> kJSONFields(std::size_t length) {
  return {"Content-Type: application/json; charset=utf-8", "Content-Length: " + std::to_string(length)};
}

TEST(Handlers, HealthNeedsNoBridge) {
  Service s;
  const auto a = serveOffline(s.router, makeRequest("GET", "/health")).answer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"service":"velloran-coordinator-http-bridge","status":"healthy","version":"1.0.0"})");
  EXPECT_EQ(a.fieldLines(), kJSONFields(a.body.size()));
  EXPECT_TRUE(s.bridge.calls.empty());
}

// The same reply, with a "tools" member, is used for both listings: the result is passed on
// without a look at its shape.
TEST(Handlers, ListingsSendMethodWithoutParamsAndAnswerTheResult) {
  struct Case {
    const char* name;
    const char* target;
    const char* method;
  };
  const Case cases[] = {{"tools", "/api/mcp/tools", "tools/list"}, {"resources", "/api/mcp/resources", "resources/list"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    s.bridge.reply = std::optional<json::Value>(parsed(R"({"tools":[{"name":"echo","b":1,"a":"<&>"}]})"));
    const auto a = serveOffline(s.router, makeRequest("GET", c.target, {{"X-Request-ID", "abc"}})).answer();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"tools":[{"a":"\u003c\u0026\u003e","b":1,"name":"echo"}]})");
    EXPECT_EQ(a.fieldLines(), kJSONFields(a.body.size()));
    // An assertion that ends the test, since the lines below index the first call and there might
    // be none. The exact count also rules out a second call for one request.
    ASSERT_EQ(s.bridge.calls.size(), 1u);
    EXPECT_EQ(s.bridge.calls[0].jsonrpc, "2.0");
    EXPECT_EQ(s.bridge.calls[0].id, json::Value("abc"));
    EXPECT_EQ(s.bridge.calls[0].method, c.method);
    EXPECT_FALSE(s.bridge.calls[0].params.has_value());
  }
}

// The id sent to the bridge is a JSON text in every row: a missing header gives "" and not null,
// and "7" does not become a number. Outer spaces are gone from the value, while the one inside
// stays.
TEST(Handlers, RequestIDIsTheFirstHeaderValueOrEmptyText) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    json::Value want;
  };
  const Case cases[] = {
      {"absent", {}, json::Value("")},
      {"any letter case", {{"x-request-id", "r-7"}}, json::Value("r-7")},
      {"first of two", {{"X-Request-ID", "one"}, {"X-Request-Id", "two"}}, json::Value("one")},
      {"digits stay text", {{"X-Request-ID", "7"}}, json::Value("7")},
      {"used unchanged", {{"X-Request-ID", " a b "}}, json::Value("a b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    Request req = makeRequest("GET", "/api/mcp/tools");
    // insert adds a further field where set would replace the earlier one, and the row with two
    // ids needs both to be present.
    for (const auto& [n, v] : c.fields) req.insert(n, v);
    serveOffline(s.router, req);
    ASSERT_EQ(s.bridge.calls.size(), 1u);
    EXPECT_EQ(s.bridge.calls[0].id, c.want);
  }
}

// A result that is absent still counts as success and is answered as `null`. Any error in the
// table becomes a 500 with its full text in the body; a wrapped one reads prefix first, so "failed
// to write request: " and "broken pipe" are joined into one message.
TEST(Handlers, BridgeOutcomes) {
  struct Case {
    const char* name;
    Expected<std::optional<json::Value>> reply;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"absent result", std::optional<json::Value>{}, 200, "null"},
      {"empty result", std::optional<json::Value>(json::Value::object()), 200, "{}"},
      {"time-out", Error("request timeout after 10s"), 500, R"({"error":"request timeout after 10s"})"},
      {"MCP error", Error("MCP error -32601: Method not found"), 500,
       R"({"error":"MCP error -32601: Method not found"})"},
      {"write failure", Error::wrap("failed to write request: ", Error("broken pipe")), 500,
       R"({"error":"failed to write request: broken pipe"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    s.bridge.reply = c.reply;
    const auto a = serveOffline(s.router, makeRequest("GET", "/api/mcp/resources")).answer();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.fieldLines(), kJSONFields(a.body.size()));
  }
}

TEST(Handlers, ReadResourceTakesTheFirstDecodedURI) {
  struct Case {
    const char* name;
    const char* target;
    const char* sentURI;  // nullptr: answered 400 without a call
  };
  // The query is cut at `&`, and a piece that contains a semicolon is dropped whole:
  // `uri=a;b&uri=c` leaves `uri=c`, so "c" is sent. An empty first value is not skipped, so
  // `uri=&uri=b` is refused although a later value exists.
  const Case cases[] = {
      {"plain", "/api/mcp/resources/read?uri=file:///a.txt", "file:///a.txt"},
      {"first of two", "/api/mcp/resources/read?uri=a&uri=b", "a"},
      {"plus is a space", "/api/mcp/resources/read?uri=a+b", "a b"},
      {"escaped plus", "/api/mcp/resources/read?uri=a%2Bb", "a+b"},
      {"empty first, later one ignored", "/api/mcp/resources/read?uri=&uri=b", nullptr},
      {"semicolon piece dropped", "/api/mcp/resources/read?uri=a;b&uri=c", "c"},
      {"only a semicolon piece", "/api/mcp/resources/read?uri=a;b", nullptr},
      {"empty", "/api/mcp/resources/read?uri=", nullptr},
      {"absent", "/api/mcp/resources/read", nullptr},
      {"name is case-sensitive", "/api/mcp/resources/read?URI=a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    s.bridge.reply = std::optional<json::Value>(parsed(R"({"contents":[]})"));
    const auto a = serveOffline(s.router, makeRequest("GET", c.target)).answer();
    // The parameter is checked before the bridge is asked, so the refusal leaves no call behind.
    // The `continue` is needed because the checks further down read the first recorded call.
    if (c.sentURI == nullptr) {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, R"({"error":"uri parameter required"})");
      EXPECT_EQ(a.fieldLines(), kJSONFields(a.body.size()));
      EXPECT_TRUE(s.bridge.calls.empty());
      continue;
    }
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"contents":[]})");
    ASSERT_EQ(s.bridge.calls.size(), 1u);
    EXPECT_EQ(s.bridge.calls[0].method, "resources/read");
    // Both sides are compared as encoded text, so the params must be an object with `uri` as its
    // one member.
    json::Value want = json::Value::object();
    want.set("uri", json::Value(c.sentURI));
    EXPECT_EQ(encoded(s.bridge.calls[0].params), encoded(want));
  }
}

TEST(Handlers, CallToolBodies) {
  struct Case {
    const char* name;
    std::string body;
    const char* params;  // nullptr: 400 "invalid request body", no call
  };
  // The params always carry both members: missing arguments are sent as null and a missing name as
  // "", so the bodies `null` and `{}` give the same call. Reading stops after the first JSON
  // value, which is why trailing text passes, but a wrong type for the body, the name or the
  // arguments is refused, as is a leading byte-order mark.
  const Case cases[] = {
      {"name and arguments", R"({"name":"echo","arguments":{"text":"hi","b":1,"a":2}})",
       R"({"arguments":{"a":2,"b":1,"text":"hi"},"name":"echo"})"},
      {"only a name", R"({"name":"echo"})", R"({"arguments":null,"name":"echo"})"},
      {"null", "null", R"({"arguments":null,"name":""})"},
      {"empty object", "{}", R"({"arguments":null,"name":""})"},
      {"text after the value ignored", R"({"name":"x"} trailing [)", R"({"arguments":null,"name":"x"})"},
      {"other members ignored", R"({"name":"x","extra":[1,2]})", R"({"arguments":null,"name":"x"})"},
      {"empty", "", nullptr},
      {"whitespace", "  \n", nullptr},
      {"truncated", R"({"name":"x")", nullptr},
      {"top-level array", "[]", nullptr},
      {"name a number", R"({"name":5})", nullptr},
      {"arguments an array", R"({"arguments":[]})", nullptr},
      {"arguments a text", R"({"arguments":"x"})", nullptr},
      {"byte-order mark", "\xEF\xBB\xBF{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    s.bridge.reply = std::optional<json::Value>(parsed(R"({"content":[],"isError":false})"));
    const auto served = serveOffline(s.router, makeRequest("POST", "/api/mcp/tools/call", {{"X-Request-ID", "r-8"}}, c.body));
    const auto a = served.answer();
    if (c.params == nullptr) {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, R"({"error":"invalid request body"})");
      EXPECT_EQ(a.fieldLines(), kJSONFields(a.body.size()));
      EXPECT_TRUE(s.bridge.calls.empty());
      // Besides the 400 answer, the failure is recorded once on the context as a binding error.
      // Accepted bodies must leave that list empty.
      ASSERT_EQ(served.errors.size(), 1u);
      EXPECT_EQ(served.errors[0].kind, RecordedError::Kind::Binding);
      continue;
    }
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"content":[],"isError":false})");
    EXPECT_TRUE(served.errors.empty());
    ASSERT_EQ(s.bridge.calls.size(), 1u);
    EXPECT_EQ(s.bridge.calls[0].method, "tools/call");
    EXPECT_EQ(s.bridge.calls[0].id, json::Value("r-8"));
    EXPECT_EQ(encoded(s.bridge.calls[0].params), c.params);
  }
}

TEST(Handlers, ContentTypeAlreadySetIsKept) {
  Service s;
  // Replaces the router filled by the constructor, so that the middleware below applies and the
  // tools route is the one route left.
  s.router = Router();
  // The field has to be set before next(), because the handler writes its answer while next()
  // runs. A handler that set its own media type regardless would overwrite it and fail the test.
  s.router.use([](Context& ctx) -> asio::awaitable<void> {
    ctx.setHeader("Content-Type", "application/vnd.test+json");
    co_await ctx.next();
  });
  s.router.handle(Route::Tools, "GET", "/api/mcp/tools",
                  [&s](Context& ctx) { return handleListTools(s.bridge, ctx); });
  const auto a = serveOffline(s.router, makeRequest("GET", "/api/mcp/tools")).answer();
  EXPECT_EQ(a.field("Content-Type"), "application/vnd.test+json");
  EXPECT_EQ(a.body, "null");
}

}  // namespace
}  // namespace mcpbridge::http
