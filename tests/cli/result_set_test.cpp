// What a run leaves in its working directory is one run's complete set of
// files: the earlier run's when this one fails (a later output that cannot
// be written, a disk that fills up midway), this run's when it succeeds,
// never the plug-in's files of one image beside the pictures of another.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "small_disk.h"
#include "failures.h"
#include "output_paths.h"
#include "temporaries.h"

namespace kep_cli_test {
namespace {

namespace fs = std::filesystem;

// Every file under dir (the lock file aside) by its path relative to dir,
// with what it holds.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().filename() != "kep-host.lock")
      files[fs::relative(entry.path(), dir).string()] = read_text(entry.path().string());
  return files;
}

// Expects the files under two directories (see files_under) to be the same
// names with the same bytes, naming those that differ.
void expect_same_files(const std::map<std::string, std::string>& actual,
                       const std::map<std::string, std::string>& expected) {
  for (const auto& [name, bytes] : expected) {
    const auto found = actual.find(name);
    if (found == actual.end())
      ADD_FAILURE() << name << " is missing";
    else if (found->second != bytes)
      ADD_FAILURE() << name << " differs";
  }
  for (const auto& [name, bytes] : actual)
    if (!expected.count(name)) ADD_FAILURE() << name << " is not expected";
}

// A picture of noise: regions of a pixel or two, so that the plug-in's
// files and the preview grow with every pixel.
Pattern noise() {
  return [](int b, int r, int c) {
    uint64_t x = (static_cast<uint64_t>(r) << 40) + (static_cast<uint64_t>(c) << 8) + b;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;  // splitmix64's finaliser
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return static_cast<double>((x ^ (x >> 31)) % 256);
  };
}

std::vector<std::string> run_args(const std::string& image, const std::string& workdir,
                                  std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"run", image, "--workdir", workdir, "--sigma", "1",
                                   "--tau", "2", "-q"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Image b's polygons fail once its preview, labels and the plug-in's files
// are written (files beyond 100 kB fail as on a full disk: b's GeoPackage
// takes about 300 kB, its other files less than 11 kB each): every file of
// image a's run stays as it was, and b's JSON lists none of b's files, as
// none is kept. A run of c then leaves c's set, the same bytes as c's run in
// a fresh directory (the GeoPackage's date fixed).
TEST(ResultSet, AFailingLaterOutputKeepsTheEarlierSetAndASuccessReplacesAllOfIt) {
  TempDir dir;
  write_raster(dir / "a.tif", "GTiff", 40, 30, 1, GDT_Byte, blocky_pattern(200));
  write_raster(dir / "b.tif", "GTiff", 60, 40, 1, GDT_Byte, noise());
  write_raster(dir / "c.tif", "GTiff", 30, 40, 1, GDT_Byte, noise());
  auto files_in = [](const std::string& workdir) {
    return std::vector<std::string>{"--labels", workdir + "/labels.bil", "--polygons",
                                    workdir + "/regions.gpkg", "--plugin-files", "--config",
                                    "OGR_CURRENT_DATE", "2000-01-01T00:00:00.000Z"};
  };

  const HostResult a = run_host(run_args("a.tif", "w", files_in("w")), dir.path());
  ASSERT_EQ(a.status, 0) << a.err;
  const auto a_files = files_under(dir / "w");
  ASSERT_TRUE(a_files.count("plugins/output/segmentacion.txt") && a_files.count("preview.png") &&
              a_files.count("labels.bil") && a_files.count("regions.gpkg"));

  HostSetting small_files;
  small_files.file_size_limit = 100000;
  std::vector<std::string> b_args = run_args("b.tif", "w", files_in("w"));
  b_args.push_back("--json");
  const HostResult b = run_host(b_args, dir.path(), small_files);
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(b.err.find("cannot write the polygons w/regions.gpkg"), std::string::npos) << b.err;
  const nlohmann::json report = nlohmann::json::parse(b.out);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["outputs"], nlohmann::json({{"workdir", dir / "w"}}));
  expect_same_files(files_under(dir / "w"), a_files);

  ASSERT_EQ(run_host(run_args("c.tif", "fresh", files_in("fresh")), dir.path()).status, 0);
  const HostResult c = run_host(run_args("c.tif", "w", files_in("w")), dir.path());
  ASSERT_EQ(c.status, 0) << c.err;
  expect_same_files(files_under(dir / "w"), files_under(dir / "fresh"));
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
}

// A set whose second file cannot be moved into place (a directory has come
// to its name): the first is in place and the set says so, the second is not.
TEST(ResultSet, ACommitThatFailsMidwayTellsWhatItPutInPlace) {
  TempDir dir;
  kep_host::OutputSet set;
  for (const char* name : {"first.txt", "second.txt"})
    std::ofstream(set.add(dir / name, "a file").temp()) << name;
  fs::create_directories(dir / "second.txt/inside");
  EXPECT_THROW(set.commit(), kep_host::Failure);
  EXPECT_EQ(read_text(dir / "first.txt"), "first.txt");
  EXPECT_TRUE(set.was_placed(dir / "first.txt"));
  EXPECT_FALSE(set.was_placed(dir / "second.txt"));
  EXPECT_EQ(set.placed().size(), 1u);
  EXPECT_TRUE(fs::is_directory(dir / "second.txt/inside"));
}

// A run that makes fewer files than the earlier one takes away the earlier
// files it does not replace, the ones that run recorded as its own and that
// are still the files it wrote, also after a failed run in between; a
// user's file, also one put in place of a file of that run, stays.
TEST(ResultSet, ASuccessLeavesNoFileOfTheEarlierSetBesideItsOwn) {
  TempDir dir;
  write_raster(dir / "a.tif", "GTiff", 40, 30, 1, GDT_Byte, blocky_pattern(200));
  write_raster(dir / "c.tif", "GTiff", 30, 40, 1, GDT_Byte, noise());
  const std::vector<std::string> fewer = {"--no-preview", "--no-labels"};
  ASSERT_EQ(run_host(run_args("c.tif", "fresh", fewer), dir.path()).status, 0);
  auto expected = files_under(dir / "fresh");

  for (const bool user_labels : {false, true}) {
    SCOPED_TRACE(user_labels ? "the user's labels.tif" : "the earlier run's files only");
    fs::remove_all(dir / "w");
    const HostResult a = run_host(run_args("a.tif", "w"), dir.path());
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_TRUE(exists(dir / "w/preview.png") && exists(dir / "w/labels.tif"));
    std::ofstream(dir / "w/notes.txt") << "mine";
    std::ofstream(dir / "bad.tif") << "not a raster";
    EXPECT_EQ(run_host(run_args("bad.tif", "w"), dir.path()).status, 1);
    if (user_labels) {
      std::ofstream(dir / "w/mine.tif") << "my labels";
      fs::rename(dir / "w/mine.tif", dir / "w/labels.tif");
    }
    const HostResult c = run_host(run_args("c.tif", "w", fewer), dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    auto with_users = expected;
    with_users["notes.txt"] = "mine";
    if (user_labels) with_users["labels.tif"] = "my labels";
    expect_same_files(files_under(dir / "w"), with_users);
  }
}

// The tester's case: image b's run into a's folder on a disk with room for
// b's plug-in files but not for its preview. The run fails for want of
// space and a's files all stay.
TEST(ResultSet, ADiskFullMidwayKeepsTheEarlierSet) {
  TempDir dir;
  write_raster(dir / "a.png", "PNG", 8, 6, 3, GDT_Byte, blocky_pattern(255));
  write_raster(dir / "b.png", "PNG", 200, 150, 3, GDT_Byte, noise());
  fs::create_directories(dir / "w");
  const kep_test::SmallDisk disk(dir / "w", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (" << disk.why_not() << ")";

  // What b's run writes, measured in another folder.
  ASSERT_EQ(run_host(run_args("b.png", "measure"), dir.path()).status, 0);
  const auto b_files = files_under(dir / "measure");
  std::size_t plugin_pages = 0;
  for (const auto& [name, bytes] : b_files)
    if (name.rfind("plugins/output/", 0) == 0) plugin_pages += (bytes.size() + 4095) / 4096;
  const std::size_t later_pages = (b_files.at("preview.png").size() + 4095) / 4096 +
                                  (b_files.at("labels.tif").size() + 4095) / 4096;
  constexpr std::size_t kSpare = 4;
  ASSERT_GT(later_pages, 2 * kSpare);

  const HostResult a = run_host(run_args("a.png", "w"), dir.path());
  ASSERT_EQ(a.status, 0) << a.err;
  const auto a_files = files_under(dir / "w");
  // Room for b's plug-in files and a few pages more, not for its preview
  // and labels.
  struct statvfs disk_space {};
  ASSERT_EQ(::statvfs((dir / "w").c_str(), &disk_space), 0);
  const std::size_t free_pages = disk_space.f_bavail * disk_space.f_frsize / 4096;
  ASSERT_GT(free_pages, plugin_pages + kSpare);
  {
    std::ofstream ballast(dir / "w/ballast", std::ios::binary);
    ballast << std::string((free_pages - plugin_pages - kSpare) * 4096, 'x');
  }
  const HostResult b = run_host(run_args("b.png", "w"), dir.path());
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(b.err.find("No space left on device"), std::string::npos) << b.err;
  auto after = files_under(dir / "w");
  after.erase("ballast");
  expect_same_files(after, a_files);
  EXPECT_TRUE(leftover_parts(dir / "w").empty());
}

// SIGTERM while the set is put in place (a ScopedSignalHold on) waits for
// the hold to go, whether it comes to this thread or to another one: then
// the run's private directories go and the signal ends the process.
TEST(ResultSet, ASignalDuringTheCommitTakesEffectOnceItIsDone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a new process: the directory is
  // handed over by the environment.
  std::optional<TempDir> made;
  if (!std::getenv("KEP_HOLD_TEST_DIR")) {
    made.emplace();
    ::setenv("KEP_HOLD_TEST_DIR", made->path().c_str(), 1);
  }
  const fs::path dir = std::getenv("KEP_HOLD_TEST_DIR");
  for (const bool other_thread : {false, true}) {
    EXPECT_EXIT(
        {
          kep_host::PrivateDir staging(dir.string(), "");
          {
            kep_host::ScopedSignalHold hold;
            if (other_thread)
              std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
            else
              ::raise(SIGTERM);
            std::ofstream(dir / "during") << staging.path();
          }
          std::ofstream(dir / "after");
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    const std::string staged = read_text(dir / "during");
    EXPECT_EQ(staged.rfind((dir / ".kep").string(), 0), 0u) << other_thread;
    EXPECT_FALSE(exists(staged)) << other_thread;
    EXPECT_FALSE(exists(dir / "after")) << other_thread;
    fs::remove(dir / "during");
  }
  if (made) ::unsetenv("KEP_HOLD_TEST_DIR");
}

}  // namespace
}  // namespace kep_cli_test
