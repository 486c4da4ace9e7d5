// The MCP endpoint's checks of a request's head: the Host against DNS rebinding, the media
// types, and the protocol versions.
#include "mcp-http-bridge/http/mcp_checks.hpp"

#include <gtest/gtest.h>

namespace mcpbridge::http {
namespace {

// The configured list is split at commas, trimmed and put in lower case, and empty entries are
// dropped, so four pieces give two names.
TEST(MCPChecks, HostMustNameThisMachineOrAnAllowedName) {
  const std::vector<std::string> allowed = allowedHostList(" MCP.example.com ,,other.test");
  EXPECT_EQ(allowed, (std::vector<std::string>{"mcp.example.com", "other.test"}));
  struct Case {
    const char* host;
    bool allowed;
  };
  // A port, letter case and a final dot after localhost make no difference, and names below
  // localhost pass. Look-alikes fail: a name must end in ".localhost" with something before the
  // dot, and an allowed name does not cover its subdomains or its parent. A 127.x.x.x address
  // needs four numbers up to 255 without leading zeros, and the IPv6 loopback needs its brackets.
  const Case cases[] = {
      {"localhost", true},
      {"localhost:8095", true},
      {"LOCALHOST:1", true},
      {"localhost.", true},
      {"app.localhost", true},
      {"a.b.localhost:80", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8095", true},
      {"127.255.3.4", true},
      {"[::1]", true},
      {"[::1]:8095", true},
      {"mcp.example.com", true},
      {"Mcp.Example.Com:443", true},
      {"other.test", true},
      {"", false},
      {":8095", false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"evillocalhost", false},
      {".localhost", false},
      {"128.0.0.1", false},
      {"127.0.0.1.evil.example", false},
      {"127.0.0", false},
      {"127.00.0.1", false},
      {"127.0.0.256", false},
      {"0.0.0.0", false},
      {"[::2]", false},
      {"[::1]x", false},
      {"[::1", false},
      {"::1", false},
      {"sub.mcp.example.com", false},
      {"example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hostAllowed(c.host, allowed), c.allowed);
  }
}

// Whole media types are compared, ignoring case, so `application/jsonx` is no match. Wildcards
// count for both types, but an empty Accept counts for neither.
TEST(MCPChecks, AcceptAndContentTypeNameTheMediaTypes) {
  struct Case {
    const char* accept;
    bool json;
    bool events;
  };
  const Case cases[] = {
      {"application/json, text/event-stream", true, true},
      {"text/event-stream;q=0.9,application/json;q=1", true, true},
      {"Application/JSON", true, false},
      {"text/event-stream", false, true},
      {"*/*", true, true},
      {"application/*, text/*", true, true},
      {"", false, false},
      {"application/jsonx", false, false},
      {"text/html", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(accepts(c.accept, "application/json"), c.json);
    EXPECT_EQ(accepts(c.accept, "text/event-stream"), c.events);
  }
  EXPECT_TRUE(isJSONContentType("application/json"));
  // Parameters after the semicolon are ignored; a longer subtype such as json-seq, below, is still
  // a different type.
  EXPECT_TRUE(isJSONContentType("application/json; charset=utf-8"));
  EXPECT_TRUE(isJSONContentType(" Application/Json "));
  EXPECT_FALSE(isJSONContentType(""));
  EXPECT_FALSE(isJSONContentType("text/plain"));
  EXPECT_FALSE(isJSONContentType("application/json-seq"));
}

// A version the endpoint speaks is answered with itself; anything else, older, newer or empty, is
// answered with 2025-11-25, the latest of the three. The text is not trimmed, so a trailing space
// makes a known version unknown.
TEST(MCPChecks, VersionsTheEndpointSpeaks) {
  for (const char* v : {"2025-03-26", "2025-06-18", "2025-11-25"}) {
    EXPECT_TRUE(speaksVersion(v)) << v;
    EXPECT_EQ(answerVersion(v), v);
  }
  for (const char* v : {"2024-11-05", "2026-07-28", "", "2025-06-18 "}) {
    EXPECT_FALSE(speaksVersion(v)) << v;
    EXPECT_EQ(answerVersion(v), "2025-11-25") << v;
  }
}

}  // namespace
}  // namespace mcpbridge::http
