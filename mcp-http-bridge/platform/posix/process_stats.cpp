// Process figures on Linux, from /proc/self and getrlimit.
#include "mcp-http-bridge/platform/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace mcpbridge::platform {

namespace {

// The system's boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double value = 0;
      if (in >> value) return value;
      return std::nullopt;
    }
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

ProcessStats processStats() {
  ProcessStats s;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));

  // /proc/self/stat: the command name is in parentheses and may hold spaces, so the fields are
  // counted from the last ")". After it: 3 state, ..., 14 utime, 15 stime, 22 starttime, 24 rss.
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  if (const auto close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0, start = 0, rss = 0;
    for (int n = 3; fields >> field && n <= 24; ++n) {
      if (n == 14) utime = std::stod(field);
      if (n == 15) stime = std::stod(field);
      if (n == 22) start = std::stod(field);
      if (n == 24) rss = std::stod(field);
    }
    s.cpuSeconds = (utime + stime) / ticks;
    s.residentBytes = rss * pageSize;
    if (auto boot = bootTime()) s.startTimeSeconds = *boot + start / ticks;
  }

  if (DIR* dir = ::opendir("/proc/self/fd")) {
    double count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    s.openDescriptors = count - 1;  // the directory's own descriptor
  }

  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    s.maxDescriptors = static_cast<double>(limit.rlim_cur);
  }
  return s;
}

}  // namespace mcpbridge::platform
