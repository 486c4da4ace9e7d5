// The CPUs the affinity mask allows, from sched_getaffinity (sized for machines with more CPUs
// than a fixed cpu_set_t holds).
#include "mcp-http-bridge/platform/cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>

#include <thread>

namespace mcpbridge::platform {

unsigned affinityCPUs() {
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
    CPU_ZERO_S(size, set);
    const int got = ::sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    const bool tooSmall = got != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (count > 0) return static_cast<unsigned>(count);
    if (!tooSmall) break;
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace mcpbridge::platform
