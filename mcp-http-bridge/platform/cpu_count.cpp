// The cgroup v2 quota reader: plain file parsing, the same on every platform (only Linux has the
// files, so elsewhere it finds none and reports no quota).
#include "mcp-http-bridge/platform/cpu_count.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace mcpbridge::platform {

namespace {

namespace fs = std::filesystem;

// The group path of the `0::<path>` line (the unified hierarchy), or nullopt.
std::optional<std::string> unifiedGroup(const fs::path& root) {
  std::ifstream in(root / "proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

std::optional<unsigned long long> wholeNumber(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The CPUs one cpu.max allows ("<quota> <period>", or "max <period>"), rounded up; nullopt for
// none or a file that cannot be read.
std::optional<unsigned> quotaOf(const fs::path& file) {
  std::ifstream in(file);
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  const auto q = wholeNumber(quota);
  const auto p = wholeNumber(period);
  if (!q || !p || *p == 0) return std::nullopt;
  const unsigned long long cpus = std::max(1ULL, (*q + *p - 1) / *p);
  return static_cast<unsigned>(std::min<unsigned long long>(cpus, 1U << 20));
}

}  // namespace

std::optional<unsigned> cgroupCPUQuota(const fs::path& root) {
  const std::optional<std::string> group = unifiedGroup(root);
  if (!group || group->empty() || group->front() != '/') return std::nullopt;
  // The group's own path, then each ancestor's up to the hierarchy's root. A path holding ".."
  // is not walked: the kernel never writes one, and it would leave the hierarchy.
  fs::path relative = fs::path(*group).relative_path();
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  const fs::path base = root / "sys/fs/cgroup";
  std::optional<unsigned> smallest;
  for (;;) {
    if (const auto q = quotaOf(base / relative / "cpu.max"); q && (!smallest || *q < *smallest)) smallest = q;
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
  return smallest;
}

unsigned usableCPUs() {
  const unsigned affinity = affinityCPUs();
  const std::optional<unsigned> quota = cgroupCPUQuota("/");
  return quota ? std::min(affinity, *quota) : affinity;
}

}  // namespace mcpbridge::platform
