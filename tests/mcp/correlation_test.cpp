// Pairing responses with waiting requests: id keys and the pending requests, without I/O.
#include "mcp-http-bridge/mcp/correlation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace mcpbridge {

// For failure messages (found by argument-dependent lookup, so outside the unnamed namespace).
void PrintTo(const PendingRequests::Delivery& d, std::ostream* os) {
  using F = PendingRequests::DeliveryFate;
  *os << (d.fate == F::ToRequest ? "to request " + std::to_string(d.ticket) : d.fate == F::Late ? "late" : "unknown");
}

namespace {

using json::Value;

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

// A response whose id is the one a request went out under.
json::MCPResponse answerTo(const Value& wireId, Value result = Value::object()) {
  json::MCPResponse r;
  r.jsonrpc = "2.0";
  r.id = wireId;
  r.result = std::move(result);
  return r;
}

using Fate = PendingRequests::DeliveryFate;
using EndFate = PendingRequests::EndFate;
PendingRequests::Delivery toRequest(PendingRequests::Ticket t) { return {Fate::ToRequest, t}; }
const PendingRequests::Delivery kLate{Fate::Late};
const PendingRequests::Delivery kUnknown{Fate::Unknown};

TEST(PendingRequests, SharedIdsGoOutUnderIdsOfTheirOwn) {
  PendingRequests table;
  auto first = table.begin(Value("abc"));
  auto second = table.begin(Value("abc"));
  auto third = table.begin(Value("abc"));
  EXPECT_EQ(first.wireId, Value("abc"));
  EXPECT_EQ(second.wireId, Value("abc#1"));
  EXPECT_EQ(third.wireId, Value("abc#2"));
  EXPECT_EQ(table.size(), 3U);
  EXPECT_EQ(table.deliver(answerTo(second.wireId)), toRequest(second.ticket));

  // A caller whose own id happens to be a made-up one in flight is kept apart too.
  auto clash = table.begin(Value("abc#2"));
  EXPECT_NE(clash.wireId, Value("abc#2"));
  EXPECT_EQ(table.deliver(answerTo(clash.wireId)), toRequest(clash.ticket));

  // Once the first has been answered its id is free again, verbatim, even before its requester
  // has taken the answer.
  EXPECT_EQ(table.deliver(answerTo(Value("abc"))), toRequest(first.ticket));
  EXPECT_EQ(table.begin(Value("abc")).wireId, Value("abc"));
}

// One request's steps, as the bridge takes them: begin, then the reader delivers and wakes, and
// the requester waits and ends, in either order.
TEST(PendingRequests, AnswerIsHandedOverOnlyByWake) {
  struct Case {
    const char* name;
    bool waitBeforeAnswer;
  };
  for (const Case c : {Case{"answer while waiting", true}, Case{"answer before the wait", false}}) {
    SCOPED_TRACE(c.name);
    PendingRequests table;
    auto begun = table.begin(Value(7));
    int wakes = 0;
    std::vector<bool> starts;  // what each startWait was told: answered already?
    const auto wait = [&] {
      table.waitFor(begun.ticket, [&] { ++wakes; }, [&](bool answered) { starts.push_back(answered); });
    };
    if (c.waitBeforeAnswer) wait();
    EXPECT_EQ(table.state(begun.ticket), RequestState::Unanswered);
    ASSERT_EQ(table.deliver(answerTo(Value(7), Value("r"))), toRequest(begun.ticket));
    EXPECT_EQ(table.state(begun.ticket), RequestState::Held);
    EXPECT_EQ(wakes, 0);  // the reader has yet to log the answer
    table.wake(begun.ticket);
    EXPECT_EQ(table.state(begun.ticket), RequestState::Answered);
    EXPECT_EQ(wakes, c.waitBeforeAnswer ? 1 : 0);
    if (!c.waitBeforeAnswer) wait();
    EXPECT_EQ(starts, std::vector<bool>{!c.waitBeforeAnswer});
    auto ended = table.end(begun.ticket);
    EXPECT_EQ(ended.fate, EndFate::Answered);
    ASSERT_TRUE(ended.answer);
    EXPECT_EQ(ended.answer->result, Value("r"));
    EXPECT_EQ(table.state(begun.ticket), std::nullopt);
    EXPECT_EQ(table.end(begun.ticket).fate, EndFate::Gone);  // the clean-up after conclude
    table.wake(begun.ticket);  // a wake after the end reaches nobody
    EXPECT_EQ(wakes, c.waitBeforeAnswer ? 1 : 0);
    EXPECT_EQ(table.size(), 0U);
  }
}

// An answer that could not be read is delivered as any answer is, and the request ends with its
// error; one for an id nobody waits for is dropped.
TEST(PendingRequests, AnUnreadAnswerEndsItsRequestWithTheError) {
  PendingRequests table;
  auto begun = table.begin(Value("u"));
  json::MCPResponse idOnly;
  idOnly.id = Value("u");
  ASSERT_EQ(table.deliver(idOnly, PendingRequests::Unread{false, "unreadable answer: x"}), toRequest(begun.ticket));
  table.wake(begun.ticket);
  auto ended = table.end(begun.ticket);
  EXPECT_EQ(ended.fate, EndFate::Answered);
  ASSERT_TRUE(ended.unread);
  EXPECT_FALSE(ended.unread->tooLarge);
  EXPECT_EQ(ended.unread->error, "unreadable answer: x");
  // A readable answer carries none.
  auto again = table.begin(Value("u"));
  ASSERT_EQ(table.deliver(answerTo(Value("u"), Value("r"))), toRequest(again.ticket));
  table.wake(again.ticket);
  EXPECT_FALSE(table.end(again.ticket).unread);
  json::MCPResponse nobody;
  nobody.id = Value("nobody");
  EXPECT_EQ(table.deliver(nobody, PendingRequests::Unread{true, "answer larger than 1MiB"}).fate,
            PendingRequests::DeliveryFate::Unknown);
}

// A request that ended without its answer leaves its id out of use on the wire until the late
// answer shows up, so that answer is dropped instead of reaching the next request with that id.
TEST(PendingRequests, IdOfAnUnansweredRequestWaitsForItsLateAnswer) {
  PendingRequests table;
  auto timedOut = table.begin(Value("r"));
  auto ended = table.end(timedOut.ticket);
  EXPECT_EQ(ended.fate, EndFate::Unanswered);
  EXPECT_FALSE(ended.answer);
  auto next = table.begin(Value("r"));
  EXPECT_EQ(next.wireId, Value("r#1"));
  EXPECT_EQ(table.deliver(answerTo(Value("r"))), kLate);  // the late answer: dropped
  EXPECT_EQ(table.deliver(answerTo(Value("r"))), kUnknown);  // once only
  EXPECT_EQ(table.deliver(answerTo(Value("nobody"))), kUnknown);
  table.end(next.ticket);

  // An answered request frees its id at once; one whose late answer came, too.
  auto answered = table.begin(Value("r"));
  EXPECT_EQ(answered.wireId, Value("r"));
  table.deliver(answerTo(Value("r")));
  table.wake(answered.ticket);
  EXPECT_EQ(table.end(answered.ticket).fate, EndFate::Answered);
  EXPECT_EQ(table.begin(Value("r")).wireId, Value("r"));

  // One that timed out just as its answer came gets no answer, and its id is free.
  auto raced = table.begin(Value("s"));
  table.deliver(answerTo(Value("s")));
  ended = table.end(raced.ticket);
  EXPECT_EQ(ended.fate, EndFate::AnswerDropped);
  EXPECT_FALSE(ended.answer);
  EXPECT_EQ(table.begin(Value("s")).wireId, Value("s"));
}

// release() ends every wait, now and later, as if answered; the requests end without an answer,
// as Released, except one whose answer was handed over before.
TEST(PendingRequests, ReleaseEndsEveryWaitWithoutAnAnswer) {
  PendingRequests table;
  auto waiting = table.begin(Value("w"));
  auto answered = table.begin(Value("a"));
  int wakes = 0;
  table.waitFor(waiting.ticket, [&] { ++wakes; }, [](bool) {});
  table.deliver(answerTo(Value("a")));
  table.wake(answered.ticket);
  table.release();
  table.release();  // once only
  EXPECT_EQ(wakes, 1);
  auto later = table.begin(Value("l"));
  bool startedAnswered = false;
  table.waitFor(later.ticket, [&] { ++wakes; }, [&](bool a) { startedAnswered = a; });
  EXPECT_TRUE(startedAnswered);
  EXPECT_EQ(table.end(waiting.ticket).fate, EndFate::Released);
  EXPECT_EQ(table.end(later.ticket).fate, EndFate::Released);
  EXPECT_EQ(table.end(answered.ticket).fate, EndFate::Answered);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(table.deliver(answerTo(Value("w"))), kLate);  // its id was remembered all the same
}

TEST(PendingRequests, EndingAnEarlyRequestLeavesALaterOneWithItsIdAlone) {
  PendingRequests table;
  auto early = table.begin(Value("r"));
  table.deliver(answerTo(Value("r")));
  auto late = table.begin(Value("r"));
  ASSERT_EQ(late.wireId, Value("r"));
  table.wake(early.ticket);
  table.end(early.ticket);  // the early request's clean-up, running late
  EXPECT_EQ(table.deliver(answerTo(Value("r"))), toRequest(late.ticket));
  table.end(late.ticket);
  EXPECT_EQ(table.size(), 0U);
}

// The writer puts each bad byte on the wire as \ufffd, so the child echoes U+FFFD: that is the
// form the request must wait under. Ids that cannot be matched at all never find a request.
TEST(PendingRequests, InvalidUtf8IdIsRegisteredAsWritten) {
  PendingRequests table;
  auto begun = table.begin(Value(std::string("a\xff" "b")));
  EXPECT_EQ(begun.wireId, Value(std::string("a\xff" "b")));
  EXPECT_EQ(table.deliver(answerTo(Value("a\xEF\xBF\xBD" "b"))), toRequest(begun.ticket));
  EXPECT_EQ(table.deliver(answerTo(Value::object())), kUnknown);
}

// Requesters on several threads against one reader: every answer reaches exactly its requester.
TEST(PendingRequests, ConcurrentRequestersEachGetTheirOwnAnswer) {
  PendingRequests table;
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> wrong{0};
  std::mutex mu;
  std::vector<Value> wire;  // what the "child" received, in order
  std::vector<std::thread> requesters;
  for (int t = 0; t < kThreads; ++t) {
    requesters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto begun = table.begin(Value("same"));
        std::atomic<bool> woken{false};
        table.waitFor(begun.ticket, [&] { woken = true; }, [&](bool answered) { woken = woken || answered; });
        {
          std::lock_guard lock(mu);
          wire.push_back(begun.wireId);
        }
        while (table.state(begun.ticket) != RequestState::Answered) std::this_thread::yield();
        auto ended = table.end(begun.ticket);
        if (ended.fate != EndFate::Answered || !(ended.answer->id == std::optional<Value>(begun.wireId)) || !woken) {
          ++wrong;
        }
        (void)t;
      }
    });
  }
  std::thread reader([&] {
    std::size_t next = 0;
    while (next < std::size_t{kThreads} * kEach) {
      Value id;
      {
        std::lock_guard lock(mu);
        if (next == wire.size()) continue;
        id = wire[next];
      }
      ++next;
      const auto delivery = table.deliver(answerTo(id));
      if (delivery.fate == Fate::ToRequest) {
        table.wake(delivery.ticket);
      } else {
        ++wrong;
      }
    }
  });
  for (auto& r : requesters) r.join();
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(table.size(), 0U);
}

}  // namespace
}  // namespace mcpbridge
