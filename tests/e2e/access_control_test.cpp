// Access tokens and the body limit, end to end: a token file that cannot serve ends the start
// before the MCP server is launched; with tokens every request but GET /health shows one, the
// admin listener asks for none, and no token is ever written out; without the settings nothing
// asks for one. A body past BRIDGE_MAX_BODY is answered 413.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/files.hpp"
#include "e2e/http_client.hpp"
#include "e2e/log_text.hpp"
#include "e2e/ports.hpp"
#include "e2e/service.hpp"

namespace mcpbridge::e2e {
namespace {

const std::string kUnauthorized = R"({"error":"missing or invalid access token"})";
const std::string kPreflightHeaders = "Origin,Content-Type,Accept,X-Request-Id";
const Env kPreflight = {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}};

ServiceOptions withPidFile(const Service& s, Env extra) {
  ServiceOptions o;
  o.env = {{"FAKE_MCP_PID_FILE", s.file("mcp-pid")}};
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  return o;
}

std::string listTools(const Service& s, Env headers) {
  const HttpResponse r = http(s.port(), "GET", "/api/mcp/tools", std::move(headers));
  return std::to_string(r.status) + " " + r.body.substr(0, 10);
}

TEST(AccessControl, AFileThatCannotServeEndsTheStartBeforeTheMCPServerIsLaunched) {
  struct Case {
    const char* name;
    Env env;              // "@" in a value stands for the service's temp dir
    const char* content;  // written to @/tokens, unless null
    std::string line;
  };
  const Case cases[] = {
      {"no such file", {{"BRIDGE_TOKEN_FILE", "@/missing"}}, nullptr,
       "Cannot read BRIDGE_TOKEN_FILE @/missing: no such file or directory"},
      {"a directory", {{"BRIDGE_TOKEN_FILE", "@"}}, nullptr, "Cannot read BRIDGE_TOKEN_FILE @: is a directory"},
      {"an empty file", {{"BRIDGE_TOKEN_FILE", "@/tokens"}}, "", "BRIDGE_TOKEN_FILE @/tokens holds no token"},
      {"blank lines only", {{"BRIDGE_TOKEN_FILE", "@/tokens"}}, "\r\n \t\n\n", "BRIDGE_TOKEN_FILE @/tokens holds no token"},
      {"an empty credential", {{"CREDENTIALS_DIRECTORY", "@"}}, nullptr, "CREDENTIALS_DIRECTORY/token @/token holds no token"},
      {"a credential that is a directory", {{"CREDENTIALS_DIRECTORY", "@/creds"}}, nullptr,
       "Cannot read CREDENTIALS_DIRECTORY/token @/creds/token: is a directory"},
      {"a body limit that is no size", {{"BRIDGE_MAX_BODY", "64 MiB"}}, nullptr,
       R"(Invalid BRIDGE_MAX_BODY: "64 MiB" (want a size such as 16MiB or 1000000))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    const std::string dir = s.file("");
    const std::string at = dir.substr(0, dir.size() - 1);  // without the trailing "/"
    const auto expand = [&](std::string text) {
      for (auto p = text.find('@'); p != std::string::npos; p = text.find('@', p + at.size())) text.replace(p, 1, at);
      return text;
    };
    if (c.content != nullptr) writeFile(s.file("tokens"), c.content);
    writeFile(s.file("token"), "");
    std::filesystem::create_directories(s.file("creds/token"));
    Env env;
    for (const auto& [name, value] : c.env) env.emplace_back(name, expand(value));
    ASSERT_TRUE(s.start(withPidFile(s, env)));
    EXPECT_EQ(s.waitExit(), 1);
    const std::vector<std::string> log = logMessages(s.stderrText());
    std::string want = expand(c.line);
    // Through a launcher (wine) the system's reasons are Windows' own: the line up to them.
    if (!launcher().empty() && startsWith(want, "Cannot read ")) {
      want = want.substr(0, want.rfind(": ") + 2);
      ASSERT_EQ(log.size(), 1U);
      EXPECT_TRUE(startsWith(log[0], want)) << log[0];
    } else {
      EXPECT_EQ(log, std::vector<std::string>{want});
    }
    EXPECT_FALSE(std::filesystem::exists(s.file("mcp-pid"))) << "the MCP server was launched";
  }
}

TEST(AccessControl, AFileTheServiceMayNotReadEndsTheStart) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  if (!launcher().empty()) GTEST_SKIP() << "the reason is the system's: Windows' under a launcher";
  Service s;
  writeFile(s.file("tokens"), "secret\n");
  ASSERT_EQ(::chmod(s.file("tokens").c_str(), 0), 0);
  ASSERT_TRUE(s.start(withPidFile(s, {{"BRIDGE_TOKEN_FILE", s.file("tokens")}})));
  EXPECT_EQ(s.waitExit(), 1);
  EXPECT_EQ(logMessages(s.stderrText()),
            std::vector<std::string>{"Cannot read BRIDGE_TOKEN_FILE " + s.file("tokens") + ": permission denied"});
}

// One real service with a token file of two tokens (CRLF line ends, a blank line), and the admin
// listener on.
TEST(AccessControl, EveryRequestButHealthShowsAToken) {
  Service s;
  writeFile(s.file("tokens"), "first-secret\r\n\r\n  second-secret  \r\n");
  const std::uint16_t adminPort = freePort();
  ServiceOptions o = withPidFile(s, {{"BRIDGE_TOKEN_FILE", s.file("tokens")},
                                     {"BRIDGE_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)}});
  ASSERT_TRUE(s.start(o));
  ASSERT_TRUE(s.waitReady());

  const HttpResponse refused = http(s.port(), "GET", "/api/mcp/tools", {{"Authorization", "Bearer first-secre"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, kUnauthorized);
  EXPECT_EQ(refused.header("WWW-Authenticate"), R"(Bearer realm="mcp-http-bridge")");
  EXPECT_EQ(refused.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(listTools(s, {}), "401 " + kUnauthorized.substr(0, 10));
  EXPECT_EQ(listTools(s, {{"Authorization", "Bearer first-secret"}}), R"(200 {"tools":[)");
  EXPECT_EQ(listTools(s, {{"Authorization", "Bearer second-secret"}}), R"(200 {"tools":[)");
  EXPECT_EQ(http(s.port(), "GET", "/health").status, 200);
  EXPECT_EQ(http(s.port(), "GET", "/nowhere").status, 401);
  EXPECT_EQ(http(s.port(), "GET", "/nowhere", {{"Authorization", "Bearer second-secret"}}).status, 404);
  const HttpResponse preflight = http(s.port(), "OPTIONS", "/api/mcp/tools/call", kPreflight);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), kPreflightHeaders + ",Authorization");
  EXPECT_EQ(http(s.port(), "GET", "/api/mcp/tools", {{"Origin", "http://evil.example"}}).status, 403);

  // The admin listener asks for no token, and counts the refusals by their code.
  const HttpResponse metrics = http(adminPort, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find(R"(mcp_http_bridge_http_requests_total{route="/api/mcp/tools",method="GET",code="401"} 2)"),
            std::string::npos)
      << metrics.body;
  EXPECT_EQ(http(adminPort, "GET", "/ready").status, 200);

  ASSERT_TRUE(s.waitForStdout("\"/nowhere\""));
  const std::vector<std::string> log = logMessages(s.stderrText());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "Access tokens required: 2 from BRIDGE_TOKEN_FILE " + s.file("tokens"));
  EXPECT_NE(s.stdoutText().find(" | 401 |"), std::string::npos) << s.stdoutText();
  for (const std::string& text : {s.stdoutText(), s.stderrText(), metrics.body}) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

// The systemd credential serves when BRIDGE_TOKEN_FILE is unset; the file wins when both are there.
TEST(AccessControl, TheCredentialServesWhenNoFileIsNamed) {
  struct Case {
    const char* name;
    bool tokenFile;
    std::string accepted;
    std::string refused;
  };
  const Case cases[] = {
      {"the credential alone", false, "from-credential", "from-file"},
      {"the file first", true, "from-file", "from-credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    writeFile(s.file("token"), "from-credential\n");
    writeFile(s.file("tokens"), "from-file\n");
    Env env = {{"CREDENTIALS_DIRECTORY", s.file("")}};
    if (c.tokenFile) env.emplace_back("BRIDGE_TOKEN_FILE", s.file("tokens"));
    ASSERT_TRUE(s.start(withPidFile(s, env)));
    ASSERT_TRUE(s.waitReady());
    EXPECT_EQ(listTools(s, {{"Authorization", "Bearer " + c.accepted}}), R"(200 {"tools":[)");
    EXPECT_EQ(listTools(s, {{"Authorization", "Bearer " + c.refused}}), "401 " + kUnauthorized.substr(0, 10));
  }
}

// A credentials directory without a token, like BRIDGE_TOKEN_FILE unset or empty, asks no
// request for a token: the answers and the preflight are as they always were, and nothing new
// is logged.
TEST(AccessControl, WithoutATokenNothingAsksForOne) {
  for (const Env& env : {Env{}, Env{{"BRIDGE_TOKEN_FILE", ""}}, Env{{"CREDENTIALS_DIRECTORY", "@"}}}) {
    Service s;
    Env set;
    for (const auto& [name, value] : env) set.emplace_back(name, value == "@" ? s.file("") : value);
    SCOPED_TRACE(set.empty() ? "unset" : set.front().first + "=" + set.front().second);
    ASSERT_TRUE(s.start(withPidFile(s, set)));
    ASSERT_TRUE(s.waitReady());
    EXPECT_EQ(listTools(s, {}), R"(200 {"tools":[)");
    EXPECT_EQ(http(s.port(), "GET", "/nowhere").status, 404);
    const HttpResponse preflight = http(s.port(), "OPTIONS", "/api/mcp/tools/call", kPreflight);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), kPreflightHeaders);
    const HttpResponse health = http(s.port(), "GET", "/health");
    EXPECT_EQ(health.header("WWW-Authenticate"), "");
    EXPECT_EQ(s.stderrText().find("Access tokens"), std::string::npos) << s.stderrText();
  }
}

// A body past the limit is answered at once, named as configured, and the connection closes; a
// body within it is served.
TEST(BodyLimit, ABodyPastTheLimitIs413) {
  Service s;
  ASSERT_TRUE(s.start(withPidFile(s, {{"BRIDGE_MAX_BODY", "1KiB"}})));
  ASSERT_TRUE(s.waitReady());
  const std::string args = R"({"text":")" + std::string(1000, 'x') + "\"}";
  const HttpResponse within = http(s.port(), "POST", "/api/mcp/tools/call", {}, toolBody("echo", args.substr(0, 900) + "\"}"));
  EXPECT_EQ(within.status, 200);
  const HttpResponse past = http(s.port(), "POST", "/api/mcp/tools/call", {}, toolBody("echo", args));
  EXPECT_EQ(past.status, 413);
  EXPECT_EQ(past.body, R"({"error":"request body larger than 1KiB"})");
  EXPECT_EQ(past.header("Connection"), "close");

  const std::string answer = rawExchange(
      s.port(), "POST /api/mcp/tools/call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1099511627776\r\n\r\n", 5s);
  EXPECT_EQ(answer,
            "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 41\r\n"
            "Connection: close\r\n\r\n{\"error\":\"request body larger than 1KiB\"}");
  EXPECT_EQ(http(s.port(), "GET", "/health").status, 200);
}

}  // namespace
}  // namespace mcpbridge::e2e
