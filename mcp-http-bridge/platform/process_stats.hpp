// What the operating system tells about this process: CPU time, resident memory, descriptors
// and start time, for the process families of the admin listener's /metrics. One header; the
// bodies are in posix/process_stats.cpp (from /proc) and windows/process_stats.cpp.
#pragma once

#include <optional>

namespace mcpbridge::platform {

// Each member is nullopt where the platform cannot tell.
struct ProcessStats {
  std::optional<double> cpuSeconds;        // user and system time
  std::optional<double> residentBytes;     // resident set (Windows: working set)
  std::optional<double> openDescriptors;   // open file descriptors
  std::optional<double> maxDescriptors;    // the soft limit on them
  std::optional<double> startTimeSeconds;  // since the epoch
};

// Reads them now. Any thread; costs a few system calls (and one per open descriptor on Linux).
ProcessStats processStats();

}  // namespace mcpbridge::platform
