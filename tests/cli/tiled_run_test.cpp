// kep-host run --tile: the core's tiled pipeline in place of the plug-in
// gives the very labels.tif (and the polygons' table) of a run through the
// plug-in, masked pixels included, at any tile size and layout; the outputs
// it cannot make yet are refused on the command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "small_disk.h"

namespace kep_cli_test {
namespace {

namespace fs = std::filesystem;

struct TiledCase {
  const char* name;
  const char* tile;
  std::vector<std::string> extra;  // further options of both runs
  bool nodata;                     // -9999 on two rows and a block, given as the nodata value
  bool scratch;                    // the tile store in a --scratch directory of its own
};

const std::vector<TiledCase>& tiled_cases() {
  static const std::vector<TiledCase> cases = {
      {"small_tiles", "7", {"--sigma", "3", "--tau", "5"}, false, false},
      {"interleaved", "16", {"--layout", "pv"}, false, false},
      {"larger_than_the_image", "5000", {}, false, false},
      {"masked", "9", {"--sigma", "2", "--tau", "4", "--nodata", "-9999"}, true, false},
      {"scratch_elsewhere", "8", {}, false, true},
  };
  return cases;
}

void PrintTo(const TiledCase& c, std::ostream* os) { *os << c.name; }

class TiledRunTest : public testing::TestWithParam<TiledCase> {};

TEST_P(TiledRunTest, WritesThePluginRunsLabelsAndTable) {
  const TiledCase& c = GetParam();
  TempDir dir;
  const Pattern blocky = blocky_pattern(200);
  const int W = 45, H = 31;
  write_raster(dir / "image.tif", "GTiff", W, H, 3, GDT_Float32, [&](int b, int r, int col) {
    const bool masked = c.nodata && (r < 2 || (r >= 10 && r < 20 && col >= 9 && col < 18));
    return masked ? -9999.0 : blocky(b, r, col);
  });
  auto run = [&](const std::string& work, bool tiled) {
    std::vector<std::string> args = {"run",     "image.tif",         "--workdir", work,
                                     "--stats", work + "/stats.csv", "-q"};
    if (tiled) {
      args.insert(args.end(), {"--tile", c.tile});
      if (c.scratch) args.insert(args.end(), {"--scratch", "scratch"});
    } else {
      args.insert(args.end(), {"--no-preview"});
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const HostResult result = run_host(args, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
  };
  if (c.scratch) fs::create_directory(dir / "scratch");
  run("plugin", false);
  run("tiled", true);
  EXPECT_TRUE(leftover_parts(dir / "tiled").empty()) << "the scratch folder was left";
  if (c.scratch) {
    EXPECT_TRUE(fs::is_empty(dir / "scratch")) << "the scratch folder was left";
  }
  const std::string labels = read_text(dir / "plugin/labels.tif");
  ASSERT_FALSE(labels.empty());
  EXPECT_TRUE(labels == read_text(dir / "tiled/labels.tif")) << "labels.tif differs";
  EXPECT_EQ(read_text(dir / "tiled/stats.csv"), read_text(dir / "plugin/stats.csv"));
  EXPECT_FALSE(exists(dir / "tiled/preview.png"));
  if (c.nodata) {
    const std::vector<uint32_t> read = labels_of(read_raster(dir / "tiled/labels.tif"));
    EXPECT_EQ(read[0], 4294967295u);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, TiledRunTest, testing::ValuesIn(tiled_cases()),
                         [](const testing::TestParamInfo<TiledCase>& info) {
                           return std::string(info.param.name);
                         });

// What a tiled run cannot do yet, refused before anything is read.
TEST(TiledRunRefusals, NameWhatTheTilesCannotMake) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    const char* says;
  } refusals[] = {
      {{"--tile", "8", "--preview", "p.png"}, "--tile makes no preview yet"},
      {{"--tile", "8", "--plugin-files"}, "--tile runs no plug-in: --plugin-files"},
      {{"--tile", "8", "--plugin", "other.so"}, "--tile runs no plug-in: --plugin"},
      {{"--tile", "0"}, "--tile must be a whole number from 1"},
      {{"--scratch", "s"}, "--scratch is for tiled runs: give it with --tile"},
  };
  for (const auto& refusal : refusals) {
    std::vector<std::string> args = {"run", "missing.tif", "--workdir", "w"};
    args.insert(args.end(), refusal.args.begin(), refusal.args.end());
    const HostResult result = run_host(args, dir.path());
    EXPECT_EQ(result.status, 2) << refusal.says;
    EXPECT_NE(result.err.find(refusal.says), std::string::npos) << result.err;
  }
  EXPECT_FALSE(exists(dir / "w"));
}

// A scratch directory without room for the tile store: the run fails before
// it segments, naming the directory, and leaves neither labels nor scratch.
TEST(TiledRunScratch, ADirectoryWithoutRoomFailsTheRun) {
  TempDir dir;
  fs::create_directory(dir / "scratch");
  const kep_test::SmallDisk disk(dir / "scratch", "16k");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs for a full disk: " << disk.why_not();
  write_raster(dir / "image.tif", "GTiff", 45, 31, 3, GDT_Float32, blocky_pattern(200));
  const HostResult result = run_host(
      {"run", "image.tif", "--workdir", "w", "--tile", "8", "--scratch", "scratch", "-q"},
      dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("kep-host: the tile store needs 1 MiB in the scratch directory "
                            "scratch, which has 0 MiB free; name another with --scratch"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(exists(dir / "w/labels.tif"));
  EXPECT_TRUE(fs::is_empty(dir / "scratch"));
  EXPECT_TRUE(leftover_parts(dir / "w").empty());
}

}  // namespace
}  // namespace kep_cli_test
