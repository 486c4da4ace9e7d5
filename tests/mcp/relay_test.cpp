// The MCP endpoint's routing without I/O: wire ids and tokens rewritten both ways, the session
// table (its ids, the cap, the idle end), and where each message of the MCP server goes.
#include "mcp-http-bridge/mcp/relay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mcpbridge {
namespace {

using json::Value;

// Drives a Relay by hand and compares the text that comes out of it, with no socket or process. A
// case opens sessions through Fixture, starts requests with beginCall, and plays the MCP server by
// feeding text through fromServer. What a client would receive is read from the Outbox of its
// request or stream. Lines the relay sends on its own account land in Fixture's posted, while
// beginCall, endCall, fromClientNotification and fromClientResponse return theirs to the caller.
// The last case exercises an Outbox without a relay.
Value parsed(std::string_view text) {
  Expected<Value> v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

// A message of the MCP server, as the stream reader fills it.
json::MCPMessage fromServer(std::string_view text) {
  // The jsonrpc member is fixed here, so the texts passed in may leave it out. An error object
  // needs both code and message, as neither lookup is checked before use.
  const Value v = parsed(text);
  json::MCPMessage m;
  m.jsonrpc = "2.0";
  if (const Value* id = v.find("id")) m.id = *id;
  if (const Value* method = v.find("method")) m.method = std::string(method->asString());
  if (const Value* params = v.find("params")) m.params = *params;
  if (const Value* result = v.find("result")) m.result = *result;
  if (const Value* error = v.find("error")) {
    m.error = json::MCPError{static_cast<std::int64_t>(error->find("code")->asNumber()),
                             std::string(error->find("message")->asString())};
  }
  return m;
}

// Taking drains the box, so a second call shows just what arrived since the first. The " (final)"
// suffix lets one string comparison also check the flag that marks a request's last message.
std::vector<std::string> texts(Outbox& box) {
  std::vector<std::string> out;
  for (auto& m : box.take().messages) out.push_back(m.text + (m.final ? " (final)" : ""));
  return out;
}

struct Fixture {
  // Lines the relay posts by itself, such as error answers to the server or the unsubscribe of an
  // ending session, in the order posted.
  std::vector<std::string> posted;
  // Read through a callback whenever the relay asks, so a case can change it after construction.
  bool restInFlight = false;
  // Declared last: its callbacks use the two members above, which are therefore built before it
  // and destroyed after it. The callbacks capture this, so a Fixture must stay where it was built.
  Relay relay;
  explicit Fixture(RelayOptions options = {})
      : relay(
            std::move(options), [this](std::string line) { posted.push_back(std::move(line)); },
            [this] { return restInFlight; }) {}

  // Gives back the session without its id. Cases that look up or end a session by id call
  // relay.open directly. A refused open fails the expectation and yields null.
  std::shared_ptr<Relay::Session> open(std::string_view capabilities = "{}") {
    auto opened = relay.open("2025-11-25", parsed(capabilities));
    EXPECT_TRUE(opened);
    return opened ? opened->session : nullptr;
  }
};

// The wire ids count up from 4294967297, one per call, whatever the client sent. The last row is a
// string with the same digits as the first wire id: it must still come back quoted, which shows
// that the original JSON value is kept, type included.
TEST(Relay, EachClientIdGoesOutAsANumberAndComesBackAsItWas) {
  Fixture f;
  auto session = f.open();
  struct Case {
    const char* id;
    const char* line;
  };
  const Case cases[] = {
      {R"("a")", R"({"jsonrpc":"2.0","id":4294967297,"method":"tools/call","params":{"name":"echo"}})"},
      {R"(7)", R"({"jsonrpc":"2.0","id":4294967298,"method":"tools/call","params":{"name":"echo"}})"},
      {R"(-1.5)", R"({"jsonrpc":"2.0","id":4294967299,"method":"tools/call","params":{"name":"echo"}})"},
      {R"("4294967297")", R"({"jsonrpc":"2.0","id":4294967300,"method":"tools/call","params":{"name":"echo"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The bound of 1 MiB is far above these messages, so overflow plays no part.
    auto box = std::make_shared<Outbox>(1 << 20);
    Expected<Relay::Call> call = f.relay.beginCall(session, parsed(c.id), "tools/call", parsed(R"({"name":"echo"})"), box);
    ASSERT_TRUE(call);
    // The newline ends the message on the server's input; the table leaves it out for readability.
    EXPECT_EQ(call->line, std::string(c.line) + "\n");
    // Both lookups point into temporaries that live until the end of this statement, so the id is
    // copied out before they go.
    const Value wire = parsed(c.line).find("id") ? *parsed(c.line).find("id") : Value();
    // The server echoes the wire id, and the relay has to find the box and the client's id from
    // that number alone.
    f.relay.fromServer(fromServer(R"({"id":)" + json::encode(wire).value() + R"(,"result":{"ok":true}})"));
    EXPECT_EQ(texts(*box), std::vector<std::string>{R"({"jsonrpc":"2.0","id":)" + std::string(c.id) +
                                                    R"(,"result":{"ok":true}} (final))"});
    EXPECT_EQ(f.relay.endCall(call->wireId, "x").cancel, "");  // answered: nothing to cancel
  }
}

// Both clients use request id 1, so neither the id nor the order of calls can tell them apart.
// Their tokens differ in type as well, one text and one number.
TEST(Relay, ProgressReachesOnlyItsOwnRequestUnderTheClientsToken) {
  Fixture f;
  auto one = f.open();
  auto two = f.open();
  auto boxOne = std::make_shared<Outbox>(1 << 20);
  auto boxTwo = std::make_shared<Outbox>(1 << 20);
  auto a = f.relay.beginCall(one, Value(1), "tools/call", parsed(R"({"_meta":{"progressToken":"tok"},"name":"p"})"), boxOne);
  auto b = f.relay.beginCall(two, Value(1), "tools/call", parsed(R"({"_meta":{"progressToken":5},"name":"p"})"), boxTwo);
  ASSERT_TRUE(a && b);
  // The client's token is replaced by the call's own wire id, so one number identifies both the
  // answer and the progress. The second call gets 4294967298 in the same way.
  EXPECT_EQ(a->line, R"({"jsonrpc":"2.0","id":4294967297,"method":"tools/call","params":{"_meta":{"progressToken":4294967297},"name":"p"}})"
                     "\n");
  // Sent in the reverse order of the calls: this one belongs to the second client, the next to the
  // first.
  f.relay.fromServer(fromServer(R"({"method":"notifications/progress","params":{"progressToken":4294967298,"progress":1}})"));
  f.relay.fromServer(fromServer(R"({"method":"notifications/progress","params":{"progressToken":4294967297,"progress":2}})"));
  // A token of no request, and a text token the relay never gave, reach nobody.
  f.relay.fromServer(fromServer(R"({"method":"notifications/progress","params":{"progressToken":4294967299,"progress":3}})"));
  // The text "tok" is what the first client chose, but on the wire that call is known by its
  // number, so the client's own token matches nothing.
  f.relay.fromServer(fromServer(R"({"method":"notifications/progress","params":{"progressToken":"tok","progress":4}})"));
  // Members of params come out in alphabetical order, so progress precedes progressToken although
  // the input had them the other way round.
  EXPECT_EQ(texts(*boxOne), std::vector<std::string>{
                                R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":2,"progressToken":"tok"}})"});
  EXPECT_EQ(texts(*boxTwo), std::vector<std::string>{
                                R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1,"progressToken":5}})"});
}

// Two ways for a call to end without an answer: the client cancels it, or the caller gives up on
// it. In both, the server must hear of it exactly once.
TEST(Relay, ACancellationNamesTheWireIdAndAnUnansweredEndCancelsAtTheServer) {
  Fixture f;
  auto session = f.open();
  auto box = std::make_shared<Outbox>(1 << 20);
  auto call = f.relay.beginCall(session, Value("c1"), "tools/call", std::nullopt, box);
  ASSERT_TRUE(call);
  // The client's id "c1" becomes 4294967297, the number under which the server knows the call. The
  // reason is passed on unchanged.
  EXPECT_EQ(f.relay.fromClientNotification(session, "notifications/cancelled", parsed(R"({"requestId":"c1","reason":"no"})")),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"no","requestId":4294967297}})"
            "\n");
  // Not in flight, or the handshake's own notification: nothing goes on.
  EXPECT_EQ(f.relay.fromClientNotification(session, "notifications/cancelled", parsed(R"({"requestId":"c2"})")), "");
  EXPECT_EQ(f.relay.fromClientNotification(session, "notifications/initialized", std::nullopt), "");
  // The client's wait ends at once, and the MCP server is not told twice.
  EXPECT_TRUE(box->take().closed);
  // endCall is still needed after a client's cancellation. It reports who ended the call, and its
  // cancel line is empty because the notification above already went out.
  const Relay::Ended cancelled = f.relay.endCall(call->wireId, "x");
  EXPECT_TRUE(cancelled.cancelledByClient);
  EXPECT_EQ(cancelled.cancel, "");
  // The client's own id is handed back, not the wire id, so that the caller can still name the
  // request to the client.
  EXPECT_EQ(cancelled.unansweredId, Value("c1"));
  // A request that ends unanswered otherwise is cancelled at the MCP server.
  auto other = f.relay.beginCall(session, Value("c2"), "tools/call", std::nullopt, std::make_shared<Outbox>(1 << 20));
  ASSERT_TRUE(other);
  const Relay::Ended ended = f.relay.endCall(other->wireId, "request timeout after 10s");
  // The reason given to endCall goes to the server word for word. This is the second call, hence
  // 4294967298.
  EXPECT_EQ(ended.cancel,
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"request timeout after 10s","requestId":4294967298}})"
            "\n");
  EXPECT_EQ(ended.unansweredId, Value("c2"));
  EXPECT_FALSE(ended.cancelledByClient);
  // Its late answer reaches nobody.
  f.relay.fromServer(fromServer(R"({"id":4294967297,"result":{}})"));
  // The late answer bears the first call's wire id, and this is the first call's box: once ended,
  // the number no longer leads to it.
  EXPECT_TRUE(box->take().messages.empty());
}

// An id is the configured prefix followed by 32 lowercase hex digits, and the whole string is the
// key of the session table.
TEST(Relay, SessionIdsAreRandomHexBehindThePrefix) {
  RelayOptions options;
  options.sessionPrefix = "i3.";
  Fixture f(options);
  auto a = f.relay.open("2025-06-18", Value::object());
  auto b = f.relay.open("2025-06-18", Value::object());
  ASSERT_TRUE(a && b);
  for (const std::string& id : {a->id, b->id}) {
    // Checked first and fatally, since the checks below cut the id at fixed positions.
    ASSERT_EQ(id.size(), 3U + 32U) << id;
    EXPECT_EQ(id.substr(0, 3), "i3.");
    // The search starts at position 3, past "i3.", whose characters are not hex digits.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
  }
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(f.relay.find(a->id), a->session);
  // The hex part without its prefix is not an id of this relay.
  EXPECT_EQ(f.relay.find(a->id.substr(3)), nullptr);
  EXPECT_TRUE(f.relay.end(a->id, SessionEnd::Delete));
  EXPECT_EQ(f.relay.find(a->id), nullptr);
  // Ending is not repeatable: the second attempt reports that nothing was there, and the Delete
  // count below stays at 1.
  EXPECT_FALSE(f.relay.end(a->id, SessionEnd::Delete));
  const RelayCounts counts = f.relay.counts();
  EXPECT_EQ(counts.sessionsStarted, 2U);
  // Two were started and one deleted, so one is open.
  EXPECT_EQ(counts.sessionsOpen, 1U);
  EXPECT_EQ(counts.sessionsEnded[static_cast<int>(SessionEnd::Delete)], 1U);
}

// A session is busy while it has a request in flight or a stream attached. With a cap of 2, each
// further open must evict an idle session or fail.
TEST(Relay, AtTheCapTheSessionIdleLongestGivesWayAndABusyOneNever) {
  RelayOptions options;
  options.maxSessions = 2;
  Fixture f(options);
  auto first = f.relay.open("2025-11-25", Value::object());
  auto second = f.relay.open("2025-11-25", Value::object());
  ASSERT_TRUE(first && second);
  // The first is busy (a request in flight): the second, idle, gives way.
  auto box = std::make_shared<Outbox>(1 << 20);
  // Makes the older session busy. By age alone it would be the one to go, so its survival below
  // shows that being busy outweighs age.
  auto call = f.relay.beginCall(first->session, Value(1), "tools/call", std::nullopt, box);
  ASSERT_TRUE(call);
  // The table is full at this point, and opening succeeds because the second session can be
  // evicted.
  auto third = f.relay.open("2025-11-25", Value::object());
  ASSERT_TRUE(third);
  EXPECT_EQ(f.relay.find(second->id), nullptr);
  EXPECT_NE(f.relay.find(first->id), nullptr);
  // The third gets a stream: none is idle, so a fourth is refused.
  auto stream = std::make_shared<Outbox>(1 << 20);
  EXPECT_EQ(f.relay.attachStream(third->session, stream), Relay::Attach::Attached);
  // A session holds one stream at a time. The refused attempt leaves the first stream in place.
  EXPECT_EQ(f.relay.attachStream(third->session, std::make_shared<Outbox>(1)), Relay::Attach::Busy);
  // The first session has a call and the third a stream, so there is no one to evict and the open
  // itself fails.
  EXPECT_FALSE(f.relay.open("2025-11-25", Value::object()));
  // The first's request ends: it is idle now, and gives way in turn.
  (void)f.relay.endCall(call->wireId, "x");
  // The third still holds its stream, which leaves the first as the one idle candidate.
  auto fourth = f.relay.open("2025-11-25", Value::object());
  ASSERT_TRUE(fourth);
  EXPECT_EQ(f.relay.find(first->id), nullptr);
  // The second and the first were evicted. The refused open ended nobody and adds nothing.
  EXPECT_EQ(f.relay.counts().sessionsEnded[static_cast<int>(SessionEnd::Cap)], 2U);
}

// The time is passed to reap, so half an hour is tested without waiting for it.
TEST(Relay, IdleSessionsEndAfterTheirIdleTimeAndBusyOnesStay) {
  RelayOptions options;
  options.sessionIdle = std::chrono::minutes(30);
  Fixture f(options);
  auto idle = f.relay.open("2025-11-25", Value::object());
  auto busy = f.relay.open("2025-11-25", Value::object());
  auto stream = std::make_shared<Outbox>(1 << 20);
  // An attached stream alone keeps this session busy, with no request in flight.
  ASSERT_EQ(f.relay.attachStream(busy->session, stream), Relay::Attach::Attached);
  f.relay.reap(Relay::Clock::now() + std::chrono::minutes(29));
  EXPECT_NE(f.relay.find(idle->id), nullptr);
  // 31 minutes from now exceeds the limit of 30 even if the lookup just above counted as use.
  f.relay.reap(Relay::Clock::now() + std::chrono::minutes(31));
  EXPECT_EQ(f.relay.find(idle->id), nullptr);
  EXPECT_NE(f.relay.find(busy->id), nullptr);
  EXPECT_EQ(f.relay.counts().sessionsEnded[static_cast<int>(SessionEnd::Idle)], 1U);
  // Ending it closes its stream.
  f.relay.endAll();
  EXPECT_TRUE(stream->take().closed);
}

// A request from the server names no client, so the relay can pass it on only if exactly one party
// has work in flight, that party is a session, and it declared the capability the method needs.
// Otherwise the server gets an error under its own id, so that it does not wait for an answer
// nobody will give.
TEST(Relay, RequestsOfTheServerGoToTheOnlyPartyInFlightOrGetAnError) {
  struct Case {
    const char* name;
    const char* capabilities;
    // Sessions to open, each with two calls in flight. With 0 no session is opened at all.
    int sessionsInFlight;
    // Whether a REST call is in flight too. It counts as a party, so with one session the route is
    // already ambiguous.
    bool rest;
    const char* method;
    const char* posted;  // "" when it went to the session
  };
  // The capability is the part of the method before the slash: sampling/createMessage needs
  // sampling. A ping needs no client, hence its empty result with nobody in flight. For tools/list
  // one session is in flight, yet no client serves that method, so the error says that instead.
  const Case cases[] = {
      {"ping is answered here", "{}", 0, false, "ping", R"({"jsonrpc":"2.0","id":"s","result":{}})"},
      {"sampling to the one session", R"({"sampling":{}})", 1, false, "sampling/createMessage", ""},
      {"roots to the one session", R"({"roots":{}})", 1, false, "roots/list", ""},
      {"not declared", R"({"sampling":{}})", 1, false, "elicitation/create",
       R"({"jsonrpc":"2.0","id":"s","error":{"code":-32603,"message":"cannot route elicitation/create: the session did not declare the elicitation capability"}})"},
      {"two sessions", R"({"sampling":{}})", 2, false, "sampling/createMessage",
       R"({"jsonrpc":"2.0","id":"s","error":{"code":-32603,"message":"cannot route sampling/createMessage: more than one party has requests in flight"}})"},
      {"a REST call too", R"({"sampling":{}})", 1, true, "sampling/createMessage",
       R"({"jsonrpc":"2.0","id":"s","error":{"code":-32603,"message":"cannot route sampling/createMessage: more than one party has requests in flight"}})"},
      {"nobody in flight", R"({"sampling":{}})", 0, false, "sampling/createMessage",
       R"({"jsonrpc":"2.0","id":"s","error":{"code":-32603,"message":"cannot route sampling/createMessage: no session has a request in flight"}})"},
      {"no client answers it", R"({"sampling":{}})", 1, false, "tools/list",
       R"({"jsonrpc":"2.0","id":"s","error":{"code":-32603,"message":"cannot route tools/list: no client answers it here"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.restInFlight = c.rest;
    std::vector<std::shared_ptr<Outbox>> boxes;
    for (int i = 0; i < c.sessionsInFlight; ++i) {
      auto session = f.open(c.capabilities);
      // The session's oldest request carries the server's request.
      for (int j = 0; j < 2; ++j) {
        // Boxes are added in call order, so with one session boxes[0] belongs to its older call
        // and boxes[1] to the newer.
        boxes.push_back(std::make_shared<Outbox>(1 << 20));
        ASSERT_TRUE(f.relay.beginCall(session, Value(j), "tools/call", std::nullopt, boxes.back()));
      }
    }
    f.relay.fromServer(fromServer(std::string(R"({"id":"s","method":")") + c.method + R"(","params":{"x":1}})"));
    if (*c.posted != '\0') {
      EXPECT_EQ(f.posted, std::vector<std::string>{std::string(c.posted) + "\n"});
      // An error to the server must not come with a copy to some client.
      for (auto& box : boxes) EXPECT_TRUE(box->take().messages.empty());
      continue;
    }
    EXPECT_TRUE(f.posted.empty());
    // The request is passed on with the server's id "s" unchanged, unlike client ids, which are
    // rewritten.
    EXPECT_EQ(texts(*boxes[0]),
              std::vector<std::string>{std::string(R"({"jsonrpc":"2.0","id":"s","method":")") + c.method + R"(","params":{"x":1}})"});
    EXPECT_TRUE(boxes[1]->take().messages.empty());
  }
}

// Only the first session has a call in flight, so both server requests go to it. The second
// session is there to try to answer for it.
TEST(Relay, ARoutedRequestIsAnsweredByItsSessionOnlyOrEndsWithIt) {
  Fixture f;
  auto session = f.open(R"({"sampling":{}})");
  auto other = f.open(R"({"sampling":{}})");
  auto box = std::make_shared<Outbox>(1 << 20);
  ASSERT_TRUE(f.relay.beginCall(session, Value(1), "tools/call", std::nullopt, box));
  f.relay.fromServer(fromServer(R"({"id":"s1","method":"sampling/createMessage","params":{}})"));
  f.relay.fromServer(fromServer(R"({"id":"s2","method":"sampling/createMessage","params":{}})"));
  // The wrong session's answer is dropped and does not use up "s1": the right session can still
  // answer on the next line.
  EXPECT_EQ(f.relay.fromClientResponse(other, parsed(R"({"jsonrpc":"2.0","id":"s1","result":{}})")), "");
  EXPECT_EQ(f.relay.fromClientResponse(session, parsed(R"({"jsonrpc":"2.0","id":"s1","result":{"role":"assistant"}})")),
            R"({"jsonrpc":"2.0","id":"s1","result":{"role":"assistant"}})"
            "\n");
  EXPECT_EQ(f.relay.fromClientResponse(session, parsed(R"({"jsonrpc":"2.0","id":"s1","result":{}})")), "");  // once
  // The accepted answer was returned to the caller, not posted, so nothing has been posted yet.
  ASSERT_TRUE(f.posted.empty());
  f.relay.endAll();
  // Just "s2" is still open when the session ends, and it gets an error in the client's place.
  // "s1" was answered and gets none. The call in flight adds no line here either.
  EXPECT_EQ(f.posted, std::vector<std::string>{R"({"jsonrpc":"2.0","id":"s2","error":{"code":-32603,"message":"session ended"}})"
                                               "\n"});
}

// These notifications carry no token or URI, so they go to every session that has a stream. A
// session without one misses them, and that is counted.
TEST(Relay, LogMessagesReachEachSessionsStreamOnceOrAreCountedAsDropped) {
  Fixture f;
  auto with = f.open();
  auto without = f.open();
  auto stream = std::make_shared<Outbox>(1 << 20);
  ASSERT_EQ(f.relay.attachStream(with, stream), Relay::Attach::Attached);
  f.relay.fromServer(fromServer(R"({"method":"notifications/message","params":{"level":"info","data":"d"}})"));
  f.relay.fromServer(fromServer(R"({"method":"notifications/tools/list_changed"})"));
  // A method the relay does not pass on reaches no stream and is not counted as dropped.
  f.relay.fromServer(fromServer(R"({"method":"notifications/other"})"));
  EXPECT_EQ(texts(*stream), (std::vector<std::string>{
                                R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"d","level":"info"}})",
                                R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"}));
  // One session without a stream missed two notifications, which makes 2.
  EXPECT_EQ(f.relay.counts().droppedNoStream, 2U);
  (void)without;
}

// The server is told of a URI's first subscriber and of its last one leaving, and changes in
// between stay inside the relay. answerHere returns nothing when the request must go on to the
// server, and the finished answer when it need not.
TEST(Relay, ASubscriptionGoesToTheServerOncePerURIAndUpdatesToItsSubscribers) {
  Fixture f;
  auto one = f.open();
  auto two = f.open();
  auto three = f.open();
  std::vector<std::shared_ptr<Outbox>> streams;
  for (auto& s : {one, two, three}) {
    streams.push_back(std::make_shared<Outbox>(1 << 20));
    ASSERT_EQ(f.relay.attachStream(s, streams.back()), Relay::Attach::Attached);
  }
  const auto uri = parsed(R"({"uri":"fake://a"})");
  // The first subscription goes on; the second is answered here.
  EXPECT_EQ(f.relay.answerHere(one, Value(1), "resources/subscribe", uri), std::nullopt);
  // The answer bears the client's own id 2, since this request never gets a wire id.
  EXPECT_EQ(f.relay.answerHere(two, Value(2), "resources/subscribe", uri), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  f.relay.fromServer(fromServer(R"({"method":"notifications/resources/updated","params":{"uri":"fake://a"}})"));
  f.relay.fromServer(fromServer(R"({"method":"notifications/resources/updated","params":{"uri":"fake://b"}})"));
  const std::string updated = R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"fake://a"}})";
  EXPECT_EQ(texts(*streams[0]), std::vector<std::string>{updated});
  EXPECT_EQ(texts(*streams[1]), std::vector<std::string>{updated});
  // An attached stream is not enough: the third session has not subscribed yet.
  EXPECT_TRUE(texts(*streams[2]).empty());
  // One unsubscribe leaves the other: answered here; the last goes on to the MCP server.
  EXPECT_EQ(f.relay.answerHere(one, Value(3), "resources/unsubscribe", uri), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // With the first session gone from the list this is the last subscriber, so the server must hear
  // of it.
  EXPECT_EQ(f.relay.answerHere(two, Value(4), "resources/unsubscribe", uri), std::nullopt);
  // A session that ends holding the last subscription unsubscribes for it.
  EXPECT_EQ(f.relay.answerHere(three, Value(5), "resources/subscribe", uri), std::nullopt);
  f.relay.endAll();
  // The first two sessions had already unsubscribed, so only the third one's subscription is left
  // to undo.
  ASSERT_EQ(f.posted.size(), 1U);
  // Matched from the method onwards, which leaves the start of the line, with its id, open.
  EXPECT_NE(f.posted[0].find(R"("method":"resources/unsubscribe","params":{"uri":"fake://a"}})"), std::string::npos) << f.posted[0];
}

// The server has one log level for everybody, so the relay asks for the most verbose one any
// session wants and filters for each session by its own.
TEST(Relay, TheServersLogLevelIsTheMostVerboseAskedAndEachSessionGetsItsOwn) {
  Fixture f;
  auto quiet = f.open();
  // Opened directly because its id is needed later to end it.
  auto chattyOpened = f.relay.open("2025-11-25", Value::object());
  ASSERT_TRUE(chattyOpened);
  auto chatty = chattyOpened->session;
  auto never = f.open();
  std::vector<std::shared_ptr<Outbox>> streams;
  for (auto& s : {quiet, chatty, never}) {
    streams.push_back(std::make_shared<Outbox>(1 << 20));
    ASSERT_EQ(f.relay.attachStream(s, streams.back()), Relay::Attach::Attached);
  }
  const auto level = [](const char* l) { return parsed(std::string(R"({"level":")") + l + R"("})"); };
  EXPECT_EQ(f.relay.answerHere(quiet, Value(1), "logging/setLevel", level("error")), std::nullopt);  // relayed: it changes
  // Debug is more verbose than error, so the server's level must change and the request goes on.
  EXPECT_EQ(f.relay.answerHere(chatty, Value(2), "logging/setLevel", level("debug")), std::nullopt);
  // The quiet session moves from error to warning, but debug is still in force for the other, so
  // the server has nothing to change and the relay answers.
  EXPECT_EQ(f.relay.answerHere(quiet, Value(3), "logging/setLevel", level("warning")), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  // answerHere posts nothing itself: passing the two requests on is left to the caller.
  EXPECT_TRUE(f.posted.empty());
  f.relay.fromServer(fromServer(R"({"method":"notifications/message","params":{"level":"info","data":1}})"));
  f.relay.fromServer(fromServer(R"({"method":"notifications/message","params":{"level":"error","data":2}})"));
  const std::string info = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":1,"level":"info"}})";
  const std::string error = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":2,"level":"error"}})";
  // At warning, info is too detailed and error passes.
  EXPECT_EQ(texts(*streams[0]), std::vector<std::string>{error});
  EXPECT_EQ(texts(*streams[1]), (std::vector<std::string>{info, error}));
  // A session that never set a level is not filtered and gets both.
  EXPECT_EQ(texts(*streams[2]), (std::vector<std::string>{info, error}));
  // The chatty one goes: the level the rest asked for is relayed.
  ASSERT_TRUE(f.relay.end(chattyOpened->id, SessionEnd::Delete));
  ASSERT_EQ(f.posted.size(), 1U);
  // The level is warning, the quiet session's latest wish, not its earlier error. The session that
  // never asked has no say.
  EXPECT_NE(f.posted[0].find(R"("method":"logging/setLevel","params":{"level":"warning"}})"), std::string::npos) << f.posted[0];
}

// The bound counts the characters waiting: 6 + 4 = 10 just fits, and one more overflows.
TEST(Outbox, AReaderFarBehindGetsItsStreamClosedAndNothingElseWaits) {
  Outbox box(10);
  EXPECT_TRUE(box.push("123456"));
  EXPECT_TRUE(box.push("1234"));
  // Overflow is reported by push itself, so the pushing side is never made to wait for the reader.
  EXPECT_FALSE(box.push("1"));
  const Outbox::Taken taken = box.take();
  EXPECT_TRUE(taken.closed);
  EXPECT_TRUE(taken.overflowed);
  // The two messages that had fitted are discarded too, so the reader gets no partial backlog.
  EXPECT_TRUE(taken.messages.empty());
  // Taking frees the space but does not reopen the box: after an overflow it refuses for good.
  EXPECT_FALSE(box.push("1"));
  // One message larger than the bound still passes an empty outbox: a large response is not a
  // slow reader.
  Outbox large(4);
  // Nine characters against a bound of 4 are accepted because nothing else is waiting.
  EXPECT_TRUE(large.push("123456789", true));
  EXPECT_FALSE(large.take().closed);
}

}  // namespace
}  // namespace mcpbridge
