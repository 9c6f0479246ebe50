// The CPU quota of a cgroup, read from fixture trees laid out like /proc and
// /sys/fs/cgroup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dunvo/config/cpu_count.hpp"

namespace {

namespace fs = std::filesystem;
using dunvo::config::cpu_count::cgroup_cpu_limit;

// Builds a small file tree per test and passes its root to the code under test, so the results do
// not depend on the cgroup of the machine running them.
class CgroupTree : public testing::Test {
 protected:
  void SetUp() override {
    // The test name and the process id keep tests apart when they run in parallel processes.
    root_ = fs::temp_directory_path() /
            ("dunvo-cgroup-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(::getpid()));
    fs::create_directories(root_ / "proc/self");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The path must be relative: joining an absolute one with `/` would drop the root and write to
  // the real system.
  void write(const fs::path& relative, std::string_view text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  // A version 2 process in /app.slice/svc under a cgroup2 mount.
  void v2(std::string_view cpu_max) {
    // The quota is found by joining two files: the cgroup path from here and the mount point from
    // mountinfo give the directory of cpu.max.
    write("proc/self/cgroup", "0::/app.slice/svc\n");
    write("proc/self/mountinfo",
          "24 1 0:22 / /proc rw,nosuid - proc proc rw\n"
          "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n");
    write("sys/fs/cgroup/app.slice/svc/cpu.max", cpu_max);
  }
  // A version 1 process with the cpu controller mounted with cpuacct.
  void v1(std::string_view quota, std::string_view period) {
    // The cpu controller stands between other hierarchies, so the right line has to be picked by
    // controller name and not by position.
    write("proc/self/cgroup", "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n");
    write("proc/self/mountinfo",
          "30 24 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
          "31 24 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n");
    write("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", quota);
    write("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", period);
  }
  fs::path root_;
};

// 150000 / 100000 is 1.5 CPUs, rounded up to 2, which then caps the 8 CPUs.
TEST_F(CgroupTree, Version2QuotaRoundsUp) {
  v2("150000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_), 2u);
  EXPECT_EQ(dunvo::config::cpu_count::cpus_within(8, cgroup_cpu_limit(root_)), 2u);
}

TEST_F(CgroupTree, Version2LargeQuota) {
  v2("1600000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_), 16u);
  // The quota caps the affinity count, never raises it: 8 CPUs stay 8.
  EXPECT_EQ(dunvo::config::cpu_count::cpus_within(8, cgroup_cpu_limit(root_)), 8u);
}

TEST_F(CgroupTree, Version2Unlimited) {
  v2("max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_), std::nullopt);
}

// A period of 0 cannot be divided by, so it counts as no limit instead of failing.
TEST_F(CgroupTree, Version2ZeroPeriodIsNoQuota) {
  v2("50000 0\n");
  EXPECT_EQ(cgroup_cpu_limit(root_), std::nullopt);
}

// 250000 / 100000 is 2.5, rounded up to 3 as in version 2.
TEST_F(CgroupTree, Version1) {
  v1("250000\n", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_), 3u);
}

// Version 1 writes -1 where version 2 writes `max`.
TEST_F(CgroupTree, Version1Unlimited) {
  v1("-1\n", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_), std::nullopt);
}

TEST_F(CgroupTree, MissingFilesMeanNoQuota) {
  EXPECT_EQ(cgroup_cpu_limit(root_), std::nullopt);
  write("proc/self/cgroup", "0::/gone\n");
  write("proc/self/mountinfo", "30 24 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  EXPECT_EQ(cgroup_cpu_limit(root_), std::nullopt);
}

// Runs on the real machine, so only the bounds are known.
TEST(AvailableCpus, AtLeastOneAndNoMoreThanTheMask) {
  const auto n = dunvo::config::cpu_count::available_cpus();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, dunvo::config::cpu_count::affinity_cpus());
}

}  // namespace
