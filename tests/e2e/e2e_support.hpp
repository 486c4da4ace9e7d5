// Test ground for the end-to-end tests: starts the built service (with the scripted fake MCP
// server by default) in a private temp dir, captures its output, speaks HTTP to it over
// 127.0.0.1, and makes sure nothing it started outlives the test.
//
// Another build of the programs can stand in for the one built beside the tests, run through a
// launcher command (scripts/windows-e2e.sh runs the Windows build under wine this way):
//   MHB_E2E_LAUNCHER         words put before the service's path, split at spaces ("wine")
//   MHB_E2E_BRIDGE_BIN       the service to start
//   MHB_E2E_FAKE_SERVER_BIN  the fake MCP server
//   MHB_E2E_DEMO_SERVER_BIN  the demo MCP server
// The programs' own tests name them through MHB_BRIDGE_BIN, MHB_FAKE_SERVER_BIN and
// MHB_DEMO_SERVER_BIN, which this header makes follow these variables.
//
//   MHB_E2E_EXCHANGES        a file to which every answer the service gives the HTTP helpers
//                            below is appended as one JSON line (see recordExchange); the API
//                            contract test (tests/openapi) checks each against docs/openapi.yaml
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// ---- Files and processes ---------------------------------------------------------------------

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as text.
  std::string file(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, std::string_view bytes);
// The whole file; empty when it does not exist.
std::string readFile(const std::filesystem::path& path);

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, read back, closed).
std::uint16_t freePort();

// A listening socket on 127.0.0.1 held for the object's life, so the port is taken.
class OccupiedPort {
 public:
  OccupiedPort();
  ~OccupiedPort();
  OccupiedPort(const OccupiedPort&) = delete;
  OccupiedPort& operator=(const OccupiedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// True while the process exists and is not a zombie. Through a launcher, a pid that
// readPidFile read from a Service's temp dir is taken to be the service's MCP server as that
// build sees it (under wine a Windows pid, which Linux does not know): it counts as alive while
// any process but the service itself is alive in the service's process group, where its
// children run.
bool processAlive(pid_t pid);

// Polls pred every 10 ms until it holds or the timeout passes; returns its last answer.
using testsupport::eventually;

// ---- Log text ----------------------------------------------------------------------------------

// True when line starts with the logger's "YYYY/MM/DD HH:MM:SS " stamp.
bool hasStamp(std::string_view line);
// The lines of a log text, each with its stamp removed when it has one (lines the MCP server
// writes to the shared stderr carry none). A final line without a line feed is kept.
std::vector<std::string> logMessages(std::string_view text);
// The lines of a text as they are, without their line feeds.
std::vector<std::string> splitLines(std::string_view text);

inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Whether a log message is the response reader's. The reader runs beside the requests, so where
// its lines fall among theirs is not fixed; the tests check the two apart.
inline bool isReaderLine(std::string_view m) {
  return startsWith(m, "Received MCP response for ID: ") ||
         startsWith(m, "Response delivered for ID: ") ||
         startsWith(m, "Warning: received response for unknown request ID: ") ||
         startsWith(m, "Warning: response channel full for ID: ") ||
         startsWith(m, "Error reading response: ") || m == "MCP server connection closed";
}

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

// One run of the service. It gets the test's environment minus MCP_SERVER_PATH, PORT and
// BRIDGE_LISTEN_HOST, then MCP_SERVER_PATH and PORT from the options,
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

// ---- HTTP --------------------------------------------------------------------------------------

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header of that name (case-insensitive), or "" when there is none.
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

// Appends one exchange to the file MHB_E2E_EXCHANGES names, when it names one, as a JSON line:
//   {"test":"Suite.Name","request":{"method":...,"target":...,"origin":...},
//    "response":{"status":200,"headers":[["Content-Type","..."],...],"body":"..."}}
// with "bodyBase64" in place of "body" when the body is not UTF-8. Safe from any thread and any
// process (one append per line). http() records every answer it reads; rawExchange and
// RawConnection record the first whole answer to the first request line they sent.
void recordExchange(std::string_view method, std::string_view target, std::string_view origin,
                    const HttpResponse& response);

// One HTTP/1.1 request over a fresh 127.0.0.1 connection. Adds "Host: 127.0.0.1:<port>" unless
// headers name a Host, and Content-Length for a body unless headers name Content-Length or
// Transfer-Encoding; adds nothing else. Throws std::runtime_error on a connection or protocol
// failure, or when the answer does not arrive within timeout.
HttpResponse http(std::uint16_t port, std::string method, std::string target, Env headers = {},
                  std::string body = {}, std::chrono::milliseconds timeout = 30s);

// Sends bytes as they are and returns everything read until the server closes the connection
// or the timeout passes (whichever comes first). Throws only when it cannot connect or send.
// A JSON text literal for s.
std::string jsonText(std::string_view s);
// The body of a tool call; argumentsJSON is inserted as it is.
std::string toolBody(std::string_view name, std::string_view argumentsJSON);

std::string rawExchange(std::uint16_t port, std::string bytes,
                        std::chrono::milliseconds timeout = 10s);

// A TCP connection to 127.0.0.1 that sends bytes as they are and reads what comes back, for
// requests no HTTP client would send and for clients that stall or leave. Never throws after
// connecting; a peer that closes or resets the connection ends sending and reading.
class RawConnection {
 public:
  struct Received {
    std::string bytes;
    bool closed = false;  // the peer closed or reset the connection
  };

  // Connects at once; throws std::runtime_error when it cannot. A receiveBuffer above 0 sets
  // SO_RCVBUF before connecting: a small one makes the peer's writes stall soon.
  explicit RawConnection(std::uint16_t port, int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends what the peer takes before the timeout passes and returns how many bytes that was.
  // Reads nothing.
  std::size_t send(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
  // Reads until the peer closes the connection or the timeout passes.
  Received receive(std::chrono::milliseconds timeout);
  // Sends and reads at the same time until the peer closes the connection or the timeout
  // passes; bytes the peer never took are dropped.
  Received exchange(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
  void close();

 private:
  Received exchangeBytes(std::string_view bytes, std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::string firstRequest_;  // the start of what was sent first, for recordExchange
  bool recorded_ = false;
};

// ---- The service's resources (Linux: /proc and rlimits) ----------------------------------------

// The targets of a process's open descriptors as /proc/<pid>/fd shows them ("socket:[123]",
// "pipe:[45]", "/dev/null", "anon_inode:[eventfd]"), sorted; empty when the process is gone.
std::vector<std::string> openDescriptors(pid_t pid);
// The CPU time the process has used so far, user and system together, from /proc/<pid>/stat.
std::chrono::milliseconds cpuTime(pid_t pid);
// Raises this process's soft RLIMIT_NOFILE to at least want where the hard limit allows;
// processes started afterwards inherit it. Returns the soft limit now in force.
std::uint64_t raiseDescriptorLimit(std::uint64_t want);

}  // namespace mcpbridge::e2e
