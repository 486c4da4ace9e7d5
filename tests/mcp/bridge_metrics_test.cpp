// What the bridge counts: which tool names get a label of their own, and when the MCP server
// counts as not answering.
#include "mcp-http-bridge/mcp/bridge_metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mcpbridge {
namespace {

// Builds the result object of a tools listing, not a whole response: {"tools":[{"name":...},...]}.
// The names go in unchecked and in the given order, so a test can pass overlong or non-UTF-8 ones
// and rely on which comes first.
json::Value toolsList(const std::vector<std::string>& names) {
  json::Value tools = json::Value::array();
  for (const auto& n : names) {
    json::Value tool = json::Value::object();
    tool.set("name", json::Value(n));
    tools.push(std::move(tool));
  }
  json::Value result = json::Value::object();
  result.set("tools", std::move(tools));
  return result;
}

std::string scrape(const BridgeMetrics& m) {
  std::string out;
  metrics::TextWriter writer(out);
  m.render(writer);
  return out;
}

TEST(BridgeMetrics, ListedToolsKeepTheirLabelWhateverClientsCall) {
  BridgeMetrics m;
  // Calls before any listing, and a flood of names no listing has: none takes a slot.
  for (int i = 0; i < 10000; ++i) {
    const std::string junk = "junk-" + std::to_string(i);
    m.requestEnded(MCPMethod::ToolsCall, CallOutcome::MCPError, m.toolSlot(junk), 1000);
  }
  // The unusable names sit between good ones, so "search" gets its label only if a rejected name
  // is skipped without ending the pass over the list.
  m.noteToolsList(toolsList({"echo", std::string(129, 'x'), std::string(128, 'y'), "bad\xff", "search"}));
  struct Case {
    const char* name;
    std::string tool;
    bool ownLabel;
  } cases[] = {
      {"listed", "echo", true},
      {"listed last", "search", true},
      {"128 bytes", std::string(128, 'y'), true},
      {"129 bytes", std::string(129, 'x'), false},
      {"not UTF-8", "bad\xff", false},
      {"never listed", "junk-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Slot 0 is the shared one for names without a label of their own; its calls are rendered as
    // tool="other".
    EXPECT_EQ(m.toolSlot(c.tool) != 0, c.ownLabel);
  }
  m.requestEnded(MCPMethod::ToolsCall, CallOutcome::ResultIsError, m.toolSlot("echo"), 1000);
  const std::string text = scrape(m);
  // The line feed after the count makes the match exact: 10000 could otherwise also match the
  // start of a longer number.
  EXPECT_NE(text.find("mcp_http_bridge_tool_calls_total{tool=\"other\",outcome=\"mcp_error\"} 10000\n"), std::string::npos);
  EXPECT_NE(text.find("mcp_http_bridge_tool_calls_total{tool=\"echo\",outcome=\"is_error\"} 1\n"), std::string::npos);
}

TEST(BridgeMetrics, AtMost256ToolNamesGetSlotsFirstListedFirst) {
  BridgeMetrics m;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("tool-" + std::to_string(i));
  m.noteToolsList(toolsList(names));
  // The table is already full from the first listing, and a later one evicts nothing: "late" stays
  // in slot 0, as do tool-256 to tool-299.
  m.noteToolsList(toolsList({"late"}));
  EXPECT_NE(m.toolSlot("tool-0"), 0U);
  EXPECT_NE(m.toolSlot("tool-255"), 0U);
  EXPECT_EQ(m.toolSlot("tool-256"), 0U);
  EXPECT_EQ(m.toolSlot("late"), 0U);
}

// Times here are plain numbers, of which only the order matters. In the third case the read at 300
// is noted before the time-out, yet it is later than the write at 200, so the server still counts
// as answering.
TEST(BridgeMetrics, NotAnsweringOnlyWhenNothingWasReadSinceTheTimedOutWrite) {
  struct Case {
    const char* name;
    std::int64_t readAt;  // 0: nothing read
    std::int64_t writtenAt;
    std::int64_t readAfter;  // 0: nothing read after the time-out
    bool notAnswering;
  } cases[] = {
      {"silent since the write", 100, 200, 0, true},
      {"never read at all", 0, 200, 0, true},
      {"read after the write", 300, 200, 0, false},
      {"the next answer clears it", 100, 200, 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeMetrics m;
    m.serverStarted(1.0);
    if (c.readAt != 0) m.noteRead(c.readAt);
    m.noteTimeout(c.writtenAt);
    if (c.readAfter != 0) m.noteRead(c.readAfter);
    EXPECT_EQ(m.notAnswering(), c.notAnswering);
    // Not answering is separate from being down: a time-out leaves the server up.
    EXPECT_TRUE(m.serverUp());
  }
}

}  // namespace
}  // namespace mcpbridge
