// The settings table: defaults, empty values, verbatim texts, and the error line of each kind of
// invalid value.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mcp-http-bridge/main/settings.hpp"

namespace mcpbridge {
namespace {

using Env = std::map<std::string, std::string>;

// Runs readSettings against a map in place of the process environment, so a test sets just the
// names it lists and the machine's own variables cannot leak in. The pointers handed out point
// into env. Callers below pass a temporary map that is gone by the next statement, so the texts
// they check afterwards must have been copied into the Settings.
Expected<Settings> read(const Env& env) {
  return readSettings([&env](const char* name) -> const char* {
    const auto found = env.find(name);
    // A name missing from the map gives nullptr, while a name mapped to "" gives a pointer to an
    // empty string. That keeps unset and empty apart, as getenv does, and the defaults test relies
    // on it to cover both.
    return found == env.end() ? nullptr : found->second.c_str();
  });
}

// Runs the same expectations twice: once with nothing set, once with the listed names present but
// empty. A name left out of the second map, such as BRIDGE_MCP_ENDPOINT, is unset in both rounds,
// so its empty case is covered only once it is added there.
TEST(Settings, UnsetAndEmptyGiveTheDefaults) {
  for (const Env& env : {Env{}, Env{{"MCP_SERVER_PATH", ""}, {"PORT", ""}, {"BRIDGE_IO_THREADS", ""},
                                    {"BRIDGE_DRAIN_TIMEOUT", ""}, {"BRIDGE_EXIT_WITH_MCP_SERVER", ""},
                                    {"BRIDGE_REQUEST_TIMEOUT", ""}, {"BRIDGE_LOG_MESSAGES", ""},
                                    {"BRIDGE_TOKEN_FILE", ""}, {"CREDENTIALS_DIRECTORY", ""}, {"BRIDGE_MAX_BODY", ""},
                                    {"BRIDGE_MAX_MESSAGE", ""}}}) {
    const Expected<Settings> s = read(env);
    // Stops the test before s is dereferenced without a value. The streamed message is evaluated
    // only when the assertion fails, so error() is not called on a success.
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->serverPath, "../mcp-server/velloran-coordinator-mcp");
    EXPECT_EQ(s->port, "8095");
    EXPECT_EQ(s->listenHost, "");
    EXPECT_EQ(s->adminAddress, "");
    // An optional without a value records that nothing was chosen, which a default number could
    // not tell from the same number set by hand.
    EXPECT_FALSE(s->drainTimeout.has_value());
    EXPECT_FALSE(s->exitWithServer);
    EXPECT_FALSE(s->ioThreads.has_value());
    EXPECT_FALSE(s->requestTimeout.has_value());  // not 10s: the write and the wait get 10 s each
    EXPECT_EQ(s->logMessages, MessageLog::Full);
    EXPECT_EQ(s->tokenFile, "");
    EXPECT_EQ(s->credentialsDirectory, "");
    EXPECT_FALSE(s->maxBody.has_value());
    EXPECT_FALSE(s->maxMessage.has_value());
    EXPECT_FALSE(s->endsOtherwise());
    EXPECT_EQ(s->mcpEndpoint, "");
    EXPECT_FALSE(s->mcpProtocolVersion.has_value());
    EXPECT_EQ(s->mcpSessionPrefix, "");
    // Unlike the optionals above, the idle time and the session limit have a concrete default when
    // unset.
    EXPECT_EQ(s->mcpSessionIdle, std::chrono::minutes(30));
    EXPECT_EQ(s->mcpMaxSessions, 10000U);
    EXPECT_EQ(s->allowedHosts, "");
  }
}

// Each value here differs from the default checked above, so a row that was ignored would fail its
// expectation.
TEST(Settings, TheMCPEndpointsRowsTakeTheirValues) {
  const Expected<Settings> s = read({{"BRIDGE_MCP_ENDPOINT", "/mcp"},
                                     {"BRIDGE_MCP_PROTOCOL_VERSION", "2025-06-18"},
                                     {"BRIDGE_MCP_SESSION_PREFIX", "a1."},
                                     {"BRIDGE_MCP_SESSION_IDLE", "90s"},
                                     {"BRIDGE_MCP_MAX_SESSIONS", "1000"},
                                     {"BRIDGE_ALLOWED_HOSTS", "mcp.example.com, other"}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->mcpEndpoint, "/mcp");
  EXPECT_EQ(s->mcpProtocolVersion, "2025-06-18");
  EXPECT_EQ(s->mcpSessionPrefix, "a1.");
  // Chrono converts units when comparing, so this holds whatever unit the field is stored in.
  EXPECT_EQ(s->mcpSessionIdle, std::chrono::seconds(90));
  EXPECT_EQ(s->mcpMaxSessions, 1000U);
  // The list stays one string, with the space after the comma; it is not split or trimmed at this
  // stage.
  EXPECT_EQ(s->allowedHosts, "mcp.example.com, other");
}

// Spaces at the ends of the path texts are part of the value and must survive, while durations,
// sizes and counts become typed values.
TEST(Settings, TextsAreTakenVerbatimAndNumbersParsed) {
  const Expected<Settings> s = read({{"MCP_SERVER_PATH", " ./a b "},
                                     {"PORT", "not a port"},
                                     {"BRIDGE_DRAIN_TIMEOUT", "1m30s"},
                                     {"BRIDGE_EXIT_WITH_MCP_SERVER", "1"},
                                     {"BRIDGE_IO_THREADS", "256"},
                                     {"BRIDGE_REQUEST_TIMEOUT", "2m30.5s"},
                                     {"BRIDGE_LOG_MESSAGES", "summary"},
                                     {"BRIDGE_PING_INTERVAL", "1m"},
                                     {"BRIDGE_TOKEN_FILE", "/etc/mcp-http-bridge/tokens "},
                                     {"CREDENTIALS_DIRECTORY", "/run/credentials/mcp-http-bridge@a.service"},
                                     {"BRIDGE_MAX_BODY", "64MiB"},
                                     {"BRIDGE_MAX_MESSAGE", "1MiB"}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->tokenFile, "/etc/mcp-http-bridge/tokens ");
  EXPECT_EQ(s->credentialsDirectory, "/run/credentials/mcp-http-bridge@a.service");
  // 64MiB is 64 * 2^20 = 67108864 bytes; the suffix is binary, not decimal.
  EXPECT_EQ(s->maxBody, 64U << 20);
  EXPECT_EQ(s->maxBodyText, "64MiB");  // the 413 answer names the limit as written
  EXPECT_EQ(s->maxMessage, 1U << 20);
  EXPECT_EQ(s->maxMessageText, "1MiB");
  EXPECT_EQ(s->serverPath, " ./a b ");
  EXPECT_EQ(s->port, "not a port");  // fails at the listen, as the port always has
  // Parts with different units add up: 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(s->drainTimeout, std::chrono::seconds(90));
  EXPECT_TRUE(s->exitWithServer);
  // 256 is the largest count accepted; the error text in the next test gives the range as 1 to
  // 256.
  EXPECT_EQ(s->ioThreads, 256U);
  // A fraction is kept: 2m30.5s is 120 s + 30.5 s = 150500 ms.
  EXPECT_EQ(s->requestTimeout, std::chrono::milliseconds(150500));
  EXPECT_EQ(s->logMessages, MessageLog::Summary);
  EXPECT_EQ(s->pingInterval, std::chrono::minutes(1));
  EXPECT_TRUE(s->endsOtherwise());
  EXPECT_EQ(read({{"BRIDGE_LOG_MESSAGES", "off"}})->logMessages, MessageLog::Off);
  // Full is also the default, so this checks that the word itself is accepted, not that it changes
  // anything.
  EXPECT_EQ(read({{"BRIDGE_LOG_MESSAGES", "full"}})->logMessages, MessageLog::Full);
}

// Compares the whole message, so rewording a hint in the settings table means changing the text
// here too. Each case sets a single name, so the result does not depend on the order in which
// settings are checked.
TEST(Settings, AnInvalidValueNamesTheSettingTheValueAndWhatIsWanted) {
  struct Case {
    Env env;
    std::string want;
  };
  // Raw strings let the quoted value stand unescaped; the text ends at the first closing
  // parenthesis followed directly by a quote. The cases cover values just outside a range (0),
  // stray spaces ("4 "), missing units ("10"), wrong letter case ("Summary") and overflow:
  // 99999999999TiB is about 1.1e23 bytes, past the 1.8e19 that 64 bits hold. BRIDGE_DRAIN_TIMEOUT
  // differs from the other durations in that its message also carries the parser's own reason.
  const Case cases[] = {
      {{{"BRIDGE_IO_THREADS", "0"}}, R"(Invalid BRIDGE_IO_THREADS: "0" (want a whole number from 1 to 256))"},
      {{{"BRIDGE_IO_THREADS", "-1"}}, R"(Invalid BRIDGE_IO_THREADS: "-1" (want a whole number from 1 to 256))"},
      {{{"BRIDGE_IO_THREADS", "4 "}}, R"(Invalid BRIDGE_IO_THREADS: "4 " (want a whole number from 1 to 256))"},
      {{{"BRIDGE_IO_THREADS", "99999999999"}},
       R"(Invalid BRIDGE_IO_THREADS: "99999999999" (want a whole number from 1 to 256))"},
      {{{"BRIDGE_EXIT_WITH_MCP_SERVER", "true"}}, R"(Invalid BRIDGE_EXIT_WITH_MCP_SERVER: "true" (want 1 or 0))"},
      {{{"BRIDGE_REQUEST_TIMEOUT", "10"}}, R"(Invalid BRIDGE_REQUEST_TIMEOUT: "10" (want a duration such as 10s or 5m))"},
      {{{"BRIDGE_REQUEST_TIMEOUT", "0s"}}, R"(Invalid BRIDGE_REQUEST_TIMEOUT: "0s" (want a duration such as 10s or 5m))"},
      {{{"BRIDGE_REQUEST_TIMEOUT", "-5s"}}, R"(Invalid BRIDGE_REQUEST_TIMEOUT: "-5s" (want a duration such as 10s or 5m))"},
      {{{"BRIDGE_REQUEST_TIMEOUT", "10 s"}}, R"(Invalid BRIDGE_REQUEST_TIMEOUT: "10 s" (want a duration such as 10s or 5m))"},
      {{{"BRIDGE_REQUEST_TIMEOUT", "9999999h"}},
       R"(Invalid BRIDGE_REQUEST_TIMEOUT: "9999999h" (want a duration such as 10s or 5m))"},
      {{{"BRIDGE_LOG_MESSAGES", "Summary"}}, R"(Invalid BRIDGE_LOG_MESSAGES: "Summary" (want full, summary or off))"},
      {{{"BRIDGE_LOG_MESSAGES", "none"}}, R"(Invalid BRIDGE_LOG_MESSAGES: "none" (want full, summary or off))"},
      {{{"BRIDGE_PING_INTERVAL", "15"}}, R"(Invalid BRIDGE_PING_INTERVAL: "15" (want a duration such as 15s))"},
      {{{"BRIDGE_PING_INTERVAL", "0s"}}, R"(Invalid BRIDGE_PING_INTERVAL: "0s" (want a duration such as 15s))"},
      {{{"BRIDGE_MAX_BODY", "0"}}, R"(Invalid BRIDGE_MAX_BODY: "0" (want a size such as 16MiB or 1000000))"},
      {{{"BRIDGE_MAX_MESSAGE", "1 MiB"}}, R"(Invalid BRIDGE_MAX_MESSAGE: "1 MiB" (want a size such as 64MiB or 1000000))"},
      {{{"BRIDGE_MAX_BODY", "16 MiB"}}, R"(Invalid BRIDGE_MAX_BODY: "16 MiB" (want a size such as 16MiB or 1000000))"},
      {{{"BRIDGE_MAX_BODY", "16M"}}, R"(Invalid BRIDGE_MAX_BODY: "16M" (want a size such as 16MiB or 1000000))"},
      {{{"BRIDGE_MAX_BODY", "1.5MiB"}}, R"(Invalid BRIDGE_MAX_BODY: "1.5MiB" (want a size such as 16MiB or 1000000))"},
      {{{"BRIDGE_MAX_BODY", "99999999999TiB"}},
       R"(Invalid BRIDGE_MAX_BODY: "99999999999TiB" (want a size such as 16MiB or 1000000))"},
      {{{"BRIDGE_DRAIN_TIMEOUT", "5"}},
       R"(Invalid BRIDGE_DRAIN_TIMEOUT: missing unit in duration "5" (want a duration such as 30s or 1m30s))"},
      {{{"BRIDGE_MCP_ENDPOINT", "mcp"}},
       R"(Invalid BRIDGE_MCP_ENDPOINT: "mcp" (want an absolute path such as /mcp, not one of the REST routes))"},
      {{{"BRIDGE_MCP_ENDPOINT", "/api/mcp/tools"}},
       R"(Invalid BRIDGE_MCP_ENDPOINT: "/api/mcp/tools" (want an absolute path such as /mcp, not one of the REST routes))"},
      {{{"BRIDGE_MCP_ENDPOINT", "/health"}},
       R"(Invalid BRIDGE_MCP_ENDPOINT: "/health" (want an absolute path such as /mcp, not one of the REST routes))"},
      {{{"BRIDGE_MCP_ENDPOINT", "/m cp"}},
       R"(Invalid BRIDGE_MCP_ENDPOINT: "/m cp" (want an absolute path such as /mcp, not one of the REST routes))"},
      {{{"BRIDGE_MCP_ENDPOINT", "/mcp?x"}},
       R"(Invalid BRIDGE_MCP_ENDPOINT: "/mcp?x" (want an absolute path such as /mcp, not one of the REST routes))"},
      {{{"BRIDGE_MCP_PROTOCOL_VERSION", "2025-01-01"}},
       R"(Invalid BRIDGE_MCP_PROTOCOL_VERSION: "2025-01-01" (want 2024-11-05, 2025-03-26, 2025-06-18 or 2025-11-25))"},
      {{{"BRIDGE_MCP_SESSION_PREFIX", "a b"}},
       R"(Invalid BRIDGE_MCP_SESSION_PREFIX: "a b" (want up to 64 visible ASCII characters other than a comma))"},
      {{{"BRIDGE_MCP_SESSION_PREFIX", "a,b"}},
       R"(Invalid BRIDGE_MCP_SESSION_PREFIX: "a,b" (want up to 64 visible ASCII characters other than a comma))"},
      {{{"BRIDGE_MCP_SESSION_IDLE", "30"}}, R"(Invalid BRIDGE_MCP_SESSION_IDLE: "30" (want a duration such as 30m))"},
      {{{"BRIDGE_MCP_MAX_SESSIONS", "0"}},
       R"(Invalid BRIDGE_MCP_MAX_SESSIONS: "0" (want a whole number from 1 to 1000000))"},
  };
  for (const auto& c : cases) {
    // The expected text names both the setting and the value, so it is enough to identify the
    // failing case.
    SCOPED_TRACE(c.want);
    const Expected<Settings> s = read(c.env);
    // Must come before error(), which has a meaning only when there is no value. A failure here
    // leaves the whole test, so the cases after it do not run.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
}

}  // namespace
}  // namespace mcpbridge
