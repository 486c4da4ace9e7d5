// Child processes on POSIX: pipe2 + posix_spawnp, with a pidfd so that a kill can never reach a
// process that merely reuses the child's pid.
#include "mcp-http-bridge/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <memory>
#include <utility>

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

int prepareSpawn(SpawnSetup& s, int childStdin, int childStdout) {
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
  return ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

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
      pidfd_(std::exchange(other.pidfd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, 0);
    launched_ = std::exchange(other.launched_, false);
    released_ = std::exchange(other.released_, false);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Expected<ChildProcess> ChildProcess::launch(const std::string& path, NativeHandle childStdin,
                                            NativeHandle childStdout) {
  SpawnSetup setup;
  if (int rc = prepareSpawn(setup, childStdin, childStdout); rc != 0) {
    return Error("exec " + path + ": " + detail::systemErrorText(rc));
  }
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  // glibc's posix_spawnp reports exec failures (ENOENT, EACCES, ENOEXEC...) as its result.
  if (int rc = ::posix_spawnp(&pid, path.c_str(), &setup.actions, &setup.attr, argv, environ);
      rc != 0) {
    return Error("exec " + path + ": " + detail::systemErrorText(rc));
  }
  ChildProcess child;
  child.pid_ = static_cast<long>(pid);
  child.launched_ = true;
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
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
}

Status ChildProcess::watchExit(const boost::asio::any_io_executor& executor, std::function<void()> onExit) const {
  if (!launched_ || released_) return Error("process not launched");
  if (pidfd_ < 0) return Error("no process descriptor");
  // A copy of its own, so that wait() closing the pidfd cannot pull it from under the watch.
  const int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error("dup: " + detail::systemErrorText(errno));
  auto watch = std::make_shared<boost::asio::posix::stream_descriptor>(executor, fd);
  // The handler holds the descriptor until it has run (or the executor drops it).
  watch->async_wait(boost::asio::posix::descriptor_base::wait_read,
                    [watch, onExit = std::move(onExit)](const boost::system::error_code& ec) {
                      if (ec != boost::asio::error::operation_aborted) onExit();
                    });
  return std::nullopt;
}

}  // namespace mcpbridge::platform
