// The settings table: defaults, empty values, verbatim texts, and the error line of each kind of
// invalid value.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mcp-http-bridge/main/settings.hpp"

namespace mcpbridge {
namespace {

using Env = std::map<std::string, std::string>;

Expected<Settings> read(const Env& env) {
  return readSettings([&env](const char* name) -> const char* {
    const auto found = env.find(name);
    return found == env.end() ? nullptr : found->second.c_str();
  });
}

TEST(Settings, UnsetAndEmptyGiveTheDefaults) {
  for (const Env& env : {Env{}, Env{{"MCP_SERVER_PATH", ""}, {"PORT", ""}, {"BRIDGE_IO_THREADS", ""},
                                    {"BRIDGE_DRAIN_TIMEOUT", ""}, {"BRIDGE_EXIT_WITH_MCP_SERVER", ""}}}) {
    const Expected<Settings> s = read(env);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->serverPath, "../mcp-server/velloran-coordinator-mcp");
    EXPECT_EQ(s->port, "8095");
    EXPECT_EQ(s->listenHost, "");
    EXPECT_EQ(s->adminAddress, "");
    EXPECT_FALSE(s->drainTimeout.has_value());
    EXPECT_FALSE(s->exitWithServer);
    EXPECT_FALSE(s->ioThreads.has_value());
    EXPECT_FALSE(s->endsOtherwise());
  }
}

TEST(Settings, TextsAreTakenVerbatimAndNumbersParsed) {
  const Expected<Settings> s = read({{"MCP_SERVER_PATH", " ./a b "},
                                     {"PORT", "not a port"},
                                     {"BRIDGE_DRAIN_TIMEOUT", "1m30s"},
                                     {"BRIDGE_EXIT_WITH_MCP_SERVER", "1"},
                                     {"BRIDGE_IO_THREADS", "256"},
                                     {"BRIDGE_PING_INTERVAL", "1m"}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->serverPath, " ./a b ");
  EXPECT_EQ(s->port, "not a port");  // fails at the listen, as the port always has
  EXPECT_EQ(s->drainTimeout, std::chrono::seconds(90));
  EXPECT_TRUE(s->exitWithServer);
  EXPECT_EQ(s->ioThreads, 256U);
  EXPECT_EQ(s->pingInterval, std::chrono::minutes(1));
  EXPECT_TRUE(s->endsOtherwise());
}

TEST(Settings, AnInvalidValueNamesTheSettingTheValueAndWhatIsWanted) {
  struct Case {
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {{{"BRIDGE_IO_THREADS", "0"}}, R"(Invalid BRIDGE_IO_THREADS: "0" (want a whole number from 1 to 256))"},
      {{{"BRIDGE_IO_THREADS", "-1"}}, R"(Invalid BRIDGE_IO_THREADS: "-1" (want a whole number from 1 to 256))"},
      {{{"BRIDGE_IO_THREADS", "4 "}}, R"(Invalid BRIDGE_IO_THREADS: "4 " (want a whole number from 1 to 256))"},
      {{{"BRIDGE_IO_THREADS", "99999999999"}},
       R"(Invalid BRIDGE_IO_THREADS: "99999999999" (want a whole number from 1 to 256))"},
      {{{"BRIDGE_EXIT_WITH_MCP_SERVER", "true"}}, R"(Invalid BRIDGE_EXIT_WITH_MCP_SERVER: "true" (want 1 or 0))"},
      {{{"BRIDGE_PING_INTERVAL", "15"}}, R"(Invalid BRIDGE_PING_INTERVAL: "15" (want a duration such as 15s))"},
      {{{"BRIDGE_PING_INTERVAL", "0s"}}, R"(Invalid BRIDGE_PING_INTERVAL: "0s" (want a duration such as 15s))"},
      {{{"BRIDGE_DRAIN_TIMEOUT", "5"}},
       R"(Invalid BRIDGE_DRAIN_TIMEOUT: missing unit in duration "5" (want a duration such as 30s or 1m30s))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const Expected<Settings> s = read(c.env);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
}

}  // namespace
}  // namespace mcpbridge
