// Child processes on POSIX: pipe2 + posix_spawnp, with a pidfd so that a kill can never reach a
// process that merely reuses the child's pid.
#include "mcp-http-bridge/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "mcp-http-bridge/platform/os_error.hpp"

extern char** environ;

namespace mcpbridge::platform {
namespace {

// Through syscall(2) rather than glibc's wrappers so that an older C library still builds.
int pidfdOpen(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int pidfdSendSignal(int pidfd, int sig) noexcept {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// RAII for the spawn attribute objects, so every early return destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool haveActions = false;
  bool haveAttr = false;
  ~SpawnSetup() {
    if (haveActions) ::posix_spawn_file_actions_destroy(&actions);
    if (haveAttr) ::posix_spawnattr_destroy(&attr);
  }
};

int prepareSpawn(SpawnSetup& s, int childStdin, int childStdout, ChildTree tree) {
  if (int rc = ::posix_spawn_file_actions_init(&s.actions); rc != 0) return rc;
  s.haveActions = true;
  if (int rc = ::posix_spawnattr_init(&s.attr); rc != 0) return rc;
  s.haveAttr = true;
  // dup2 clears close-on-exec on the copies; everything from 3 up is closed, so neither the
  // pipe ends nor any socket or file of the service reaches the child.
  if (int rc = ::posix_spawn_file_actions_adddup2(&s.actions, childStdin, STDIN_FILENO); rc != 0) {
    return rc;
  }
  if (int rc = ::posix_spawn_file_actions_adddup2(&s.actions, childStdout, STDOUT_FILENO); rc != 0) {
    return rc;
  }
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); rc != 0) return rc;
  // An ignored signal stays ignored across exec: give the child back the default SIGPIPE the
  // service took away from itself, and an empty signal mask whatever the launching thread blocks.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  if (int rc = ::posix_spawnattr_setsigdefault(&s.attr, &defaults); rc != 0) return rc;
  if (int rc = ::posix_spawnattr_setsigmask(&s.attr, &mask); rc != 0) return rc;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (tree == ChildTree::Owned) {
    // A process group of its own (pgid = its pid): a terminal's Ctrl+C goes to the service alone,
    // which drains and then ends the tree.
    if (int rc = ::posix_spawnattr_setpgroup(&s.attr, 0); rc != 0) return rc;
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  return ::posix_spawnattr_setflags(&s.attr, flags);
}

// One process as /proc/<pid>/stat shows it.
struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  unsigned long long startTime = 0;  // clock ticks after boot: with the pid, names one process
};

// Reads /proc/<pid>/stat; false when the process is gone or the text is not understood.
bool readStat(pid_t pid, ProcStat& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  int ppid = 0;
  char state = '?';
  unsigned long long start = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime
  // cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(p + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &ppid, &start) != 3) {
    return false;
  }
  out = ProcStat{pid, static_cast<pid_t>(ppid), state, start};
  return true;
}

// Every process below `root`, parents before their children.
std::vector<ProcStat> descendantsOf(pid_t root) {
  std::unordered_multimap<pid_t, ProcStat> byParent;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
      ProcStat st;
      if (readStat(static_cast<pid_t>(pid), st)) byParent.emplace(st.ppid, st);
    }
    ::closedir(proc);
  }
  std::vector<ProcStat> out;
  std::vector<pid_t> parents{root};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    const auto [from, to] = byParent.equal_range(parents[i]);
    for (auto it = from; it != to; ++it) {
      out.push_back(it->second);
      parents.push_back(it->second.pid);
    }
  }
  return out;
}

// Sends sig to the process `st` names, unless its pid now names another process: the pidfd pins
// the process, and the start time read after opening it proves it is the one found.
void signalExactly(const ProcStat& st, int sig) {
  const int fd = pidfdOpen(st.pid);
  if (fd < 0) {
    if (errno == ENOSYS) (void)::kill(st.pid, sig);
    return;
  }
  ProcStat now;
  if (readStat(st.pid, now) && now.startTime == st.startTime) (void)pidfdSendSignal(fd, sig);
  ::close(fd);
}

bool running(const ProcStat& st) { return st.state != 'Z' && st.state != 'X' && st.state != 'x'; }

// Signals every running descendant once; returns how many there were.
std::size_t signalDescendants(int sig) {
  std::size_t count = 0;
  for (const ProcStat& st : descendantsOf(::getpid())) {
    if (!running(st)) continue;
    signalExactly(st, sig);
    ++count;
  }
  return count;
}

// Whether the process behind pidfd (or pid) has ended, waiting at most timeout; it is not reaped.
bool waitEnded(int pidfd, pid_t pid, std::chrono::milliseconds timeout) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    return rc > 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    if (info.si_pid != 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The children a ChildProcess launched and has not released: their owners reap them (wait()),
// the orphan reaper never does, or it would take the exit status a wait() is due and let the
// pid be reused under a pidfd's owner. The lock is held across a launch, so a child that ends at
// once is listed before the reaper can decide about it.
struct LaunchedChildren {
  std::mutex mu;
  std::vector<pid_t> pids;
  bool has(pid_t pid) const { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }
};

LaunchedChildren& launchedChildren() {
  static LaunchedChildren& children = *new LaunchedChildren;  // never destroyed: reaped until the end
  return children;
}

// Reaps every ended child but `keep` and the launched ones. The caller holds the list's lock.
void reapUnlistedLocked(const LaunchedChildren& children, pid_t keep) {
  for (const ProcStat& st : descendantsOf(::getpid())) {
    if (st.ppid != ::getpid() || st.pid == keep || running(st) || children.has(st.pid)) continue;
    int status = 0;
    (void)::waitpid(st.pid, &status, WNOHANG);
  }
}

// Reaps every child that has ended, except the launched ones. waitid with WNOWAIT looks at an
// ended child without reaping it, so a launched child's status is never taken; while such a
// child is an unreaped zombie, waitid names it again and again, and the rest are found through
// /proc instead (the rare case: the MCP server has ended and its owner has not waited yet).
void reapEndedOrphans() {
  LaunchedChildren& children = launchedChildren();
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    std::lock_guard lock(children.mu);
    if (children.has(info.si_pid)) {
      reapUnlistedLocked(children, 0);
      return;
    }
    int status = 0;
    (void)::waitpid(info.si_pid, &status, WNOHANG);
  }
}

// SIGCHLD through an Asio signal set: the handler itself only wakes the I/O thread, which reaps.
// It lives until the process ends.
class OrphanReaper {
 public:
  explicit OrphanReaper(const boost::asio::any_io_executor& executor) : signals_(executor) {}

  Status start() {
    boost::system::error_code ec;
    signals_.add(SIGCHLD, ec);
    if (ec) return Error("sigaction: " + ec.message());
    // Asio installs its handler without SA_RESTART: every child's end would then fail a blocking
    // call on whichever thread took the signal with EINTR. SA_NOCLDSTOP: a stopped child is no
    // news.
    struct sigaction action {};
    if (::sigaction(SIGCHLD, nullptr, &action) == 0) {
      action.sa_flags |= SA_RESTART | SA_NOCLDSTOP;
      (void)::sigaction(SIGCHLD, &action, nullptr);
    }
    wait();
    return std::nullopt;
  }

 private:
  void wait() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      reapEndedOrphans();
      wait();
    });
  }

  boost::asio::signal_set signals_;
};

}  // namespace

Expected<Pipe> createPipe(PipeDirection direction) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + detail::systemErrorText(errno));
  // fds[0] is the read end.
  if (direction == PipeDirection::ToChild) return Pipe{fds[1], fds[0]};
  // A large result crosses in 1 MiB steps instead of the default 64 KiB: sixteen times fewer
  // wake-ups of the reader and the child. The size is only a wish; a refusal (a lower
  // pipe-max-size, the user's pipe quota) leaves the default.
  (void)::fcntl(fds[0], F_SETPIPE_SZ, 1024 * 1024);
  return Pipe{fds[0], fds[1]};
}

void closeHandle(NativeHandle h) noexcept {
  // No retry on EINTR: on Linux the descriptor is released even then.
  if (h != kNoHandle) ::close(h);
}

void ignoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      launched_(std::exchange(other.launched_, false)),
      released_(std::exchange(other.released_, false)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      tree_(other.tree_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, 0);
    launched_ = std::exchange(other.launched_, false);
    released_ = std::exchange(other.released_, false);
    pidfd_ = std::exchange(other.pidfd_, -1);
    tree_ = other.tree_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Status adoptOrphans(const boost::asio::any_io_executor& executor) {
#ifdef __linux__
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return Error("prctl: " + detail::systemErrorText(errno));
#endif
  static std::mutex startMu;
  static OrphanReaper* reaper = nullptr;
  std::lock_guard lock(startMu);
  if (reaper != nullptr) return std::nullopt;
  auto started = std::make_unique<OrphanReaper>(executor);
  if (Status failed = started->start()) return failed;
  reaper = started.release();  // never destroyed: the reaping lasts as long as the process
  return std::nullopt;
}

void reapOrphans(long keep) {
  LaunchedChildren& children = launchedChildren();
  std::lock_guard lock(children.mu);
  reapUnlistedLocked(children, static_cast<pid_t>(keep));
}

void killDescendants() {
  // Each round also catches what a dying process started meanwhile; a fork that a pending
  // SIGKILL interrupts creates nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (signalDescendants(SIGKILL) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Expected<ChildProcess> ChildProcess::launch(const std::string& path, NativeHandle childStdin,
                                            NativeHandle childStdout, ChildTree tree) {
  SpawnSetup setup;
  if (int rc = prepareSpawn(setup, childStdin, childStdout, tree); rc != 0) {
    return Error("exec " + path + ": " + detail::systemErrorText(rc));
  }
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  {
    LaunchedChildren& children = launchedChildren();
    std::lock_guard lock(children.mu);
    // glibc's posix_spawnp reports exec failures (ENOENT, EACCES, ENOEXEC...) as its result.
    if (int rc = ::posix_spawnp(&pid, path.c_str(), &setup.actions, &setup.attr, argv, environ);
        rc != 0) {
      return Error("exec " + path + ": " + detail::systemErrorText(rc));
    }
    children.pids.push_back(pid);
  }
  ChildProcess child;
  child.pid_ = static_cast<long>(pid);
  child.launched_ = true;
  child.tree_ = tree;
  // The child is ours and unreaped, so its pid cannot have been reused yet. A pidfd is always
  // close-on-exec.
  child.pidfd_ = pidfdOpen(pid);
  return child;
}

Status ChildProcess::kill() {
  if (!launched_) return Error("process not launched");
  if (released_) return Error("process already released");
  const int rc = pidfd_ >= 0 ? pidfdSendSignal(pidfd_, SIGKILL)
                             : ::kill(static_cast<pid_t>(pid_), SIGKILL);
  // A child that ended but was not waited for still takes the signal. ESRCH only comes when the
  // kernel reaped it behind our back (SIGCHLD set to SIG_IGN): nothing is left to kill.
  if (rc != 0 && errno != ESRCH) return Error("kill: " + detail::systemErrorText(errno));
  return std::nullopt;
}

void ChildProcess::wait() {
  if (!launched_ || released_) return;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  // ECHILD (someone set SIGCHLD to SIG_IGN and the kernel reaped it) also means it is gone.
  released_ = true;
  {
    LaunchedChildren& children = launchedChildren();
    std::lock_guard lock(children.mu);
    std::erase(children.pids, static_cast<pid_t>(pid_));
  }
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
}

bool ChildProcess::waitForEnd(std::chrono::milliseconds timeout) {
  if (!launched_ || released_) return true;
  return waitEnded(pidfd_, static_cast<pid_t>(pid_), timeout);
}

bool ChildProcess::waitForTreeEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!waitForEnd(timeout)) return false;
  for (;;) {
    // The ended child is a zombie until wait(): its descendants are found below it or, orphaned,
    // below this process.
    reapOrphans(pid_);
    bool any = false;
    for (const ProcStat& st : descendantsOf(::getpid())) any = any || running(st);
    if (!any) {
      // What ended after the reap above is a zombie until it is reaped in turn.
      reapOrphans(pid_);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The child is one of this process's descendants, so the walk reaches it too.
void ChildProcess::terminateTree() { (void)signalDescendants(SIGTERM); }

void ChildProcess::killTree() {
  if (launched_ && !released_) (void)kill();
  killDescendants();
  reapOrphans(pid_);
}

Expected<std::shared_ptr<void>> ChildProcess::watchExit(const boost::asio::any_io_executor& executor,
                                                        std::function<void()> onExit) const {
  if (!launched_ || released_) return Error("process not launched");
  if (pidfd_ < 0) return Error("no process descriptor");
  // A copy of its own, so that wait() closing the pidfd cannot pull it from under the watch.
  const int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error("dup: " + detail::systemErrorText(errno));
  auto watch = std::make_shared<boost::asio::posix::stream_descriptor>(executor, fd);
  watch->async_wait(boost::asio::posix::descriptor_base::wait_read,
                    [onExit = std::move(onExit)](const boost::system::error_code& ec) {
                      if (ec != boost::asio::error::operation_aborted) onExit();
                    });
  return std::shared_ptr<void>(std::move(watch));
}

}  // namespace mcpbridge::platform
