// run --tile auto and --memory: the sizes --memory takes and refuses; a run
// that is whole when it fits and by tiles when a smaller --memory forces
// them, with the same labels.tif either way; and the memory estimates kep-host
// plans by, above what runs are measured to hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "failures.h"
#include "memory_budget.h"
#include "options.h"
#include "small_disk.h"

namespace kep_cli_test {
namespace {

using Json = nlohmann::json;

constexpr double kMiB = 1024.0 * 1024.0;

struct ParseCase {
  const char* name;
  std::vector<std::string> args;  // after "run image.tif"
  uint32_t tile;
  bool tile_auto;
  double memory;        // bytes; 0: not given
  const char* refusal;  // nullptr: parsed; else part of the usage error
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

const ParseCase kParseCases[] = {
    {"tile_size", {"--tile", "300"}, 300, false, 0, nullptr},
    {"tile_auto", {"--tile", "auto"}, 0, true, 0, nullptr},
    {"auto_then_size", {"--tile", "auto", "--tile", "64"}, 64, false, 0, nullptr},
    {"auto_with_scratch", {"--tile", "auto", "--scratch", "s"}, 0, true, 0, nullptr},
    {"gigabytes", {"--memory", "2G"}, 0, false, 2 * 1024 * kMiB, nullptr},
    {"megabytes", {"--memory", "512M"}, 0, false, 512 * kMiB, nullptr},
    {"fraction", {"--memory", "1.5G"}, 0, false, 1536 * kMiB, nullptr},
    {"binary_suffix", {"--memory", "64MiB"}, 0, false, 64 * kMiB, nullptr},
    {"lower_case", {"--memory", "3gb"}, 0, false, 3 * 1024 * kMiB, nullptr},
    {"bytes", {"--memory", "3000000"}, 0, false, 3000000, nullptr},
    {"kilobytes", {"--memory", "2048k"}, 0, false, 2 * kMiB, nullptr},
    {"terabytes", {"--memory", "1T"}, 0, false, 1024 * 1024 * kMiB, nullptr},
    {"tile_zero", {"--tile", "0"}, 0, false, 0, "--tile must be a whole number from 1"},
    {"tile_word", {"--tile", "big"}, 0, false, 0, "--tile must be a whole number from 1"},
    {"tile_auto_preview", {"--tile", "auto", "--preview", "p.png"}, 0, true, 0, nullptr},
    {"tile_auto_plugin",
     {"--tile", "auto", "--plugin", "x.so"},
     0,
     false,
     0,
     "--plugin cannot be given with it"},
    {"memory_zero", {"--memory", "0"}, 0, false, 0, "--memory must be from 1M"},
    {"memory_below_a_mebibyte", {"--memory", "1000"}, 0, false, 0, "--memory must be from 1M"},
    {"memory_too_large", {"--memory", "2000000T"}, 0, false, 0, "--memory must be from 1M"},
    {"memory_negative", {"--memory=-1G"}, 0, false, 0, "--memory must be a size such as 2G"},
    {"memory_unknown_unit", {"--memory", "2X"}, 0, false, 0, "--memory must be a size such as 2G"},
    {"memory_unit_alone", {"--memory", "G"}, 0, false, 0, "--memory must be a size such as 2G"},
    {"memory_two_points", {"--memory", "1.2.3M"}, 0, false, 0, "--memory must be a size"},
    {"memory_hexadecimal", {"--memory", "0x10M"}, 0, false, 0, "--memory must be a size"},
    {"memory_exponent", {"--memory", "1e3M"}, 0, false, 0, "--memory must be a size"},
    {"memory_empty", {"--memory="}, 0, false, 0, "--memory must be a size"},
    {"memory_space", {"--memory", "2 G"}, 0, false, 0, "--memory must be a size"},
};

class TileAutoParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(TileAutoParseTest, TakesTheSizesAndRefusesTheRest) {
  const ParseCase& c = GetParam();
  std::vector<std::string> args = {"run", "image.tif"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  if (c.refusal) {
    try {
      kep_host::parse_arguments(args);
      ADD_FAILURE() << "parsed";
    } catch (const kep_host::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
    return;
  }
  const kep_host::Command command = kep_host::parse_arguments(args);
  EXPECT_EQ(command.run.tile, c.tile);
  EXPECT_EQ(command.run.tile_auto, c.tile_auto);
  EXPECT_EQ(command.run.memory_bytes, c.memory);
}

INSTANTIATE_TEST_SUITE_P(Options, TileAutoParseTest, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                           return std::string(info.param.name);
                         });

// A refused --memory is a usage error: exit 2, nothing made.
TEST(TileAutoParse, ABadMemoryIsExitTwo) {
  TempDir dir;
  const HostResult result =
      run_host({"run", "image.tif", "--workdir", "w", "--memory", "lots"}, dir.path());
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("--memory must be a size such as 2G"), std::string::npos) << result.err;
  EXPECT_FALSE(exists(dir / "w"));
}

// The whole run's estimate and --memory of it, rounded to whole MiB.
std::string memory_option(double bytes) {
  return std::to_string(static_cast<long long>(std::ceil(bytes / kMiB))) + "M";
}

// One scene three ways: through the plug-in; --tile auto with room for the
// whole run (whole); --tile auto with less (by tiles): the same labels.tif
// and preview.png.
// A whole run without --tile that does not fit names --tile auto.
TEST(TileAuto, WholeWhenItFitsElseByTilesWithTheSameLabels) {
  TempDir dir;
  const int W = 1600, H = 1200;
  write_raster(dir / "image.tif", "GTiff", W, H, 3, GDT_Byte, blocky_pattern(255));
  const double whole = kep_host::run_memory_estimate(W, H, 3);
  auto run = [&](const std::string& work, std::vector<std::string> extra) {
    std::vector<std::string> args = {"run", "image.tif", "--workdir", work,     "--sigma",
                                     "2",   "--threads", "2",         "--json", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    const HostResult result = run_host(args, dir.path());
    Json object;
    EXPECT_NO_THROW(object = Json::parse(result.out)) << result.out;
    return std::pair{result, object};
  };
  const auto [plugin, plugin_json] = run("plugin", {});
  ASSERT_EQ(plugin.status, 0) << plugin.err;
  EXPECT_TRUE(plugin_json["tile"].is_null());

  const auto [roomy, roomy_json] =
      run("roomy", {"--tile", "auto", "--memory", memory_option(whole)});
  ASSERT_EQ(roomy.status, 0) << roomy.err;
  EXPECT_TRUE(roomy_json["tile"].is_null()) << "run by tiles with room for the whole";
  // Whole or tiled, --tile auto makes a tiled run's outputs: the plug-in's
  // files only on request.
  EXPECT_TRUE(exists(dir / "plugin/plugins/output/segmentacion.txt"));
  EXPECT_FALSE(exists(dir / "roomy/plugins/output/segmentacion.txt"));

  const std::string less = memory_option(whole - 2 * kMiB);
  const auto [tight, tight_json] = run("tight", {"--tile", "auto", "--memory", less});
  ASSERT_EQ(tight.status, 0) << tight.err;
  ASSERT_TRUE(tight_json["tile"].is_number()) << "whole in less than the whole run's estimate";
  const uint32_t tile = tight_json["tile"].get<uint32_t>();
  kep_host::TiledShape shape{W, H, 3, 2, 2, 2};
  EXPECT_LE(kep_host::tiled_run_estimate(shape, tile).memory, whole - 2 * kMiB) << tile;

  const std::string labels = read_text(dir / "plugin/labels.tif");
  ASSERT_FALSE(labels.empty());
  EXPECT_TRUE(labels == read_text(dir / "roomy/labels.tif")) << "whole by --tile auto";
  EXPECT_TRUE(labels == read_text(dir / "tight/labels.tif")) << "by tiles of " << tile;
  const std::string preview = read_text(dir / "plugin/preview.png");
  ASSERT_FALSE(preview.empty());
  EXPECT_TRUE(preview == read_text(dir / "roomy/preview.png")) << "whole by --tile auto";
  EXPECT_TRUE(preview == read_text(dir / "tight/preview.png")) << "by tiles of " << tile;
  EXPECT_FALSE(exists(dir / "tight/plugins/output/segmentacion.txt"));

  const auto [refused, refused_json] = run("refused", {"--memory", less});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("cannot segment image.tif: it would need about "), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("(--memory " + less + "); --tile auto segments it by tiles"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(exists(dir / "refused/labels.tif"));
}

// Runs that fit neither way are refused before a pixel is read, naming the
// tiles they would take.
TEST(TileAuto, RefusesWhatFitsNeitherWay) {
  TempDir dir;
  write_raster(dir / "image.tif", "GTiff", 400, 300, 3, GDT_Byte, blocky_pattern(255));
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--tile", "auto", "--memory", "2M"},
       "cannot segment image.tif: even by tiles of 64 pixels it would need about "},
      {{"--tile", "128", "--memory", "2M"},
       "cannot segment image.tif: by tiles of 128 pixels it would need about "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", "image.tif", "--workdir", "w", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostResult result = run_host(args, dir.path());
    EXPECT_EQ(result.status, 1) << c.says;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_FALSE(exists(dir / "w/labels.tif"));
  }
}

// Scratch files in a tmpfs take memory: a tiled run counts them there, and
// one that fits beside them on a disk is refused beside them in memory.
TEST(TileAuto, ScratchFilesInMemoryCountAsMemory) {
  TempDir dir;
  const int W = 1600, H = 1200;
  write_raster(dir / "image.tif", "GTiff", W, H, 3, GDT_Byte, blocky_pattern(255));
  std::filesystem::create_directory(dir / "ram");
  const kep_test::SmallDisk ram(dir / "ram", "64m");
  if (!ram.mounted()) GTEST_SKIP() << "no tmpfs: " << ram.why_not();
  std::filesystem::create_directory(dir / "disk");
  const kep_host::TiledNeeds needs = kep_host::tiled_run_estimate({W, H, 3, 2, 2, 2}, 256);
  const std::string memory = memory_option(needs.memory + needs.disk / 2);
  auto run = [&](const char* scratch) {
    return run_host({"run", "image.tif", "--workdir", "w", "--sigma", "2", "--threads", "2",
                     "--tile", "256", "--memory", memory, "--scratch", scratch, "-q"},
                    dir.path());
  };
  const HostResult on_disk = run("disk");
  EXPECT_EQ(on_disk.status, 0) << on_disk.err;
  const HostResult in_memory = run("ram");
  EXPECT_EQ(in_memory.status, 1);
  EXPECT_NE(in_memory.err.find("by tiles of 256 pixels it would need about"), std::string::npos)
      << in_memory.err;
}

struct RegionStepsCase {
  const char* name;
  std::vector<std::string> args;  // besides --min-size and --memory
  const char* sigma;              // "0": a region per pixel
  uint32_t tile;                  // the tile planned (0: whole), for the room given
  const char* refusal;            // nullptr: runs; else what its message says
};
void PrintTo(const RegionStepsCase& c, std::ostream* os) { *os << c.name; }

const RegionStepsCase kRegionStepsCases[] = {
    {"whole_with_few_regions", {}, "2", 0, nullptr},
    {"tile_auto_whole_with_few_regions", {"--tile", "auto"}, "2", 0, nullptr},
    {"tiles_with_few_regions", {"--tile", "256"}, "2", 256, nullptr},
    {"whole_with_a_region_a_pixel",
     {},
     "0",
     0,
     "cannot take the 800000 regions of image.tif through --min-size: it would need about "},
    {"tiles_with_a_region_a_pixel",
     {"--tile", "256", "--relabel"},
     "0",
     256,
     "cannot take the 800000 regions of image.tif through --min-size and --relabel: it would "
     "need about "},
};

class RegionStepsMemoryTest : public testing::TestWithParam<RegionStepsCase> {};

// The files under dir and their bytes, but the lock (which names its holder).
std::vector<std::pair<std::string, std::string>> files_in(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().filename() != "kep-host.lock")
      files.emplace_back(entry.path(), read_text(entry.path()));
  std::sort(files.begin(), files.end());
  return files;
}

// The region steps' records are counted for the regions the segmentation
// found, not one a pixel: with room for the run and 64 MiB more, a scene of
// some 57,000 regions runs, and one of a region a pixel (records of about 200
// bytes each, 600 on the literal path) is refused once segmented, naming what
// it needs and --memory, the earlier run's files left as they were and
// nothing added.
TEST_P(RegionStepsMemoryTest, CountsTheRegionsFound) {
  const RegionStepsCase& c = GetParam();
  TempDir dir;
  const int W = 1000, H = 800;
  write_raster(dir / "image.tif", "GTiff", W, H, 3, GDT_Byte, blocky_pattern(255));
  kep_host::TiledShape shape{W, H, 3, static_cast<float>(std::atoi(c.sigma)), 2, 2};
  const double planned = c.tile ? kep_host::tiled_run_estimate(shape, c.tile).memory
                                : kep_host::run_memory_estimate(W, H, 3);
  const std::string memory = memory_option(planned + 64 * kMiB);
  std::vector<std::string> args = {"run",     "image.tif", "--workdir", "w",      "--sigma",
                                   c.sigma,   "--threads", "2",         "--json", "--min-size",
                                   "50",      "--memory",  memory};
  args.insert(args.end(), c.args.begin(), c.args.end());
  if (!c.refusal) {
    const HostResult result = run_host(args, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    const Json object = Json::parse(result.out);
    EXPECT_EQ(object["tile"].is_null(), c.tile == 0) << object["tile"];
    EXPECT_TRUE(exists(dir / "w/labels.tif"));
    return;
  }
  ASSERT_EQ(run_host({"run", "image.tif", "--workdir", "w", "--sigma", "2", "-q"}, dir.path())
                .status,
            0);
  const auto earlier = files_in(dir / "w");
  const HostResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(c.refusal), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("(--memory " + memory + "); --memory SIZE sets what a run may use"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(files_in(dir / "w") == earlier) << "the earlier run's files changed";
}

INSTANTIATE_TEST_SUITE_P(Runs, RegionStepsMemoryTest, testing::ValuesIn(kRegionStepsCases),
                         [](const testing::TestParamInfo<RegionStepsCase>& info) {
                           return std::string(info.param.name);
                         });

struct PeakCase {
  const char* name;
  int width, height, bands;
  std::vector<std::string> args;  // of the run measured
  std::optional<uint32_t> tile;   // the tiled estimate of that tile; unset: the whole run's
  const char* sigma;
  unsigned threads;
  bool merges;  // the region steps, on the path KEP_SIMD gives
  std::map<std::string, std::string> env = {};
};
void PrintTo(const PeakCase& c, std::ostream* os) { *os << c.name; }

const PeakCase kPeakCases[] = {
    {"tiles_of_256_on_4_threads", 2400, 1800, 3, {"--tile", "256"}, 256, "6", 4, false},
    {"tiles_of_1024_on_4_threads", 2400, 1800, 3, {"--tile", "1024"}, 1024, "3", 4, false},
    {"tiles_of_128_on_one_thread", 2400, 1800, 3, {"--tile", "128"}, 128, "2", 1, false},
    // Every pixel its own region, each merged: the merge's records at their most.
    // GDAL's block cache as large as on a machine of 80 GB (5% of it), and
    // labels (183 MiB) several times the cache the estimate counts.
    {"tiles_of_512_with_a_large_gdal_cache",
     8000,
     6000,
     1,
     {"--tile", "512"},
     512,
     "1",
     2,
     false,
     {{"GDAL_CACHEMAX", "4096"}}},
    {"whole_merge_of_every_pixel", 1000, 800, 3, {"--min-size", "50"}, std::nullopt, "0", 4, true},
    {"whole_merge_of_every_pixel_six_bands",
     800,
     600,
     6,
     {"--min-size", "50"},
     std::nullopt,
     "0",
     4,
     true},
};

class EstimatePeakTest : public testing::TestWithParam<PeakCase> {};

// The estimate is above the peak a run is measured to hold beyond what it
// held when it checked (a run refused then, by --memory, measures that).
TEST_P(EstimatePeakTest, IsAboveTheMeasuredPeak) {
#ifdef KEP_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine change the peaks";
#endif
  const PeakCase& c = GetParam();
  TempDir dir;
  write_raster(dir / "image.tif", "GTiff", c.width, c.height, c.bands, GDT_Byte,
               blocky_pattern(255), nullptr, {"TILED=YES"});
  auto peak_mib = [&](std::vector<std::string> extra, int status) {
    std::vector<std::string> args = {
        "run",   "image.tif",    "--workdir",         "w",         "--sigma",
        c.sigma, "--no-preview", "--no-plugin-files", "--threads", std::to_string(c.threads),
        "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    HostSetting setting;
    setting.env = c.env;
    const HostResult result = run_host(args, dir.path(), setting);
    EXPECT_EQ(result.status, status) << result.err;
    return static_cast<double>(result.peak_rss_kib) / 1024.0;
  };
  std::vector<std::string> refused = c.args;
  refused.insert(refused.end(), {"--memory", "1M"});
  const double at_check = peak_mib(refused, 1);
  const double peak = peak_mib(c.args, 0) - at_check;
  const char* simd = std::getenv("KEP_SIMD");
  kep_host::TiledShape shape;
  shape.width = static_cast<uint64_t>(c.width);
  shape.height = static_cast<uint64_t>(c.height);
  shape.bands = static_cast<uint64_t>(c.bands);
  shape.sigma = static_cast<float>(std::atoi(c.sigma));
  shape.threads = c.threads;
  shape.steps = !c.merges                                ? kep_host::RegionSteps::kNone
                : simd && std::string(simd) == "literal" ? kep_host::RegionSteps::kLiteral
                                                         : kep_host::RegionSteps::kFast;
  // At sigma 0 every pixel is a region: the records of as many.
  const double records =
      kep_host::region_records_estimate(shape.width * shape.height, shape.bands, shape.steps);
  const double estimate = ((c.tile ? kep_host::tiled_run_estimate(shape, *c.tile).memory
                                   : kep_host::run_memory_estimate(shape.width, shape.height,
                                                                   shape.bands, shape.steps)) +
                           records) /
                          kMiB;
  EXPECT_GT(estimate, peak) << "MiB beyond the " << at_check << " MiB at the check";
  std::printf("%s: measured %.0f MiB beyond the check, estimated %.0f\n", c.name, peak, estimate);
}

INSTANTIATE_TEST_SUITE_P(Runs, EstimatePeakTest, testing::ValuesIn(kPeakCases),
                         [](const testing::TestParamInfo<PeakCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kep_cli_test
