// What real MCP servers do that a tidy one would not: members in another order ("result" before
// "id"), a notification of their own right after the handshake, a slow answer to initialize,
// a line on the shared standard error, and answers overtaking each other.
#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "e2e/http_client.hpp"
#include "e2e/log_text.hpp"
#include "e2e/service.hpp"

namespace mcpbridge::e2e {
namespace {

TEST(PeerStyle, ServerWritingLikeRealServersIsServedExactly) {
  Service s;
  ServiceOptions options;
  options.env = {{"FAKE_MCP_STYLE", "sdk"}, {"FAKE_MCP_INIT", "delay:1500"}};
  ASSERT_TRUE(s.start(options));
  ASSERT_TRUE(s.waitReady());

  // A slow call is overtaken by fast ones; each answer reaches its own caller.
  auto slow = std::async(std::launch::async, [&] {
    return http(s.port(), "POST", "/api/mcp/tools/call", {{"X-Request-ID", "slow"}},
                R"({"name":"sleep","arguments":{"ms":700}})");
  });
  const auto fast = http(s.port(), "POST", "/api/mcp/tools/call", {{"X-Request-ID", "fast"}},
                         R"({"name":"echo","arguments":{"b":1,"a":[true,null]}})");
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, R"({"arguments":{"a":[true,null],"b":1},"id":"fast"})");
  const auto tools = http(s.port(), "GET", "/api/mcp/tools");
  EXPECT_EQ(tools.status, 200);
  EXPECT_EQ(tools.body.substr(0, 10), R"({"tools":[)");
  const auto late = slow.get();
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, R"({"arguments":{"ms":700},"id":"slow"})");

  const auto err = http(s.port(), "POST", "/api/mcp/tools/call", {}, R"({"name":"error","arguments":{"code":-32602,"message":"no"}})");
  EXPECT_EQ(err.status, 500);
  EXPECT_EQ(err.body, R"({"error":"MCP error -32602: no"})");

  const std::string log = s.stderrText();
  EXPECT_NE(log.find("fake MCP server running on stdio\n"), std::string::npos);
  // The server's own notification has no id: logged as received, then as unknown.
  const auto messages = logMessages(log);
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m); };
  const auto received = at("Received MCP response for ID: <nil>");
  ASSERT_NE(received, messages.end());
  EXPECT_NE(std::find(received, messages.end(), "Warning: received response for unknown request ID: <nil>"),
            messages.end());
  EXPECT_EQ(log.find("Error reading response"), std::string::npos);
}

}  // namespace
}  // namespace mcpbridge::e2e
