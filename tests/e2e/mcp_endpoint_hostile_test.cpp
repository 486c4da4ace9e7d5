// Hostile input at the MCP endpoint (BRIDGE_MCP_ENDPOINT=/mcp), end to end, in the style of
// hostile_input_test.cpp: malformed JSON-RPC, a flood of sessions against the cap, guessed session
// ids, a client that never reads its stream, and a stream left open across a drain. Each row
// states the answer or outcome it expects, then checks that the service still serves: /health,
// and a call on a session of its own.
//
// A build without the endpoint answers 404 at /mcp: every row then skips, saying so. The memory
// figures come from /proc and the drain is started by SIGTERM: Linux only, so scripts/windows-e2e.sh
// leaves these rows out under wine.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/http_client.hpp"
#include "e2e/log_text.hpp"
#include "e2e/service.hpp"
#include "support/time_allowance.hpp"

namespace mcpbridge::e2e {
namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using testsupport::timeAllowance;

const std::string kHost = "Host: 127.0.0.1\r\n";
const std::string kInitBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"hostile","version":"1.0.0"}}})";

// The endpoint's refusals: a JSON-RPC error without an id.
std::string rpcError(int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":null,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
         jsonText(message) + "}}";
}
const std::string kSessionNotFound = rpcError(-32001, "Session not found");

Env postHeaders(const std::string& session = {}) {
  Env h{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
  return h;
}

HttpResponse post(std::uint16_t port, const std::string& session, std::string body) {
  return http(port, "POST", "/mcp", postHeaders(session), std::move(body));
}

// A tools/call of the fake's echo on a session, and the answer it must get.
std::string echoCall(std::string_view id, std::string_view argumentsJSON) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":"echo","arguments":)" +
         std::string(argumentsJSON) + "}}";
}

// The access to the REST side the rows use to make the fake MCP server write.
HttpResponse restTool(const Service& s, std::string id, std::string_view tool, std::string_view argumentsJSON) {
  return http(s.port(), "POST", "/api/mcp/tools/call", {{"X-Request-ID", std::move(id)}}, toolBody(tool, argumentsJSON));
}

// A GET that opens a session's stream, as raw bytes.
std::string streamRequest(const std::string& session) {
  return "GET /mcp HTTP/1.1\r\n" + kHost + "Accept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n\r\n";
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::size_t rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (startsWith(line, "VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

struct Row {
  Service s;
  std::uint16_t port() const { return s.port(); }
  pid_t pid() const { return s.pid(); }
};

// Starts the service with the endpoint at /mcp and the fake MCP server behind it. Returns why the
// row must skip when /mcp answers 404 (a build without the endpoint); row is null, with the failure
// recorded, when the service did not come up.
std::optional<std::string> startEndpoint(std::unique_ptr<Row>& row, Env extra = {}) {
  row = std::make_unique<Row>();
  ServiceOptions o;
  o.env = {{"BRIDGE_MCP_ENDPOINT", "/mcp"}};
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  if (auto started = row->s.start(o); !started) {
    ADD_FAILURE() << started.message();
    row.reset();
    return std::nullopt;
  }
  if (auto ready = row->s.waitReady(); !ready) {
    ADD_FAILURE() << ready.message();
    row.reset();
    return std::nullopt;
  }
  if (http(row->port(), "POST", "/mcp", postHeaders(), kInitBody).status == 404) {
    row.reset();
    return "the service answers 404 at /mcp with BRIDGE_MCP_ENDPOINT=/mcp: this build has no MCP endpoint";
  }
  return std::nullopt;
}

#define START_ENDPOINT_OR_SKIP(row, ...)                                              \
  std::unique_ptr<Row> row;                                                           \
  if (const auto skipWhy = startEndpoint(row __VA_OPT__(, ) __VA_ARGS__)) GTEST_SKIP() << *skipWhy; \
  ASSERT_TRUE(row)

// A new session, initialized; "" (with the failure recorded) when the endpoint refused it.
std::string openSession(const Row& row) {
  const HttpResponse init = post(row.port(), "", kInitBody);
  EXPECT_EQ(init.status, 200) << init.body;
  const std::string id = init.header("Mcp-Session-Id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  const HttpResponse done = post(row.port(), id, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(done.status, 202);
  EXPECT_EQ(done.body, "");
  return id;
}

// The end of every row: /health answers, and a new session's call is answered.
void expectServing(Row& row) {
  const auto exit = row.s.waitExit(100ms);
  ASSERT_FALSE(exit) << "the service ended with status " << exit.value_or(-1) << "; stderr:\n"
                     << row.s.stderrText().substr(0, 4000);
  EXPECT_EQ(http(row.port(), "GET", "/health").status, 200);
  const std::string session = openSession(row);
  const HttpResponse echo = post(row.port(), session, echoCall("\"after-row\"", R"({"still":"here"})"));
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.header("Content-Type"), "application/json");
  // The fake echoes the id it got on the wire (a number of the service's own); the client gets its own.
  EXPECT_TRUE(std::regex_match(echo.body, std::regex(R"(\{"jsonrpc":"2\.0","id":"after-row","result":\{"arguments":\{"still":"here"\},"id":[0-9]+\}\})")))
      << echo.body;
}

// ---- Malformed JSON-RPC ------------------------------------------------------------------------

// What is not one JSON-RPC message gets 400 and a JSON-RPC error: -32700 when it is not JSON at
// all, -32600 when it is JSON but no message the endpoint takes. None of it reaches the MCP
// server, and the session it came on goes on.
TEST(HostileInputMcp, MalformedJsonRpcIs400) {
  START_ENDPOINT_OR_SKIP(row);
  const std::string session = openSession(*row);
  const std::string parseError = rpcError(-32700, "Parse error");
  const std::string invalid = rpcError(-32600, "Invalid Request");
  const std::string deep(100'000, '[');
  struct Case {
    const char* name;
    bool withSession;
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"cut off", true, R"({"jsonrpc":"2.0","id":1,"method":)", 400, parseError},
      {"empty body", true, "", 400, parseError},
      {"two messages back to back", true, R"({"jsonrpc":"2.0","method":"a"}{"jsonrpc":"2.0","method":"b"})", 400,
       parseError},
      {"100,000 open brackets", true, deep, 400, parseError},
      {"cut off, no session", false, "{", 400, parseError},
      {"a number", true, "42", 400, invalid},
      {"a string", true, R"("tools/list")", 400, invalid},
      {"null", true, "null", 400, invalid},
      {"no jsonrpc member", true, R"({"id":1,"method":"tools/list"})", 400, invalid},
      {"jsonrpc 1.0", true, R"({"jsonrpc":"1.0","id":1,"method":"tools/list"})", 400, invalid},
      {"method a number", true, R"({"jsonrpc":"2.0","id":1,"method":7})", 400, invalid},
      {"id an object", true, R"({"jsonrpc":"2.0","id":{"a":1},"method":"tools/list"})", 400, invalid},
      {"neither method nor result", true, R"({"jsonrpc":"2.0","id":1})", 400, invalid},
      {"a batch at 2025-11-25", true, R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", 400,
       rpcError(-32600, "Invalid Request: batches are not accepted at this protocol version")},
      {"a message without a session", false, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 400,
       rpcError(-32600, "Bad Request: Mcp-Session-Id header is required")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = post(row->port(), c.withSession ? session : "", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.want);
  }
  // The wrong media types are refused before the body is read as JSON.
  const HttpResponse text = http(row->port(), "POST", "/mcp",
                                 {{"Content-Type", "text/plain"}, {"Accept", "application/json, text/event-stream"},
                                  {"Mcp-Session-Id", session}},
                                 "{");
  EXPECT_EQ(text.status, 415);
  EXPECT_EQ(text.body, rpcError(-32600, "Unsupported Media Type: the body must be application/json"));
  const HttpResponse accept = http(row->port(), "POST", "/mcp",
                                   {{"Content-Type", "application/json"}, {"Accept", "application/json"},
                                    {"Mcp-Session-Id", session}},
                                   "{");
  EXPECT_EQ(accept.status, 406);
  EXPECT_EQ(accept.body,
            rpcError(-32600, "Not Acceptable: the client must accept both application/json and text/event-stream"));
  // The session that sent all that still works.
  const HttpResponse echo = post(row->port(), session, echoCall("7", "null"));
  EXPECT_EQ(echo.status, 200);
  EXPECT_TRUE(startsWith(echo.body, R"({"jsonrpc":"2.0","id":7,"result":{"arguments":null,)")) << echo.body;
  expectServing(*row);
}

// ---- Sessions ----------------------------------------------------------------------------------

// One client opens 20,000 sessions against a cap of 1,000 and abandons each: the cap holds (the
// longest idle gives way, the newest 1,000 live on), initialize is never refused, and the memory
// the service holds does not grow with the sessions it ended.
TEST(HostileInputMcp, SessionFloodHoldsTheCap) {
  START_ENDPOINT_OR_SKIP(row, {{"BRIDGE_MCP_MAX_SESSIONS", "1000"}});
  constexpr int kSessions = 20'000;
  constexpr int kPerConnection = 500;
  const std::regex idPattern("\r\nMcp-Session-Id: ([0-9a-f]{32})\r\n", std::regex::icase);
  std::vector<std::string> ids;
  std::size_t rssAtCap = 0;
  int refused = 0;
  // Initialize requests pipelined on keep-alive connections, the last of each batch closing it.
  for (int sent = 0; sent < kSessions; sent += kPerConnection) {
    std::string batch;
    const std::string head = "POST /mcp HTTP/1.1\r\n" + kHost +
                             "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                             "Content-Length: " + std::to_string(kInitBody.size()) + "\r\n";
    for (int i = 0; i < kPerConnection; ++i) {
      batch += head + (i + 1 == kPerConnection ? "Connection: close\r\n" : "") + "\r\n" + kInitBody;
    }
    RawConnection conn(row->port());
    const auto got = conn.exchange(batch, timeAllowance(30s));
    ASSERT_TRUE(got.closed) << "no answer to all of a batch within the time allowed";
    for (std::sregex_iterator it(got.bytes.begin(), got.bytes.end(), idPattern), end; it != end; ++it) {
      ids.push_back((*it)[1]);
    }
    std::size_t at = 0;
    while ((at = got.bytes.find("HTTP/1.1 503", at)) != std::string::npos) ++refused, ++at;
    if (sent + kPerConnection == 1'000) rssAtCap = rssKiB(row->pid());
  }
  EXPECT_EQ(refused, 0);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kSessions));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a session id came twice";
  // The newest 1,000 live; every one before them was ended to admit them.
  auto status = [&](int i) { return post(row->port(), ids[static_cast<std::size_t>(i)], echoCall("1", "null")).status; };
  EXPECT_EQ(status(kSessions - 1), 200);
  EXPECT_EQ(status(kSessions - 1000), 200);
  EXPECT_EQ(status(kSessions - 1001), 404);
  EXPECT_EQ(status(0), 404);
  EXPECT_EQ(status(kSessions / 2), 404);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // AddressSanitizer keeps freed memory in quarantine and ThreadSanitizer holds its own shadow
  // and history for it: the figure says nothing there.
  (void)rssAtCap;
#else
  // 19,000 ended sessions leave no trace: a session holds about 0.5 KiB, so keeping them would
  // add some 9 MiB; the service grows by well under 1 MiB from the cap to the end.
  const std::size_t rssAfter = rssKiB(row->pid());
  EXPECT_LT(rssAfter, rssAtCap + 4 * 1024) << "RSS at the cap " << rssAtCap << " KiB, after 20,000 sessions "
                                            << rssAfter << " KiB";
#endif
  expectServing(*row);
}

// Session ids nobody was given, near misses of a real one included, answer 404 on every method
// and end nothing: the real session goes on.
TEST(HostileInputMcp, GuessedSessionIdsAre404) {
  START_ENDPOINT_OR_SKIP(row);
  const std::string real = openSession(*row);
  std::string upper = real;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string flipped = real;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  const std::string guesses[] = {
      "00000000000000000000000000000000",
      "0123456789abcdef0123456789abcdef",
      flipped,
      upper == real ? real + "0" : upper,
      real.substr(0, 31),
      real + "0",
      "0" + real,
      std::string(8'000, 'a'),
      "../../etc/passwd",
      "' OR 1=1 --",
  };
  for (const auto& guess : guesses) {
    SCOPED_TRACE(guess.substr(0, 40));
    const HttpResponse p = post(row->port(), guess, echoCall("1", "null"));
    EXPECT_EQ(p.status, 404);
    EXPECT_EQ(p.body, kSessionNotFound);
    const HttpResponse g = http(row->port(), "GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", guess}});
    EXPECT_EQ(g.status, 404);
    EXPECT_EQ(g.body, kSessionNotFound);
    const HttpResponse d = http(row->port(), "DELETE", "/mcp", {{"Mcp-Session-Id", guess}});
    EXPECT_EQ(d.status, 404);
    EXPECT_EQ(d.body, kSessionNotFound);
  }
  const HttpResponse echo = post(row->port(), real, echoCall("2", "null"));
  EXPECT_EQ(echo.status, 200);
  // Once ended by its client, the real id is as unknown as a guess.
  EXPECT_EQ(http(row->port(), "DELETE", "/mcp", {{"Mcp-Session-Id", real}}).status, 200);
  const HttpResponse gone = post(row->port(), real, echoCall("3", "null"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, kSessionNotFound);
  expectServing(*row);
}

// ---- Streams -----------------------------------------------------------------------------------

// A client opens its session's stream and never reads it while the MCP server writes 16 MiB of
// log messages: that stream is closed once its buffer is full, while another session's stream,
// read all along, gets every message, and calls go on being answered. The messages come in bursts
// of 512 KiB, each sent once the reader has had the one before: a reader that keeps up is never
// far enough behind to be dropped, even with the service and the reader sharing one CPU.
TEST(HostileInputMcp, StreamNeverReadIsClosedAndNothingElseWaits) {
  START_ENDPOINT_OR_SKIP(row);
  const std::string stalled = openSession(*row);
  const std::string reader = openSession(*row);
  const std::string caller = openSession(*row);

  RawConnection stall(row->port(), 4096);
  stall.send(streamRequest(stalled));
  RawConnection read(row->port());
  read.send(streamRequest(reader));
  // The reader reads all the time, until it is told to stop or its stream ends.
  std::mutex mu;
  std::string readText;
  bool readClosed = false;
  std::atomic<bool> stop = false;
  auto readAll = std::async(std::launch::async, [&] {
    for (auto deadline = Clock::now() + timeAllowance(120s); Clock::now() < deadline && !stop;) {
      const auto got = read.receive(20ms);
      std::lock_guard lock(mu);
      readText += got.bytes;
      if (got.closed) {
        readClosed = true;
        return;
      }
    }
  });
  auto readerHas = [&](const std::string& marker) {
    std::lock_guard lock(mu);
    return readText.find(marker) != std::string::npos || readClosed;
  };
  std::this_thread::sleep_for(300ms);  // both streams open

  // 32 bursts of 512 notifications of 1 KiB and a marker, written by the fake MCP server as they are.
  constexpr int kBursts = 32;
  constexpr int kPerBurst = 512;
  auto note = [](std::string_view data) {
    return R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":")" +
           std::string(data) + "\"}}\n";
  };
  const std::string filler = note(std::string(1'000, 'x'));
  for (int b = 0; b < kBursts; ++b) {
    std::string burst;
    for (int i = 0; i < kPerBurst; ++i) burst += filler;
    const std::string marker = "burst-" + std::to_string(b) + "-end";
    burst += note(marker);
    const HttpResponse r = restTool(row->s, "flood-" + std::to_string(b), "raw",
                                    R"({"text":)" + jsonText(burst) + R"(,"then":"answer"})");
    ASSERT_EQ(r.status, 200) << "burst " << b;
    ASSERT_TRUE(eventually([&] { return readerHas(marker); }, timeAllowance(20s))) << "burst " << b;
  }
  // Calls are answered while the stalled stream is full.
  const HttpResponse during = post(row->port(), caller, echoCall("\"during\"", "null"));
  EXPECT_EQ(during.status, 200);
  stop = true;
  readAll.get();
  EXPECT_FALSE(readClosed) << "the reading session's stream was closed";
  EXPECT_EQ(count(readText, R"("method":"notifications/message")"),
            static_cast<std::size_t>(kBursts * (kPerBurst + 1)));

  // The stalled stream: what the kernel buffers held, then the end.
  bool closed = false;
  std::size_t stalledBytes = 0;
  for (auto deadline = Clock::now() + timeAllowance(30s); Clock::now() < deadline && !closed;) {
    const auto part = stall.receive(500ms);
    closed = part.closed;
    stalledBytes += part.bytes.size();
  }
  EXPECT_TRUE(closed) << "the stream that was never read is still open after " << stalledBytes << " bytes";
  EXPECT_LT(stalledBytes, std::size_t{kBursts} * kPerBurst * 1'000) << "the stalled stream got every message";
  // Its session is still there.
  const HttpResponse again = post(row->port(), stalled, echoCall("\"stalled\"", "null"));
  EXPECT_EQ(again.status, 200);
  expectServing(*row);
}

// A drain ends open streams at its start: a session's stream left open does not hold the service
// until the drain's time-out; the service exits 0 at once.
TEST(HostileInputMcp, StreamOpenAcrossADrainEndsAtItsStart) {
  START_ENDPOINT_OR_SKIP(row, {{"BRIDGE_DRAIN_TIMEOUT", "20s"}});
  const std::string session = openSession(*row);
  RawConnection stream(row->port());
  stream.send(streamRequest(session));
  const auto head = stream.receive(500ms);
  ASSERT_TRUE(startsWith(head.bytes, "HTTP/1.1 200 OK\r\n")) << head.bytes;
  ASSERT_NE(head.bytes.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << head.bytes;
  ASSERT_FALSE(head.closed);

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(row->pid(), SIGTERM), 0);
  RawConnection::Received rest;
  for (auto deadline = Clock::now() + timeAllowance(5s); Clock::now() < deadline && !rest.closed;) {
    const auto got = stream.receive(100ms);
    rest.bytes += got.bytes;
    rest.closed = got.closed;
  }
  EXPECT_TRUE(rest.closed) << "the stream is still open after the drain began";
  // The stream's end is a proper end of its chunked body.
  EXPECT_TRUE((head.bytes + rest.bytes).ends_with("0\r\n\r\n")) << head.bytes + rest.bytes;
  const auto code = row->s.waitExit(timeAllowance(10s));
  ASSERT_TRUE(code) << "the service did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_LT(Clock::now() - signalled, timeAllowance(5s)) << "the drain waited for the open stream";
}

}  // namespace
}  // namespace mcpbridge::e2e
