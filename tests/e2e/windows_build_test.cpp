// The Windows build's own start-up rules, run by scripts/windows-e2e.sh under wine: which file
// the existence check and the launch take (no extension added by the check; the name, then
// PATHEXT, at launch; a bare name only on the search path) and the fatal paths, whose system
// texts are Windows' own. Skipped for other builds: the startup tests pin the POSIX texts.
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/files.hpp"
#include "e2e/http_client.hpp"
#include "e2e/log_text.hpp"
#include "e2e/ports.hpp"
#include "e2e/service.hpp"

namespace mcpbridge::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kStartFailure = "Failed to create HTTP bridge: failed to start MCP server: failed to start MCP server: ";

bool windowsBuild() { return bridgeBin().ends_with(".exe"); }

#define SKIP_UNLESS_WINDOWS_BUILD() \
  if (!windowsBuild()) GTEST_SKIP() << "for the Windows build (scripts/windows-e2e.sh)"

TEST(WindowsBuild, FatalStartupPathsExitWithStatusOne) {
  SKIP_UNLESS_WINDOWS_BUILD();
  // <root>/work is the working directory. <root>/mcp-server holds the fake server under the
  // default name plus ".exe" only, and <root>/dir is a directory.
  TempDir root;
  fs::create_directories(root.path() / "work");
  fs::create_directories(root.path() / "mcp-server");
  fs::create_directories(root.path() / "dir");
  fs::copy_file(fakeServerBin(), root.path() / "mcp-server" / "velloran-coordinator-mcp.exe");
  struct Case {
    const char* name;
    bool setServerPath;
    std::string path;
    std::string line;  // the one line logged; up to the system's reason when it ends in ": "
  };
  const std::string absent = root.file("absent");
  const Case cases[] = {
      {"absolute", true, absent, "MCP server not found at: " + absent},
      {"relative", true, "mcp-server/velloran-coordinator-mcp", "MCP server not found at: mcp-server/velloran-coordinator-mcp"},
      // The check adds no extension, though the launch would find the .exe.
      {"default", false, "", "MCP server not found at: ../mcp-server/velloran-coordinator-mcp"},
      {"directory", true, root.file("dir"), kStartFailure + "exec " + root.file("dir") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o;
    o.setServerPath = c.setServerPath;
    o.serverPath = c.path;
    o.cwd = root.file("work");
    o.env = {{"FAKE_MCP_PID_FILE", s.file("mcp-pid")}};
    ASSERT_TRUE(s.start(o));
    EXPECT_EQ(s.waitExit(30s), 1);
    auto lines = logMessages(s.stderrText());
    ASSERT_EQ(lines.size(), 1u) << s.stderrText();
    if (c.line.ends_with(": ")) {
      // The system's reason follows.
      EXPECT_TRUE(startsWith(lines[0], c.line) && lines[0].size() > c.line.size()) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.line);
    }
    EXPECT_EQ(s.stdoutText(), "");
    EXPECT_EQ(readFile(s.file("mcp-pid")), "");  // nothing was launched
  }
}

TEST(WindowsBuild, HTTPServerFailureStopsServerAndExits) {
  SKIP_UNLESS_WINDOWS_BUILD();
  OccupiedPort taken;
  struct Case {
    const char* name;
    std::string port;
    std::string reason;  // after "listen tcp 127.0.0.1:<port>: "; up to the system's text when it ends in ": "
  };
  const Case cases[] = {
      {"port taken", std::to_string(taken.port()), "bind: "},
      {"port not a number", "not-a-port", "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o;
    o.port = c.port;
    o.env = {{"FAKE_MCP_PID_FILE", s.file("mcp-pid")}, {"FAKE_MCP_LINGER", "1"}};
    ASSERT_TRUE(s.start(o));
    EXPECT_EQ(s.waitExit(30s), 1);
    auto child = readPidFile(s.file("mcp-pid"));
    ASSERT_TRUE(child);
    // The response reader's lines may fall anywhere among the main task's.
    auto lines = logMessages(s.stderrText());
    std::erase_if(lines, [](const std::string& m) {
      return startsWith(m, "Received MCP response for ID: ") || startsWith(m, "Response delivered for ID: ") ||
             startsWith(m, "Error reading response: ") || m == "MCP server connection closed";
    });
    ASSERT_GE(lines.size(), 2u) << s.stderrText();
    const std::string failed = "Failed to start HTTP server: listen tcp 127.0.0.1:" + c.port + ": " + c.reason;
    const std::string& line = lines[lines.size() - 2];
    if (c.reason.ends_with(": ")) {
      EXPECT_TRUE(startsWith(line, failed) && line.size() > failed.size()) << s.stderrText();
    } else {
      EXPECT_EQ(line, failed);
    }
    EXPECT_EQ(lines.back(), "Stopping MCP server (PID: " + std::to_string(*child) + ")");
    EXPECT_FALSE(processAlive(*child));
    EXPECT_EQ(s.stdoutText(), "");
  }
}

TEST(WindowsBuild, LaunchResolvesExtensionAndSearchPath) {
  SKIP_UNLESS_WINDOWS_BUILD();
  // <root>/work is the working directory; <root>/bin is on the search path (wine builds the
  // Windows PATH from WINEPATH).
  TempDir root;
  fs::create_directories(root.path() / "work");
  fs::create_directories(root.path() / "bin");
  fs::create_directories(root.path() / "srv");
  fs::copy_file(fakeServerBin(), root.path() / "srv.exe");
  fs::copy_file(fakeServerBin(), root.path() / "bin" / "mcp-fake.exe");
  // Passes the existence check, but launching it would fail: it is no program.
  writeFile(root.path() / "work" / "mcp-fake", "not a program\n");
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      // The name is a directory: the name plus ".exe" is launched.
      {"extension added at launch", root.file("srv")},
      // No directory part: looked up on the search path, not in the working directory.
      {"bare name on the search path", "mcp-fake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    ServiceOptions o;
    o.serverPath = c.path;
    o.cwd = root.file("work");
    o.env = {{"WINEPATH", root.file("bin")}, {"FAKE_MCP_PID_FILE", s.file("mcp-pid")}};
    ASSERT_TRUE(s.start(o));
    ASSERT_TRUE(s.waitReady());
    EXPECT_TRUE(s.waitForStderr("MCP server path: " + c.path + "\n"));
    auto child = readPidFile(s.file("mcp-pid"));
    ASSERT_TRUE(child);
    EXPECT_TRUE(processAlive(*child));
    EXPECT_EQ(http(s.port(), "GET", "/health").status, 200);
    EXPECT_EQ(http(s.port(), "POST", "/api/mcp/tools/call", {{"X-Request-ID", "w"}},
                   R"({"name":"echo","arguments":{"a":1}})")
                  .body,
              R"({"arguments":{"a":1},"id":"w"})");
  }
}

// The bundled demo server's Windows build behind the Windows service.
TEST(WindowsBuild, ServesTheDemoServer) {
  SKIP_UNLESS_WINDOWS_BUILD();
  Service s;
  ServiceOptions o;
  o.serverPath = demoServerBin();
  ASSERT_TRUE(s.start(o));
  ASSERT_TRUE(s.waitReady());
  HttpResponse tools = http(s.port(), "GET", "/api/mcp/tools");
  EXPECT_EQ(tools.status, 200);
  for (const char* name : {"\"echo\"", "\"add\"", "\"delay\"", "\"time\""}) {
    EXPECT_NE(tools.body.find(name), std::string::npos) << name << " in " << tools.body;
  }
  HttpResponse sum = http(s.port(), "POST", "/api/mcp/tools/call", {}, R"({"name":"add","arguments":{"a":1.5,"b":-4}})");
  EXPECT_EQ(sum.status, 200);
  EXPECT_EQ(sum.body, R"({"content":[{"text":"-2.5","type":"text"}],"isError":false})");
  HttpResponse readme = http(s.port(), "GET", "/api/mcp/resources/read?uri=demo://readme");
  EXPECT_EQ(readme.status, 200);
  EXPECT_NE(readme.body.find("\"uri\":\"demo://readme\""), std::string::npos) << readme.body;
}

}  // namespace
}  // namespace mcpbridge::e2e
