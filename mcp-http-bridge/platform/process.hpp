// The child-process layer: pipes for a child's standard streams, launch of an executable with no
// arguments, forced kill and wait-and-release. One header for both platforms; the bodies live in
// posix/process.cpp and windows/process.cpp.
#pragma once

#include <chrono>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#ifdef _WIN32
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <cstddef>
#include <utility>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include "mcp-http-bridge/base/error.hpp"

namespace mcpbridge::platform {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
inline constexpr NativeHandle kNoHandle = nullptr;
// The buffer size createPipe gives each pipe.
inline constexpr std::size_t kPipeBufferSize = 64 * 1024;

// An overlapped pipe end. Windows ends a read from a pipe whose writer has gone with
// ERROR_BROKEN_PIPE rather than an end of file: reads report that as asio::error::eof, as a
// POSIX pipe does.
class PipeStream : public boost::asio::windows::stream_handle {
  using Base = boost::asio::windows::stream_handle;

 public:
  using Base::Base;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          Base::async_read_some(
              b, boost::asio::bind_executor(ex, [h = std::move(handler)](boost::system::error_code ec,
                                                                          std::size_t n) mutable {
                if (ec == boost::asio::error::broken_pipe) ec = boost::asio::error::eof;
                std::move(h)(ec, n);
              }));
        },
        token, buffers);
  }
};
#else
using NativeHandle = int;  // file descriptor
using PipeStream = boost::asio::posix::stream_descriptor;
inline constexpr NativeHandle kNoHandle = -1;
#endif

// ToChild: the parent writes, the child reads (its stdin). FromChild: the child writes (its stdout).
enum class PipeDirection { ToChild, FromChild };

struct Pipe {
  NativeHandle parentEnd;  // close-on-exec / non-inheritable; can be handed to a PipeStream
  NativeHandle childEnd;   // passed to ChildProcess::launch, then closed by the caller
};

// Creates a pipe for one of a child's standard streams. POSIX: both ends are O_CLOEXEC (launch
// installs the child's end as its stdin/stdout explicitly). Windows: the parent's end is an
// overlapped named-pipe end, the child's end a plain inheritable handle.
// Error text: the OS reason in lower case, e.g. "pipe: too many open files".
Expected<Pipe> createPipe(PipeDirection direction);

// Closes h; kNoHandle is ignored.
void closeHandle(NativeHandle h) noexcept;

// Ignores SIGPIPE so that a write to a dead child fails with EPIPE instead of ending the service.
// Children launched afterwards still start with the default SIGPIPE action. No-op on Windows.
void ignoreBrokenPipeSignal();

// What a child's descendants are to this process.
enum class ChildTree {
  // The child stays in this process's process group (on Windows: console process group), so a
  // terminal's Ctrl+C reaches both, and nothing tracks what it starts.
  Shared,
  // The child and everything it starts can be ended whole, and a terminal's Ctrl+C reaches only
  // this process. POSIX: the child leads a process group of its own, and this process adopts
  // the orphans of the child's descendants (adoptOrphans must have been called), so every one of
  // them stays a descendant of this process until it is reaped. Windows: a job object that ends
  // with this process, and a process group of the child's own.
  Owned,
};

// Makes this process the parent of every orphan of its descendants (Linux:
// PR_SET_CHILD_SUBREAPER), so that killDescendants reaches them all, and reaps each of them as
// it ends: SIGCHLD, watched through an Asio signal set on `executor`, reaps every ended child
// but those a ChildProcess launched, which their owners wait for themselves (their exit watch
// and their wait() see them as before). Without the reaping, an MCP server that starts helpers
// in the background (`sh -c "cmd &"`, a double fork) would leave one zombie per helper for the
// life of the service. Call before launching a ChildTree::Owned child; `executor`'s context must
// last until the process ends. A later call only makes sure this process is a subreaper. Does
// nothing on Windows, where the job object holds the tree and nothing is adopted.
// Error text: "prctl: <reason>".
Status adoptOrphans(const boost::asio::any_io_executor& executor);

// Reaps every child of this process that has ended, except `keep` and the children a
// ChildProcess launched and has not yet released: the orphans adoptOrphans brought in. No-op on
// Windows.
void reapOrphans(long keep);

// SIGKILL to every descendant of this process, each checked to be the process it was when
// found, so a reused pid is never hit; repeated until none is left running (at most about a
// second). Safe from any thread at any time: it holds no state. Windows: ends every job of an
// Owned child launched by this process.
void killDescendants();

// One launched child. Movable, not copyable. Not synchronised: kill() and wait() are called by
// the one owner (the bridge's stop runs them one after the other).
class ChildProcess {
 public:
  ChildProcess() = default;  // no process
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Releases OS resources (the pidfd / process handle); never kills and never waits.
  ~ChildProcess();

  // Launches `path` with argv = {path}, inheriting environment and working directory. The child's
  // stdin/stdout are childStdin/childStdout, its stderr is ours, and no other descriptor or handle
  // of ours reaches it. A path without '/' is looked up on PATH (Windows: the usual search and
  // executable-extension resolution). The caller closes the child ends afterwards.
  // Error text: "exec <path>: <reason>", e.g. "exec ../x: permission denied",
  // "exec nothere: no such file or directory".
  static Expected<ChildProcess> launch(const std::string& path, NativeHandle childStdin,
                                       NativeHandle childStdout, ChildTree tree = ChildTree::Shared);

  // A process was launched (stays true after wait).
  bool launched() const noexcept { return launched_; }
  // The process id; stays readable after wait, for the log line. 0 when nothing was launched.
  long pid() const noexcept { return pid_; }

  // Forced kill: SIGKILL through the pidfd, so a reused pid is never signalled (Windows:
  // TerminateProcess with exit code 1). A child that has already ended but was not yet waited for
  // counts as killed. Errors, none of which signals anything:
  //   "process not launched"       nothing was launched
  //   "process already released"   wait() has released the child
  //   "kill: <reason>"             the OS refused
  Status kill();

  // Waits until the child has ended and releases it. The exit status is ignored. Idempotent; does
  // nothing when nothing was launched.
  void wait();

  // ---- The child's whole tree (meant for ChildTree::Owned) ----
  // Whether the child has ended, waiting at most `timeout` for it; the child is not released.
  // True once released.
  bool waitForEnd(std::chrono::milliseconds timeout);
  // Whether the child has ended and none of its descendants runs, waiting at most `timeout`.
  bool waitForTreeEnd(std::chrono::milliseconds timeout);
  // Asks the child and its descendants to end: SIGTERM to each (Windows: Ctrl+Break to the
  // child's process group).
  void terminateTree();
  // Ends the child and every descendant at once (SIGKILL; Windows: the job is ended), reaping the
  // adopted orphans; the child itself is left for wait().
  void killTree();

  // Calls onExit once, on `executor`, when the child ends, without reaping it: wait() still
  // releases it (POSIX: a copy of the pidfd becomes readable; Windows: a copy of the process
  // handle is signalled). The watch returned holds that copy until it is dropped, so the
  // process's set of open descriptors does not change when the child ends. Fails when the child
  // cannot be watched (no pidfd from the kernel, or already released); onExit is then never called.
  Expected<std::shared_ptr<void>> watchExit(const boost::asio::any_io_executor& executor,
                                            std::function<void()> onExit) const;

 private:
  long pid_ = 0;
  bool launched_ = false;
  bool released_ = false;
#ifdef _WIN32
  NativeHandle process_ = nullptr;  // process handle, closed by wait() or the destructor
#else
  int pidfd_ = -1;  // -1 when the kernel offers no pidfd; kill then falls back to kill(2)
#endif
  ChildTree tree_ = ChildTree::Shared;
#ifdef _WIN32
  NativeHandle job_ = nullptr;  // Owned: the job object holding the tree
#endif
};

}  // namespace mcpbridge::platform
