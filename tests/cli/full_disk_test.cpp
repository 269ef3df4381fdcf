// A working directory on a disk that fills while the plug-in writes its
// label text: the run fails naming the file and the system's reason, and
// with -q the plug-in's own failure line stays off standard error while
// kep-host's message still reaches it. The statistics' CSV and the
// polygons' GeoPackage on a full disk.
#include <gdal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "small_disk.h"

namespace kep_cli_test {
namespace {

using kep_test::SmallDisk;

struct FullDiskCase {
  const char* name;
  bool quiet;
  const char* threads;  // on 6 the label text is written in two parts by a thread of its own
};
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

const FullDiskCase kFullDiskCases[] = {
    {"one_thread", false, "1"},
    {"one_thread_quiet", true, "1"},
    {"threads", false, "6"},
    {"threads_quiet", true, "6"},
};

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, TheRunFailsWithTheSystemsReason) {
  const FullDiskCase& test = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir;
  // 51 kB of gradient fit on the disk; the 300 kB of label text do not.
  write_raster(dir / "input.png", "PNG", 256, 200, 3, GDT_Byte, blocky_pattern(255));
  std::filesystem::create_directories(dir / "disk");
  const SmallDisk disk(dir / "disk", "96k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why_not();

  std::vector<std::string> args = {"run",   "input.png",  "--workdir", "disk/w",
                                   "--sigma", "2",        "--tau",     "3",
                                   "--threads", test.threads, "--no-preview"};
  if (test.quiet) args.push_back("-q");
  const HostResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, 1) << result.err;
  const std::string host_line =
      ": could not write plugins/output/segmentacion.txt: " + std::string(std::strerror(ENOSPC)) +
      "\n";
  const std::size_t found = result.err.find(host_line);
  EXPECT_NE(found, std::string::npos) << result.err;
  EXPECT_EQ(found + host_line.size(), result.err.size()) << "not the last line: " << result.err;
  EXPECT_NE(result.err.find("kep-host: the plug-in failed on input.png (result "),
            std::string::npos)
      << result.err;
  // The plug-in's own line, on its standard error unless kep-host runs quiet.
  const bool plugin_line =
      result.err.find("Failed to save data to file: plugins/output/segmentacion.txt\n") !=
      std::string::npos;
  EXPECT_EQ(plugin_line, !test.quiet) << result.err;
  if (test.quiet) {
    EXPECT_EQ(result.err.rfind("kep-host: ", 0), 0u) << result.err;
  }
  EXPECT_FALSE(exists(dir / "disk/w/plugins/output/segmentacion.txt"));
  EXPECT_TRUE(leftover_parts(dir / "disk").empty());
}

INSTANTIATE_TEST_SUITE_P(LabelText, FullDisk, ::testing::ValuesIn(kFullDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A GeoPackage of polygons (some 880 kB of the shipped photograph's regions)
// on a disk of 300 kB, which takes the empty file but not its rows: the run
// fails naming the file and the system's reason, and leaves neither the
// file nor its temporaries.
TEST(FullDiskPolygons, TheRunFailsWithTheSystemsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir;
  std::filesystem::copy_file(std::string(KEP_SAMPLE_DIR) + "/scene.ppm", dir / "scene.ppm");
  std::filesystem::create_directories(dir / "disk");
  const SmallDisk disk(dir / "disk", "300k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why_not();

  const HostResult result =
      run_host({"run", "scene.ppm", "--workdir", "w", "--sigma", "2", "--tau", "3", "--no-preview",
                "--no-labels", "--polygons", "disk/regions.gpkg", "-q"},
               dir.path());
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.err.rfind("kep-host: cannot write the polygons disk/regions.gpkg: ", 0), 0u)
      << result.err;
  EXPECT_NE(result.err.find("full"), std::string::npos) << result.err;
  EXPECT_FALSE(exists(dir / "disk/regions.gpkg"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "disk")) << "temporaries left on the disk";
}

// The statistics' CSV, which kep-host writes itself, on a disk too small
// for it: the run fails naming the file and the system's reason, and
// leaves nothing of it behind.
TEST(FullDiskStatistics, TheRunFailsWithTheSystemsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir;
  write_raster(dir / "input.png", "PNG", 256, 200, 3, GDT_Byte, blocky_pattern(255));
  std::filesystem::create_directories(dir / "disk");
  const SmallDisk disk(dir / "disk", "16k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why_not();
  const HostResult result =
      run_host({"run", "input.png", "--workdir", "w", "--sigma", "1", "--tau", "1",
                "--no-preview", "--stats", "disk/regions.csv", "-q"},
               dir.path());
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("kep-host: cannot write the statistics disk/regions.csv: " +
                            std::string(std::strerror(ENOSPC))),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(exists(dir / "disk/regions.csv"));
  EXPECT_TRUE(leftover_parts(dir / "disk").empty());
}

}  // namespace
}  // namespace kep_cli_test
