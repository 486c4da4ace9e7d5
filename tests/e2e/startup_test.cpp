// Start-up of the built service: the log lines and their order, the exit status of each fatal
// failure, the exact handshake bytes the MCP server receives, and that no MCP server outlives a
// failed start.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/files.hpp"
#include "e2e/http_client.hpp"
#include "e2e/log_text.hpp"
#include "e2e/ports.hpp"
#include "e2e/service.hpp"

namespace mcpbridge::e2e {
namespace {

const std::string kHandshakeBytes = kInitLine + "\n" + kInitializedLine + "\n";
const std::string kHandshakeFailure =
    "Failed to create HTTP bridge: failed to start MCP server: failed to initialize MCP "
    "connection: initialization failed: ";
const std::string kCorsLine =
    "Frontend CORS enabled for: http://localhost:5173, http://localhost:3000";

std::vector<std::string> mainLines(const Service& s) {
  auto all = logMessages(s.stderrText());
  std::erase_if(all, [](const std::string& m) { return isReaderLine(m); });
  return all;
}

std::vector<std::string> readerLines(const Service& s) {
  auto all = logMessages(s.stderrText());
  std::erase_if(all, [](const std::string& m) { return !isReaderLine(m); });
  return all;
}

std::vector<std::string> startupLines(const std::string& port, const std::string& path) {
  return {"HTTP bridge listening on port " + port, "MCP server path: " + path, kCorsLine};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The service's ready line comes after the notification was written, not after the server read
// it: wait for the record to complete.
::testing::AssertionResult handshakeRecorded(const Service& s) {
  std::string got;
  if (eventually([&] { return (got = readFile(s.file("mcp-stdin"))) == kHandshakeBytes; }, 5s)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the MCP server received:\n" << got;
}

// Options for a fake server that records its input and its pid in the service's temp dir.
ServiceOptions recorded(const Service& s, Env extra = {}) {
  ServiceOptions o;
  o.env = {{"FAKE_MCP_RECORD", s.file("mcp-stdin")}, {"FAKE_MCP_PID_FILE", s.file("mcp-pid")}};
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  return o;
}

TEST(Startup, ServesHealthAfterHandshake) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no arguments", {}},
      {"arguments are ignored", {"--port", "1", "-h", "--help", "--version", "serve", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o = recorded(s);
    o.args = c.args;
    ASSERT_TRUE(s.start(o));
    ASSERT_TRUE(s.waitReady());
    auto child = readPidFile(s.file("mcp-pid"));
    ASSERT_TRUE(child);

    for (const auto& line : splitLines(s.stderrText())) {
      EXPECT_TRUE(hasStamp(line)) << line;
    }
    EXPECT_EQ(mainLines(s), concat({"MCP server started with PID: " + std::to_string(*child),
                                    "Sending MCP request: " + kInitLine, kInitResultText,
                                    "MCP connection initialized successfully"},
                                   startupLines(s.portText(), MHB_FAKE_SERVER_BIN)));
    EXPECT_TRUE(s.waitForStderr("Response delivered for ID: init"));
    EXPECT_EQ(readerLines(s), (std::vector<std::string>{"Received MCP response for ID: init",
                                                         "Response delivered for ID: init"}));
    EXPECT_TRUE(handshakeRecorded(s));
    EXPECT_EQ(s.stdoutText(), "");  // stdout is the access log's alone

    HttpResponse r = http(s.port(), "GET", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body,
              R"({"service":"velloran-coordinator-http-bridge","status":"healthy","version":"1.0.0"})");
    EXPECT_FALSE(s.exited());
  }
}

TEST(Startup, HandshakeCompletesOnAnyAnswerWithoutError) {
  struct Case {
    const char* name;
    const char* init;
    std::vector<std::string> resultLines;  // main-task lines between the request and success
    std::vector<std::string> reader;
  };
  const std::vector<std::string> delivered{"Received MCP response for ID: init",
                                           "Response delivered for ID: init"};
  const Case cases[] = {
      {"empty result", "empty", {"Received MCP response: map[]"}, delivered},
      {"no result", "none", {"Received MCP response: map[]"}, delivered},
      {"slow answer", "delay:300", {kInitResultText}, delivered},
      // A non-JSON line, a notification and a request of the server's own come first.
      {"noise before the answer",
       "noise",
       {kInitResultText},
       {"Error reading response: ", "Received MCP response for ID: <nil>",
        "Warning: received response for unknown request ID: <nil>",
        "Received MCP response for ID: 99", "Warning: received response for unknown request ID: 99",
        "Received MCP response for ID: init", "Response delivered for ID: init"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ASSERT_TRUE(s.start(recorded(s, {{"FAKE_MCP_INIT", c.init}})));
    ASSERT_TRUE(s.waitReady());
    auto child = readPidFile(s.file("mcp-pid"));
    ASSERT_TRUE(child);
    auto want = concat({"MCP server started with PID: " + std::to_string(*child),
                        "Sending MCP request: " + kInitLine},
                       c.resultLines);
    want.push_back("MCP connection initialized successfully");
    EXPECT_EQ(mainLines(s), concat(want, startupLines(s.portText(), MHB_FAKE_SERVER_BIN)));

    // The reader's description of the non-JSON line is the JSON reader's own text.
    EXPECT_TRUE(s.waitForStderr("Response delivered for ID: init"));
    auto reader = readerLines(s);
    for (auto& line : reader) {
      if (startsWith(line, "Error reading response: ")) line = "Error reading response: ";
    }
    EXPECT_EQ(reader, c.reader);
    EXPECT_TRUE(handshakeRecorded(s));
  }
}

TEST(Startup, DefaultServerPathIsRelativeToWorkingDirectory) {
  // <root>/mcp-server/velloran-coordinator-mcp is the fake server; <root>/work is the cwd.
  TempDir root;
  std::filesystem::create_directories(root.path() / "mcp-server");
  std::filesystem::create_directories(root.path() / "work");
  std::filesystem::create_symlink(MHB_FAKE_SERVER_BIN,
                                  root.path() / "mcp-server" / "velloran-coordinator-mcp");

  struct Case {
    const char* name;
    bool setServerPath;
  };
  const Case cases[] = {{"unset", false}, {"empty", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o = recorded(s);
    o.setServerPath = c.setServerPath;
    o.serverPath = "";
    o.cwd = root.file("work");
    ASSERT_TRUE(s.start(o));
    ASSERT_TRUE(s.waitReady());
    auto child = readPidFile(s.file("mcp-pid"));
    ASSERT_TRUE(child);
    auto lines = mainLines(s);
    ASSERT_EQ(lines.size(), 7u) << s.stderrText();
    EXPECT_EQ(lines[0], "MCP server started with PID: " + std::to_string(*child));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
              startupLines(s.portText(), "../mcp-server/velloran-coordinator-mcp"));
    EXPECT_EQ(http(s.port(), "GET", "/health").status, 200);
  }
}

TEST(Startup, MissingServerIsTheOnlyOutput) {
  // The cwd is <root>/work, so the default path points into the empty <root>.
  TempDir root;
  std::filesystem::create_directories(root.path() / "work");
  struct Case {
    const char* name;
    bool setServerPath;
    std::string path;
    std::string shown;  // the path as the line shows it
  };
  const std::string absent = root.file("absent");
  const Case cases[] = {
      {"absolute", true, absent, absent},
      {"relative", true, "mcp-server/velloran-coordinator-mcp", "mcp-server/velloran-coordinator-mcp"},
      {"default", false, "", "../mcp-server/velloran-coordinator-mcp"},
      // The value is used verbatim: a trimmed copy would name the real fake server.
      {"not trimmed", true, std::string(MHB_FAKE_SERVER_BIN) + " ",
       std::string(MHB_FAKE_SERVER_BIN) + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o = recorded(s);
    o.setServerPath = c.setServerPath;
    o.serverPath = c.path;
    o.cwd = root.file("work");
    ASSERT_TRUE(s.start(o));
    EXPECT_EQ(s.waitExit(), 1);
    auto lines = splitLines(s.stderrText());
    ASSERT_EQ(lines.size(), 1u) << s.stderrText();
    EXPECT_TRUE(hasStamp(lines[0])) << lines[0];
    EXPECT_EQ(logMessages(s.stderrText()),
              std::vector<std::string>{"MCP server not found at: " + c.shown});
    EXPECT_EQ(s.stdoutText(), "");
    EXPECT_EQ(readFile(s.file("mcp-pid")), "");  // nothing was launched
  }
}

TEST(Startup, DirectoryAsServerFailsAtLaunch) {
  TempDir dir;
  Service s;
  ServiceOptions o;
  o.serverPath = dir.path().string();
  ASSERT_TRUE(s.start(o));
  EXPECT_EQ(s.waitExit(), 1);
  // No PID line: nothing was launched.
  EXPECT_EQ(logMessages(s.stderrText()),
            std::vector<std::string>{"Failed to create HTTP bridge: failed to start MCP server: "
                                     "failed to start MCP server: exec " +
                                     o.serverPath + ": permission denied"});
  EXPECT_EQ(s.stdoutText(), "");
}

TEST(Startup, HandshakeErrorStopsServerBeforeExit) {
  Service s;
  // FAKE_MCP_LINGER: the server ignores the end of its input, so only a kill ends it.
  ASSERT_TRUE(s.start(recorded(s, {{"FAKE_MCP_INIT", "error"}, {"FAKE_MCP_LINGER", "1"}})));
  EXPECT_EQ(s.waitExit(), 1);
  auto child = readPidFile(s.file("mcp-pid"));
  ASSERT_TRUE(child);
  const std::string pid = std::to_string(*child);
  EXPECT_EQ(mainLines(s),
            (std::vector<std::string>{"MCP server started with PID: " + pid,
                                      "Sending MCP request: " + kInitLine,
                                      "Stopping MCP server (PID: " + pid + ")",
                                      kHandshakeFailure + "MCP error -32603: init exploded"}));
  // The reader logs the delivery after handing the answer over, so the exit may come first.
  auto reader = readerLines(s);
  ASSERT_GE(reader.size(), 1u);
  EXPECT_EQ(reader[0], "Received MCP response for ID: init");
  EXPECT_FALSE(processAlive(*child));
  EXPECT_EQ(readFile(s.file("mcp-stdin")), kInitLine + "\n");  // no initialized notification
  EXPECT_EQ(s.stdoutText(), "");
}

// Each case waits out the 30 s handshake time-out, so the services run side by side.
TEST(Startup, HandshakeWithoutUsableAnswerFails) {
  struct Case {
    const char* name;
    const char* init;
    std::vector<std::string> reader;  // checked as the first reader lines
  };
  const Case cases[] = {
      {"never answered", "silent", {}},
      // A number 1 is not the text "init".
      {"answered under another id", "numeric-id",
       {"Received MCP response for ID: 1", "Warning: received response for unknown request ID: 1"}},
      // The request line reaches the pipe before the server is gone (then the time-out ends the
      // wait), or the write fails at once; both are the handshake's failure.
      {"server exits at once", "exit", {}},
  };
  std::vector<std::unique_ptr<Service>> services;
  for (const auto& c : cases) {
    auto& s = *services.emplace_back(std::make_unique<Service>());
    ASSERT_TRUE(s.start(recorded(s, {{"FAKE_MCP_INIT", c.init}, {"FAKE_MCP_LINGER", "1"}})));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Service& s = *services[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.waitExit(45s), 1);
    auto child = readPidFile(s.file("mcp-pid"));
    ASSERT_TRUE(child);
    const std::string pid = std::to_string(*child);

    auto lines = mainLines(s);
    ASSERT_EQ(lines.size(), 4u) << s.stderrText();
    EXPECT_EQ(lines[0], "MCP server started with PID: " + pid);
    EXPECT_EQ(lines[1], "Sending MCP request: " + kInitLine);
    EXPECT_EQ(lines[2], "Stopping MCP server (PID: " + pid + ")");
    const std::string timedOut = kHandshakeFailure + "request timeout after 30s";
    if (std::string_view(c.init) == "exit") {
      EXPECT_TRUE(lines[3] == timedOut || startsWith(lines[3], kHandshakeFailure +
                                                                   "failed to write request: "))
          << lines[3];
    } else {
      EXPECT_EQ(lines[3], timedOut);
    }

    auto reader = readerLines(s);
    ASSERT_GE(reader.size(), c.reader.size());
    EXPECT_EQ(std::vector<std::string>(reader.begin(),
                                       reader.begin() + static_cast<long>(c.reader.size())),
              c.reader);
    EXPECT_FALSE(processAlive(*child));
  }
}

TEST(Startup, HTTPServerFailureStopsServerAndExits) {
  OccupiedPort taken;
  struct Case {
    const char* name;
    std::string port;
    std::string reason;  // after "listen tcp 127.0.0.1:<port>: "
  };
  const Case cases[] = {
      {"port taken", std::to_string(taken.port()), "bind: address already in use"},
      {"port not a number", "not-a-port", "invalid port"},
      {"port out of range", "99999", "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o = recorded(s, {{"FAKE_MCP_LINGER", "1"}});
    o.port = c.port;
    ASSERT_TRUE(s.start(o));
    EXPECT_EQ(s.waitExit(), 1);
    auto child = readPidFile(s.file("mcp-pid"));
    ASSERT_TRUE(child);
    const std::string pid = std::to_string(*child);

    auto lines = mainLines(s);
    ASSERT_EQ(lines.size(), 9u) << s.stderrText();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
              concat({"MCP server started with PID: " + pid, "Sending MCP request: " + kInitLine,
                      kInitResultText, "MCP connection initialized successfully"},
                     startupLines(c.port, MHB_FAKE_SERVER_BIN)));
    EXPECT_EQ(lines[7], "Failed to start HTTP server: listen tcp 127.0.0.1:" + c.port + ": " + c.reason);
    EXPECT_EQ(lines[8], "Stopping MCP server (PID: " + pid + ")");
    EXPECT_FALSE(processAlive(*child));
    EXPECT_EQ(s.stdoutText(), "");
  }
}

}  // namespace
}  // namespace mcpbridge::e2e
