// The MCP endpoint (BRIDGE_MCP_ENDPOINT) end to end, through the built service and the scripted
// MCP server: the path's absence without the setting, the statuses and bodies of every refusal,
// the client's initialize answered from the handshake, ids of every type restored, progress and
// requests of the MCP server on the request's own stream, log messages on the session's stream,
// sessions ended by DELETE, by the cap and when idle, and streams ended by a drain.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/files.hpp"
#include "e2e/http_client.hpp"
#include "e2e/log_text.hpp"
#include "e2e/ports.hpp"
#include "e2e/service.hpp"

namespace mcpbridge::e2e {
namespace {

const Env kPostHeaders = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};

std::string initializeBody(std::string_view version, std::string_view capabilities = "{}") {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
         R"(","capabilities":)" + std::string(capabilities) + R"(,"clientInfo":{"name":"t","version":"1"}}})";
}

Env withSession(const std::string& session, Env headers = kPostHeaders) {
  headers.emplace_back("Mcp-Session-Id", session);
  return headers;
}

// Opens a session; "" when the answer was not a session's.
std::string openSession(std::uint16_t port, std::string_view version = "2025-06-18", std::string_view capabilities = "{}") {
  const HttpResponse r = http(port, "POST", "/mcp", kPostHeaders, initializeBody(version, capabilities));
  EXPECT_EQ(r.status, 200) << r.body;
  return r.header("Mcp-Session-Id");
}

std::string callBody(std::string_view id, std::string_view tool, std::string_view arguments, std::string_view meta = "") {
  std::string params = R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments);
  if (!meta.empty()) params += R"(,"_meta":)" + std::string(meta);
  params += "}";
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":)" + params + "}";
}

// A GET stream held open on a connection of its own.
class Stream {
 public:
  Stream(std::uint16_t port, const std::string& session) : connection_(port) {
    connection_.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + session +
                     "\r\n\r\n");
  }
  // Reads until `needle` has come (true) or the stream closed or `timeout` passed.
  bool readUntil(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes_.find(needle) == std::string::npos && !closed_ && std::chrono::steady_clock::now() < deadline) {
      RawConnection::Received r = connection_.receive(100ms);
      bytes_ += r.bytes;
      closed_ = r.closed;
    }
    return bytes_.find(needle) != std::string::npos;
  }
  bool waitClosed(std::chrono::milliseconds timeout = 10s) {
    readUntil("\x01never\x01", timeout);
    return closed_;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  RawConnection connection_;
  std::string bytes_;
  bool closed_ = false;
};

class MCPEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new Service();
    ServiceOptions options;
    options.env = {{"BRIDGE_MCP_ENDPOINT", "/mcp"},
                   {"BRIDGE_ALLOWED_HOSTS", "mcp.example.com"},
                   {"FAKE_MCP_INIT", "described"},
                   {"FAKE_MCP_RECORD", service_->file("mcp-stdin")}};
    ASSERT_TRUE(service_->start(options));
    ASSERT_TRUE(service_->waitReady());
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static std::uint16_t port() { return service_->port(); }
  static Service& service() { return *service_; }

 private:
  static Service* service_;
};

Service* MCPEndpoint::service_ = nullptr;

TEST(MCPEndpointUnset, ThePathIsNotFoundAndTheHandshakeIsTodays) {
  Service s;
  ServiceOptions options;
  options.env = {{"BRIDGE_MCP_ENDPOINT", ""}, {"FAKE_MCP_RECORD", s.file("mcp-stdin")}};
  ASSERT_TRUE(s.start(options));
  ASSERT_TRUE(s.waitReady());
  for (const char* method : {"POST", "GET", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    const HttpResponse r = http(s.port(), method, "/mcp", kPostHeaders, std::string(method) == "POST" ? initializeBody("2025-06-18") : "");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.header("Mcp-Session-Id"), "");
  }
  EXPECT_EQ(splitLines(readFile(s.file("mcp-stdin"))), (std::vector<std::string>{kInitLine, kInitializedLine}));
}

TEST_F(MCPEndpoint, InitializeIsAnsweredFromTheHandshakeWithTheClientsVersion) {
  // The handshake offered the newest version and the capabilities the routing honours.
  const std::vector<std::string> lines = splitLines(readFile(service().file("mcp-stdin")));
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"capabilities":{"elicitation":{},"roots":{},"sampling":{}},)"
            R"("clientInfo":{"name":"velloran-coordinator-http-bridge","version":"1.0.0"},"protocolVersion":"2025-11-25"}})");
  struct Case {
    const char* asked;
    const char* answered;
  };
  for (const Case& c : {Case{"2025-03-26", "2025-03-26"}, Case{"2025-06-18", "2025-06-18"}, Case{"2025-11-25", "2025-11-25"},
                        Case{"2024-11-05", "2025-11-25"}, Case{"1999-01-01", "2025-11-25"}}) {
    SCOPED_TRACE(c.asked);
    const HttpResponse r = http(port(), "POST", "/mcp", kPostHeaders, initializeBody(c.asked));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(std::regex_match(r.header("Mcp-Session-Id"), std::regex("[0-9a-f]{32}"))) << r.header("Mcp-Session-Id");
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"resources":{"subscribe":true},"tools":{}},)"
                      R"("instructions":"Call echo first.","protocolVersion":")" +
                          std::string(c.answered) +
                          R"(","serverInfo":{"name":"fake-mcp-server","title":"Fake","version":"0.0.1"}}})");
  }
}

TEST_F(MCPEndpoint, RefusalsCarryTheirStatusAndAJSONRPCError) {
  const std::string session = openSession(port());
  ASSERT_FALSE(session.empty());
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const auto error = [](int code, std::string_view message) {
    return R"({"jsonrpc":"2.0","id":null,"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) + R"("}})";
  };
  struct Case {
    const char* name;
    const char* method;
    Env headers;
    std::string body;
    int status;
    std::string wantBody;
    std::string allow = "";
  };
  const Case cases[] = {
      {"no Accept", "POST", withSession(session, {{"Content-Type", "application/json"}}), ping, 406,
       error(-32600, "Not Acceptable: the client must accept both application/json and text/event-stream")},
      {"JSON alone accepted", "POST", withSession(session, {{"Content-Type", "application/json"}, {"Accept", "application/json"}}),
       ping, 406, error(-32600, "Not Acceptable: the client must accept both application/json and text/event-stream")},
      {"text body", "POST", withSession(session, {{"Content-Type", "text/plain"}, {"Accept", "application/json, text/event-stream"}}),
       ping, 415, error(-32600, "Unsupported Media Type: the body must be application/json")},
      {"unparsable", "POST", withSession(session), "{\"jsonrpc\":", 400, error(-32700, "Parse error")},
      {"not a message", "POST", withSession(session), R"({"jsonrpc":"2.0"})", 400, error(-32600, "Invalid Request")},
      {"wrong jsonrpc", "POST", withSession(session), R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400,
       error(-32600, "Invalid Request")},
      {"no session", "POST", kPostHeaders, ping, 400, error(-32600, "Bad Request: Mcp-Session-Id header is required")},
      {"unknown session", "POST", withSession("0123456789abcdef0123456789abcdef"), ping, 404, error(-32001, "Session not found")},
      {"unsupported version", "POST", [&] {
         Env h = withSession(session);
         h.emplace_back("MCP-Protocol-Version", "2099-01-01");
         return h;
       }(),
       ping, 400, error(-32600, "Bad Request: Unsupported protocol version: 2099-01-01")},
      {"batch after 2025-03-26", "POST", withSession(session), "[" + ping + "]", 400,
       error(-32600, "Invalid Request: batches are not accepted at this protocol version")},
      {"GET without a session", "GET", {{"Accept", "text/event-stream"}}, "", 405,
       error(-32600, "Method Not Allowed: GET needs a session"), "POST, DELETE"},
      {"GET not accepting events", "GET", withSession(session, {{"Accept", "application/json"}}), "", 406,
       error(-32600, "Not Acceptable: the client must accept text/event-stream")},
      {"DELETE without a session", "DELETE", {}, "", 400, error(-32600, "Bad Request: Mcp-Session-Id header is required")},
      {"DELETE unknown", "DELETE", withSession("x", {}), "", 404, error(-32001, "Session not found")},
      {"foreign Host", "POST", withSession(session, [] {
         Env h = kPostHeaders;
         h.emplace_back("Host", "evil.example:8095");
         return h;
       }()),
       ping, 403, error(-32600, "Forbidden: host not allowed")},
      {"foreign Host before a foreign Origin", "POST", [] {
         Env h = kPostHeaders;
         h.emplace_back("Host", "rebound.example");
         h.emplace_back("Origin", "http://evil.example");
         return h;
       }(),
       ping, 403, error(-32600, "Forbidden: host not allowed")},
      {"foreign Origin", "POST", withSession(session, [] {
         Env h = kPostHeaders;
         h.emplace_back("Origin", "http://evil.example");
         return h;
       }()),
       ping, 403, error(-32600, "Forbidden: origin not allowed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = http(port(), c.method, "/mcp", c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Allow"), c.allow);
  }
  // An allowed Host and the session still work after all that.
  Env allowedHost = withSession(session);
  allowedHost.emplace_back("Host", "MCP.example.com");
  const HttpResponse pong = http(port(), "POST", "/mcp", allowedHost, ping);
  EXPECT_EQ(pong.status, 200);
  EXPECT_EQ(pong.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_F(MCPEndpoint, CrossOriginHasItsOwnPreflightAndExposesTheSessionId) {
  const HttpResponse preflight = http(port(), "OPTIONS", "/mcp",
                                      {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET,POST,DELETE,OPTIONS");
  EXPECT_EQ(preflight.header("Access-Control-Expose-Headers"), "Mcp-Session-Id,WWW-Authenticate");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"),
            "Origin,Content-Type,Accept,X-Request-Id,Authorization,Mcp-Session-Id,MCP-Protocol-Version,Last-Event-ID,"
            "Mcp-Method,Mcp-Name");
  Env headers = kPostHeaders;
  headers.emplace_back("Origin", "http://localhost:5173");
  const HttpResponse r = http(port(), "POST", "/mcp", headers, initializeBody("2025-11-25"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "Mcp-Session-Id,WWW-Authenticate");
  // The REST routes' preflight is as it was.
  const HttpResponse rest = http(port(), "OPTIONS", "/api/mcp/tools",
                                 {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(rest.header("Access-Control-Allow-Methods"), "GET,POST,OPTIONS");
}

TEST_F(MCPEndpoint, EachRequestGetsItsOwnIdBackWhateverItsType) {
  const std::string session = openSession(port());
  std::vector<double> wireIds;
  for (const char* id : {R"("a")", "7", "-1.5", R"("4294967297")", "0"}) {
    SCOPED_TRACE(id);
    const HttpResponse r = http(port(), "POST", "/mcp", withSession(session), callBody(id, "echo", R"({"v":1})"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    std::smatch m;
    const std::string want = R"(\{"jsonrpc":"2\.0","id":)" + std::regex_replace(std::string(id), std::regex(R"([.\-])"), R"(\$&)") +
                             R"(,"result":\{"arguments":\{"v":1\},"id":(\d+)\}\})";
    ASSERT_TRUE(std::regex_match(r.body, m, std::regex(want))) << r.body;
    wireIds.push_back(std::stod(m[1]));
  }
  // Wire ids are numbers from one counter above the probe's ping ids, each its own.
  for (std::size_t i = 0; i < wireIds.size(); ++i) {
    EXPECT_GT(wireIds[i], 4294967296.0);
    if (i > 0) {
      EXPECT_GT(wireIds[i], wireIds[i - 1]);
    }
  }
  // Notifications and responses are accepted without a body.
  const HttpResponse note = http(port(), "POST", "/mcp", withSession(session), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  const HttpResponse stray = http(port(), "POST", "/mcp", withSession(session), R"({"jsonrpc":"2.0","id":"nobody","result":{}})");
  EXPECT_EQ(stray.status, 202);
}

TEST_F(MCPEndpoint, ProgressOpensAnEventStreamThatTheResponseEnds) {
  const std::string session = openSession(port());
  const HttpResponse r = http(port(), "POST", "/mcp", withSession(session),
                              callBody(R"("p1")", "progress", R"({"count":2})", R"({"progressToken":"tok-1"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.header("X-Accel-Buffering"), "no");
  const std::regex want(
      R"(event: message\ndata: \{"jsonrpc":"2\.0","method":"notifications/progress","params":\{"progress":1,"progressToken":"tok-1","total":2\}\}\n\n)"
      R"(event: message\ndata: \{"jsonrpc":"2\.0","method":"notifications/progress","params":\{"progress":2,"progressToken":"tok-1","total":2\}\}\n\n)"
      R"(event: message\ndata: \{"jsonrpc":"2\.0","id":"p1","result":\{"arguments":\{"count":2\},"id":\d+\}\}\n\n)");
  EXPECT_TRUE(std::regex_match(r.body, want)) << r.body;
  EXPECT_TRUE(service().waitForStdout("POST     \"/mcp\""));
}

TEST_F(MCPEndpoint, LogMessagesReachEachSessionsOwnStream) {
  const std::string one = openSession(port());
  const std::string two = openSession(port());
  Stream streamOne(port(), one);
  ASSERT_TRUE(streamOne.readUntil("\r\n\r\n"));
  EXPECT_NE(streamOne.bytes().find("Content-Type: text/event-stream\r\n"), std::string::npos) << streamOne.bytes();
  // A second stream for the same session is refused.
  EXPECT_EQ(http(port(), "GET", "/mcp", withSession(one, {{"Accept", "text/event-stream"}})).status, 409);
  const HttpResponse r = http(port(), "POST", "/mcp", withSession(two), callBody("1", "log", R"({"data":"seen once"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(streamOne.readUntil("seen once"));
  EXPECT_NE(streamOne.bytes().find(
                "event: message\ndata: "
                R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"seen once","level":"info"}})"
                "\n\n"),
            std::string::npos)
      << streamOne.bytes();
}

TEST_F(MCPEndpoint, AServerRequestGoesOnTheRequestsStreamAndItsAnswerBack) {
  const std::string session = openSession(port(), "2025-06-18", R"({"sampling":{}})");
  std::thread answer([&] {
    // The answer goes back once the request has reached the client.
    std::this_thread::sleep_for(300ms);
    const HttpResponse r = http(port(), "POST", "/mcp", withSession(session),
                                R"({"jsonrpc":"2.0","id":"ask-1","result":{"role":"assistant","content":{"type":"text","text":"hi"}}})");
    EXPECT_EQ(r.status, 202);
  });
  const HttpResponse r = http(port(), "POST", "/mcp", withSession(session), callBody("5", "ask", "{}"));
  answer.join();
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.body,
            "event: message\ndata: " R"({"jsonrpc":"2.0","id":"ask-1","method":"sampling/createMessage","params":{}})"
            "\n\n"
            "event: message\ndata: "
            R"({"jsonrpc":"2.0","id":5,"result":{"answer":{"content":{"text":"hi","type":"text"},"role":"assistant"}}})"
            "\n\n");
  // Undeclared, the request is refused at the MCP server, which says so in its answer.
  const HttpResponse refused = http(port(), "POST", "/mcp", withSession(session), callBody("6", "ask", R"({"method":"roots/list"})"));
  EXPECT_EQ(refused.body,
            R"({"jsonrpc":"2.0","id":6,"result":{"answer":{"error":{"code":-32603,"message":"cannot route roots/list: the session did not declare the roots capability"}}}})");
  // Its ping is answered by the service.
  const HttpResponse ping = http(port(), "POST", "/mcp", withSession(session), callBody("7", "ask", R"({"method":"ping"})"));
  EXPECT_EQ(ping.body, R"({"jsonrpc":"2.0","id":7,"result":{"answer":{}}})");
}

TEST_F(MCPEndpoint, ACancellationReachesTheServerUnderTheWireIdAndEndsTheWait) {
  const std::string session = openSession(port());
  std::thread cancel([&] {
    std::this_thread::sleep_for(300ms);
    const HttpResponse r = http(port(), "POST", "/mcp", withSession(session),
                                R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow","reason":"enough"}})");
    EXPECT_EQ(r.status, 202);
  });
  const auto started = std::chrono::steady_clock::now();
  const HttpResponse r = http(port(), "POST", "/mcp", withSession(session), callBody(R"("slow")", "never", "{}"));
  cancel.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":"slow","error":{"code":-32800,"message":"request cancelled"}})");
  // The MCP server got the cancellation under the id the call went out with, and nothing more.
  std::smatch call;
  const std::string record = readFile(service().file("mcp-stdin"));
  ASSERT_TRUE(std::regex_search(record, call, std::regex(R"re(\{"jsonrpc":"2.0","id":(\d+),"method":"tools/call","params":\{"arguments":\{\},"name":"never"\}\})re")));
  const std::string cancelled = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"enough","requestId":)" +
                                call[1].str() + "}}\n";
  EXPECT_NE(record.find(cancelled), std::string::npos) << record;
  EXPECT_EQ(record.find("notifications/cancelled", record.find(cancelled) + cancelled.size()), std::string::npos);
}

TEST_F(MCPEndpoint, ABatchOfA20250326SessionIsAnsweredInOneArray) {
  const std::string session = openSession(port(), "2025-03-26");
  const HttpResponse r = http(port(), "POST", "/mcp", withSession(session),
                              "[" + callBody("1", "echo", R"({"a":1})") + R"(,{"jsonrpc":"2.0","method":"notifications/x"},)" +
                                  R"({"jsonrpc":"2.0","id":2,"method":"ping"}])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\[\{"jsonrpc":"2\.0","id":2,"result":\{\}\},\{"jsonrpc":"2\.0","id":1,"result":\{"arguments":\{"a":1\},"id":\d+\}\}\])")))
      << r.body;
  const HttpResponse notes = http(port(), "POST", "/mcp", withSession(session), R"([{"jsonrpc":"2.0","method":"notifications/x"}])");
  EXPECT_EQ(notes.status, 202);
}

TEST_F(MCPEndpoint, DeleteEndsTheSessionAndItsStream) {
  const std::string session = openSession(port());
  Stream stream(port(), session);
  ASSERT_TRUE(stream.readUntil("\r\n\r\n"));
  const HttpResponse r = http(port(), "DELETE", "/mcp", withSession(session, {}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The stream's body ends; its connection may serve another request.
  EXPECT_TRUE(stream.readUntil("\r\n0\r\n\r\n")) << stream.bytes();
  EXPECT_EQ(http(port(), "POST", "/mcp", withSession(session), R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 404);
  EXPECT_EQ(http(port(), "DELETE", "/mcp", withSession(session, {})).status, 404);
}

TEST(MCPEndpointSessions, TheHostIsCheckedBeforeTheOriginAndTheToken) {
  Service s;
  writeFile(s.file("tokens"), "secret\n");
  ServiceOptions options;
  options.env = {{"BRIDGE_MCP_ENDPOINT", "/mcp"}, {"BRIDGE_TOKEN_FILE", s.file("tokens")}};
  ASSERT_TRUE(s.start(options));
  ASSERT_TRUE(s.waitReady());
  const std::string body = initializeBody("2025-11-25");
  const auto with = [](Env extra) {
    Env h = kPostHeaders;
    for (auto& f : extra) h.push_back(std::move(f));
    return h;
  };
  struct Case {
    const char* name;
    Env headers;
    int status;
  };
  const Case cases[] = {
      {"foreign Host, foreign Origin, no token", with({{"Host", "evil.example"}, {"Origin", "http://evil.example"}}), 403},
      {"foreign Origin, no token", with({{"Origin", "http://evil.example"}}), 403},
      {"no token", kPostHeaders, 401},
      {"a wrong token", with({{"Authorization", "Bearer nope"}}), 401},
      {"the token", with({{"Authorization", "Bearer secret"}}), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = http(s.port(), "POST", "/mcp", c.headers, body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

TEST(MCPEndpointSessions, TheCapEndsTheLongestIdleAndABusyTableRefusesWith503) {
  Service s;
  ServiceOptions options;
  const std::uint16_t adminPort = freePort();
  options.env = {{"BRIDGE_MCP_ENDPOINT", "/mcp"},
                 {"BRIDGE_MCP_MAX_SESSIONS", "2"},
                 {"BRIDGE_MCP_SESSION_PREFIX", "i7-"},
                 {"BRIDGE_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)}};
  ASSERT_TRUE(s.start(options));
  ASSERT_TRUE(s.waitReady());
  const std::string first = openSession(s.port());
  const std::string second = openSession(s.port());
  EXPECT_TRUE(std::regex_match(first, std::regex("i7-[0-9a-f]{32}"))) << first;
  {
    Stream busy(s.port(), second);
    ASSERT_TRUE(busy.readUntil("\r\n\r\n"));
    const std::string third = openSession(s.port());  // the first, idle longest, gives way
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(http(s.port(), "DELETE", "/mcp", withSession(first, {})).status, 404);
    Stream alsoBusy(s.port(), third);
    ASSERT_TRUE(alsoBusy.readUntil("\r\n\r\n"));
    const HttpResponse full = http(s.port(), "POST", "/mcp", kPostHeaders, initializeBody("2025-11-25"));
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.header("Retry-After"), "5");
    EXPECT_EQ(full.body, R"({"jsonrpc":"2.0","id":0,"error":{"code":-32603,"message":"Service Unavailable: no session can be opened now"}})");
    // Counters of an answer are added once it is written: a scrape right after it may come first.
    const std::vector<std::string> want = {
        "mcp_http_bridge_mcp_sessions_open 2\n",
        "mcp_http_bridge_mcp_sessions_started_total 3\n",
        "mcp_http_bridge_mcp_sessions_ended_total{reason=\"cap\"} 1\n",
        "mcp_http_bridge_mcp_sessions_ended_total{reason=\"delete\"} 0\n",
        "mcp_http_bridge_mcp_streams_open 2\n",
        "mcp_http_bridge_mcp_messages_total{direction=\"from_client\",method=\"initialize\"} 4\n",
        "mcp_http_bridge_mcp_messages_dropped_total{reason=\"no_stream\"} 0\n",
        "mcp_http_bridge_http_requests_total{route=\"mcp\",method=\"POST\",code=\"503\"} 1\n",
        "mcp_http_bridge_http_requests_total{route=\"mcp\",method=\"DELETE\",code=\"404\"} 1\n",
    };
    std::string metrics;
    const auto allThere = [&] {
      metrics = http(adminPort, "GET", "/metrics").body;
      return std::all_of(want.begin(), want.end(), [&](const std::string& l) { return metrics.find(l) != std::string::npos; });
    };
    EXPECT_TRUE(eventually(allThere, 2s));
    for (const std::string& line : want) {
      EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    }
  }
  // Each stream's record comes when it ends, with its duration, counted under mcp-stream.
  EXPECT_TRUE(eventually([&] {
    return http(adminPort, "GET", "/metrics").body.find(
               "mcp_http_bridge_http_request_duration_seconds_count{route=\"mcp-stream\"} 2\n") != std::string::npos;
  }));
}

// The service's resident memory, in KiB, from /proc.
std::uint64_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Opens `count` sessions over one keep-alive connection, `batch` requests written at a time.
std::size_t openSessions(std::uint16_t port, std::size_t count, std::size_t batch = 500) {
  const std::string body = initializeBody("2025-11-25");
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Accept: application/json, text/event-stream\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  RawConnection c(port);
  std::size_t opened = 0;
  for (std::size_t done = 0; done < count; done += batch) {
    std::string many;
    for (std::size_t i = 0; i < batch; ++i) many += request;
    c.send(many);
    std::string got;
    std::size_t answers = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (answers < batch && std::chrono::steady_clock::now() < deadline) {
      RawConnection::Received r = c.receive(20ms);
      got += r.bytes;
      answers = 0;
      for (std::size_t at = got.find("Mcp-Session-Id: "); at != std::string::npos; at = got.find("Mcp-Session-Id: ", at + 1)) {
        ++answers;
      }
      if (r.closed) break;
    }
    opened += answers;
  }
  return opened;
}

TEST(MCPEndpointSessions, AFloodOfSessionsKeepsToTheCapAndItsMemory) {
  Service s;
  ServiceOptions options;
  const std::uint16_t adminPort = freePort();
  options.env = {{"BRIDGE_MCP_ENDPOINT", "/mcp"},
                 {"BRIDGE_MCP_MAX_SESSIONS", "1000"},
                 {"BRIDGE_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)}};
  ASSERT_TRUE(s.start(options));
  ASSERT_TRUE(s.waitReady());
  // A full table first, so that what follows measures the turnover alone.
  ASSERT_EQ(openSessions(s.port(), 2000), 2000U);
  const std::uint64_t full = residentKiB(s.pid());
  ASSERT_EQ(openSessions(s.port(), 18000), 18000U);
  const std::uint64_t after = residentKiB(s.pid());
  // Every one was admitted, the idle longest giving way: 1,000 open, whatever came.
  const std::string metrics = http(adminPort, "GET", "/metrics").body;
  EXPECT_NE(metrics.find("mcp_http_bridge_mcp_sessions_open 1000\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("mcp_http_bridge_mcp_sessions_started_total 20000\n"), std::string::npos);
  EXPECT_NE(metrics.find("mcp_http_bridge_mcp_sessions_ended_total{reason=\"cap\"} 19000\n"), std::string::npos);
  // Ended sessions leave nothing behind: 18,000 more sessions grew the service by less than what
  // 2,000 of them would hold at 2 KiB each. (A sanitizer holds freed memory back on purpose.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(after, full + 4096) << full << " KiB, then " << after << " KiB";
#else
  (void)full;
  (void)after;
#endif
}

TEST(MCPEndpointSessions, AnIdleSessionEndsAndABusyOneStays) {
  Service s;
  ServiceOptions options;
  options.env = {{"BRIDGE_MCP_ENDPOINT", "/mcp"}, {"BRIDGE_MCP_SESSION_IDLE", "300ms"}};
  ASSERT_TRUE(s.start(options));
  ASSERT_TRUE(s.waitReady());
  const std::string idle = openSession(s.port());
  const std::string busy = openSession(s.port());
  Stream stream(s.port(), busy);
  ASSERT_TRUE(stream.readUntil("\r\n\r\n"));
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_TRUE(eventually([&] { return http(s.port(), "POST", "/mcp", withSession(idle), ping).status == 404; }, 10s, 100ms));
  EXPECT_EQ(http(s.port(), "POST", "/mcp", withSession(busy), ping).status, 200);
}

TEST_F(MCPEndpoint, AClientThatNeverReadsItsStreamLosesThatStreamAndNothingElseWaits) {
  const std::string session = openSession(port());
  RawConnection stalled(port(), 4096);
  stalled.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n\r\n");
  const std::string other = openSession(port());
  const std::string data(64 * 1024, 'x');
  // 16 MiB of log messages for a stream whose reader takes nothing: every call is answered at
  // once all the same.
  for (int i = 0; i < 256; ++i) {
    const HttpResponse r = http(port(), "POST", "/mcp", withSession(other), callBody(std::to_string(i), "log", R"({"data":")" + data + R"("})"), 10s);
    ASSERT_EQ(r.status, 200) << i;
  }
  // The stalled stream was ended: reading it now finds its end well short of what was sent.
  RawConnection::Received got = stalled.receive(10s);
  EXPECT_TRUE(got.closed);
  EXPECT_LT(got.bytes.size(), 12U * 1024 * 1024);
  // Its session may open a stream again.
  Stream again(port(), session);
  EXPECT_TRUE(again.readUntil("\r\n\r\n"));
  EXPECT_NE(again.bytes().find("HTTP/1.1 200 OK"), std::string::npos) << again.bytes();
}

TEST(MCPEndpointSessions, AClientThatGoesAwayEndsItsRequestsWait) {
  Service s;
  ServiceOptions options;
  options.env = {{"BRIDGE_MCP_ENDPOINT", "/mcp"}, {"BRIDGE_MCP_SESSION_IDLE", "500ms"}, {"BRIDGE_REQUEST_TIMEOUT", "30s"}};
  ASSERT_TRUE(s.start(options));
  ASSERT_TRUE(s.waitReady());
  const std::string session = openSession(s.port());
  const std::string body = callBody("1", "never", "{}");
  {
    RawConnection gone(s.port());
    gone.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: application/json, "
              "text/event-stream\r\nMcp-Session-Id: " + session + "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
    std::this_thread::sleep_for(300ms);
  }
  // Its request no longer holds the session, which ends once idle, long before the time-out. (A
  // request of any kind would make it busy again, so it is asked once.)
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(http(s.port(), "POST", "/mcp", withSession(session), R"({"jsonrpc":"2.0","id":2,"method":"ping"})").status, 404);
}

TEST(MCPEndpointSessions, ADrainEndsOpenStreamsAtItsStart) {
  Service s;
  ServiceOptions options;
  options.env = {{"BRIDGE_MCP_ENDPOINT", "/mcp"}, {"BRIDGE_DRAIN_TIMEOUT", "20s"}};
  ASSERT_TRUE(s.start(options));
  ASSERT_TRUE(s.waitReady());
  const std::string session = openSession(s.port());
  Stream stream(s.port(), session);
  ASSERT_TRUE(stream.readUntil("\r\n\r\n"));
  // A request in flight finishes all the same.
  HttpResponse slow;
  std::thread call([&] { slow = http(s.port(), "POST", "/mcp", withSession(session), callBody("1", "sleep", R"({"ms":1000})")); });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
  EXPECT_TRUE(stream.waitClosed(5s));
  call.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(std::regex_match(slow.body, std::regex(R"(\{"jsonrpc":"2\.0","id":1,"result":\{"arguments":\{"ms":1000\},"id":\d+\}\})"))) << slow.body;
  // Nothing else held the drain: the service is gone long before its time-out.
  EXPECT_EQ(s.waitExit(10s), 0);
}

}  // namespace
}  // namespace mcpbridge::e2e
