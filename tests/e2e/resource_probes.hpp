// Probes of a process's resources for the end-to-end tests (Linux: /proc and rlimits).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mcpbridge::e2e {

// The targets of a process's open descriptors as /proc/<pid>/fd shows them ("socket:[123]",
// "pipe:[45]", "/dev/null", "anon_inode:[eventfd]"), sorted; empty when the process is gone.
std::vector<std::string> openDescriptors(pid_t pid);
// The CPU time the process has used so far, user and system together, from /proc/<pid>/stat.
std::chrono::milliseconds cpuTime(pid_t pid);
// The children of `parent` with their state letters from /proc ('Z': ended, not reaped yet).
struct ChildState {
  pid_t pid;
  char state;
};
std::vector<ChildState> childrenOf(pid_t parent);
// How many of them are zombies.
std::size_t zombieCount(const std::vector<ChildState>& children);
// Raises this process's soft RLIMIT_NOFILE to at least want where the hard limit allows;
// processes started afterwards inherit it. Returns the soft limit now in force.
std::uint64_t raiseDescriptorLimit(std::uint64_t want);

}  // namespace mcpbridge::e2e
