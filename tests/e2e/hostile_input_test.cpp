// Hostile input, end to end: what a client or the MCP server may send to stop, stall or smuggle
// past the service, one row per input. Each row states the answer or outcome it expects, then
// checks that the service still serves /health and an echo call and that its open descriptors
// are back where they were before the row, so a fault can end at most its own connection or
// call. Two rows about the MCP server going away state their own outcome instead of the echo.
//
// Rows that must not share a service (it may die, or they wait out the 10 s request time-out)
// run on services of their own and as tests of their own, so they run side by side. The
// descriptor counts and CPU times come from /proc: Linux only.
#include <signal.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/files.hpp"
#include "e2e/http_client.hpp"
#include "e2e/log_text.hpp"
#include "e2e/resource_probes.hpp"
#include "e2e/service.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::e2e {
namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string kHealthBody =
    R"({"service":"velloran-coordinator-http-bridge","status":"healthy","version":"1.0.0"})";
const std::string kTimeoutBody = R"({"error":"request timeout after 10s"})";
const std::string kHost = "Host: 127.0.0.1\r\n";

// The whole answer the server writes when it refuses a request it cannot or will not read.
std::string refusal(int status) {
  const std::string text = std::to_string(status) + " " +
                           (status == 400   ? "Bad Request"
                            : status == 431 ? "Request Header Fields Too Large"
                                            : "Not Implemented");
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

// The fake's echo answer as the service passes it on.
std::string echoBody(std::string_view idJSON, std::string_view argumentsJSON) {
  return R"({"arguments":)" + std::string(argumentsJSON) + R"(,"id":)" + std::string(idJSON) + "}";
}

// Arguments of the fake's raw tool: write text verbatim, then answer like echo or not at all.
std::string rawArgs(std::string_view text, bool answer) {
  return R"({"text":)" + jsonText(text) + R"(,"then":")" + (answer ? "answer" : "nothing") + "\"}";
}

HttpResponse callTool(const Service& s, std::string id, std::string_view tool, std::string_view argumentsJSON) {
  return http(s.port(), "POST", "/api/mcp/tools/call", {{"X-Request-ID", std::move(id)}},
              toolBody(tool, argumentsJSON));
}

std::future<HttpResponse> callToolAsync(const Service& s, std::string id, std::string tool, std::string args) {
  return std::async(std::launch::async, [&s, id = std::move(id), tool = std::move(tool), args = std::move(args)] {
    return callTool(s, id, tool, args);
  });
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string bodyOf(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "<no body>" : answer.substr(at + 4);
}

// The response reader's lines after the handshake's own two.
Lines readerLines(const Service& s) {
  auto all = logMessages(s.stderrText());
  std::erase_if(all, [](const std::string& m) { return !isReaderLine(m); });
  const Lines handshake{"Received MCP response for ID: init", "Response delivered for ID: init"};
  if (all.size() >= 2 && std::equal(handshake.begin(), handshake.end(), all.begin())) {
    all.erase(all.begin(), all.begin() + 2);
  }
  return all;
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// ---- One row's service -------------------------------------------------------------------------

struct Row {
  Service s;
  Lines before;  // the service's open descriptors once it has served a first request

  std::uint16_t port() const { return s.port(); }
  pid_t pid() const { return s.pid(); }
};

// Descriptors close a moment after their connections end: the set once it holds still.
Lines settledDescriptors(pid_t pid) {
  Lines last = openDescriptors(pid);
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    std::this_thread::sleep_for(150ms);
    Lines now = openDescriptors(pid);
    if (now == last) break;
    last = std::move(now);
  }
  return last;
}

// A ready service whose MCP server records its input and writes its pid, with the descriptors it
// holds after a first /health. Null, with the failure recorded, when it did not come up.
std::unique_ptr<Row> startRow(Env extra = {}) {
  auto row = std::make_unique<Row>();
  ServiceOptions o;
  o.env = {{"FAKE_MCP_RECORD", row->s.file("mcp-stdin")}, {"FAKE_MCP_PID_FILE", row->s.file("mcp-pid")}};
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  if (auto started = row->s.start(o); !started) {
    ADD_FAILURE() << started.message();
    return nullptr;
  }
  if (auto ready = row->s.waitReady(); !ready) {
    ADD_FAILURE() << ready.message();
    return nullptr;
  }
  EXPECT_EQ(http(row->port(), "GET", "/health").status, 200);
  row->before = settledDescriptors(row->pid());
  return row;
}

std::string describe(const Lines& fds) {
  std::string out;
  for (const auto& fd : fds) out.append(" ").append(fd);
  return out;
}

// The service's descriptors come back to the set it held before the row. Where the MCP server
// went away, the service may let go of its ends of the pipes: withoutPipes leaves them out.
void expectDescriptorsBack(const Row& row, bool withoutPipes = false) {
  auto relevant = [&](Lines fds) {
    if (withoutPipes) std::erase_if(fds, [](const std::string& fd) { return startsWith(fd, "pipe:"); });
    return fds;
  };
  const Lines want = relevant(row.before);
  Lines now;
  const bool back = eventually([&] { return (now = relevant(openDescriptors(row.pid()))) == want; }, 10s);
  EXPECT_TRUE(back) << "before:" << describe(want) << "\nnow:   " << describe(now);
}

// The service has not ended; a process that is going down gets a moment to be seen as gone.
bool expectAlive(Row& row) {
  const auto exit = row.s.waitExit(100ms);
  EXPECT_FALSE(exit) << "the service ended with status " << exit.value_or(-1) << "; stderr:\n"
                     << row.s.stderrText().substr(0, 4000);
  return !exit;
}

// The service is alive and serves /health; false when it has ended.
bool expectHealthy(Row& row) {
  if (!expectAlive(row)) return false;
  const HttpResponse health = http(row.port(), "GET", "/health", {}, {}, 15s);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, kHealthBody);
  return true;
}

// The end of every row: /health and an echo call answer, and the descriptors are back.
void expectServing(Row& row) {
  if (!expectHealthy(row)) return;
  const HttpResponse echo = callTool(row.s, "after-row", "echo", R"({"still":"here"})");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, echoBody(R"("after-row")", R"({"still":"here"})"));
  expectDescriptorsBack(row);
}

// ---- Request heads -----------------------------------------------------------------------------

// Header fields too large to hold are refused with 431 and the connection closes; the process
// must not go down with them. Lots of small fields within the head limit are an ordinary request.
// Each case has a service of its own, so one that ends the process shows as that case.
TEST(HostileInput, HeadsTooLargeToHoldAre431AndClose) {
  std::string manyFields;
  for (int i = 0; i < 10'000; ++i) manyFields += "X-Field-" + std::to_string(i) + ": v\r\n";
  const std::string health = "GET /health HTTP/1.1\r\n" + kHost;
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the whole answer, or for a 200 its body
  };
  const Case cases[] = {
      {"70,000-byte X-Request-ID", health + "X-Request-ID: " + std::string(70'000, 'i') + "\r\n\r\n", refusal(431)},
      {"70,000-byte field name", health + std::string(70'000, 'N') + ": v\r\n\r\n", refusal(431)},
      {"2 MiB field", health + "X-Big: " + std::string(2 << 20, 'b') + "\r\n\r\n", refusal(431)},
      {"60,000-byte X-Request-ID fits",
       health + "X-Request-ID: " + std::string(60'000, 'i') + "\r\nConnection: close\r\n\r\n", kHealthBody},
      {"10,000 small fields fit", health + manyFields + "Connection: close\r\n\r\n", kHealthBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = startRow();
    ASSERT_TRUE(row);
    const std::string stderrBefore = row->s.stderrText();
    RawConnection conn(row->port());
    const auto got = conn.exchange(c.request, 15s);
    if (startsWith(c.want, "HTTP/")) {
      EXPECT_EQ(got.bytes, c.want);
    } else {
      EXPECT_EQ(statusLine(got.bytes), "HTTP/1.1 200 OK");
      EXPECT_EQ(bodyOf(got.bytes), c.want);
    }
    EXPECT_TRUE(got.closed);
    if (!expectAlive(*row)) continue;
    // Refusals write no diagnostic line, so a flood of them cannot flood standard error.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(row->s.stderrText(), stderrBefore);
    expectServing(*row);
  }
}

// ---- Bodies ------------------------------------------------------------------------------------

// A Content-Length far beyond what the machine holds, with one byte of body, on any route and
// from any origin: the connection just waits for the rest of the body until the client leaves.
TEST(HostileInput, ClaimedTebibyteBodyJustWaits) {
  auto row = startRow();
  ASSERT_TRUE(row);
  const std::string stderrBefore = row->s.stderrText();
  const std::string claim = "Content-Length: 1099511627776\r\n\r\n ";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"GET /health", "GET /health HTTP/1.1\r\n" + kHost + claim},
      {"tool call", "POST /api/mcp/tools/call HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\n" + claim},
      {"no route, refused origin", "POST /nowhere HTTP/1.1\r\n" + kHost + "Origin: http://evil.example\r\n" + claim},
  };
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waiting.push_back(std::make_unique<RawConnection>(row->port()));
    const auto got = waiting.back()->exchange(c.request, 500ms);
    EXPECT_EQ(got.bytes, "");
    EXPECT_FALSE(got.closed);
    ASSERT_TRUE(expectAlive(*row));
  }
  expectHealthy(*row);  // while they wait
  waiting.clear();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(row->s.stderrText(), stderrBefore);
  expectServing(*row);
}

// The body buffer grows with the bytes that arrive, and there is still no size limit, whether
// the length is given up front or the body comes in chunks.
TEST(HostileInput, LargeBodiesStillWork) {
  auto row = startRow();
  ASSERT_TRUE(row);
  const std::string args = R"({"text":")" + std::string(8 << 20, 'x') + "\"}";
  struct Case {
    const char* name;
    Env headers;
  };
  const Case cases[] = {
      {"Content-Length", {{"X-Request-ID", "big-body"}}},
      {"chunked", {{"X-Request-ID", "big-body"}, {"Transfer-Encoding", "chunked"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = http(row->port(), "POST", "/api/mcp/tools/call", c.headers, toolBody("echo", args));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == echoBody(R"("big-body")", args)) << "a body of " << r.body.size() << " bytes";
  }
  expectServing(*row);
}

// ---- Framing -----------------------------------------------------------------------------------

// A body whose framing the service cannot trust is refused and the connection closed, so the
// bytes behind it can never run as a request of their own: none of them is answered and none
// reaches the MCP server. One empty line before a request line is tolerated.
TEST(HostileInput, UntrustworthyFramingIsRefusedAndNothingBehindItRuns) {
  auto row = startRow();
  ASSERT_TRUE(row);
  const std::string stderrBefore = row->s.stderrText();
  const std::string post = "POST /api/mcp/tools/call HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\n";
  const std::string body = toolBody("echo", "null");
  const std::string chunked = "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;  // a smuggled request follows it in the same write
    std::string want;     // the whole answer, or for a 200 its body
  };
  const Case cases[] = {
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n", refusal(400)},
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n", refusal(400)},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n", refusal(400)},
      {"quoted chunked", post + "Transfer-Encoding: \"chunked\"\r\n\r\n" + chunked, refusal(400)},
      {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunked, refusal(400)},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked, refusal(501)},
      {"HTTP/1.0 with chunked",
       "POST /api/mcp/tools/call HTTP/1.0\r\n" + kHost + "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked,
       refusal(400)},
      {"Content-Length and Transfer-Encoding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, refusal(400)},
      {"two Content-Lengths",
       post + "Content-Length: " + std::to_string(body.size()) + "\r\nContent-Length: 0\r\n\r\n" + body, refusal(400)},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", refusal(400)},
      {"NUL in a field", "GET /health HTTP/1.1\r\n" + kHost + "X-Nul: a" + std::string(1, '\0') + "b\r\n\r\n",
       refusal(400)},
      {"bare CR", "GET /health HTTP/1.1\r\n" + kHost + "X-Cr: a\rb\r\n\r\n", refusal(400)},
      {"one empty line first", "\r\nGET /health HTTP/1.1\r\n" + kHost + "\r\n", kHealthBody},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string smuggled = "GET /api/mcp/resources/read?uri=smuggled-" + std::to_string(i) +
                                 " HTTP/1.1\r\n" + kHost + "X-Request-ID: smuggled-" + std::to_string(i) +
                                 "\r\nConnection: close\r\n\r\n";
    RawConnection conn(row->port());
    const auto got = conn.exchange(c.request + smuggled, 5s);
    if (startsWith(c.want, "HTTP/")) {
      EXPECT_EQ(got.bytes, c.want);
    } else {
      // Answered, and then the request behind it too: it was no smuggling.
      EXPECT_EQ(statusLine(got.bytes), "HTTP/1.1 200 OK");
      EXPECT_TRUE(startsWith(bodyOf(got.bytes), c.want + "HTTP/1.1 200 OK\r\n")) << got.bytes;
    }
    EXPECT_TRUE(got.closed);
    ASSERT_TRUE(expectAlive(*row));
  }
  // Only the request behind the tolerated empty line reached the MCP server.
  const std::string last = "smuggled-" + std::to_string(std::size(cases) - 1);
  EXPECT_TRUE(row->s.waitForStderr("Response delivered for ID: " + last, 5s));
  const std::string sent = readFile(row->s.file("mcp-stdin"));
  EXPECT_EQ(count(sent, "smuggled-"), 2u) << sent;  // its id and its uri
  EXPECT_EQ(count(sent, last), 2u) << sent;
  // The refusals wrote nothing to standard error: only that request's lines are new.
  Lines added = logMessages(row->s.stderrText().substr(stderrBefore.size()));
  std::erase_if(added, [&](const std::string& m) { return m.find(last) != std::string::npos; });
  EXPECT_EQ(added, Lines{});
  expectServing(*row);
}

// ---- What the MCP server writes ----------------------------------------------------------------

// After a syntax error in a value that began on an earlier line, reading resumes at the start of
// the line where the error was found: a reply behind an unfinished line is not lost. Values that
// span lines are still read whole.
TEST(HostileInput, ReplyAfterAnUnfinishedLineArrives) {
  auto row = startRow();
  ASSERT_TRUE(row);
  const std::string cut = R"({"jsonrpc":"2.0")" "\n";
  const std::string brokenOff = "Error reading response: invalid character '{' after object key:value pair";
  auto pretty = [](const std::string& id) {
    return "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": \"" + id + "\",\n  \"result\": {\n    \"lines\": [\n      1,\n      2\n    ]\n  }\n}\n";
  };
  struct Case {
    const char* name;
    std::string id, args, body;
    Lines reader;
  };
  auto delivered = [](const std::string& id, Lines before = {}) {
    before.push_back("Received MCP response for ID: " + id);
    before.push_back("Response delivered for ID: " + id);
    return before;
  };
  const Case cases[] = {
      {"unfinished line, then the reply", "cut-1", rawArgs(cut, true), echoBody(R"("cut-1")", rawArgs(cut, true)),
       delivered("cut-1", {brokenOff})},
      {"pretty-printed reply", "pretty-1", rawArgs(pretty("pretty-1"), false), R"({"lines":[1,2]})",
       delivered("pretty-1")},
      {"unfinished line, then a pretty-printed reply", "cut-2", rawArgs(cut + pretty("cut-2"), false),
       R"({"lines":[1,2]})", delivered("cut-2", {brokenOff})},
  };
  // Side by side: where a reply is lost, its call waits out the 10 s time-out.
  std::vector<std::future<HttpResponse>> calls;
  for (const auto& c : cases) {
    calls.push_back(callToolAsync(row->s, c.id, "raw", c.args));
    // One at a time on the child's side, so the reader's lines of each case stay together.
    EXPECT_TRUE(eventually([&] { return readFile(row->s.file("mcp-stdin")).find(c.id) != std::string::npos; }));
    std::this_thread::sleep_for(100ms);
  }
  Lines want;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const HttpResponse r = calls[i].get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    want.insert(want.end(), c.reader.begin(), c.reader.end());
  }
  // The reader may log a delivery a moment after its request has answered.
  row->s.waitForStderr("Response delivered for ID: " + cases[std::size(cases) - 1].id, 2s);
  EXPECT_EQ(readerLines(row->s), want);
  expectServing(*row);
}

// Text from outside reaches standard error with terminal controls escaped as the access log
// writes them: C0 controls but tab and line feed, DEL, C1 controls and the bidirectional
// overrides and isolates. The HTTP body is exact JSON as ever.
TEST(HostileInput, ControlBytesReachTheLogEscaped) {
  auto row = startRow();
  ASSERT_TRUE(row);
  // Set a terminal's title, ring, clear the screen, then carriage return, DEL, CSI (C1), a
  // right-to-left override and isolate, a line feed and a tab.
  const std::string text = "\x1b]0;pwned\x07\x1b[2J\r\x7f\xc2\x9b\xe2\x80\xae\xe2\x81\xa6\n\tend";
  // A field value holds no C0 control or DEL, but UTF-8 C1 and bidirectional characters pass.
  const std::string id = "ctl\xc2\x9b\xe2\x80\xae\tid";
  const std::string args = R"({"t":)" + jsonText(text) + "}";

  const HttpResponse r = callTool(row->s, id, "echo", args);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"arguments\":{\"t\":\"\\u001b]0;pwned\\u0007\\u001b[2J\\r\x7f\xc2\x9b\xe2\x80\xae\xe2\x81\xa6\\n\\tend\"},"
                    "\"id\":\"ctl\xc2\x9b\xe2\x80\xae\\tid\"}");

  ASSERT_TRUE(row->s.waitForStderr("Response delivered for ID: ctl"));
  ASSERT_TRUE(row->s.waitForStderr("Received MCP response: map[arguments:"));
  const std::string err = row->s.stderrText();
  const std::string escapedId = "ctl\\u009b\\u202e\tid";
  const std::string wants[] = {
      "Sending MCP request: {\"jsonrpc\":\"2.0\",\"id\":\"ctl\\u009b\\u202e\\tid\",\"method\":\"tools/call\","
      "\"params\":{\"arguments\":{\"t\":\"\\u001b]0;pwned\\u0007\\u001b[2J\\r\\x7f\\u009b\\u202e\\u2066\\n\\tend\"},"
      "\"name\":\"echo\"}}\n",
      "Received MCP response for ID: " + escapedId + "\n",
      "Response delivered for ID: " + escapedId + "\n",
      // The line feed inside the text stays a line feed; the tab stays a tab.
      "Received MCP response: map[arguments:map[t:\\x1b]0;pwned\\a\\x1b[2J\\r\\x7f\\u009b\\u202e\\u2066\n\tend] id:" +
          escapedId + "]\n",
  };
  Lines missing;
  for (const auto& want : wants) {
    if (err.find(want) == std::string::npos) missing.push_back(want);
  }
  EXPECT_EQ(missing, Lines{}) << "stderr:\n" << err;
  struct Raw {
    const char* name;
    std::string bytes;
  };
  const Raw raws[] = {{"ESC", "\x1b"},      {"BEL", "\x07"},         {"CR", "\r"},
                      {"DEL", "\x7f"},      {"U+009B", "\xc2\x9b"},  {"U+202E", "\xe2\x80\xae"},
                      {"U+2066", "\xe2\x81\xa6"}};
  Lines raw;
  for (const auto& entry : raws) {
    if (err.find(entry.bytes) != std::string::npos) raw.push_back(entry.name);
  }
  EXPECT_EQ(raw, Lines{}) << "reached standard error unescaped";
  expectServing(*row);
}

// A child that writes garbage before each answer. On a line of its own the garbage costs one
// syntax error and the answer behind it arrives; on the answer's own line the rest of the line
// is skipped, answer and all, so that call waits out its time-out.
TEST(HostileInput, GarbageOnItsOwnLineBeforeEachAnswer) {
  auto row = startRow({{"FAKE_MCP_GARBAGE", "line"}});
  ASSERT_TRUE(row);
  const std::string garbage = "Error reading response: invalid character 'g' looking for beginning of value";
  Lines want;
  for (const char* id : {"g-1", "g-2", "g-3"}) {
    SCOPED_TRACE(id);
    const HttpResponse r = callTool(row->s, id, "echo", R"({"n":1})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, echoBody(jsonText(id), R"({"n":1})"));
    want.insert(want.end(), {garbage, "Received MCP response for ID: " + std::string(id),
                             "Response delivered for ID: " + std::string(id)});
  }
  const HttpResponse read = http(row->port(), "GET", "/api/mcp/resources/read?uri=fake%3A%2F%2Fg", {{"X-Request-ID", "g-4"}});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, R"({"contents":[{"mimeType":"text/plain","text":"content of fake://g","uri":"fake://g"}]})");
  want.insert(want.end(), {garbage, "Received MCP response for ID: g-4", "Response delivered for ID: g-4"});
  // The reader may log a delivery a moment after its request has answered.
  EXPECT_TRUE(row->s.waitForStderr("Response delivered for ID: g-4"));
  EXPECT_EQ(readerLines(row->s), want);
  expectServing(*row);
}

TEST(HostileInput, GarbageOnTheAnswersLineLosesThatAnswer) {
  auto row = startRow({{"FAKE_MCP_GARBAGE", "inline:1"}});
  ASSERT_TRUE(row);
  const auto started = Clock::now();
  const HttpResponse r = callTool(row->s, "spoiled", "echo", R"({"n":1})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kTimeoutBody);
  EXPECT_GE(Clock::now() - started, 9s);
  EXPECT_EQ(readerLines(row->s),
            Lines{"Error reading response: invalid character 'g' looking for beginning of value"});
  expectServing(*row);
}

// ---- Many connections --------------------------------------------------------------------------

// Connections that never finish their request head hold a descriptor each and nothing else:
// 1,500 of them at once leave the service serving new connections.
TEST(HostileInput, ThousandsOfHalfSentHeads) {
  constexpr std::size_t kHalf = 1'500;
  // Each side holds one descriptor per connection; the service inherits the limit.
  const std::uint64_t limit = raiseDescriptorLimit(4'096);
  if (limit < kHalf + 200) GTEST_SKIP() << "the descriptor limit is " << limit << " and cannot be raised";
  auto row = startRow();
  ASSERT_TRUE(row);
  std::vector<std::unique_ptr<RawConnection>> half;
  for (std::size_t i = 0; i < kHalf; ++i) {
    const std::string head =
        "POST /api/mcp/tools/call HTTP/1.1\r\n" + kHost + "X-Request-ID: half-" + std::to_string(i) + "\r\nContent-Le";
    half.push_back(std::make_unique<RawConnection>(row->port()));
    ASSERT_EQ(half.back()->send(head), head.size());
  }
  std::size_t open = 0;
  EXPECT_TRUE(eventually([&] { return (open = openDescriptors(row->pid()).size()) >= row->before.size() + kHalf; }, 20s))
      << open << " descriptors open";
  expectHealthy(*row);
  const HttpResponse echo = callTool(row->s, "among-half", "echo", "null");
  EXPECT_EQ(echo.body, echoBody(R"("among-half")", "null"));
  half.clear();
  expectServing(*row);
}

// A client that sends 20,000 requests in one go and never reads an answer stalls only its own
// connection once the buffers are full; leaving gives its descriptor back.
TEST(HostileInput, PipelinedRequestsNeverRead) {
  auto row = startRow();
  ASSERT_TRUE(row);
  std::string requests;
  for (int i = 0; i < 20'000; ++i) requests += "GET /health HTTP/1.1\r\n" + kHost + "\r\n";
  // A small receive buffer fills after a few answers, so the service's writes stall.
  RawConnection greedy(row->port(), 4096);
  const std::size_t sent = greedy.send(requests, 3s);
  EXPECT_GT(sent, 0u);
  expectHealthy(*row);
  const HttpResponse echo = callTool(row->s, "beside-greedy", "echo", "null");
  EXPECT_EQ(echo.body, echoBody(R"("beside-greedy")", "null"));
  greedy.close();
  expectServing(*row);
}

// Clients that leave while their call is in flight: the answer comes back to nobody.
TEST(HostileInput, ClientsThatLeaveMidCall) {
  auto row = startRow();
  ASSERT_TRUE(row);
  constexpr int kLeavers = 5;
  for (int i = 0; i < kLeavers; ++i) {
    const std::string body = toolBody("sleep", R"({"ms":1000})");
    RawConnection leaver(row->port());
    leaver.send("POST /api/mcp/tools/call HTTP/1.1\r\n" + kHost + "X-Request-ID: leaver-" + std::to_string(i) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }  // each closes here, at once
  for (int i = 0; i < kLeavers; ++i) {
    EXPECT_TRUE(row->s.waitForStderr("Received MCP response for ID: leaver-" + std::to_string(i)));
  }
  expectServing(*row);
}

// ---- The MCP server goes away ------------------------------------------------------------------

// The child is killed with 50 calls in flight: they end with the time-out, later calls fail at
// once at their write, and the HTTP side goes on serving.
TEST(HostileInput, ChildKilledMidStorm) {
  auto row = startRow();
  ASSERT_TRUE(row);
  const auto child = readPidFile(row->s.file("mcp-pid"));
  ASSERT_TRUE(child);
  constexpr int kStorm = 50;
  std::vector<std::future<HttpResponse>> storm;
  for (int i = 0; i < kStorm; ++i) {
    storm.push_back(callToolAsync(row->s, "storm-" + std::to_string(i), "sleep", R"({"ms":5000})"));
  }
  ASSERT_TRUE(eventually([&] { return count(readFile(row->s.file("mcp-stdin")), "\"storm-") == kStorm; }));
  ASSERT_EQ(::kill(*child, SIGKILL), 0);
  ASSERT_TRUE(row->s.waitForStderr("MCP server connection closed"));
  EXPECT_TRUE(eventually([&] { return !processAlive(*child); }));

  for (const char* id : {"later-1", "later-2", "later-3"}) {
    SCOPED_TRACE(id);
    const auto started = Clock::now();
    const HttpResponse r = callTool(row->s, id, "echo", "null");
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(startsWith(r.body, R"({"error":"failed to write request: )")) << r.body;
  }
  for (int i = 0; i < kStorm; ++i) {
    SCOPED_TRACE("storm-" + std::to_string(i));
    const HttpResponse r = storm[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kTimeoutBody);
  }
  expectHealthy(*row);
  expectDescriptorsBack(*row, true);
}

// The child closes its output but goes on reading: calls are written and time out, and the
// service spends no CPU while it waits with nothing to do.
TEST(HostileInput, ChildThatClosesItsOutput) {
  auto row = startRow();
  ASSERT_TRUE(row);
  auto closer = callToolAsync(row->s, "closer", "close-output", "null");
  ASSERT_TRUE(row->s.waitForStderr("MCP server connection closed"));
  auto after = callToolAsync(row->s, "after-close", "echo", "null");
  for (auto* call : {&closer, &after}) {
    const HttpResponse r = call->get();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kTimeoutBody);
  }
  // The later call was written, and read by the child.
  EXPECT_NE(readFile(row->s.file("mcp-stdin")).find(R"("id":"after-close")"), std::string::npos);
  std::this_thread::sleep_for(200ms);  // the last clean-up settles
  const auto idleFrom = cpuTime(row->pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LE(cpuTime(row->pid()) - idleFrom, 50ms) << "CPU time spent in 2 s of idle";
  expectHealthy(*row);
  expectDescriptorsBack(*row, true);
}

}  // namespace
}  // namespace mcpbridge::e2e
