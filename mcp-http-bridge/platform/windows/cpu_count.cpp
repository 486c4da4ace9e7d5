// The CPUs the process affinity mask allows (the process's processor group: up to 64).
#include "mcp-http-bridge/platform/cpu_count.hpp"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace mcpbridge::platform {

unsigned affinityCPUs() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace mcpbridge::platform
