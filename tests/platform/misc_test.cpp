// File status, terminal detection and the standard-stream writes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mcp-http-bridge/platform/console.hpp"
#include "mcp-http-bridge/platform/file_status.hpp"
#include "mcp-http-bridge/platform/stdio.hpp"

namespace mcpbridge::platform {
namespace {

namespace fs = std::filesystem;

TEST(QueryPath, OnlyADefiniteMissingPathIsNotFound) {
  // mkdtemp overwrites the six X's in place, so it needs this writable string, and dir may only be
  // taken from it afterwards.
  std::string tmpl = (fs::temp_directory_path() / "mhb-status-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "file") << "x";
  // With no permission bits left, the file must still count as Exists.
  fs::permissions(dir / "file", fs::perms::none);  // permissions are not tested

  struct Case {
    const char* name;
    std::string path;
    PathState want;
  };
  // Only ENOENT may give NotFound. A regular file used as a directory gives ENOTDIR, and 5000
  // characters exceed Linux's 255-byte name limit; neither proves absence, so both are Unknown.
  const Case cases[] = {
      {"regular file", (dir / "file").string(), PathState::Exists},
      {"directory", dir.string(), PathState::Exists},
      {"missing", (dir / "missing").string(), PathState::NotFound},
      {"under a missing directory", (dir / "no" / "such").string(), PathState::NotFound},
      {"under a regular file (ENOTDIR)", (dir / "file" / "x").string(), PathState::Unknown},
      {"name too long", std::string(5000, 'a'), PathState::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queryPath(c.path), c.want);
  }
  fs::remove_all(dir);
}

// Points standard output at another descriptor for one scope.
class StdoutRedirect {
 public:
  // The duplicate is taken in the initialiser, before dup2 replaces descriptor 1; the destructor
  // needs it to put the old output back.
  explicit StdoutRedirect(int fd) : saved_(::dup(STDOUT_FILENO)) { ::dup2(fd, STDOUT_FILENO); }
  ~StdoutRedirect() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(StdoutIsTerminal, PseudoTerminalYesFileNo) {
  // The other end can be opened only after grantpt and unlockpt. O_NOCTTY keeps the terminal from
  // becoming this process's controlling one.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int pty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  {
    StdoutRedirect r(pty);
    EXPECT_TRUE(stdoutIsTerminal());
  }
  const int devnull = ::open("/dev/null", O_WRONLY);
  {
    StdoutRedirect r(devnull);
    EXPECT_FALSE(stdoutIsTerminal());
  }
  for (int fd : {master, pty, devnull}) ::close(fd);
}

TEST(WriteStdout, DeliversEveryByteThroughAFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Far more than a pipe holds, so the write is split and must continue where it stopped.
  std::string data(1 << 20, '\0');
  // The 26-letter cycle exposes misplaced pieces: 8192 % 26 is 2, so neighbouring blocks of that
  // size differ.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  // Must run alongside the write: with nobody reading, a blocking write of 1,048,576 bytes would
  // stall once the pipe filled.
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  {
    // With fds[1] closed, descriptor 1 is the last write end. Leaving the scope closes it, which
    // gives the reader its end of file; otherwise join would hang.
    StdoutRedirect r(fds[1]);
    ::close(fds[1]);
    writeStdout(data);
  }
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), data.size());
  // A plain comparison, so a mismatch does not print a megabyte of text.
  EXPECT_TRUE(got == data);
}

TEST(WriteStderr, WritesToDescriptorTwo) {
  // The capture redirects descriptor 2 itself, so it also sees writes that bypass the C and C++
  // streams.
  testing::internal::CaptureStderr();
  writeStderr("to standard error\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to standard error\n");
}

}  // namespace
}  // namespace mcpbridge::platform
