// velloran-coordinator-mcp: the bundled demo MCP server. Reads JSON-RPC 2.0 messages from its
// standard input, one per line, and writes each answer to its standard output as one compact
// JSON line. Exits with status 0 when its standard input closes; answers still waiting on the
// `delay` tool are dropped then, since the client that asked has gone.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <signal.h>
#endif

#include "mcp-server/demo_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Answers come from the reader and from the delay thread: one lock, one write per line, so
// lines never interleave.
std::mutex outMu;

void writeLine(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Holds the `delay` tool's answers until they are due, so the reader never waits.
class DelayedReplies {
 public:
  DelayedReplies() : thread_([this] { run(); }) {}
  ~DelayedReplies() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void add(demo::Outcome::Delayed d) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(Clock::now() + d.after, std::move(d));
    }
    cv_.notify_one();
  }

  // A cancelled request is not answered at all.
  void cancel(const std::string& idKey) {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      it = it->second.idKey == idKey ? pending_.erase(it) : std::next(it);
    }
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto due = pending_.begin()->first;
      if (Clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      std::string line = std::move(pending_.begin()->second.reply);
      pending_.erase(pending_.begin());
      lock.unlock();
      writeLine(line);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, demo::Outcome::Delayed> pending_;  // equal times keep arrival order
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the members it uses
};

}  // namespace

int main() {
#ifdef _WIN32
  // Line feeds stay single bytes on the pipe.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#else
  // A client that went away makes the write fail instead of killing us mid-line.
  ::signal(SIGPIPE, SIG_IGN);
#endif
  std::ios::sync_with_stdio(false);

  DelayedReplies delayed;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    demo::Outcome out = demo::handleLine(line);
    if (out.reply) writeLine(*out.reply);
    if (out.delayed) delayed.add(std::move(*out.delayed));
    if (out.cancel) delayed.cancel(*out.cancel);
  }
  return 0;
}
