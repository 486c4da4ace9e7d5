// Pairing responses with waiting requests: id keys, the pending table and the slot.
#include "mcp-http-bridge/mcp/correlation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace mcpbridge {
namespace {

namespace asio = boost::asio;
using json::Value;
using namespace std::chrono_literals;

std::optional<Value> v(Value x) { return x; }

TEST(IdKey, EqualityFollowsJsonRpcRules) {
  struct Case {
    const char* name;
    std::optional<Value> a, b;
    bool equal;
  };
  const Case cases[] = {
      {"same text", v("7"), v("7"), true},
      {"text 7 is not number 7", v("7"), v(7), false},
      {"numbers compare numerically", v(7), v(7.0), true},
      {"zero and negative zero", v(0.0), v(-0.0), true},
      {"booleans by value", v(true), v(true), true},
      {"true is not false", v(true), v(false), false},
      {"no id equals no id", std::nullopt, std::nullopt, true},
      {"null reads as no id", v(nullptr), std::nullopt, true},
      {"empty text is an id of its own", v(""), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = IdKey::from(c.a), b = IdKey::from(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.equal);
    if (c.equal) {
      EXPECT_EQ(IdKeyHash{}(*a), IdKeyHash{}(*b));
    }
  }
  EXPECT_FALSE(IdKey::from(Value::object()));
  EXPECT_FALSE(IdKey::from(Value::array()));
}

TEST(PendingTable, SharedIdsGoOutUnderIdsOfTheirOwn) {
  asio::io_context io;
  PendingTable table;
  auto first = table.add(Value("abc"), io.get_executor());
  auto second = table.add(Value("abc"), io.get_executor());
  auto third = table.add(Value("abc"), io.get_executor());
  EXPECT_EQ(first.wireId, Value("abc"));
  EXPECT_EQ(second.wireId, Value("abc#1"));
  EXPECT_EQ(third.wireId, Value("abc#2"));
  EXPECT_EQ(table.size(), 3U);
  EXPECT_EQ(table.find(second.key), second.slot);

  // A caller whose own id happens to be a made-up one in flight is kept apart too.
  auto clash = table.add(Value("abc#1"), io.get_executor());
  EXPECT_NE(clash.wireId, Value("abc#1"));
  EXPECT_EQ(table.find(clash.key), clash.slot);

  // Once the first has been answered its id is free again, verbatim.
  first.slot->put(json::MCPResponse{});
  table.remove(first.key, first.slot.get());
  auto again = table.add(Value("abc"), io.get_executor());
  EXPECT_EQ(again.wireId, Value("abc"));
}

TEST(PendingTable, RemoveLeavesALaterRequestsEntryAlone) {
  asio::io_context io;
  PendingTable table;
  auto early = table.add(Value("r"), io.get_executor());
  early.slot->put(json::MCPResponse{});
  table.remove(early.key, early.slot.get());  // the reader, after delivering
  auto late = table.add(Value("r"), io.get_executor());
  ASSERT_EQ(late.wireId, Value("r"));
  table.remove(early.key, early.slot.get());  // the early request's clean-up, running late
  EXPECT_EQ(table.find(late.key), late.slot);
  table.remove(late.key, late.slot.get());
  EXPECT_EQ(table.size(), 0U);
}

// A request that ended without its answer leaves its id out of use on the wire until the late
// answer shows up, so that answer is dropped instead of reaching the next request with that id.
TEST(PendingTable, IdOfAnUnansweredRequestWaitsForItsLateAnswer) {
  asio::io_context io;
  PendingTable table;
  auto timedOut = table.add(Value("r"), io.get_executor());
  table.remove(timedOut.key, timedOut.slot.get());
  auto next = table.add(Value("r"), io.get_executor());
  EXPECT_EQ(next.wireId, Value("r#1"));
  EXPECT_EQ(table.find(timedOut.key), nullptr);  // the late answer arrives: unknown, dropped
  table.remove(next.key, next.slot.get());

  // An answered request frees its id at once; one whose late answer came, too.
  auto answered = table.add(Value("r"), io.get_executor());
  EXPECT_EQ(answered.wireId, Value("r"));
  answered.slot->put(json::MCPResponse{});
  table.remove(answered.key, answered.slot.get());
  EXPECT_EQ(table.add(Value("r"), io.get_executor()).wireId, Value("r"));
}

// The writer puts each bad byte on the wire as \ufffd, so the child echoes U+FFFD: that is the
// form the request must wait under.
TEST(PendingTable, InvalidUtf8IdIsRegisteredAsWritten) {
  asio::io_context io;
  PendingTable table;
  auto reg = table.add(Value(std::string("a\xff" "b")), io.get_executor());
  EXPECT_EQ(reg.wireId, Value(std::string("a\xff" "b")));
  auto echoed = IdKey::from(Value("a\xEF\xBF\xBD" "b"));
  EXPECT_EQ(table.find(*echoed), reg.slot);
}

TEST(ToValidUtf8, ReplacesEachInvalidByte) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ascii", "abc", "abc"},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "\x80", r},
      {"truncated sequence, byte by byte", "\xE2\x82" "a", r + r + "a"},
      {"overlong", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated at the end", "a\xF0\x9F", "a" + r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toValidUtf8(c.in), c.want);
  }
}

TEST(Slot, FirstPutWinsAndTakeWaitsOrTimesOut) {
  asio::io_context io;
  Slot<int> slot(io.get_executor());
  std::vector<std::optional<int>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    got.push_back(co_await slot.take(20ms));  // nothing comes: times out
    EXPECT_TRUE(slot.put(1));
    EXPECT_FALSE(slot.put(2));  // a full slot keeps its value
    got.push_back(co_await slot.take(10s));
  }, asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], std::nullopt);
  EXPECT_EQ(got[1], 1);
}

TEST(Slot, PutFromAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  Slot<int> slot(io.get_executor());
  std::optional<int> got;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await slot.take(Slot<int>::kForever); },
                 asio::detached);
  std::thread putter([&] {
    std::this_thread::sleep_for(10ms);
    slot.put(42);
  });
  io.run();
  putter.join();
  EXPECT_EQ(got, 42);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace mcpbridge
