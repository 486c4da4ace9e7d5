// Probes of a process's resources for the end-to-end tests.
#include "e2e/resource_probes.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "e2e/files.hpp"

namespace mcpbridge::e2e {

// Turns what /proc shows about a process into plain values, and raises this process's own
// descriptor limit. The stat readers search for the last ')' and count fields from there, so the
// command name cannot shift them. Processes come and go during a scan, so entries that cannot be
// parsed or resolved are skipped. zombieCount works on a list childrenOf has already taken and
// does not look at /proc again.
std::vector<ChildState> childrenOf(pid_t parent) {
  std::vector<ChildState> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const std::string stat = readFile(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back({static_cast<pid_t>(std::stol(name)), state});
  }
  return children;
}

std::size_t zombieCount(const std::vector<ChildState>& children) {
  return static_cast<std::size_t>(std::count_if(children.begin(), children.end(), [](const ChildState& c) { return c.state == 'Z'; }));
}

std::vector<std::string> openDescriptors(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    auto target = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError) targets.push_back(target.string());  // one closed meanwhile is skipped
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

std::chrono::milliseconds cpuTime(pid_t pid) {
  // pid (comm) state ppid ... with utime and stime the 14th and 15th fields, in clock ticks.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  // -1 ms tells an unreadable process apart from one that has used no CPU time yet.
  if (paren == std::string::npos) return std::chrono::milliseconds(-1);
  // Skipping ") " makes the state, field 3, the first word; the loop drops fields 3 to 13, so the
  // next read is field 14.
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Multiplying before dividing keeps fractions of a second: 150 + 7 ticks at 100 per second give
  // 1570 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / (ticks > 0 ? ticks : 100));
}

std::uint64_t raiseDescriptorLimit(std::uint64_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // A soft limit already at or above want is left alone, so the call does not lower it.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
    // A soft limit above the hard one would be refused, so want 65536 under a hard limit of 4096
    // becomes 4096.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace mcpbridge::e2e
