// Process figures on Windows: CPU times and start time from GetProcessTimes, the working set
// from K32GetProcessMemoryInfo. Windows has no descriptor counts to offer.
#include "mcp-http-bridge/platform/process_stats.hpp"

#include <windows.h>
#include <psapi.h>

namespace mcpbridge::platform {

namespace {

// A FILETIME as 100 ns units.
double hundredNanoseconds(const FILETIME& t) {
  return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

}  // namespace

ProcessStats processStats() {
  ProcessStats s;
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (::GetProcessTimes(::GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
    s.cpuSeconds = (hundredNanoseconds(kernel) + hundredNanoseconds(user)) / 1e7;
    // FILETIME counts from 1601-01-01; the Unix epoch is 11644473600 s later.
    s.startTimeSeconds = hundredNanoseconds(creation) / 1e7 - 11644473600.0;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (::K32GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof memory)) {
    s.residentBytes = static_cast<double>(memory.WorkingSetSize);
  }
  return s;
}

}  // namespace mcpbridge::platform
