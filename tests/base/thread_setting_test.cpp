// The usable CPUs: the cgroup quota read from v2's cpu.max or v1's
// cpu.cfs_quota_us / cpu.cfs_period_us, over fake cgroup file systems.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/thread_setting.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory standing for /sys/fs/cgroup, removed at the end.
class FakeCgroup : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate
    // processes out of each other's tree.
    root_ = fs::temp_directory_path() /
            ("kep-cgroup-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Each call truncates the file, so a later write replaces the earlier text; the temporary stream
  // closes at the end of the statement, so the text is on disk before the code under test reads
  // it.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name) << text;
  }
  fs::path root_;
};

TEST_F(FakeCgroup, V2CpuMaxRoundsTheQuotaUp) {
  struct Case {
    const char* text;
    unsigned cpus;
  };
  // Quota, then period: 150000 / 100000 is 1.5 and gives 2, and 1 / 1000000 still gives 1. 0
  // stands for no quota, which "max", a zero quota, a zero period and unreadable text all give; a
  // huge ratio stops at 1024.
  const std::vector<Case> cases = {{"max 100000\n", 0},     {"50000 100000\n", 1},
                                   {"100000 100000\n", 1},  {"150000 100000\n", 2},
                                   {"400000 100000\n", 4},  {"1 1000000\n", 1},
                                   {"0 100000\n", 0},       {"garbage\n", 0},
                                   {"200000 0\n", 0},       {"999999999 1\n", 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write("cpu.max", c.text);
    EXPECT_EQ(kep::base::cgroup_cpus(root_.string()), c.cpus);
  }
}

TEST_F(FakeCgroup, V1QuotaAndPeriodInTheCpuController) {
  for (const char* dir : {"cpu/", "cpu,cpuacct/", ""}) {
    SCOPED_TRACE(dir);
    // Drops the previous directory's files, which could otherwise answer for this one; write()
    // makes the root again.
    fs::remove_all(root_);
    write(std::string(dir) + "cpu.cfs_period_us", "100000\n");
    write(std::string(dir) + "cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(kep::base::cgroup_cpus(root_.string()), 0u);  // no quota
    // 250000 / 100000 is 2.5, rounded up to 3.
    write(std::string(dir) + "cpu.cfs_quota_us", "250000\n");
    EXPECT_EQ(kep::base::cgroup_cpus(root_.string()), 3u);
  }
}

TEST_F(FakeCgroup, TheQuotaCapsTheAffinity) {
  EXPECT_EQ(kep::base::cgroup_cpus(root_.string()), 0u);  // no file: no quota
  EXPECT_EQ(kep::base::usable_cpus(root_.string()), kep::base::affinity_cpus());
  write("cpu.max", "100000 100000\n");
  // One CPU's worth of quota gives 1 however many CPUs the machine running the test has.
  EXPECT_EQ(kep::base::usable_cpus(root_.string()), 1u);
  write("cpu.max", "max 100000\n");
  EXPECT_EQ(kep::base::usable_cpus(root_.string()), kep::base::affinity_cpus());
  // A quota above the affinity leaves the affinity.
  write("cpu.max", std::to_string(100000ull * (kep::base::affinity_cpus() + 3)) + " 100000\n");
  // With an affinity of 4, the quota is 700000 / 100000, or 7 CPUs, and 4 comes back.
  EXPECT_EQ(kep::base::usable_cpus(root_.string()), kep::base::affinity_cpus());
}

}  // namespace
