// One run at a time in a working directory, and nothing half-written left
// behind: two processes on one directory (the second refused, naming the
// first, or waiting with --wait), a run interrupted midway, and what a
// killed run left for the next.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_support.h"

namespace kep_cli_test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> fake_run(const std::string& workdir) {
  return {"run", "a.png", "--plugin", KEP_FAKE_PLUGIN_PATH, "--workdir", workdir, "--no-preview"};
}

class WorkdirLock : public ::testing::Test {
 protected:
  void SetUp() override {
    write_raster(dir_ / "a.png", "PNG", 8, 6, 3, GDT_Byte, blocky_pattern(255));
  }
  TempDir dir_;
};

TEST_F(WorkdirLock, SecondRunIsRefusedNamingTheFirstAndSucceedsOnceItIsGone) {
  HostProcess first(fake_run("w"), dir_.path(), {{"KEP_FAKE_MODE", "slow"}});
  ASSERT_TRUE(wait_for_text(dir_ / "w/kep-host.lock", std::to_string(first.pid())));
  const HostResult second = run_host(fake_run("w"), dir_.path());
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_EQ(second.err, "kep-host: the working directory w is in use by another kep-host run "
                        "(process " +
                            std::to_string(first.pid()) +
                            "); wait for it with --wait, or choose another --workdir\n");
  // Another directory is free meanwhile.
  EXPECT_EQ(run_host(fake_run("v"), dir_.path()).status, 0);

  // Interrupted, the first run removes the temporary file it had under way
  // and ends as the signal says.
  first.signal(SIGTERM);
  const HostResult ended = first.wait();
  EXPECT_EQ(ended.status, 128 + SIGTERM) << ended.err;
  EXPECT_TRUE(leftover_parts(dir_.path()).empty());
  EXPECT_FALSE(exists(dir_ / "w/labels.tif"));

  const HostResult third = run_host(fake_run("w"), dir_.path());
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_TRUE(exists(dir_ / "w/labels.tif"));
}

TEST_F(WorkdirLock, WaitWaitsForTheFirstRun) {
  HostProcess first(fake_run("w"), dir_.path(), {{"KEP_FAKE_MODE", "slow"}});
  ASSERT_TRUE(wait_for_text(dir_ / "w/kep-host.lock", std::to_string(first.pid())));
  std::vector<std::string> args = fake_run("w");
  args.push_back("--wait");
  HostProcess second(args, dir_.path());
  EXPECT_TRUE(wait_for_text(second.err_path(),
                            "kep-host: waiting for process " + std::to_string(first.pid())));
  // The first run ends; the second then takes the directory and runs.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait().status, 128 + SIGTERM);
  const HostResult second_result = second.wait();
  EXPECT_EQ(second_result.status, 0) << second_result.err;
  EXPECT_TRUE(exists(dir_ / "w/labels.tif"));
}

// --wait-timeout bounds the wait: too short, the second run fails saying how
// long it waited; long enough, it runs once the first has ended.
TEST_F(WorkdirLock, WaitTimeoutWaitsABoundedTime) {
  HostProcess first(fake_run("w"), dir_.path(), {{"KEP_FAKE_MODE", "slow"}});
  ASSERT_TRUE(wait_for_text(dir_ / "w/kep-host.lock", std::to_string(first.pid())));
  const std::string holder = std::to_string(first.pid());
  std::vector<std::string> args = fake_run("w");
  args.insert(args.end(), {"--wait-timeout", "0.5"});
  const auto start = std::chrono::steady_clock::now();
  const HostResult short_wait = run_host(args, dir_.path());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(short_wait.status, 1) << short_wait.err;
  EXPECT_EQ(short_wait.err,
            "kep-host: waiting for process " + holder +
                ", which runs in this working directory\n"
                "kep-host: the working directory w is still in use by another kep-host run "
                "(process " +
                holder + ") after 0.5 s of waiting; wait longer with --wait-timeout, or choose "
                "another --workdir\n");

  args = fake_run("w");
  args.insert(args.end(), {"--wait-timeout=60"});
  HostProcess second(args, dir_.path());
  EXPECT_TRUE(wait_for_text(second.err_path(), "kep-host: waiting for process " + holder));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait().status, 128 + SIGTERM);
  const HostResult second_result = second.wait();
  EXPECT_EQ(second_result.status, 0) << second_result.err;
  EXPECT_TRUE(exists(dir_ / "w/labels.tif"));
}

// Interrupted while the plug-in writes its files (the saver's "*.part" and
// a result file ".kep-XXXXXX" of the plug-in's under way), a run removes
// them and ends as the signal says; a user's file of a like name stays.
class InterruptedRun : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    write_raster(dir_ / "a.png", "PNG", 8, 6, 3, GDT_Byte, blocky_pattern(255));
  }
  TempDir dir_;
};

TEST_P(InterruptedRun, LeavesNoTemporaryOfThePlugin) {
  fs::create_directories(dir_ / "w/plugins/output");
  std::ofstream(dir_ / "w/plugins/output/.kep-notes") << "notes";
  std::vector<std::string> args = fake_run("w");
  args.push_back("--json");  // the plug-in's messages on standard error
  HostProcess run(args, dir_.path(), {{"KEP_FAKE_MODE", "slow"}});
  ASSERT_TRUE(wait_for_text(run.err_path(), "fake: files under way"));
  run.signal(GetParam());
  EXPECT_EQ(run.wait().status, 128 + GetParam());
  EXPECT_EQ(leftover_parts(dir_.path()), std::vector<std::string>{dir_ / "w/plugins/output/.kep-notes"});
  EXPECT_EQ(read_text(dir_ / "w/plugins/output/.kep-notes"), "notes");
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRun, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

// A private directory as a killed run leaves it: the exact name, kep-host's
// owner marker and a half-written file.
void make_stale_private_dir(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / ".kep-host-owner");
  std::ofstream(dir / "labels.tif") << "half";
}

// What a killed run leaves (its private directory, the saver's "*.part" and
// the plug-in's temporaries in plugins/output) does not stop the next run,
// which clears it away.
TEST_F(WorkdirLock, StaleTemporariesOfAKilledRunAreClearedByTheNext) {
  make_stale_private_dir(dir_ / "w/.kepA1b2C3");
  // Killed between mkdtemp and the marker: empty, unmarked, mode 0700.
  fs::create_directories(dir_ / "w/.kepQ1w2E3");
  fs::permissions(dir_ / "w/.kepQ1w2E3", fs::perms::owner_all);
  fs::create_directories(dir_ / "w/plugins/output/.kepR4t5Y6");
  fs::permissions(dir_ / "w/plugins/output/.kepR4t5Y6", fs::perms::owner_all);
  std::ofstream(dir_ / "w/plugins/output/segmentacion.txt.part") << "1 2";
  std::ofstream(dir_ / "w/plugins/output/.kep-a1b2c3") << "1 2";
  const HostResult run = run_host({"run", "a.png", "--workdir", "w", "--sigma", "2", "-q"},
                                  dir_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(leftover_parts(dir_.path()).empty());
  EXPECT_FALSE(exists(dir_ / "w/.kepQ1w2E3"));
  EXPECT_FALSE(exists(dir_ / "w/plugins/output/.kepR4t5Y6"));
  EXPECT_TRUE(exists(dir_ / "w/plugins/output/RCMG.pgm"));
}

// A run whose image cannot be read still clears what a killed run left in
// its working directory; where there is none yet, it makes none.
TEST_F(WorkdirLock, RunThatFailsToReadClearsStaleTemporariesAndMakesNothing) {
  make_stale_private_dir(dir_ / "w/.kepA1b2C3");
  std::ofstream(dir_ / "bad.png") << "not a picture";
  const HostResult failed = run_host({"run", "bad.png", "--workdir", "w", "-q"}, dir_.path());
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_FALSE(exists(dir_ / "w/.kepA1b2C3"));
  EXPECT_FALSE(exists(dir_ / "w/plugins"));

  const HostResult fresh = run_host({"run", "bad.png", "--workdir", "v", "-q"}, dir_.path());
  EXPECT_EQ(fresh.status, 1) << fresh.err;
  EXPECT_FALSE(exists(dir_ / "v"));
}

// Names that only look like kep-host's or the plug-in's temporaries are the
// user's: a run in that directory leaves every one of them, and what they
// hold, as it was. A link is not followed, even to a marked directory.
TEST_F(WorkdirLock, LookalikesOfTemporariesAreLeftAlone) {
  const fs::path w = dir_ / "w";
  make_stale_private_dir(dir_ / "elsewhere/.kepZ9y8X7");
  std::ofstream(dir_ / "elsewhere/kept.txt") << "kept";
  const std::vector<std::string> folders = {
      ".kepler", ".kep_backup", ".kepABCDEF", ".kepAB12", ".kepABCDEF1", ".kep-a1b2c3",
      "plugins/output/.kep-yyyyyy", "plugins/output/.kepGHIJKL", "plugins/output/RCMG.pgm.part.d",
      "plugins/output/RCMG.pgm.part"};
  for (const std::string& folder : folders) {
    fs::create_directories(w / folder);
    std::ofstream(w / folder / "notes.txt") << "notes";
  }
  // A marker alone does not make a directory of another name ours, nor
  // mkdtemp's mode one that holds anything.
  for (const char* folder : {".kepAB12", ".kepABCDEF1"}) std::ofstream(w / folder / ".kep-host-owner");
  fs::permissions(w / ".kepABCDEF", fs::perms::owner_all);
  fs::permissions(w / "plugins/output/.kepGHIJKL", fs::perms::owner_all);
  const std::vector<std::string> files = {
      "plugins/output/.kep-a1b2c3d", "plugins/output/.kep-A1B2C3", "plugins/output/.kep-a1b2",
      "plugins/output/notes.part", "plugins/output/RCMG.pgm.part.bak", ".kep-host-owner"};
  for (const std::string& file : files) std::ofstream(w / file) << "notes";
  fs::create_directory_symlink(dir_ / "elsewhere/.kepZ9y8X7", w / ".kepLink01");
  fs::create_symlink(dir_ / "elsewhere/kept.txt", w / "plugins/output/.kep-zzzzzz");

  const HostResult run = run_host({"run", "a.png", "--workdir", "w", "--sigma", "2", "-q"},
                                  dir_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  for (const std::string& folder : folders)
    EXPECT_EQ(read_text(w / folder / "notes.txt"), "notes") << folder;
  for (const std::string& file : files) EXPECT_EQ(read_text(w / file), "notes") << file;
  EXPECT_TRUE(fs::is_symlink(w / ".kepLink01"));
  EXPECT_TRUE(exists(dir_ / "elsewhere/.kepZ9y8X7/labels.tif"));
  EXPECT_TRUE(fs::is_symlink(w / "plugins/output/.kep-zzzzzz"));
  EXPECT_EQ(read_text(dir_ / "elsewhere/kept.txt"), "kept");
}

}  // namespace
}  // namespace kep_cli_test
