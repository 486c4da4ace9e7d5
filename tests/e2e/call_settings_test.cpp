// Two settings of the calls to the MCP server, end to end: BRIDGE_REQUEST_TIMEOUT (one deadline
// for a call's write and its wait; the handshake keeps its 30 s unless the setting is longer) and
// BRIDGE_LOG_MESSAGES (how much of each message the diagnostic log shows). With both unset the
// other end-to-end tests hold unchanged: 10 s for the write and 10 s for the wait, every message
// in full.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "e2e/files.hpp"
#include "e2e/http_client.hpp"
#include "e2e/log_text.hpp"
#include "e2e/ports.hpp"
#include "e2e/service.hpp"
#include "support/time_allowance.hpp"

namespace mcpbridge::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string echoBody(std::string_view wireIdJSON, std::string_view argumentsJSON) {
  return R"({"arguments":)" + std::string(argumentsJSON) + R"(,"id":)" + std::string(wireIdJSON) + "}";
}

HttpResponse callTool(const Service& s, const std::string& id, std::string_view tool, std::string_view argumentsJSON) {
  return http(s.port(), "POST", "/api/mcp/tools/call", {{"X-Request-ID", id}}, toolBody(tool, argumentsJSON), 60s);
}

long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---- BRIDGE_REQUEST_TIMEOUT ---------------------------------------------------------------------

TEST(RequestTimeout, OneDeadlineOfTheSettingCoversTheWriteAndTheWait) {
  // A line far larger than the pipe to the MCP server holds: its write waits for the server to read.
  const std::string bigArgs = R"({"text":")" + std::string(512 * 1024, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string timeout;
    std::string pauseMs;  // the MCP server stops reading this long just before the call; "" not at all
    std::string tool, args;
    std::string want;
    std::chrono::milliseconds atLeast, below;  // how long the call takes, as the client sees it
  };
  const Case cases[] = {
      {"no answer", "1s", "", "never", "null", R"({"error":"request timeout after 1s"})", 1000ms, 2000ms},
      // Unset, the write's 500 ms and then the full second of waiting would make 1.5 s.
      {"a write held up 500 ms, then no answer", "1s", "500", "never", bigArgs,
       R"({"error":"request timeout after 1s"})", 1000ms, 1400ms},
      {"a 3 s call", "5s", "", "sleep", R"({"ms":3000})", echoBody(R"("call")", R"({"ms":3000})"), 3000ms, 5000ms},
  };
  // The services start together and their calls run side by side.
  struct Run {
    std::unique_ptr<Service> s;
    std::future<std::pair<HttpResponse, long long>> call;
  };
  std::vector<Run> runs;
  for (const auto& c : cases) {
    Run run{std::make_unique<Service>(), {}};
    ServiceOptions o;
    o.env = {{"BRIDGE_REQUEST_TIMEOUT", c.timeout}};
    EXPECT_TRUE(run.s->start(o));
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Service& s = *runs[i].s;
    ASSERT_TRUE(s.waitReady()) << c.name;
    if (!c.pauseMs.empty()) {
      const std::string args = R"({"ms":)" + c.pauseMs + "}";
      EXPECT_EQ(callTool(s, "pause", "pause-reading", args).body, echoBody(R"("pause")", args));
    }
    runs[i].call = std::async(std::launch::async, [&s, &c] {
      const auto start = Clock::now();
      HttpResponse r = callTool(s, "call", c.tool, c.args);
      return std::make_pair(std::move(r), millisecondsSince(start));
    });
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto [r, ms] = runs[i].call.get();
    EXPECT_EQ(r.status, c.want.starts_with(R"({"error")") ? 500 : 200);
    EXPECT_EQ(r.body, c.want);
    EXPECT_GE(ms, c.atLeast.count());
    EXPECT_LT(ms, testsupport::timeAllowance(c.below).count());
  }
}

TEST(RequestTimeout, TheHandshakeKeepsItsThirtySecondsAndTheHistogramsReachALongerTimeOut) {
  struct Case {
    const char* name;
    std::string timeout;
    Env env;
    std::string lastBound;  // the histograms' last bound before +Inf
  };
  const Case cases[] = {
      // The setting is shorter than the handshake's 30 s, which it leaves alone.
      {"1s, an initialize answered after 1.5 s", "1s", {{"FAKE_MCP_INIT", "delay:1500"}}, "600"},
      {"15m", "15m", {}, "900"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o;
    const std::uint16_t adminPort = freePort();
    o.env = c.env;
    o.env.emplace_back("BRIDGE_REQUEST_TIMEOUT", c.timeout);
    o.env.emplace_back("BRIDGE_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort));
    ASSERT_TRUE(s.start(o));
    ASSERT_TRUE(s.waitReady());
    EXPECT_EQ(callTool(s, "a", "echo", "{}").status, 200);
    ASSERT_TRUE(s.waitForStdout("/api/mcp/tools/call"));
    const std::string metrics = http(adminPort, "GET", "/metrics", {}, {}, 5s).body;
    for (const std::string series : {R"(mcp_http_bridge_mcp_request_duration_seconds_bucket{method="tools/call",le=")",
                                     R"(mcp_http_bridge_http_request_duration_seconds_bucket{route="/api/mcp/tools/call",le=")"}) {
      EXPECT_NE(metrics.find(series + c.lastBound + "\"} 1\n" + series + "+Inf\"} 1\n"), std::string::npos) << series;
    }
  }
}

// ---- BRIDGE_LOG_MESSAGES ------------------------------------------------------------------------

// The fake MCP server's answer to initialize, as it writes it.
const std::string kInitAnswer =
    R"({"id":"init","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"fake-mcp-server","version":"0.0.1"}}})";
const std::string kResourcesAnswer =
    R"({"id":"e","jsonrpc":"2.0","result":{"resources":[{"mimeType":"text/plain","name":"a","uri":"fake://a"}]}})";

// What the raw tool writes for each call: exact answers, so that their sizes are known. The first
// also writes an answer to nobody, a notification of the server's own and a line that is no JSON
// before its own.
struct RawCall {
  std::string id, text;
};
const std::string kGhost = R"({"jsonrpc":"2.0","id":"ghost","result":{}})";
const std::string kNotification = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"hi"}})";
const std::string kAnswerA = R"({"jsonrpc":"2.0","id":"a","result":{"ok":true}})";
const std::string kAnswerB = R"({"jsonrpc":"2.0","id":"b","result":{"content":[],"isError":true}})";
const std::string kAnswerC = R"({"jsonrpc":"2.0","id":"c"})";
const std::string kAnswerD = R"({"jsonrpc":"2.0","id":"d","error":{"code":-32000,"message":"no"}})";
const RawCall kRawCalls[] = {
    {"a", kGhost + "\n" + kNotification + "\nnot json\n" + kAnswerA + "\n"},
    {"b", kAnswerB + "\n"},
    {"c", kAnswerC + "\n"},
    {"d", kAnswerD + "\n"},
};

std::string rawArgs(const std::string& text) { return R"({"text":)" + jsonText(text) + R"(,"then":"nothing"})"; }

std::string bytes(std::size_t n) { return " (" + std::to_string(n) + " bytes)"; }

TEST(MessageLog, EachModeWritesItsLinesForTheSameCalls) {
  // The reader's lines and the requests' lines are checked apart: where the reader's fall among
  // the others is not fixed.
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    bool full, summary;
  };
  const Case cases[] = {
      {"unset", nullptr, true, false},
      {"full", "full", true, false},
      {"summary", "summary", false, true},
      {"off", "off", false, false},
  };
  std::vector<std::string> firstBodies;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o;
    o.env = {{"FAKE_MCP_RECORD", s.file("mcp-stdin")}, {"FAKE_MCP_PID_FILE", s.file("mcp-pid")}};
    if (c.value != nullptr) o.env.emplace_back("BRIDGE_LOG_MESSAGES", c.value);
    ASSERT_TRUE(s.start(o));
    ASSERT_TRUE(s.waitReady());
    std::vector<std::string> bodies;
    for (const RawCall& call : kRawCalls) bodies.push_back(callTool(s, call.id, "raw", rawArgs(call.text)).body);
    bodies.push_back(http(s.port(), "GET", "/api/mcp/resources", {{"X-Request-ID", "e"}}).body);
    ASSERT_TRUE(s.waitForStdout("/api/mcp/resources"));
    // The answers are the same whatever the log shows.
    if (firstBodies.empty()) firstBodies = bodies;
    EXPECT_EQ(bodies, firstBodies);

    std::vector<std::string> sent = splitLines(readFile(s.file("mcp-stdin")));
    ASSERT_EQ(sent.size(), 7U);  // initialize, the notification, five calls
    const auto pid = readPidFile(s.file("mcp-pid"));
    ASSERT_TRUE(pid);

    std::vector<std::string> own{"MCP server started with PID: " + std::to_string(*pid)};
    std::vector<std::string> reader;
    const auto readerSaw = [&](const std::string& id, bool delivered) {
      if (!c.full && !c.summary) return;
      reader.push_back("Received MCP response for ID: " + id);
      reader.push_back(delivered ? "Response delivered for ID: " + id
                                 : "Warning: received response for unknown request ID: " + id);
    };
    // The handshake follows the mode; its last line does not.
    if (c.full) own.insert(own.end(), {"Sending MCP request: " + kInitLine, kInitResultText});
    if (c.summary) {
      own.insert(own.end(), {"Sending MCP request: initialize id init" + bytes(kInitLine.size()),
                             "Received MCP response: result" + bytes(kInitAnswer.size())});
    }
    readerSaw("init", true);
    own.push_back("MCP connection initialized successfully");
    own.insert(own.end(), {"HTTP bridge listening on port " + s.portText(), "MCP server path: " + fakeServerBin(),
                           "Frontend CORS enabled for: http://localhost:5173, http://localhost:3000"});

    struct Outcome {
      std::string full, summary;  // "" for no line
      std::size_t answerBytes;
    };
    const Outcome outcomes[] = {
        {"map[ok:true]", "result", kAnswerA.size()},
        {"map[content:[] isError:true]", "result isError", kAnswerB.size()},
        {"map[]", "no result", kAnswerC.size()},
        {"", "error -32000", kAnswerD.size()},
        {"map[resources:[map[mimeType:text/plain name:a uri:fake://a]]]", "result", kResourcesAnswer.size()},
    };
    const std::string ids[] = {"a", "b", "c", "d", "e"};
    for (std::size_t i = 0; i < std::size(ids); ++i) {
      const std::string& line = sent[i + 2];
      if (c.full) {
        own.push_back("Sending MCP request: " + line);
        if (!outcomes[i].full.empty()) own.push_back("Received MCP response: " + outcomes[i].full);
      }
      if (c.summary) {
        const std::string tool = ids[i] == "e" ? "resources/list id e" : "tools/call id " + ids[i] + " tool raw";
        own.push_back("Sending MCP request: " + tool + bytes(line.size()));
        own.push_back("Received MCP response: " + outcomes[i].summary + bytes(outcomes[i].answerBytes));
      }
      if (ids[i] == "a") {
        readerSaw("ghost", false);
        readerSaw("<nil>", false);
        // A fault line stays in every mode.
        reader.push_back("Error reading response: invalid character 'o' in literal null (expecting 'u')");
      }
      readerSaw(ids[i], true);
    }

    std::vector<std::string> gotOwn = logMessages(s.stderrText());
    std::vector<std::string> gotReader = gotOwn;
    std::erase_if(gotOwn, [](const std::string& m) { return isReaderLine(m); });
    std::erase_if(gotReader, [](const std::string& m) { return !isReaderLine(m); });
    EXPECT_EQ(gotOwn, own);
    EXPECT_EQ(gotReader, reader);
  }
}

}  // namespace
}  // namespace mcpbridge::e2e
