// Test ground for the end-to-end tests: process launch and clean-up, log text helpers, and a
// small HTTP client with a deadline on every exchange.
#include "e2e/e2e_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "mcp-http-bridge/base/utf8.hpp"
#include "mcp-http-bridge/json/json.hpp"

// Starts the bridge as a child process in its own process group, waits on its output files and
// port, and exchanges HTTP or raw bytes with it over loopback. Service::start() forks and hands
// back exec failures, waitReady() looks for the listening line and then a connection, and kill()
// ends the group and reaps its leader. http(), rawExchange() and RawConnection do the talking, and
// pass finished answers to recordExchange(), which appends a JSON line when MHB_E2E_EXCHANGES
// names a file. When a launcher is set, two maps under groupsMu tie temp directories and pids read
// from files to process groups, so processAlive() can answer by group.
extern char** environ;

namespace mcpbridge::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Reads errno when called, so it must run before any other call that could change errno, such as
// close().
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Folds only A-Z, independent of the locale, which suits header names: "Origin" equals "ORIGIN",
// while bytes outside ASCII must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The caller owns the returned descriptor. Port 0 lets the kernel choose, and boundPort() then
// tells which one it took. Without doListen the port is held but connections to it are refused.
int openLoopbackSocket(std::uint16_t port, bool doListen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(errnoText("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (doListen && ::listen(fd, 16) != 0)) {
    // The text is built before close(), which may overwrite errno.
    std::string text = errnoText("bind/listen 127.0.0.1");
    ::close(fd);
    throw std::runtime_error(text);
  }
  return fd;
}

std::uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(errnoText("getsockname"));
  }
  return ntohs(addr.sin_port);
}

// A real connection is opened and dropped at once, so the server sees a client that sends nothing.
// Any failure, even of socket(), counts as not connectable, which lets waitReady() simply try
// again.
bool canConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A variable that is set but empty counts as unset, so the built-in value is used.
std::string overridable(const char* variable, const char* built) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(built);
}

// A command name without a '/' as execvp would find it on PATH; others unchanged.
std::string onPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  // Each round cuts one directory off the front, and an empty entry means the current directory:
  // with "/a::/b" the candidates lie in "/a", "." and "/b". When nothing executable is found the
  // name is returned unchanged, and the later execve reports the failure.
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Through a launcher: the process group of each running Service by its temp dir, and which
// group each pid read from a pid file inside such a dir belongs to (see processAlive).
std::mutex groupsMu;
// Guarded by groupsMu, like the map below. start() adds the directory, readPidFile() derives the
// pid entry from it, and kill() erases both, so a pid number used again later is not answered from
// a stopped service's group.
std::map<std::filesystem::path, pid_t> groupByDir;
std::map<pid_t, pid_t> groupByReadPid;

// Some process other than the leader is alive in the process group.
bool groupHasLiveMember(pid_t group) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names under /proc are processes. The leader is skipped next, because it is
    // the launcher itself and would hide that everything it started has ended.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::atol(name.c_str()) == group) continue;
    // pid (comm) state ppid pgrp ...
    const std::string stat = readFile(entry.path() / "stat");
    // The command name may itself hold spaces and parentheses, so the fields are counted from the
    // last ')'. For "7 (a) b) S 1 5" the rest is "S 1 5": state S, parent 1, group 5. A process
    // that ended meanwhile reads as empty text and is skipped.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(paren + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    // Zombies (Z) and dead entries (X) still show their group but no longer run, so they don't
    // count as live.
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Environment for the child: name=value entries, later sets replacing earlier ones.
class EnvBlock {
 public:
  // Removing the old entry first keeps one entry per name, so the child can't pick up a stale
  // duplicate.
  void set(const std::string& name, const std::string& value) {
    unset(name);
    entries_.push_back(name + "=" + value);
  }
  void unset(const std::string& name) {
    std::erase_if(entries_, [&](const std::string& e) {
      // The '=' right after the name is checked too, so unset("PORT") removes "PORT=80" but keeps
      // "PORTAL=1". The size test comes first because it keeps that index in range.
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
    });
  }
  // Takes the entry as it is, without looking for an earlier one of the same name; start() uses it
  // to copy the environment before any changes.
  void addRaw(std::string entry) { entries_.push_back(std::move(entry)); }
  // The pointers lead into entries_, so they hold only while this object lives and is not changed.
  // The closing null is the end mark execve needs.
  std::vector<char*> pointers() {
    std::vector<char*> p;
    for (auto& e : entries_) p.push_back(e.data());
    p.push_back(nullptr);
    return p;
  }

 private:
  std::vector<std::string> entries_;
};

}  // namespace

// ---- The programs under test -----------------------------------------------------------------

const std::string& bridgeBin() {
  // Looked up once, on the first call; changing the variable later in the same process has no
  // effect. The two functions below and launcher() work the same way.
  static const std::string bin = overridable("MHB_E2E_BRIDGE_BIN", detail::kBuiltBridgeBin);
  return bin;
}

const std::string& fakeServerBin() {
  static const std::string bin = overridable("MHB_E2E_FAKE_SERVER_BIN", detail::kBuiltFakeServerBin);
  return bin;
}

const std::string& demoServerBin() {
  static const std::string bin = overridable("MHB_E2E_DEMO_SERVER_BIN", detail::kBuiltDemoServerBin);
  return bin;
}

const std::vector<std::string>& launcher() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    // Words are split at white space with no quoting, so one launcher argument can't contain a
    // space. An empty list means the service is run directly, and the group maps stay unused.
    std::istringstream in(overridable("MHB_E2E_LAUNCHER", ""));
    for (std::string word; in >> word;) out.push_back(word);
    return out;
  }();
  return words;
}

// ---- Files and processes ---------------------------------------------------------------------

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mhb-e2e-XXXXXX";
  // mkdtemp replaces the X characters in place and creates the directory, so it needs the string's
  // own writable buffer, and tmpl holds the final name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error(errnoText("mkdtemp"));
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code keeps remove_all from throwing out of the destructor; files that can't be
  // removed are left behind.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return (path_ / name).string(); }

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that is missing or can't be opened gives an empty string, not an exception. The polling
// helpers and the /proc readers depend on this, since a file may not exist yet or a process may
// just have ended.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The socket is closed before returning so that another process can bind the port. Nothing
// reserves it from then on; OccupiedPort is the type that keeps one taken.
std::uint16_t freePort() {
  int fd = openLoopbackSocket(0, false);
  std::uint16_t port = boundPort(fd);
  ::close(fd);
  return port;
}

// port_ is read from fd_, so fd_ has to be initialised first. The socket listens until the
// destructor, which makes another bind to the same port fail.
OccupiedPort::OccupiedPort() : fd_(openLoopbackSocket(0, true)), port_(boundPort(fd_)) {}
OccupiedPort::~OccupiedPort() { ::close(fd_); }

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (!launcher().empty()) {
    std::unique_lock lock(groupsMu);
    // Under a launcher, a pid that came from a pid file is not looked up itself: it counts as
    // alive while its group has a live member besides the leader. The lock is released first, so
    // the walk through /proc doesn't hold up other threads.
    if (auto it = groupByReadPid.find(pid); it != groupByReadPid.end()) {
      const pid_t group = it->second;
      lock.unlock();
      return groupHasLiveMember(group);
    }
  }
  // Only ESRCH proves that the process is gone; another error, such as EPERM, means that it exists
  // but may not be signalled.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie still answers kill(0): it has ended and only waits to be reaped.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

std::optional<pid_t> readPidFile(const std::string& path, std::chrono::milliseconds timeout) {
  std::string text;
  // Waiting for the final newline avoids parsing a half-written number, such as "12" from
  // "1234\n". The last text read stays in the variable, so the next line can tell success from a
  // timeout.
  eventually([&] { text = readFile(path); return !text.empty() && text.back() == '\n'; }, timeout);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  const auto pid = static_cast<pid_t>(std::atol(text.c_str()));
  if (!launcher().empty()) {
    std::lock_guard lock(groupsMu);
    // The directory holding the pid file identifies the service, so a file outside a running
    // service's temp directory adds no entry and its pid is checked directly.
    if (auto it = groupByDir.find(std::filesystem::path(path).parent_path()); it != groupByDir.end()) {
      groupByReadPid[pid] = it->second;
    }
  }
  return pid;
}

// ---- Log text ----------------------------------------------------------------------------------

bool hasStamp(std::string_view line) {
  // In the shape, 'd' stands for a digit and the other characters for themselves. It is 20
  // characters long with the final space, the same count that logMessages() erases.
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// A final newline does not add an empty line, but empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Lines without a stamp are kept whole, so continuation lines and plain output can be compared as
// well.
std::vector<std::string> logMessages(std::string_view text) {
  auto lines = splitLines(text);
  for (auto& line : lines) {
    if (hasStamp(line)) line.erase(0, 20);
  }
  return lines;
}

// ---- The service -------------------------------------------------------------------------------

Service::Service() = default;

Service::~Service() { kill(); }

void Service::kill() {
  // Nothing to do before a start or after the reaping, so the destructor may follow an explicit
  // call. Once the leader is reaped its number can go to another process, and signalling that
  // group again could hit a stranger.
  if (pid_ <= 0 || reaped_) return;
  {
    std::lock_guard lock(groupsMu);
    groupByDir.erase(dir_.path());
    std::erase_if(groupByReadPid, [&](const auto& entry) { return entry.second == pid_; });
  }
  // The unreaped leader keeps the group id ours, so this reaches only what we started: the
  // service and its MCP child (which may ignore its closed input, or never read it at all).
  ::kill(-pid_, SIGKILL);
  int status = 0;
  // Blocks until the leader has been reaped; a signal that interrupts the wait only makes it start
  // over.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

::testing::AssertionResult Service::start(ServiceOptions options) {
  // pid_ is kept after kill(), so one object can start the service just once.
  if (pid_ > 0) return ::testing::AssertionFailure() << "the service was already started";
  // The port stays text so that a test can hand over something that isn't a valid port; port()
  // then gives 0.
  portText_ = options.port.empty() ? std::to_string(freePort()) : options.port;

  EnvBlock env;
  // Order decides which value wins: the inherited environment, then the removal of two inherited
  // settings, then the defaults, and last options.env, which can override each of them, PORT
  // included. PORT set that way does not change portText_, which port() and waitReady() use.
  for (char** e = environ; *e; ++e) env.addRaw(*e);
  env.unset("MCP_SERVER_PATH");
  env.unset("PORT");
  if (options.setServerPath) env.set("MCP_SERVER_PATH", options.serverPath);
  env.set("PORT", portText_);
  env.set("BRIDGE_LISTEN_HOST", "127.0.0.1");
  for (const auto& [name, value] : options.env) env.set(name, value);
  auto envp = env.pointers();

  std::vector<std::string> argStore = launcher();
  // execve does not search PATH, so the launcher's name is resolved here, before the fork. The
  // vectors are also built here because allocating memory in the child is not async-signal-safe.
  if (!argStore.empty()) argStore[0] = onPath(argStore[0]);
  argStore.push_back(MHB_BRIDGE_BIN);
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // argv points into argStore, which must not change from here until exec.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string outPath = file("stdout");
  const std::string errPath = file("stderr");
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // This pipe tells whether exec worked. Its write end closes on a successful exec and the parent
  // reads end of file; a failing child writes two ints first, the stage and its errno.
  int report[2];
  if (in < 0 || out < 0 || err < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    return ::testing::AssertionFailure() << errnoText("cannot prepare the service's files");
  }
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come. A changed parent pid
    // reveals that, and the child leaves instead of running on unattended.
    if (::getppid() != parent) ::_exit(127);
    // The test process may ignore SIGPIPE; the service must start with the default.
    ::signal(SIGPIPE, SIG_DFL);
    // The signal mask survives exec, so signals blocked in the forking thread would stay blocked
    // in the service.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int stage = 0;
    if (cwd && ::chdir(cwd) != 0) stage = 1;
    // The copies made by dup2 lack the close-on-exec flag, so descriptors 0, 1 and 2 stay open in
    // the service while the originals close.
    if (stage == 0 && (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)) stage = 2;
    // Closes inherited descriptors around the report pipe, so the service starts with the standard
    // three. With report[1] at 9, these calls close 3 to 8 and then 10 upwards; 9 must stay open
    // in case execve fails.
    if (stage == 0) {
      ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
      ::execve(argv[0], argv.data(), envp.data());
      stage = 3;
    }
    int failure[2] = {stage, errno};
    (void)!::write(report[1], failure, sizeof failure);
    ::_exit(127);
  }
  // Saved before the close() calls can change it. The parent must also close its copy of the
  // pipe's write end, or the read below would never see end of file.
  int forkErrno = errno;
  ::close(in);
  ::close(out);
  ::close(err);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return ::testing::AssertionFailure() << "fork: " << std::strerror(forkErrno);
  }
  ::setpgid(pid, pid);  // also here, so the group exists whichever side runs first
  pid_ = pid;
  if (!launcher().empty()) {
    std::lock_guard lock(groupsMu);
    groupByDir[dir_.path()] = pid;
  }

  // Blocks until the child has either run exec or reported a failure, so after a successful start
  // the new program is already loaded.
  int failure[2] = {0, 0};
  ssize_t n;
  while ((n = ::read(report[0], failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    // The failed child has to be reaped and its map entry removed; the object can't be started
    // again afterwards.
    kill();
    // Indexed by the stage number the child sent: 1 for chdir, 2 for dup2, 3 for execve. The mask
    // keeps the index within the four entries.
    static constexpr const char* stages[] = {"", "chdir", "dup2", "execve"};
    return ::testing::AssertionFailure()
           << stages[failure[0] & 3] << " " << argv[0] << ": " << std::strerror(failure[1]);
  }
  return ::testing::AssertionSuccess();
}

std::string Service::stdoutText() const { return readFile(file("stdout")); }
std::string Service::stderrText() const { return readFile(file("stderr")); }

std::uint16_t Service::port() const {
  // Five characters at most keep the sum small, and the range is checked at the end: "8080" gives
  // 8080, while "65536", "80a" and an empty text give 0.
  if (portText_.empty() || portText_.size() > 5) return 0;
  unsigned long v = 0;
  for (char c : portText_) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  return v <= 65535 ? static_cast<std::uint16_t>(v) : 0;
}

bool Service::exited() {
  if (exitCode_) return true;
  // Before a start this is false; after kill() it is true, even if no exit code was ever stored.
  if (pid_ <= 0 || reaped_) return pid_ > 0;
  // Zeroed first because waitid with WNOHANG also succeeds while the child still runs; si_pid then
  // stays 0 and the comparison below tells the two cases apart.
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place: the pid and group stay ours until the destructor.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  if (info.si_pid != pid_) return false;
  // Follows the shell's convention for a death by signal: exit(3) gives 3, SIGKILL (9) gives 137.
  exitCode_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return true;
}

// Empty when the service is still running at the timeout, or when kill() reaped it before exited()
// had stored a code.
std::optional<int> Service::waitExit(std::chrono::milliseconds timeout) {
  eventually([&] { return exited(); }, timeout);
  return exitCode_;
}

namespace {
bool waitForText(Service& s, std::string (Service::*read)() const, std::string_view needle,
                 std::chrono::milliseconds timeout) {
  // The text is looked at before the deadline is tested, so even a zero timeout gets one look.
  // Each round reads the whole file again, which also finds text that was written in pieces.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Look at the exit state first: output written before the exit is then all there.
    bool done = s.exited();
    if ((s.*read)().find(needle) != std::string::npos) return true;
    if (done || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}
}  // namespace

bool Service::waitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitForText(*this, &Service::stdoutText, needle, timeout);
}

bool Service::waitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitForText(*this, &Service::stderrText, needle, timeout);
}

::testing::AssertionResult Service::waitReady(std::chrono::milliseconds timeout) {
  // One deadline covers both waits: the connection attempts get only the time that the wait for
  // the log line left over.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!waitForStderr("HTTP bridge listening on port", timeout)) {
    return ::testing::AssertionFailure()
           << "no listening line" << (exited() ? " (the service exited)" : "") << "; stderr:\n"
           << stderrText();
  }
  if (port() == 0) return ::testing::AssertionFailure() << "port text " << portText_;
  // An exit also ends this wait early, so a true result alone doesn't mean the port is open; that
  // is why exited() is asked again below.
  bool up = eventually([&] { return canConnect(port()) || exited(); },
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now()));
  if (!up || exited()) {
    return ::testing::AssertionFailure() << "port " << portText_ << " never accepted a connection"
                                         << (exited() ? " (the service exited)" : "")
                                         << "; stderr:\n" << stderrText();
  }
  return ::testing::AssertionSuccess();
}

// ---- HTTP --------------------------------------------------------------------------------------

std::string HttpResponse::header(std::string_view name) const {
  // The first match wins. A missing header and one with an empty value both give an empty string;
  // headerValues() can tell them apart.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) values.push_back(v);
  }
  return values;
}

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // n is the number of real bytes in this group of three. Missing ones count as zero bits and
    // their output places become '=': the single byte "M" gives the group 0x4D0000 and the text
    // "TQ==".
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

std::mutex recordMu;

// The file that MHB_E2E_EXCHANGES names; empty when nothing is recorded.
const std::string& exchangesPath() {
  static const std::string path = [] {
    const char* value = std::getenv("MHB_E2E_EXCHANGES");
    return std::string(value != nullptr ? value : "");
  }();
  return path;
}

// The method, target and Origin of the first request in bytes sent as they are, after the empty
// line the server tolerates before it; an empty method when there is no request line.
struct SentRequest {
  std::string method, target, origin;
};

SentRequest sentRequest(std::string_view sent) {
  SentRequest out;
  while (!sent.empty() && (sent.front() == '\r' || sent.front() == '\n')) sent.remove_prefix(1);
  // With no blank line in the bytes, all of them count as the head, so an unfinished request can
  // still yield its method and target.
  const std::string_view head = sent.substr(0, sent.find("\r\n\r\n"));
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // The request line needs two spaces. In "GET /tools HTTP/1.1" they are at 3 and 10, so the
  // target is the 6 characters from position 4.
  const auto first = line.find(' ');
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return out;
  out.method = line.substr(0, first);
  out.target = line.substr(first + 1, second - first - 1);
  // at marks the line break before each field. On the last field the inner find gives npos and the
  // length becomes huge, which substr cuts to what is left.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    const std::string_view field = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (iequals(field.substr(0, 7), "Origin:")) {
      std::string_view value = field.substr(7);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      out.origin = value;
      break;
    }
  }
  return out;
}

// The first whole answer other than an interim (1xx) one in bytes read as they came.
std::optional<HttpResponse> firstAnswer(std::string_view bytes, bool toHead) {
  while (!bytes.empty()) {
    // A parser handles one message, so each round needs a new one.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    // An answer to HEAD may state a length yet has no body; without this the parser would wait for
    // bytes that never come.
    if (toHead) parser.skip(true);
    beast::error_code ec;
    std::size_t used = 0;
    while (!parser.is_done()) {
      const std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      // Once the bytes are used up, the parser is told that the stream has ended. A body delimited
      // only by the close can finish there, while a message cut short gives an error and no
      // answer.
      if (ec == bhttp::error::need_more && used == bytes.size()) parser.put_eof(ec);
      if (ec && ec != bhttp::error::need_more) return std::nullopt;
      if (n == 0 && !parser.is_done()) return std::nullopt;
    }
    bytes.remove_prefix(used);
    auto& res = parser.get();
    // Its bytes are already removed, so the loop goes on with the next message: "100 Continue"
    // followed by a 200 returns the 200.
    if (res.result_int() < 200) continue;
    HttpResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = std::move(res.body());
    return out;
  }
  return std::nullopt;
}

// Records the first whole answer in `received` to the first request in `sent`, when there is one.
bool recordRaw(std::string_view sent, std::string_view received) {
  // Returns true only after a line has been written. RawConnection uses that to stop after its
  // first recorded answer.
  if (exchangesPath().empty()) return false;
  const SentRequest request = sentRequest(sent);
  if (request.method.empty()) return false;
  const auto answer = firstAnswer(received, request.method == "HEAD");
  if (!answer) return false;
  recordExchange(request.method, request.target, request.origin, *answer);
  return true;
}

// Runs one exchange on a private io_context; rethrows what the coroutine threw.
template <class Fn>
void runExchange(Fn fn) {
  asio::io_context ioc;
  std::exception_ptr failure;
  // The completion handler keeps the exception so that it can be rethrown in the caller's thread
  // once run() returns. Since run() blocks until the coroutine is done, the callers' lambdas may
  // capture locals by reference.
  asio::co_spawn(ioc, std::move(fn), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

}  // namespace

void recordExchange(std::string_view method, std::string_view target, std::string_view origin,
                    const HttpResponse& response) {
  const std::string& path = exchangesPath();
  if (path.empty()) return;
  json::Value request = json::Value::object();
  request.set("method", json::Value(method));
  request.set("target", json::Value(target));
  if (!origin.empty()) request.set("origin", json::Value(origin));
  json::Value headers = json::Value::array();
  for (const auto& [name, value] : response.headers) {
    // Name and value pairs in an array, not an object, keep the order of the headers and any
    // repeated names.
    headers.asArray().push_back(json::Value(json::Value::Array{json::Value(name), json::Value(value)}));
  }
  json::Value answer = json::Value::object();
  answer.set("status", json::Value(response.status));
  answer.set("headers", std::move(headers));
  // A JSON string has to be valid Unicode, so other bodies are stored as base64 under a key of
  // their own and no bytes are lost.
  if (isValidUtf8(response.body)) {
    answer.set("body", json::Value(response.body));
  } else {
    answer.set("bodyBase64", json::Value(base64(response.body)));
  }
  json::Value line = json::Value::object();
  // Null outside a running test; the name is then left empty.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  line.set("test", json::Value(test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : ""));
  line.set("request", std::move(request));
  line.set("response", std::move(answer));
  std::string text = json::encode(line).value();
  text.push_back('\n');
  // One write per line with O_APPEND: lines from concurrent tests and processes never interleave.
  std::lock_guard lock(recordMu);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(errnoText(("cannot open " + path).c_str()));
  const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  // A partial write is an error and is not continued, because a second write could land after
  // another process's line.
  if (n != static_cast<ssize_t>(text.size())) throw std::runtime_error("cannot append to " + path);
}

HttpResponse http(std::uint16_t port, std::string method, std::string target, Env headers,
                  std::string body, std::chrono::milliseconds timeout) {
  HttpResponse out;
  try {
    runExchange([&]() -> asio::awaitable<void> {
      beast::tcp_stream stream(co_await asio::this_coro::executor);
      // Connecting, writing and reading all count against it, and running out of time ends the
      // pending operation with an exception.
      stream.expires_after(timeout);  // one deadline for the whole exchange
      co_await stream.async_connect(loopback(port), asio::use_awaitable);

      bhttp::request<bhttp::string_body> req;
      // A method unknown to the library goes out as the given text, so tests can send invented
      // ones.
      if (auto verb = bhttp::string_to_verb(method); verb != bhttp::verb::unknown) {
        req.method(verb);
      } else {
        req.method_string(method);
      }
      req.target(target);
      req.version(11);
      bool hasHost = false, hasLength = false;
      for (const auto& [name, value] : headers) {
        // insert keeps repeated names where set would replace them, so a test can send the same
        // header twice.
        req.insert(name, value);
        hasHost = hasHost || iequals(name, "Host");
        hasLength = hasLength || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
      }
      if (!hasHost) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
      req.body() = body;
      // A caller that gives its own length or transfer coding gets exactly that on the wire, even
      // if it doesn't fit the body; otherwise the length is worked out from the body.
      if (!hasLength) req.prepare_payload();
      co_await bhttp::async_write(stream, req, asio::use_awaitable);

      beast::flat_buffer buffer;
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(boost::none);
      if (req.method() == bhttp::verb::head) parser.skip(true);
      co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);

      auto& res = parser.get();
      out.status = static_cast<int>(res.result_int());
      for (const auto& field : res) {
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      out.body = std::move(res.body());
      // The whole answer has been read by now, so a failing shutdown doesn't matter.
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  } catch (const std::exception& e) {
    throw std::runtime_error("HTTP " + method + " " + target + " on port " + std::to_string(port) +
                             ": " + e.what());
  }
  std::string origin;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "Origin")) {
      origin = value;
      break;
    }
  }
  // Runs after the exchange and outside the try block, so a recording error is not reported as an
  // HTTP failure.
  recordExchange(method, target, origin, out);
  return out;
}

std::string jsonText(std::string_view s) {
  std::string out;
  json::appendJSONString(out, s);
  return out;
}

// The name is escaped but the arguments are inserted as they are, so malformed JSON can be sent on
// purpose. The name echo with {} gives {"name":"echo","arguments":{}}.
std::string toolBody(std::string_view name, std::string_view argumentsJSON) {
  return R"({"name":)" + jsonText(name) + R"(,"arguments":)" + std::string(argumentsJSON) + "}";
}

// Reads until the server closes or the deadline passes, so a connection that is kept open costs
// the full timeout. Only a failed connect throws; after that, whatever arrived is returned.
std::string rawExchange(std::uint16_t port, std::string bytes, std::chrono::milliseconds timeout) {
  std::string received;
  try {
    runExchange([&]() -> asio::awaitable<void> {
      beast::tcp_stream stream(co_await asio::this_coro::executor);
      stream.expires_after(timeout);
      co_await stream.async_connect(loopback(port), asio::use_awaitable);
      // A server may answer and close before taking all of a bad request: read regardless.
      beast::error_code ec;
      co_await asio::async_write(stream, asio::buffer(bytes),
                                 asio::redirect_error(asio::use_awaitable, ec));
      char chunk[16384];
      for (;;) {
        std::size_t n = co_await stream.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        // Appended before the error is looked at, so bytes that came along with it are kept.
        received.append(chunk, n);
        if (ec) break;  // end of stream, reset or the deadline
      }
    });
  } catch (const std::exception& e) {
    throw std::runtime_error("raw exchange on port " + std::to_string(port) + ": " + e.what());
  }
  recordRaw(bytes, received);
  return received;
}

// Connects in blocking mode and switches to non-blocking afterwards, since exchangeBytes() and
// send() wait in poll. A small receive buffer is set before connecting because TCP settles its
// window scaling then; it makes a slow reader easy to imitate.
RawConnection::RawConnection(std::uint16_t port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(errnoText("socket"));
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string text = errnoText(("connect 127.0.0.1:" + std::to_string(port)).c_str());
    close();
    throw std::runtime_error(text);
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() harmless, and lets exchanges and sends on a closed connection return at
  // once with nothing done.
  fd_ = -1;
}

namespace {

int millisUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already passed gives 0, as poll would take a negative value as wait forever. With
  // 90 seconds left it gives 60000, and the caller's loop asks again for the rest.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

}  // namespace

RawConnection::Received RawConnection::exchange(std::string_view bytes, std::chrono::milliseconds timeout) {
  Received out = exchangeBytes(bytes, timeout);
  // Tried on each call until one succeeds. It sees only the bytes of this call, so an answer
  // spread over several calls is not recorded.
  if (!recorded_ && !out.bytes.empty()) recorded_ = recordRaw(firstRequest_, out.bytes);
  return out;
}

RawConnection::Received RawConnection::exchangeBytes(std::string_view bytes, std::chrono::milliseconds timeout) {
  Received out;
  if (fd_ < 0) return out;
  // Kept from the first bytes sent, for recording only, and cut at 64 KiB so that a huge upload
  // isn't held twice.
  if (firstRequest_.empty()) firstRequest_ = bytes.substr(0, 64 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool sending = !bytes.empty();
  char chunk[65536];
  for (;;) {
    const int wait = millisUntil(deadline);
    // Reading goes on while sending. If both sides only wrote, their buffers could fill up and
    // neither would move on. POLLOUT is asked for only while bytes remain, as an idle socket would
    // otherwise wake the loop constantly.
    pollfd p{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR) return out;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        out.bytes.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        out.closed = true;
        return out;
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        bytes = {};  // the peer is gone; what it sent before going is still read
      }
      sending = !bytes.empty();
    }
    // Only a poll with no time left ends the loop. A timeout after a capped wait of 60 seconds
    // goes round again, so the call lasts the whole timeout unless the peer closes or poll fails.
    if (ready == 0 && wait == 0) return out;
  }
}

RawConnection::Received RawConnection::receive(std::chrono::milliseconds timeout) { return exchange({}, timeout); }

// Never reads, unlike exchange(), so the peer's answers pile up unread. The count returned may be
// less than asked when the deadline passes or the connection breaks.
std::size_t RawConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (firstRequest_.empty()) firstRequest_ = bytes.substr(0, 64 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    const int wait = millisUntil(deadline);
    if (wait == 0) break;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, wait);
  }
  return sent;
}

// ---- The service's resources -------------------------------------------------------------------

std::vector<std::string> openDescriptors(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  // If the process is gone or its directory can't be opened, the error code leaves the loop empty
  // and so is the result.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    auto target = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError) targets.push_back(target.string());  // one closed meanwhile is skipped
  }
  // Sorted so that two snapshots can be compared whatever order /proc lists them in.
  std::sort(targets.begin(), targets.end());
  return targets;
}

std::chrono::milliseconds cpuTime(pid_t pid) {
  // pid (comm) state ppid ... with utime and stime the 14th and 15th fields, in clock ticks.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  // Marks a process that no longer exists, as a real time can't be negative.
  if (paren == std::string::npos) return std::chrono::milliseconds(-1);
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  // The text after the name begins with field 3, so skipping 11 words (3 to 13) leads to utime. At
  // 100 ticks a second, 150 and 50 ticks make 2000 ms.
  for (int i = 3; i < 14; ++i) fields >> skip;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((utime + stime) * 1000 / (ticks > 0 ? ticks : 100));
}

std::uint64_t raiseDescriptorLimit(std::uint64_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
    // Raises the soft limit only, up to the hard one: wanting 4096 with 1024 soft and 2048 hard
    // asks for 2048. It is then read back, so the result is what the kernel really allows; callers
    // must compare it with what they wanted.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace mcpbridge::e2e
