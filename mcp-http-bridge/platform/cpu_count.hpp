// How many CPUs this process may use: the CPUs its affinity mask allows, capped by a CPU quota
// of its control group (cgroup v2). The service sizes its I/O threads by it once, at start, as
// nginx's `worker_processes auto` does: a later change of the mask or the quota is not followed.
// One header; the affinity comes from posix/cpu_count.cpp (sched_getaffinity) or
// windows/cpu_count.cpp (the process affinity mask); the quota reader is shared text parsing.
#pragma once

#include <filesystem>
#include <optional>

namespace mcpbridge::platform {

// The CPUs the affinity mask allows (at least 1); the machine's CPU count where the platform
// cannot tell.
unsigned affinityCPUs();

// The smallest `quota / period` of `cpu.max` in the process's cgroup v2 and each of its
// ancestors, rounded up (at least 1); nullopt for no quota. The group comes from the `0::` line of
// <root>/proc/self/cgroup and its files from <root>/sys/fs/cgroup/<group>. `max`, a missing or
// unreadable file and a malformed line all mean no quota at that level. cgroup v1 (its
// `cpu.cfs_quota_us`) is not read. `root` is "/" in the service; the tests feed it fixture trees.
std::optional<unsigned> cgroupCPUQuota(const std::filesystem::path& root);

// What the service uses: affinityCPUs() capped by cgroupCPUQuota("/") (no quota on Windows).
unsigned usableCPUs();

}  // namespace mcpbridge::platform
