// The service under test as a process.
#include "e2e/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "e2e/ports.hpp"

// Runs the service as a child process in its own group, with its output going to files in the temp
// dir, and watches it through those files and its process state. start() forks, and the child
// reports a failed step over a close-on-exec pipe, so a pipe that closes without data means the
// exec worked. The wait functions poll the files and exited(), which looks without reaping; kill()
// ends the group and then reaps. Under a launcher, start() and readPidFile() fill two maps guarded
// by groupsMu, processAlive() reads them and kill() clears them.
extern char** environ;

namespace mcpbridge::e2e {

namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string overridable(const char* variable, const char* built) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(built);
}

// A command name without a '/' as execvp would find it on PATH; others unchanged.
std::string onPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // On the last entry there is no colon and the whole rest goes, which ends the loop;
    // "/usr/bin:/bin" first leaves "/bin", then nothing.
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    // An empty PATH entry stands for the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // With no match the bare name goes on to execve, which does not search PATH, so start() reports
  // the failure.
  return name;
}

// Through a launcher: the process group of each running Service by its temp dir, and which
// group each pid read from a pid file inside such a dir belongs to (see processAlive).
std::mutex groupsMu;
// Keyed by directory because readPidFile knows only a path; the file's parent directory leads to
// the group.
std::map<std::filesystem::path, pid_t> groupByDir;
// The key is the number as written in the pid file, which need not be a Linux pid; the value is
// the service's pid, which is also its group id.
std::map<pid_t, pid_t> groupByReadPid;

// Some process other than the leader is alive in the process group.
bool groupHasLiveMember(pid_t group) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::atol(name.c_str()) == group) continue;
    // pid (comm) state ppid pgrp ...
    const std::string stat = readFile(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(paren + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Environment for the child: name=value entries, later sets replacing earlier ones.
class EnvBlock {
 public:
  void set(const std::string& name, const std::string& value) {
    unset(name);
    entries_.push_back(name + "=" + value);
  }
  void unset(const std::string& name) {
    std::erase_if(entries_, [&](const std::string& e) {
      // The '=' must follow directly, so unset("PORT") removes "PORT=80" but keeps "PORTAL=1"; the
      // size test comes first to keep the index in range.
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
    });
  }
  void addRaw(std::string entry) { entries_.push_back(std::move(entry)); }
  // The pointers lead into entries_, so they hold only while the block lives and is not changed.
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
  // Read once at first use, so later changes to the variable have no effect. The built path comes
  // from detail because MHB_BRIDGE_BIN itself expands to a call of this function by now.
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
    std::istringstream in(overridable("MHB_E2E_LAUNCHER", ""));
    for (std::string word; in >> word;) out.push_back(word);
    return out;
  }();
  return words;
}

// ---- Processes -------------------------------------------------------------------------------

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (!launcher().empty()) {
    std::unique_lock lock(groupsMu);
    if (auto it = groupByReadPid.find(pid); it != groupByReadPid.end()) {
      const pid_t group = it->second;
      // The scan of /proc needs only the copied group id, so other threads need not wait for it.
      lock.unlock();
      return groupHasLiveMember(group);
    }
  }
  // Only ESRCH proves the pid is gone; EPERM, for example, means it exists under another user.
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
  // The newline marks a complete number: "12" read while "1234\n" is being written is not
  // accepted.
  eventually([&] { text = readFile(path); return !text.empty() && text.back() == '\n'; }, timeout);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  const auto pid = static_cast<pid_t>(std::atol(text.c_str()));
  if (!launcher().empty()) {
    std::lock_guard lock(groupsMu);
    // A file outside a running service's temp dir gets no entry, and processAlive then checks its
    // pid directly.
    if (auto it = groupByDir.find(std::filesystem::path(path).parent_path()); it != groupByDir.end()) {
      groupByReadPid[pid] = it->second;
    }
  }
  return pid;
}

// ---- The service -------------------------------------------------------------------------------

Service::Service() = default;

Service::~Service() { kill(); }

void Service::kill() {
  // After the reap the pid may belong to someone else, so a second call must not signal it.
  // start() calls this on a failed launch, and the destructor comes after.
  if (pid_ <= 0 || reaped_) return;
  {
    // The entries go while the group id is still ours; left behind, they could later point at a
    // reused id.
    std::lock_guard lock(groupsMu);
    groupByDir.erase(dir_.path());
    std::erase_if(groupByReadPid, [&](const auto& entry) { return entry.second == pid_; });
  }
  // The unreaped leader keeps the group id ours, so this reaches only what we started: the
  // service and its MCP child (which may ignore its closed input, or never read it at all).
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

::testing::AssertionResult Service::start(ServiceOptions options) {
  // pid_ stays set after an exit or a failed launch, so each object gets one start.
  if (pid_ > 0) return ::testing::AssertionFailure() << "the service was already started";
  portText_ = options.port.empty() ? std::to_string(freePort()) : options.port;

  EnvBlock env;
  for (char** e = environ; *e; ++e) env.addRaw(*e);
  env.unset("MCP_SERVER_PATH");
  env.unset("PORT");
  // A test run inside a systemd unit with credentials must not turn the token check on.
  env.unset("CREDENTIALS_DIRECTORY");
  if (options.setServerPath) env.set("MCP_SERVER_PATH", options.serverPath);
  env.set("PORT", portText_);
  env.set("BRIDGE_LISTEN_HOST", "127.0.0.1");
  // A PORT given here reaches the service but does not change portText_, which port() and
  // waitReady go by.
  for (const auto& [name, value] : options.env) env.set(name, value);
  // Built before the fork, as are the arguments, because allocating memory in the child is not
  // async-signal-safe.
  auto envp = env.pointers();

  std::vector<std::string> argStore = launcher();
  // execve takes a path and does not search PATH, so the launcher's first word is resolved here.
  if (!argStore.empty()) argStore[0] = onPath(argStore[0]);
  argStore.push_back(MHB_BRIDGE_BIN);
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string outPath = file("stdout");
  const std::string errPath = file("stderr");
  // Close-on-exec applies to these descriptors but not to the copies dup2 puts on 0, 1 and 2, so
  // the service gets just the copies.
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    // The test process may ignore SIGPIPE; the service must start with the default.
    ::signal(SIGPIPE, SIG_DFL);
    // A blocked-signal mask survives exec, so without this the service would inherit the test
    // thread's.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Indexes the parent's stages table: 1 is chdir, 2 dup2, 3 execve. A failed step skips the
    // later ones, which keeps its errno for the report.
    int stage = 0;
    if (cwd && ::chdir(cwd) != 0) stage = 1;
    if (stage == 0 && (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)) stage = 2;
    // The two ranges close everything from 3 up except the report pipe: with report[1] at 9, that
    // is 3 to 8 and 10 onwards. Otherwise descriptors of the test without close-on-exec would leak
    // into the service.
    if (stage == 0) {
      ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
      ::execve(argv[0], argv.data(), envp.data());
      // Reached only when execve failed, since on success it does not return.
      stage = 3;
    }
    int failure[2] = {stage, errno};
    (void)!::write(report[1], failure, sizeof failure);
    ::_exit(127);
  }
  // Saved at once, because the closes below may overwrite errno.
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

  int failure[2] = {0, 0};
  ssize_t n;
  // Blocks until the child either writes its failure pair or execs, which closes the last write
  // end and gives 0 bytes. The parent had to close its own write end first, or the end would never
  // come.
  while ((n = ::read(report[0], failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    // The child is exiting by itself, but it still has to be reaped and its map entries removed.
    kill();
    static constexpr const char* stages[] = {"", "chdir", "dup2", "execve"};
    // A pair of 3 and ENOENT reads "execve", the program path and "No such file or directory". The
    // mask keeps the index inside the four entries.
    return ::testing::AssertionFailure()
           << stages[failure[0] & 3] << " " << argv[0] << ": " << std::strerror(failure[1]);
  }
  return ::testing::AssertionSuccess();
}

std::string Service::stdoutText() const { return readFile(file("stdout")); }
std::string Service::stderrText() const { return readFile(file("stderr")); }

std::uint16_t Service::port() const {
  // Five digits at most keep v at 99999 or less, so it cannot overflow; "65536" passes here and
  // becomes 0 at the range check.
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
  // Once reaped there is nothing left to query: a started service counts as exited, though
  // exitCode_ may stay empty, and one not started does not.
  if (pid_ <= 0 || reaped_) return pid_ > 0;
  // Zeroed so that si_pid stays 0 when WNOHANG finds the service still running, which the
  // comparison below relies on.
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place: the pid and group stay ours until the destructor.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  if (info.si_pid != pid_) return false;
  // Exit code 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  exitCode_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return true;
}

std::optional<int> Service::waitExit(std::chrono::milliseconds timeout) {
  // exited() stores the code it finds, so after a timeout exitCode_ is still empty and becomes the
  // nullopt answer.
  eventually([&] { return exited(); }, timeout);
  return exitCode_;
}

namespace {
// Shared loop of both stream waits; read picks the file, which is read afresh each round. The text
// is checked before the deadline, so even a zero timeout gets one look.
bool waitForText(Service& s, std::string (Service::*read)() const, std::string_view needle,
                 std::chrono::milliseconds timeout) {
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
  // One deadline covers both waits: if the line takes 10 of 40 seconds, the port has 30 left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!waitForStderr("HTTP bridge listening on port", timeout)) {
    return ::testing::AssertionFailure()
           << "no listening line" << (exited() ? " (the service exited)" : "") << "; stderr:\n"
           << stderrText();
  }
  if (port() == 0) return ::testing::AssertionFailure() << "port text " << portText_;
  // An exit also ends the wait, so a crashed service fails at once; the check below then tells the
  // two outcomes apart.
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

}  // namespace mcpbridge::e2e
