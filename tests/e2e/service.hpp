// The service under test as a process: starts the built service (with the scripted fake MCP
// server by default) in a private temp dir, captures its output, and makes sure nothing it
// started outlives the test. The HTTP helpers are in http_client.hpp, the log text helpers in
// log_text.hpp, the resource probes in resource_probes.hpp.
//
// Another build of the programs can stand in for the one built beside the tests, run through a
// launcher command (scripts/windows-e2e.sh runs the Windows build under wine this way):
//   MHB_E2E_LAUNCHER         words put before the service's path, split at spaces ("wine")
//   MHB_E2E_BRIDGE_BIN       the service to start
//   MHB_E2E_FAKE_SERVER_BIN  the fake MCP server
//   MHB_E2E_DEMO_SERVER_BIN  the demo MCP server
// The programs' own tests name them through MHB_BRIDGE_BIN, MHB_FAKE_SERVER_BIN and
// MHB_DEMO_SERVER_BIN, which this header makes follow these variables.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/files.hpp"
#include "support/eventually.hpp"

namespace mcpbridge::e2e {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// ---- The programs under test -----------------------------------------------------------------

// Each is the MHB_E2E_* variable's value when set and not empty, else the program built here.
const std::string& bridgeBin();
const std::string& fakeServerBin();
const std::string& demoServerBin();
// The launcher's words; empty when the service is started directly.
const std::vector<std::string>& launcher();

namespace detail {
// The programs built beside the tests (the build passes their paths).
inline constexpr const char* kBuiltBridgeBin = MHB_BRIDGE_BIN;
inline constexpr const char* kBuiltFakeServerBin = MHB_FAKE_SERVER_BIN;
inline constexpr const char* kBuiltDemoServerBin = MHB_DEMO_SERVER_BIN;
}  // namespace detail

}  // namespace mcpbridge::e2e

#undef MHB_BRIDGE_BIN
#define MHB_BRIDGE_BIN (::mcpbridge::e2e::bridgeBin())
#undef MHB_FAKE_SERVER_BIN
#define MHB_FAKE_SERVER_BIN (::mcpbridge::e2e::fakeServerBin())
#undef MHB_DEMO_SERVER_BIN
#define MHB_DEMO_SERVER_BIN (::mcpbridge::e2e::demoServerBin())

namespace mcpbridge::e2e {

// ---- Processes -------------------------------------------------------------------------------

// True while the process exists and is not a zombie. Through a launcher, a pid that
// readPidFile read from a Service's temp dir is taken to be the service's MCP server as that
// build sees it (under wine a Windows pid, which Linux does not know): it counts as alive while
// any process but the service itself is alive in the service's process group, where its
// children run.
bool processAlive(pid_t pid);

// Polls pred every 10 ms until it holds or the timeout passes; returns its last answer.
using testsupport::eventually;

// ---- The handshake, as the fake MCP server sees and answers it -------------------------------

inline const std::string kInitLine =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"velloran-coordinator-http-bridge","version":"1.0.0"},)"
    R"("protocolVersion":"2024-11-05"}})";
inline const std::string kInitializedLine = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
inline const std::string kInitResultText =
    "Received MCP response: map[capabilities:map[tools:map[]] protocolVersion:2024-11-05 "
    "serverInfo:map[name:fake-mcp-server version:0.0.1]]";

// ---- The service -------------------------------------------------------------------------------

struct ServiceOptions {
  std::string serverPath = MHB_FAKE_SERVER_BIN;
  std::string port;  // "" picks a free port
  Env env;           // applied last, on top of everything else (may override PORT, ...)
  std::vector<std::string> args;
  std::string cwd;              // "" keeps the test's working directory
  bool setServerPath = true;    // false leaves MCP_SERVER_PATH unset
};

// One run of the service. It gets the test's environment minus MCP_SERVER_PATH, PORT,
// BRIDGE_LISTEN_HOST and CREDENTIALS_DIRECTORY, then MCP_SERVER_PATH and PORT from the options,
// BRIDGE_LISTEN_HOST=127.0.0.1, and options.env. It runs in a process group of its own (its MCP
// child joins it), so the destructor can SIGKILL the whole group, then reaps the service and
// removes the temp dir. The service is also SIGKILLed if the test process dies.
class Service {
 public:
  Service();  // creates the private temp dir (usable by file() before start)
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Launches the service; fails when it could not be executed.
  ::testing::AssertionResult start(ServiceOptions options = {});

  // A path inside the private temp dir, e.g. for FAKE_MCP_RECORD or FAKE_MCP_PID_FILE.
  std::string file(std::string_view name) const { return dir_.file(name); }

  std::string stdoutText() const;
  std::string stderrText() const;
  // Poll the captured output until it contains needle; give up early once the service exited
  // and the text is complete.
  bool waitForStdout(std::string_view needle, std::chrono::milliseconds timeout = 15s);
  bool waitForStderr(std::string_view needle, std::chrono::milliseconds timeout = 15s);

  // Waits for the "HTTP bridge listening on port" line and then for the port to accept
  // connections. On failure the message carries the captured stderr.
  ::testing::AssertionResult waitReady(std::chrono::milliseconds timeout = 40s);

  // The exit code once the service has ended (128 + signal number when a signal ended it), or
  // nullopt when it is still running after the timeout. The service is reaped only by the
  // destructor, so its pid (and process group) cannot be reused while the test looks on.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 15s);
  bool exited();

  pid_t pid() const { return pid_; }
  const std::string& portText() const { return portText_; }
  // The port as a number; 0 when the port text is not one.
  std::uint16_t port() const;

 private:
  void kill();

  TempDir dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> exitCode_;
  std::string portText_;
};

// The fake server's pid from its FAKE_MCP_PID_FILE, waiting up to timeout for the file.
std::optional<pid_t> readPidFile(const std::string& path, std::chrono::milliseconds timeout = 10s);

}  // namespace mcpbridge::e2e
