// The CPUs the process may use: the affinity mask, and the cgroup v2 quota read from fixture trees.
#include <sched.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "mcp-http-bridge/platform/cpu_count.hpp"

namespace mcpbridge::platform {
namespace {

namespace fs = std::filesystem;

// sched_getaffinity(0) reads the calling thread's mask: a thread pinned to one CPU sees one.
TEST(CPUCount, AffinityFollowsTheCallingThreadsMask) {
  // The mask the test itself runs under, which may be narrower than the machine. The expected
  // count comes from it, not from the hardware.
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(affinityCPUs(), static_cast<unsigned>(CPU_COUNT(&mine)));
  unsigned pinned = 0;
  // Pinning happens in a thread of its own, so the test's thread keeps its mask. The join comes
  // before pinned is read.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the first CPU of the current mask, as CPU 0 may not be among those allowed.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    // If pinning fails, pinned stays 0 and the check below fails, so a refused call cannot pass
    // unnoticed.
    if (::sched_setaffinity(0, sizeof one, &one) == 0) pinned = affinityCPUs();
  }).join();
  EXPECT_EQ(pinned, 1U);
}

// A fixture tree: /proc/self/cgroup and the cpu.max files, each given by its path under
// sys/fs/cgroup ("" for the hierarchy's root).
class Tree {
 public:
  Tree(const std::string& cgroupFile, const std::map<std::string, std::string>& cpuMax) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string. Each tree
    // gets a directory of its own.
    std::string tmpl = (fs::temp_directory_path() / "mhb-cgroup-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    fs::create_directories(root_ / "proc/self");
    std::ofstream(root_ / "proc/self/cgroup") << cgroupFile;
    for (const auto& [group, text] : cpuMax) {
      // An empty group adds no component, so the file lands in the hierarchy's root.
      const fs::path dir = root_ / "sys/fs/cgroup" / group;
      fs::create_directories(dir);
      // The stream is a temporary, closed at the end of the statement, so the file is complete
      // before anything reads it.
      std::ofstream(dir / "cpu.max") << text;
    }
  }
  ~Tree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Each cpu.max holds a quota and a period, and their quotient rounded up is the number of CPUs.
// The smallest along the path to the root wins.
TEST(CPUCount, CgroupQuotaIsTheSmallestAlongTheGroupsAncestors) {
  const std::string group = "0::/system.slice/mhb.service\n";
  struct Case {
    const char* name;
    std::string cgroupFile;
    // Groups not listed get no cpu.max, and the search goes on past them to their ancestors.
    std::map<std::string, std::string> cpuMax;
    std::optional<unsigned> want;
  };
  // 150000/100000 is 1.5 and gives 2; 10000/100000 is 0.1 and gives 1; 4 in the group and 3 above
  // it give 3. A period of 0 counts as malformed, so it gives no quota.
  const Case cases[] = {
      {"no quota anywhere", group, {{"system.slice/mhb.service", "max 100000\n"}, {"system.slice", "max 100000\n"}}, {}},
      {"the group's own", group, {{"system.slice/mhb.service", "200000 100000\n"}}, 2U},
      {"a fraction rounds up", group, {{"system.slice/mhb.service", "150000 100000\n"}}, 2U},
      {"below one CPU is one", group, {{"system.slice/mhb.service", "10000 100000\n"}}, 1U},
      {"an ancestor's smaller quota",
       group,
       {{"system.slice/mhb.service", "400000 100000\n"}, {"system.slice", "300000 100000\n"}},
       3U},
      {"the hierarchy's root counts too", group, {{"", "100000 100000\n"}, {"system.slice", "max 100000"}}, 1U},
      {"the group at the root", "0::/\n", {{"", "250000 100000\n"}}, 3U},
      {"v1 lines are not read", "4:cpu,cpuacct:/x\n", {{"", "100000 100000\n"}}, {}},
      {"v1 lines beside the v2 one", "4:cpu,cpuacct:/x\n" + group, {{"system.slice", "500000 100000\n"}}, 5U},
      {"a malformed file is no quota", group, {{"system.slice/mhb.service", "lots\n"}, {"system.slice", "0 0\n"}}, {}},
      {"no cgroup file line", "", {{"", "100000 100000\n"}}, {}},
      {"a path that leaves the hierarchy", "0::/../../etc\n", {{"", "100000 100000\n"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree(c.cgroupFile, c.cpuMax);
    EXPECT_EQ(cgroupCPUQuota(tree.root()), c.want);
  }
  // A missing root means no quota, not an error.
  EXPECT_EQ(cgroupCPUQuota("/no/such/root"), std::nullopt);
}

}  // namespace
}  // namespace mcpbridge::platform
