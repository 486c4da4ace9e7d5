// What the bridge counts: which tool names get a label of their own, when the MCP server counts
// as not answering, and the label tables' compile-time checks.
#include "mcp-http-bridge/mcp/bridge_metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mcpbridge {
namespace {

// Builds a value shaped like a tools/list result, {"tools":[{"name":"echo"}]}. Names keep their
// order, which matters because slots go to the first listed, and they go in unchecked so that
// tests can pass bad ones.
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

// A label table holds each value of its enum once, in order, or it does not compile.
enum class Three : std::uint8_t { A, B, C };
using ThreeLabel = metrics::LabelOf<Three>;
static_assert(metrics::coversEnum(std::to_array<ThreeLabel>({{Three::A, "a"}, {Three::B, "b"}, {Three::C, "c"}})));
// Both entries are in their right places, so a check of order alone would accept this table.
static_assert(!metrics::coversEnum(std::to_array<ThreeLabel>({{Three::A, "a"}, {Three::B, "b"}})), "last forgotten");
static_assert(!metrics::coversEnum(std::to_array<ThreeLabel>({{Three::A, "a"}, {Three::C, "c"}})), "one skipped");
// Each value is present here, so a check of the count alone would accept this one.
static_assert(!metrics::coversEnum(std::to_array<ThreeLabel>({{Three::A, "a"}, {Three::C, "c"}, {Three::B, "b"}})),
              "out of order");
static_assert(metrics::spellsRisingNumbers(std::to_array<metrics::LabelOf<int>>({{200, "200"}, {404, "404"}})));
// The text must spell its own number: 404 labelled "405" is refused.
static_assert(!metrics::spellsRisingNumbers(std::to_array<metrics::LabelOf<int>>({{200, "200"}, {404, "405"}})));
static_assert(!metrics::spellsRisingNumbers(std::to_array<metrics::LabelOf<int>>({{404, "404"}, {200, "200"}})));
// Rising means strictly rising, so a repeated number is refused as well.
static_assert(!metrics::spellsRisingNumbers(std::to_array<metrics::LabelOf<int>>({{200, "200"}, {200, "200"}})));
// Reading "07" as a number gives 7, yet it is refused: the text must match digit for digit.
static_assert(!metrics::spellsRisingNumbers(std::to_array<metrics::LabelOf<int>>({{7, "07"}})));

// Renders the metrics into a string, so that a test can search it for whole lines.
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
    // Each junk name looks up slot 0, the one shown as "other". There are far more of them than
    // slots, so if a lookup claimed one, none would be left for "echo" below.
    m.requestEnded(MCPMethod::ToolsCall, CallOutcome::MCPError, m.toolSlot(junk), 1000);
  }
  // The names of 128 and 129 bytes sit on either side of the length limit, and a lone 0xFF byte is
  // never valid UTF-8. "search" comes last to show that a refused name does not end the listing.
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
    EXPECT_EQ(m.toolSlot(c.tool) != 0, c.ownLabel);
  }
  m.requestEnded(MCPMethod::ToolsCall, CallOutcome::ResultIsError, m.toolSlot("echo"), 1000);
  const std::string text = scrape(m);
  // The newline is part of the search so that the whole count must match; without it, 100000 would
  // pass for 10000.
  EXPECT_NE(text.find("mcp_http_bridge_tool_calls_total{tool=\"other\",outcome=\"mcp_error\"} 10000\n"), std::string::npos);
  EXPECT_NE(text.find("mcp_http_bridge_tool_calls_total{tool=\"echo\",outcome=\"is_error\"} 1\n"), std::string::npos);
}

TEST(BridgeMetrics, AToolAnsweredWithAResultGetsItsLabelWithoutAListing) {
  const auto parsed = [](std::string_view text) { return json::parse(text).value(); };
  struct Case {
    const char* name;
    std::string tool;
    const char* result;
    bool ownLabel;
  } cases[] = {
      {"a result", "echo", R"({"content":[]})", true},
      {"flagged false", "search", R"({"isError":false})", true},
      {"a flag that is not true", "odd", R"({"isError":"true"})", true},
      {"not an object", "list", "[1]", true},
      {"flagged true", "failing", R"({"isError":true,"content":[]})", false},
      {"no name", "", "{}", false},
      {"129 bytes", std::string(129, 'x'), "{}", false},
      {"not UTF-8", "bad\xff", "{}", false},
  };
  BridgeMetrics m;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a boolean true in isError withholds a slot: the text "true", a missing flag or a result
    // that is an array still earns one. The cases share one m, so slots add up from case to case.
    const std::uint32_t slot = m.toolAnswered(c.tool, parsed(c.result));
    EXPECT_EQ(slot != 0, c.ownLabel);
    EXPECT_EQ(m.toolSlot(c.tool), slot);
    // The same tool answered again keeps its slot, whatever the answer.
    EXPECT_EQ(m.toolAnswered(c.tool, parsed(R"({"isError":true})")), slot);
  }
  // A listed tool keeps the slot its listing gave it.
  m.noteToolsList(toolsList({"listed"}));
  EXPECT_EQ(m.toolAnswered("listed", parsed("{}")), m.toolSlot("listed"));

  // Once every slot is taken, an answer gives none.
  BridgeMetrics full;
  std::vector<std::string> names;
  // Counting up to kToolSlots fills the table exactly, whatever its size.
  for (std::size_t i = 0; i < BridgeMetrics::kToolSlots; ++i) names.push_back("tool-" + std::to_string(i));
  full.noteToolsList(toolsList(names));
  EXPECT_EQ(full.toolAnswered("late", parsed("{}")), 0U);
  EXPECT_EQ(full.toolSlot("late"), 0U);
}

TEST(BridgeMetrics, AtMost256ToolNamesGetSlotsFirstListedFirst) {
  BridgeMetrics m;
  std::vector<std::string> names;
  // With 256 slots, tool-0 to tool-255 get one and tool-256 is the first to go without.
  for (int i = 0; i < 300; ++i) names.push_back("tool-" + std::to_string(i));
  m.noteToolsList(toolsList(names));
  // A second listing evicts nothing, so "late" finds no room.
  m.noteToolsList(toolsList({"late"}));
  EXPECT_NE(m.toolSlot("tool-0"), 0U);
  EXPECT_NE(m.toolSlot("tool-255"), 0U);
  EXPECT_EQ(m.toolSlot("tool-256"), 0U);
  EXPECT_EQ(m.toolSlot("late"), 0U);
}

TEST(BridgeMetrics, NotAnsweringOnlyWhenNothingWasReadSinceTheTimedOutWrite) {
  struct Case {
    const char* name;
    std::int64_t readAt;  // 0: nothing read
    // When the timed-out request was written, not when its time ran out; the last read is compared
    // with this.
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
    // Each case needs fresh metrics, or the last read of one would carry over into the next.
    BridgeMetrics m;
    m.serverStarted(1.0);
    if (c.readAt != 0) m.noteRead(c.readAt);
    // With a read at 100 and the write at 200, nothing has come since, so the server counts as not
    // answering; a read at 300 shows it was still talking.
    m.noteTimeout(c.writtenAt);
    if (c.readAfter != 0) m.noteRead(c.readAfter);
    EXPECT_EQ(m.notAnswering(), c.notAnswering);
    // Not answering is kept apart from being up: a time-out alone does not mark the server as
    // down.
    EXPECT_TRUE(m.serverUp());
  }
}

}  // namespace
}  // namespace mcpbridge
