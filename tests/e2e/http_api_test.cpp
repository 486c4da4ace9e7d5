// The HTTP front end of the built service, end to end against the scripted MCP server: the
// route table, the router's own 404 and redirect answers, the 400 and 500 answers, the access
// log on standard output and the cross-origin outcomes. One service serves the whole suite;
// each test uses paths or ids of its own, so its access-log records can be told apart.
#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/files.hpp"
#include "e2e/http_client.hpp"
#include "e2e/log_text.hpp"
#include "e2e/service.hpp"

namespace mcpbridge::e2e {
namespace {

using Lines = std::vector<std::string>;

// Compared in full against the Content-Type of the JSON answers, errors included, so a change of
// charset or spacing fails the tests.
const std::string kJSON = "application/json; charset=utf-8";
// Bodies are compared byte for byte, so the order of the members counts as much as their values.
const std::string kHealthBody = R"({"service":"velloran-coordinator-http-bridge","status":"healthy","version":"1.0.0"})";

// GoogleTest builds a new fixture object for each test, so whatever must outlive one test is
// static here. The service's log and its MCP record file keep growing through the suite, which is
// why lookups go by path or request id and not by position.
class HTTPApi : public ::testing::Test {
 protected:
  // The service object has to exist before the options are filled in, because its `file()`
  // supplies the path handed over in FAKE_MCP_RECORD. Tests read that same path back to see what
  // reached the MCP server.
  static void SetUpTestSuite() {
    service_ = new Service();
    ServiceOptions options;
    options.env = {{"FAKE_MCP_RECORD", service_->file("mcp-stdin")}};
    ASSERT_TRUE(service_->start(options));
    ASSERT_TRUE(service_->waitReady());
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // Both accessors dereference the shared pointer, so they may be used only between suite set-up
  // and tear-down.
  static std::uint16_t port() { return service_->port(); }
  static Service& service() { return *service_; }

  // The access-log records whose quoted path is exactly `path`, waiting until `count` are there
  // (count 0: as they stand now).
  static Lines records(const std::string& path, std::size_t count) {
    // The space and both quotes are part of the match, which makes it exact: a search for /health/
    // finds neither "/health" nor "/health//", though other tests request both.
    const std::string tail = " \"" + path + "\"";
    Lines found;
    // The result of the wait is dropped on purpose: after five seconds the caller gets whatever
    // was found, perhaps fewer than `count`, and must check the size itself. With count 0 the
    // first pass already satisfies the condition.
    eventually([&] {
      // Each pass reads the whole log again, so matches from the pass before must go or they would
      // be counted twice.
      found.clear();
      for (const auto& line : splitLines(service_->stdoutText())) {
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
          found.push_back(line);
        }
      }
      return found.size() >= count;
    }, 5s);
    return found;
  }

  // The cross-origin fields of an answer, in the order received.
  static Lines corsFields(const HttpResponse& r) {
    Lines out;
    for (const auto& [name, value] : r.headers) {
      // Repeated fields stay separate entries, so the three Vary fields of a preflight answer give
      // three lines. The comparison of names is case-sensitive.
      if (name.rfind("Access-Control-", 0) == 0 || name == "Vary") out.push_back(name + ": " + value);
    }
    return out;
  }

 private:
  static Service* service_;
};

Service* HTTPApi::service_ = nullptr;

TEST_F(HTTPApi, RouteTable) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    Env headers;
    std::string body;
    std::string wantBody;
  };
  const Case cases[] = {
      {"health", "GET", "/health", {}, "", kHealthBody},
      {"call tool", "POST", "/api/mcp/tools/call", {{"X-Request-ID", "routes-1"}},
       R"({"name":"echo","arguments":{"b":[1,2.50],"a":"<x>"}})",
       R"({"arguments":{"a":"\u003cx\u003e","b":[1,2.5]},"id":"routes-1"})"},
      {"list resources", "GET", "/api/mcp/resources", {},
       "", R"({"resources":[{"mimeType":"text/plain","name":"a","uri":"fake://a"}]})"},
      {"read resource", "GET", "/api/mcp/resources/read?uri=fake%3A%2F%2Fa+b&uri=other", {}, "",
       R"({"contents":[{"mimeType":"text/plain","text":"content of fake://a b","uri":"fake://a b"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = http(port(), c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), kJSON);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.body, c.wantBody);
  }
  // Only the start of the tools answer is checked; searching backwards from position 0 makes
  // `rfind` a prefix test.
  const auto tools = http(port(), "GET", "/api/mcp/tools", {{"X-Request-ID", "routes-2"}});
  EXPECT_EQ(tools.status, 200);
  EXPECT_EQ(tools.body.rfind(R"({"tools":[{"description":)", 0), 0u) << tools.body;
  // The X-Request-ID header must arrive as the id of the JSON-RPC request. The closing brace and
  // newline right after the method show that the line carries no params member.
  EXPECT_TRUE(eventually([] {
    return readFile(service().file("mcp-stdin")).find(R"({"jsonrpc":"2.0","id":"routes-2","method":"tools/list"})" "\n") !=
           std::string::npos;
  }));
}

TEST_F(HTTPApi, RejectedInputAndFailedCalls) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string wantBody;
  };
  // Input the bridge cannot use gives 400, an error reported by the MCP server gives 500 with its
  // code and message in the text, and a reply without a result still counts as success, with the
  // JSON literal null as body. A missing uri and an empty one get the same answer.
  const Case cases[] = {
      {"undecodable body", "POST", "/api/mcp/tools/call", R"({"name":5})", 400, R"({"error":"invalid request body"})"},
      {"empty body", "POST", "/api/mcp/tools/call", "", 400, R"({"error":"invalid request body"})"},
      {"no uri", "GET", "/api/mcp/resources/read", "", 400, R"({"error":"uri parameter required"})"},
      {"empty uri", "GET", "/api/mcp/resources/read?uri=", "", 400, R"({"error":"uri parameter required"})"},
      {"MCP error", "POST", "/api/mcp/tools/call",
       R"({"name":"error","arguments":{"code":-32601,"message":"Method not found"}})", 500,
       R"({"error":"MCP error -32601: Method not found"})"},
      {"absent result", "POST", "/api/mcp/tools/call", R"({"name":"result","arguments":{"omit":true}})", 200,
       "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = http(port(), c.method, c.target, {}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), kJSON);
    EXPECT_EQ(r.body, c.wantBody);
  }
}

TEST_F(HTTPApi, NotFoundAnswers) {
  struct Case {
    const char* method;
    const char* target;
  };
  // A known path with the wrong method is answered as 404, not 405, and HEAD does not fall back to
  // the GET route. Paths are case-sensitive, and doubled slashes are neither collapsed nor
  // redirected.
  const Case cases[] = {
      {"GET", "/api/mcp/tools/call"}, {"POST", "/api/mcp/tools"}, {"HEAD", "/health"},     {"GET", "/"},
      {"GET", "/HEALTH"},             {"GET", "//health"},        {"GET", "/health//"},    {"GET", "/api/mcp"},
      {"PUT", "/health"},             {"DELETE", "/api/mcp/tools"}, {"OPTIONS", "/health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto r = http(port(), c.method, c.target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    // "404 page not found" is 18 bytes long. HEAD announces the same length although its body is
    // empty.
    EXPECT_EQ(r.header("Content-Length"), "18");
    EXPECT_EQ(r.body, std::string(c.method) == "HEAD" ? "" : "404 page not found");
    EXPECT_EQ(r.header("Allow"), "");
  }
}

TEST_F(HTTPApi, TrailingSlashRedirectsSkipTheChain) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    Env headers;
    int status;
    std::string location;
    std::string body;
  };
  // GET is redirected with 301 and a small HTML body, POST with 307, which obliges the client to
  // repeat the method and body, and with no body at all. The query survives the move. The prefix
  // /bridge/ joins /health as /bridge/health, without a doubled slash.
  const Case cases[] = {
      {"GET", "GET", "/api/mcp/tools/", {}, 301, "/api/mcp/tools",
       "<a href=\"/api/mcp/tools\">Moved Permanently</a>\n"},
      {"GET with query", "GET", "/api/mcp/resources/read/?uri=x", {}, 301, "/api/mcp/resources/read?uri=x",
       "<a href=\"/api/mcp/resources/read?uri=x\">Moved Permanently</a>\n"},
      {"POST", "POST", "/api/mcp/tools/call/", {}, 307, "/api/mcp/tools/call", ""},
      {"forwarded prefix", "GET", "/health/", {{"X-Forwarded-Prefix", "/bridge/"}}, 301, "/bridge/health",
       "<a href=\"/bridge/health\">Moved Permanently</a>\n"},
      {"allowed origin gets no fields", "GET", "/health/", {{"Origin", "http://localhost:5173"}}, 301, "/health",
       "<a href=\"/health\">Moved Permanently</a>\n"},
      {"refused origin is not refused", "GET", "/health/", {{"Origin", "http://evil.example"}}, 301, "/health",
       "<a href=\"/health\">Moved Permanently</a>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = http(port(), c.method, c.target, c.headers, std::string(c.method) == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Location"), c.location);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), c.body.empty() ? "" : "text/html; charset=utf-8");
    EXPECT_EQ(corsFields(r), Lines{});
  }
  // The redirected requests left no access-log record, though a request after them did.
  http(port(), "GET", "/after-redirects");
  // Records can appear after their answer, so the checks for absence below wait for this later
  // request first. Without that, they could pass merely because the log was lagging.
  records("/after-redirects", 1);
  EXPECT_EQ(records("/api/mcp/tools/", 0).size(), 0u);
  EXPECT_EQ(records("/health/", 0).size(), 0u);
  EXPECT_EQ(records("/api/mcp/resources/read/?uri=x", 0).size(), 0u);
}

TEST_F(HTTPApi, AccessLogRecords) {
  http(port(), "GET", "/log-a?uri=a%20b&x=%0A");
  http(port(), "DELETE", "/log-b%0Ac", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}});
  http(port(), "POST", "/api/mcp/tools/call", {{"X-Request-ID", "log-c"}, {"X-Real-IP", "2001:db8::7"}},
       R"({"name":"result","arguments":{"omit":true}})");
  http(port(), "OPTIONS", "/log-d", {{"Origin", "http://localhost:3000"}});
  http(port(), "GET", "/log-e", {{"Origin", "http://localhost:3000/"}, {"X-Forwarded-For", "not-an-ip"}});

  // The `re` delimiter is needed because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string. Groups 1 to 3 are status, client and method.
  const std::regex record(
      R"re(\[ROUTER\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| +\S+ \| +(\S*) \| ([A-Z]+) +"(.*)")re");
  struct Case {
    std::string path;
    const char* status;
    const char* client;
    const char* method;
  };
  // The query is logged as sent, with %20 and %0A intact, while the path is logged decoded and
  // then escaped: %0A turns into a backslash and an n, so the record stays on one line. The client
  // is the first X-Forwarded-For entry, and a value that is no address falls back to the peer,
  // 127.0.0.1.
  const Case cases[] = {
      {"/log-a?uri=a%20b&x=%0A", "404", "127.0.0.1", "GET"},
      {"/log-b\\nc", "404", "203.0.113.9", "DELETE"},
      {"/log-d", "204", "127.0.0.1", "OPTIONS"},
      {"/log-e", "403", "127.0.0.1", "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto found = records(c.path, 1);
    // Each of these paths is requested once in the suite, so a second record would be a duplicate.
    // Stopping here also protects the access to `found[0]`.
    ASSERT_EQ(found.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(found[0], m, record)) << found[0];
    EXPECT_EQ(m[1], c.status);
    EXPECT_EQ(m[2], c.client);
    EXPECT_EQ(m[3], c.method);
    // The latency column is 13 characters wide and the client column 15; the micro sign is one
    // character of two bytes.
    const std::string columns = std::regex_replace(found[0], std::regex("µ"), "u");
    // The offsets follow from the fixed layout: 9 characters of tag, 19 of date and time with a
    // dash, then separator, three-digit status and separator bring the latency to 39. Adding 13
    // gives the separator at 52, the client starts at 55, and 15 more end it at 70.
    EXPECT_EQ(columns.find(" | ", 39), 52u) << found[0];
    EXPECT_EQ(columns.find(" |", 55), 70u) << found[0];
  }
  const auto calls = records("/api/mcp/tools/call", 1);
  ASSERT_FALSE(calls.empty());
  // Other tests call this path too, so any one record may match. The address has 11 characters and
  // is padded on the left to 15, hence four spaces after the separator's own. It comes from
  // X-Real-IP.
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& line) {
    return line.find("|     2001:db8::7 | POST     \"/api/mcp/tools/call\"") != std::string::npos;
  }));
  // Standard output is not a terminal here: no colour anywhere, and nothing but records.
  const std::string out = service().stdoutText();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  for (const auto& line : splitLines(out)) EXPECT_EQ(line.rfind("[ROUTER] ", 0), 0u) << line;
}

TEST_F(HTTPApi, OptionsAsteriskIsAnsweredBeforeTheRouter) {
  const std::string answer =
      rawExchange(port(), "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
                          "Connection: close\r\n\r\n");
  // The origin sent here gets 403 on ordinary paths, so a 200 shows that the cross-origin check
  // was not reached.
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << answer;
  // Ending on the blank line after the header means that no body followed.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
  http(port(), "GET", "/after-asterisk");
  records("/after-asterisk", 1);
  EXPECT_EQ(records("*", 0).size(), 0u);
}

TEST_F(HTTPApi, CrossOriginOutcomes) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port());
  // Order matters, since the fields are compared as received: Vary stands before the allowed
  // origin.
  const Lines normal = {"Access-Control-Allow-Credentials: true", "Vary: Origin",
                        "Access-Control-Allow-Origin: http://localhost:5173"};
  // The lists are fixed and not echoed: the requests below ask for PUT and X-Other, and neither
  // appears. The maximum age is in seconds, so 43200 is 12 hours.
  const Lines preflight = {"Access-Control-Allow-Credentials: true",
                           "Access-Control-Allow-Methods: GET,POST,OPTIONS",
                           "Access-Control-Allow-Headers: Origin,Content-Type,Accept,X-Request-Id",
                           "Access-Control-Max-Age: 43200",
                           "Vary: Origin",
                           "Vary: Access-Control-Request-Method",
                           "Vary: Access-Control-Request-Headers",
                           "Access-Control-Allow-Origin: http://localhost:5173"};
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string origin;
    int status;
    Lines fields;
    std::string body;
  };
  // Origins are matched as exact text, so a trailing slash, a capital letter or an explicit :80 is
  // refused. A permitted preflight gets 204 even where no route exists, and a permitted GET keeps
  // its fields on 400 and 404. The service's own origin is treated like no origin: no fields are
  // added and the router decides, which is why its OPTIONS ends in 404.
  const Case cases[] = {
      {"allowed, handler answers", "GET", "/health", "http://localhost:5173", 200, normal, kHealthBody},
      {"allowed, rejected input", "GET", "/api/mcp/resources/read", "http://localhost:5173", 400, normal,
       R"({"error":"uri parameter required"})"},
      {"allowed, no route", "GET", "/cors-none", "http://localhost:5173", 404, normal, "404 page not found"},
      {"preflight on a route", "OPTIONS", "/api/mcp/tools/call", "http://localhost:5173", 204, preflight, ""},
      {"preflight on no route", "OPTIONS", "/cors-nowhere", "http://localhost:5173", 204, preflight, ""},
      {"not allowed", "GET", "/health", "http://evil.example", 403, {}, ""},
      {"trailing slash", "GET", "/health", "http://localhost:5173/", 403, {}, ""},
      {"capitals", "GET", "/health", "http://Localhost:5173", 403, {}, ""},
      {"explicit default port", "GET", "/health", "http://localhost:80", 403, {}, ""},
      {"preflight not allowed", "OPTIONS", "/health", "http://evil.example", 403, {}, ""},
      {"own host", "GET", "/health", own, 200, {}, kHealthBody},
      {"preflight from own host", "OPTIONS", "/health", own, 404, {}, "404 page not found"},
      {"no origin", "GET", "/health", "", 200, {}, kHealthBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env headers;
    // An empty origin stands for a request without the header, not for one with an empty value.
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    // Both fields go out with plain GETs as well, so they alone must not turn a request into a
    // preflight.
    headers.emplace_back("Access-Control-Request-Method", "PUT");
    headers.emplace_back("Access-Control-Request-Headers", "X-Other");
    const auto r = http(port(), c.method, c.target, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(corsFields(r), c.fields);
    EXPECT_EQ(r.body, c.body);
  }
  // A refused request never reaches the MCP server, and the log records the refusal.
  const auto refused = http(port(), "POST", "/api/mcp/tools/call", {{"Origin", "http://evil.example"}, {"X-Request-ID", "cors-refused"}},
                            R"({"name":"echo"})");
  EXPECT_EQ(refused.status, 403);
  // The record is written after the answer has gone out, and earlier cases left records for the
  // same path: wait for this one.
  const auto isRefusal = [](const std::string& line) {
    // Status and method are both needed: preflights and accepted calls on the same path leave
    // records too.
    return line.find("| 403 |") != std::string::npos && line.find("| POST ") != std::string::npos;
  };
  std::vector<std::string> logged;
  EXPECT_TRUE(eventually([&] {
    // Count 0 makes the lookup return at once and leaves the waiting to the outer loop, which
    // looks for the refusal and not just for any record of this path.
    logged = records("/api/mcp/tools/call", 0);
    return std::any_of(logged.begin(), logged.end(), isRefusal);
  }));
  // A forwarded call would have shown its request id in this file, as routes-2 does in the route
  // test.
  EXPECT_EQ(readFile(service().file("mcp-stdin")).find("cors-refused"), std::string::npos);
}

}  // namespace
}  // namespace mcpbridge::e2e
