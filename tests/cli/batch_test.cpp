// kep-host batch: every image in its own working directory, a corrupt one
// among good ones fails alone, and the closing table tells which.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"

namespace kep_cli_test {
namespace {

// The table row of an image: its line of standard output.
std::string row_of(const std::string& out, const std::string& image) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(image + " ", 0) == 0) return line;
  return {};
}

TEST(Batch, CorruptImageFailsAloneAndTheOthersMatchSingleRuns) {
  TempDir dir;
  write_raster(dir / "first.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  write_raster(dir / "second.tif", "GTiff", 30, 40, 2, GDT_UInt16, blocky_pattern(50000));
  std::ofstream(dir / "broken.png", std::ios::binary) << "\x89PNG\r\n\x1a\nnot really";
  const std::vector<std::string> images = {"first.png", "broken.png", "second.tif"};

  const HostResult batch = run_host({"batch", "first.png", "broken.png", "second.tif", "--out",
                                     "results", "--jobs", "2", "--sigma", "2", "--tau", "3"},
                                    dir.path());
  EXPECT_EQ(batch.status, 1) << batch.out << batch.err;
  EXPECT_NE(row_of(batch.out, "first.png").find(" ok "), std::string::npos) << batch.out;
  EXPECT_NE(row_of(batch.out, "second.tif").find(" ok "), std::string::npos) << batch.out;
  EXPECT_NE(row_of(batch.out, "broken.png").find(" FAILED "), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("broken.png: cannot read broken.png"), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("3 images: 2 segmented, 1 failed"), std::string::npos) << batch.out;
  // No terminal, so no progress bar.
  EXPECT_EQ(batch.err.find('['), std::string::npos) << batch.err;

  for (const char* stem : {"first", "second"}) {
    const std::string work = dir / ("results/" + std::string(stem));
    for (const char* name : {"plugins/output/RCMG.pgm", "plugins/output/segmentacion.txt",
                             "plugins/output/lineasKEP.pgm", "plugins/output/RCMG-cpu.pnm",
                             "preview.png", "labels.tif", "kep-host.log"})
      EXPECT_TRUE(exists(work + "/" + name)) << work << "/" << name;
  }
  EXPECT_FALSE(exists(dir / "results/broken/labels.tif"));

  // Each batch result equals a run of that image on its own.
  for (const auto& [image, stem] : {std::pair{"first.png", "first"}, {"second.tif", "second"}}) {
    const HostResult single = run_host({"run", image, "--workdir", std::string("single-") + stem,
                                        "--sigma", "2", "--tau", "3", "-q", "--no-preview"},
                                       dir.path());
    ASSERT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(labels_of(read_raster(dir / ("results/" + std::string(stem) + "/labels.tif"))),
              labels_of(read_raster(dir / ("single-" + std::string(stem) + "/labels.tif"))))
        << image;
  }
}

TEST(Batch, AllGoodExitsZeroAndSameNamesGetTheirOwnDirectories) {
  TempDir dir;
  write_raster(dir / "scene.png", "PNG", 20, 15, 3, GDT_Byte, blocky_pattern(255));
  write_raster(dir / "scene.tif", "GTiff", 15, 20, 1, GDT_Byte, blocky_pattern(255));
  const HostResult batch = run_host({"batch", "scene.png", "scene.tif", "--out", "r", "-j", "1",
                                     "--sigma", "2", "--tau", "3", "--no-pictures"},
                                    dir.path());
  EXPECT_EQ(batch.status, 0) << batch.out << batch.err;
  EXPECT_NE(batch.out.find("2 images: 2 segmented, 0 failed"), std::string::npos) << batch.out;
  EXPECT_TRUE(exists(dir / "r/scene/plugins/output/segmentacion.txt"));
  EXPECT_TRUE(exists(dir / "r/scene-2/plugins/output/segmentacion.txt"));
  EXPECT_FALSE(exists(dir / "r/scene/labels.tif"));
  // The 20 x 15 picture and the 15 x 20 one went to different directories.
  EXPECT_EQ(read_label_text(dir / "r/scene/plugins/output/segmentacion.txt").size(), 15u);
  EXPECT_EQ(read_label_text(dir / "r/scene-2/plugins/output/segmentacion.txt").size(), 20u);
}

// A run that dies takes only itself down; the table says how it ended.
TEST(Batch, CrashedRunIsReportedAndTheBatchGoesOn) {
  TempDir dir;
  write_raster(dir / "a.png", "PNG", 8, 6, 3, GDT_Byte, blocky_pattern(255));
  const HostResult batch =
      run_host({"batch", "a.png", "--out", "r", "--plugin", KEP_FAKE_PLUGIN_PATH}, dir.path(),
               {{{"KEP_FAKE_MODE", "crash"}}});
  EXPECT_EQ(batch.status, 1) << batch.out << batch.err;
  EXPECT_NE(row_of(batch.out, "a.png").find(" FAILED "), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("a.png: the run crashed (signal 6"), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("1 image: 0 segmented, 1 failed"), std::string::npos) << batch.out;
}

// Interrupted, the batch stops its runs, starts no more, and still reports.
TEST(Batch, InterruptedStopsTheRunsAndReports) {
  TempDir dir;
  for (const char* name : {"a.png", "b.png", "c.png"})
    write_raster(dir / name, "PNG", 8, 6, 3, GDT_Byte, blocky_pattern(255));
  HostSetting setting;
  setting.env = {{"KEP_FAKE_MODE", "slow"}};
  setting.terminate_after_ms = 1000;
  const auto start = std::chrono::steady_clock::now();
  const HostResult batch = run_host({"batch", "a.png", "b.png", "c.png", "--out", "r", "-j", "1",
                                     "--plugin", KEP_FAKE_PLUGIN_PATH},
                                    dir.path(), setting);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(batch.status, 130) << batch.out << batch.err;
  EXPECT_NE(batch.out.find("a.png: interrupted"), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("b.png: not run: interrupted"), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("c.png: not run: interrupted"), std::string::npos) << batch.out;
  EXPECT_NE(batch.err.find("kep-host: interrupted"), std::string::npos) << batch.err;
}

// On a terminal a progress bar counts the images done, unless -q.
TEST(Batch, ProgressBarOnlyOnATerminalAndNotWhenQuiet) {
  TempDir dir;
  write_raster(dir / "a.png", "PNG", 12, 10, 3, GDT_Byte, blocky_pattern(255));
  write_raster(dir / "b.png", "PNG", 10, 12, 3, GDT_Byte, blocky_pattern(255));
  const std::vector<std::string> args = {"batch", "a.png",   "b.png", "--out",
                                         "r",     "--sigma", "2",     "--no-pictures"};
  const HostResult shown = run_host(args, dir.path(), {{}, true});
  EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
  EXPECT_NE(shown.err.find("] 0/2 done"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("\r[" + std::string(30, '#') + "] 2/2 done"), std::string::npos)
      << shown.err;
  std::vector<std::string> quiet_args = args;
  quiet_args.push_back("-q");
  const HostResult quiet = run_host(quiet_args, dir.path(), {{}, true});
  EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_NE(quiet.out.find("2 images: 2 segmented, 0 failed"), std::string::npos) << quiet.out;
}

}  // namespace
}  // namespace kep_cli_test
