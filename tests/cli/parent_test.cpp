// kep-host ends with the process that started it: the runs of a batch killed
// outright, and a run started with --parent-pid whose parent is killed, do
// not run on holding their working directories; a rerun finds them free.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_support.h"

namespace kep_cli_test {
namespace {

std::vector<std::string> fake_batch(const std::vector<std::string>& images) {
  std::vector<std::string> args = {"batch"};
  args.insert(args.end(), images.begin(), images.end());
  args.insert(args.end(), {"--out", "r", "-j", "2", "--plugin", KEP_FAKE_PLUGIN_PATH});
  return args;
}

class EndsWithParent : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.png", "b.png", "c.png"})
      write_raster(dir_ / name, "PNG", 8, 6, 3, GDT_Byte, blocky_pattern(255));
  }
  TempDir dir_;
};

TEST_F(EndsWithParent, RunsOfAKilledBatchEndAndARerunFindsTheirDirectoriesFree) {
  HostProcess batch(fake_batch({"a.png", "b.png", "c.png"}), dir_.path(),
                    {{"KEP_FAKE_MODE", "slow"}});
  const long a = lock_holder(dir_ / "r/a");
  const long b = lock_holder(dir_ / "r/b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  batch.signal(SIGKILL);
  EXPECT_EQ(batch.wait().status, 128 + SIGKILL);
  EXPECT_TRUE(wait_for_end(a)) << "the run of a.png outlived its batch";
  EXPECT_TRUE(wait_for_end(b)) << "the run of b.png outlived its batch";
  // Asked to stop, they removed the temporary file they had under way.
  EXPECT_TRUE(leftover_parts(dir_.path()).empty());

  const HostResult rerun = run_host(fake_batch({"a.png", "b.png", "c.png"}), dir_.path());
  EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_NE(rerun.out.find("3 images: 3 segmented, 0 failed"), std::string::npos) << rerun.out;
}

// A process that starts kep-host with the arguments given and the option
// --parent-pid=<its own pid> added, then waits for it (sh, as a program that
// runs kep-host would).
class Starter {
 public:
  Starter(const std::vector<std::string>& args, const std::string& cwd, const char* fake_mode) {
    std::vector<std::string> text = {"sh", "-c", "\"$0\" \"$@\" --parent-pid=$$ & wait",
                                     KEP_HOST_PATH};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("KEP_FAKE_MODE", fake_mode, 1);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execv("/bin/sh", argv.data());
      ::_exit(127);
    }
  }
  ~Starter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Starter(const Starter&) = delete;
  Starter& operator=(const Starter&) = delete;
  // Kills the process outright and waits for it.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(EndsWithParent, RunStartedWithParentPidEndsWhenItsParentIsKilled) {
  Starter starter({"run", "a.png", "--plugin", KEP_FAKE_PLUGIN_PATH, "--workdir", "w",
                   "--no-preview"},
                  dir_.path(), "slow");
  const long run = lock_holder(dir_ / "w");
  ASSERT_GT(run, 0);
  starter.kill();
  EXPECT_TRUE(wait_for_end(run)) << "the run outlived the process that started it";
  EXPECT_TRUE(leftover_parts(dir_.path()).empty());
  EXPECT_FALSE(exists(dir_ / "w/labels.tif"));

  const HostResult again = run_host(
      {"run", "a.png", "--plugin", KEP_FAKE_PLUGIN_PATH, "--workdir", "w", "-q"}, dir_.path());
  EXPECT_EQ(again.status, 0) << again.err;
}

// The parent that --parent-pid names must be the one that started kep-host:
// gone already, the run ends at once as its signal would end it, before it
// touches anything; alive but another process, it is refused.
TEST_F(EndsWithParent, ParentPidThatIsNotTheParent) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::vector<std::string> run = {"run", "a.png", "--plugin", KEP_FAKE_PLUGIN_PATH,
                                        "--workdir", "w", "--json"};
  std::vector<std::string> args = run;
  args.push_back("--parent-pid=" + std::to_string(gone));
  const HostResult orphan = run_host(args, dir_.path());
  EXPECT_EQ(orphan.status, 128 + SIGTERM) << orphan.err;
  EXPECT_EQ(orphan.out, "");
  EXPECT_FALSE(exists(dir_ / "w"));

  args = run;
  args.push_back("--parent-pid=1");
  const HostResult other = run_host(args, dir_.path());
  EXPECT_EQ(other.status, 1) << other.err;
  EXPECT_NE(other.err.find("kep-host: --parent-pid 1 is not the process that started kep-host "
                           "(that is process " +
                           std::to_string(::getpid()) + ")"),
            std::string::npos)
      << other.err;
  EXPECT_FALSE(exists(dir_ / "w"));
}

}  // namespace
}  // namespace kep_cli_test
