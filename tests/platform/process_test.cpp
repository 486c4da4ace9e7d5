// The child-process layer against real children: small shell scripts in a temporary directory.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mcp-http-bridge/platform/process.hpp"

namespace mcpbridge::platform {
namespace {

namespace fs = std::filesystem;

// An executor whose context runs on a thread of its own until the process ends, as the service's
// I/O threads do: adoptOrphans reaps there.
boost::asio::any_io_executor reaperExecutor() {
  static boost::asio::io_context& io = [] () -> boost::asio::io_context& {
    auto* context = new boost::asio::io_context(1);
    std::thread([context] {
      auto work = boost::asio::make_work_guard(*context);
      context->run();
    }).detach();
    return *context;
  }();
  return io.get_executor();
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), 0 when no process has the pid.
char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '\0';
}

class ChildProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mhb-process-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes an executable (or, with mode, any) file and returns its path.
  std::string writeFile(const std::string& name, const std::string& body, fs::perms mode = fs::perms::owner_all) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << body;
    fs::permissions(p, mode);
    return p.string();
  }
  std::string script(const std::string& name, const std::string& body) {
    return writeFile(name, "#!/bin/sh\n" + body);
  }

  // Launches path with fresh pipes, writes input, closes the child's stdin, reads its stdout to
  // the end and waits for it.
  std::string run(const std::string& path, const std::string& input = "") {
    ChildProcess child = launchPiped(path);
    EXPECT_TRUE(child.launched());
    if (!child.launched()) return "";
    if (!input.empty()) {
      EXPECT_EQ(::write(toChild_, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    closeHandle(toChild_);
    const std::string out = readAll(fromChild_);
    closeHandle(fromChild_);
    child.wait();
    return out;
  }

  ChildProcess launchPiped(const std::string& path, ChildTree tree = ChildTree::Shared) {
    auto in = createPipe(PipeDirection::ToChild);
    auto out = createPipe(PipeDirection::FromChild);
    EXPECT_TRUE(in.ok() && out.ok());
    auto child = ChildProcess::launch(path, in->childEnd, out->childEnd, tree);
    closeHandle(in->childEnd);
    closeHandle(out->childEnd);
    toChild_ = in->parentEnd;
    fromChild_ = out->parentEnd;
    if (!child.ok()) {
      ADD_FAILURE() << child.error().message();
      closeHandle(toChild_);
      closeHandle(fromChild_);
      return ChildProcess();
    }
    return std::move(child).value();
  }

  static std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  fs::path dir_;
  int toChild_ = -1;
  int fromChild_ = -1;
};

TEST_F(ChildProcessTest, ChildReadsItsStdinAndWritesItsStdout) {
  const std::string path = script("echo", "read line; echo \"got:$line\"; read rest || echo eof\n");
  EXPECT_EQ(run(path, "hello\n"), "got:hello\neof\n");
}

TEST_F(ChildProcessTest, NoOtherDescriptorReachesTheChild) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  const int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 57);
  ASSERT_GE(stray, 57);
  // The pipes' own ends are close-on-exec and the closefrom covers the rest: ls sees 0, 1, 2 and
  // the descriptor it opened itself to read the directory (3).
  const std::string path = script("fds", "exec ls /proc/self/fd\n");
  EXPECT_EQ(run(path), "0\n1\n2\n3\n");
  ::close(stray);
}

TEST_F(ChildProcessTest, ChildStartsWithDefaultBrokenPipeAction) {
  ignoreBrokenPipeSignal();
  // With SIGPIPE ignored the shell would survive its own signal and print.
  const std::string path = script("sigpipe", "kill -PIPE $$\necho survived\n");
  EXPECT_EQ(run(path), "");

  // The service itself now gets EPIPE instead of dying.
  auto p = createPipe(PipeDirection::ToChild);
  ASSERT_TRUE(p.ok());
  closeHandle(p->childEnd);
  EXPECT_EQ(::write(p->parentEnd, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  closeHandle(p->parentEnd);
}

TEST_F(ChildProcessTest, KillThenWaitThenKillAgainFailsWithoutSignalling) {
  // Blocks on its stdin, which stays open until the end of the test.
  ChildProcess child = launchPiped(script("block", "read line\n"));
  ASSERT_TRUE(child.launched());
  const long pid = child.pid();
  EXPECT_GT(pid, 0);

  EXPECT_EQ(child.kill(), std::nullopt);
  child.wait();
  EXPECT_EQ(readAll(fromChild_), "");
  EXPECT_TRUE(child.launched());
  EXPECT_EQ(child.pid(), pid);

  const Status again = child.kill();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->message(), "process already released");
  child.wait();  // idempotent
  closeHandle(toChild_);
  closeHandle(fromChild_);
}

TEST_F(ChildProcessTest, KillOfAnEndedButUnwaitedChildSucceeds) {
  ChildProcess child = launchPiped(script("quick", "exit 3\n"));
  ASSERT_TRUE(child.launched());
  // Wait for the child to end without reaping it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(child.kill(), std::nullopt);
  child.wait();
  closeHandle(toChild_);
  closeHandle(fromChild_);
}

TEST_F(ChildProcessTest, KillWithoutAProcess) {
  ChildProcess none;
  EXPECT_FALSE(none.launched());
  EXPECT_EQ(none.pid(), 0);
  const Status st = none.kill();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->message(), "process not launched");
  none.wait();  // nothing to wait for

  ChildProcess child = launchPiped(script("block", "read line\n"));
  const long pid = child.pid();
  ChildProcess moved = std::move(child);
  EXPECT_FALSE(child.launched());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(moved.pid(), pid);
  EXPECT_EQ(moved.kill(), std::nullopt);
  moved.wait();
  closeHandle(toChild_);
  closeHandle(fromChild_);
}

TEST_F(ChildProcessTest, LaunchFailuresNameThePathAndTheReason) {
  const std::string dir = dir_.string();
  const std::string text = writeFile("text", "no interpreter line\n");
  const std::string plain = writeFile("plain", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"directory", dir, "exec " + dir + ": permission denied"},
      {"missing file", dir + "/missing", "exec " + dir + "/missing: no such file or directory"},
      {"missing directory", dir + "/no/such", "exec " + dir + "/no/such: no such file or directory"},
      {"not executable", plain, "exec " + plain + ": permission denied"},
      {"not a program", text, "exec " + text + ": exec format error"},
      {"name not on PATH", "mhb-no-such-program", "exec mhb-no-such-program: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = createPipe(PipeDirection::ToChild);
    auto out = createPipe(PipeDirection::FromChild);
    ASSERT_TRUE(in.ok() && out.ok());
    auto child = ChildProcess::launch(c.path, in->childEnd, out->childEnd);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message(), c.want);
    for (int fd : {in->childEnd, in->parentEnd, out->childEnd, out->parentEnd}) closeHandle(fd);
  }
}

TEST_F(ChildProcessTest, NameWithoutSlashIsLookedUpOnPath) {
  script("mhb-path-probe", "echo found on path\n");
  const char* old = ::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  const std::string out = run("mhb-path-probe");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(out, "found on path\n");
}

// Reads one line from fd (a byte at a time, so nothing after it is taken).
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  int ppid = 0;
  std::sscanf(text.c_str() + text.rfind(')') + 1, " %*c %d", &ppid);
  return ppid;
}

TEST_F(ChildProcessTest, AnOwnedChildLeadsAProcessGroupOfItsOwn) {
  for (ChildTree tree : {ChildTree::Shared, ChildTree::Owned}) {
    const bool owned = tree == ChildTree::Owned;
    SCOPED_TRACE(owned ? "owned" : "shared");
    ChildProcess child = launchPiped(script("block", "read line\n"), tree);
    ASSERT_TRUE(child.launched());
    const auto pid = static_cast<pid_t>(child.pid());
    EXPECT_EQ(::getpgid(pid), owned ? pid : ::getpgrp());
    closeHandle(toChild_);
    EXPECT_TRUE(child.waitForEnd(std::chrono::seconds(5)));
    child.wait();
    closeHandle(fromChild_);
  }
}

// The tree: the child (a shell), its own background sleep, and a sleep whose parent has exited,
// which this process adopts.
TEST_F(ChildProcessTest, KillTreeEndsTheChildAndEverythingItStarted) {
  ASSERT_EQ(adoptOrphans(reaperExecutor()), std::nullopt);
  ChildProcess child = launchPiped(
      script("tree", "sleep 1000 & echo $!\nsh -c 'sleep 1000 & echo $!'\nread line\n"), ChildTree::Owned);
  ASSERT_TRUE(child.launched());
  const auto own = static_cast<pid_t>(std::stol(readLine(fromChild_)));
  const auto orphan = static_cast<pid_t>(std::stol(readLine(fromChild_)));
  EXPECT_EQ(parentOf(own), static_cast<pid_t>(child.pid()));
  // Adopted once the inner shell, which printed its pid, has exited.
  for (int i = 0; i < 500 && parentOf(orphan) != ::getpid(); ++i) ::usleep(10'000);
  EXPECT_EQ(parentOf(orphan), ::getpid()) << "the orphan is adopted";
  EXPECT_FALSE(child.waitForTreeEnd(std::chrono::milliseconds(0)));

  child.killTree();
  EXPECT_TRUE(child.waitForTreeEnd(std::chrono::seconds(5)));
  child.wait();
  // Reaped too: neither pid names a process any more, not even a zombie.
  EXPECT_FALSE(alive(own));
  EXPECT_FALSE(alive(orphan));
  closeHandle(toChild_);
  closeHandle(fromChild_);
}

// An orphan that ends is reaped at once; the launched child is left for its owner, even when it
// ended first and lies there as a zombie that the system reports before the orphan.
TEST_F(ChildProcessTest, AdoptedOrphansAreReapedAsTheyEndButTheLaunchedChildIsLeftToWait) {
  ASSERT_EQ(adoptOrphans(reaperExecutor()), std::nullopt);
  ChildProcess child = launchPiped(script("orphan", "sh -c 'sleep 0.3 & echo $!'\n"), ChildTree::Owned);
  ASSERT_TRUE(child.launched());
  const auto orphan = static_cast<pid_t>(std::stol(readLine(fromChild_)));
  const auto pid = static_cast<pid_t>(child.pid());
  ASSERT_TRUE(child.waitForEnd(std::chrono::seconds(5)));
  for (int i = 0; i < 500 && stateOf(orphan) != '\0'; ++i) ::usleep(10'000);
  EXPECT_EQ(stateOf(orphan), '\0') << "the orphan is reaped";
  EXPECT_EQ(stateOf(pid), 'Z') << "the launched child waits for its owner";
  child.wait();
  EXPECT_EQ(stateOf(pid), '\0');
  closeHandle(toChild_);
  closeHandle(fromChild_);
}

TEST_F(ChildProcessTest, TerminateTreeAsksTheChildAndItsDescendantsToEnd) {
  ASSERT_EQ(adoptOrphans(reaperExecutor()), std::nullopt);
  // The shell ends on SIGTERM once its wait returns; the sleep ends by its default action.
  ChildProcess child = launchPiped(script("term", "trap 'exit 0' TERM\nsleep 1000 & echo $!\nwait\n"), ChildTree::Owned);
  ASSERT_TRUE(child.launched());
  const auto grandchild = static_cast<pid_t>(std::stol(readLine(fromChild_)));
  EXPECT_FALSE(child.waitForEnd(std::chrono::milliseconds(50)));

  child.terminateTree();
  EXPECT_TRUE(child.waitForTreeEnd(std::chrono::seconds(5)));
  EXPECT_EQ(readAll(fromChild_), "");
  child.wait();
  EXPECT_FALSE(alive(grandchild));
  closeHandle(toChild_);
  closeHandle(fromChild_);
}

TEST(CreatePipe, EndsFaceTheRightWayAndAreCloseOnExec) {
  for (PipeDirection dir : {PipeDirection::ToChild, PipeDirection::FromChild}) {
    SCOPED_TRACE(dir == PipeDirection::ToChild ? "to child" : "from child");
    auto p = createPipe(dir);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(::fcntl(p->parentEnd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(p->childEnd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const int writer = dir == PipeDirection::ToChild ? p->parentEnd : p->childEnd;
    const int reader = dir == PipeDirection::ToChild ? p->childEnd : p->parentEnd;
    ASSERT_EQ(::write(writer, "ab", 2), 2);
    char buf[2];
    ASSERT_EQ(::read(reader, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    closeHandle(p->parentEnd);
    closeHandle(p->childEnd);
  }
  closeHandle(kNoHandle);  // ignored
}

TEST(CreatePipe, ReportsTheReasonInLowerCase) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 3;  // 0, 1 and 2 are open: no room for a pipe
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto p = createPipe(PipeDirection::ToChild);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "pipe: too many open files");
}

}  // namespace
}  // namespace mcpbridge::platform
