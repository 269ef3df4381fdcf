// kep-host run --tile: the core's tiled pipeline in place of the plug-in,
// the input read a tile at a time, gives the very labels.tif (and the
// polygons' table) and, on request, the plug-in's four files of a run
// through the plug-in, masked pixels included, at any tile size, layout,
// window and mask; a tile that cannot be read fails the run, a full disk
// leaves the earlier run's files; --plugin is refused on the command line.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_support.h"
#include "small_disk.h"

namespace kep_cli_test {
namespace {

namespace fs = std::filesystem;

// What the input holds besides the blocky picture.
enum class Source {
  kPlain,    // three Float32 bands
  kNodata,   // -9999 on two rows and a block, given as the nodata value
  kAlpha,    // a fourth band, alpha, masking the same pixels
  kPalette,  // one Byte band of indices into a palette of three colours each
};

struct TiledCase {
  const char* name;
  const char* tile;
  std::vector<std::string> extra;  // further options of both runs
  Source source;
  bool scratch;                    // the tile store in a --scratch directory of its own
};

const std::vector<TiledCase>& tiled_cases() {
  static const std::vector<TiledCase> cases = {
      {"small_tiles", "7", {"--sigma", "3", "--tau", "5"}, Source::kPlain, false},
      {"tiles_smaller_than_the_halo", "2", {"--sigma", "2", "--tau", "6"}, Source::kPlain, false},
      {"one_pixel_tiles_masked", "1", {"--sigma", "1", "--tau", "3", "--nodata", "-9999"},
       Source::kNodata, false},
      {"interleaved", "16", {"--layout", "pv"}, Source::kPlain, false},
      {"larger_than_the_image", "5000", {}, Source::kPlain, false},
      {"masked", "9", {"--sigma", "2", "--tau", "4", "--nodata", "-9999"}, Source::kNodata, false},
      {"masked_window_interleaved", "6",
       {"--sigma", "2", "--nodata", "-9999", "--srcwin", "4", "1", "33", "27", "--layout", "pv"},
       Source::kNodata, false},
      {"alpha", "8", {"--sigma", "2", "--tau", "4"}, Source::kAlpha, false},
      {"palette", "10", {"--sigma", "2", "--tau", "3"}, Source::kPalette, false},
      {"palette_nodata_window", "5",
       {"--sigma", "2", "--nodata", "1", "--srcwin", "2", "3", "40", "26"}, Source::kPalette,
       false},
      {"scratch_elsewhere", "8", {}, Source::kPlain, true},
      {"cog_with_overviews", "9",
       {"-of", "COG", "-co", "BLOCKSIZE=128", "-co", "OVERVIEW_COUNT=2", "--nodata", "-9999"},
       Source::kNodata, false},
  };
  return cases;
}

// Whether the masked inputs mask pixel (r, c).
bool masked_pixel(int r, int c) { return r < 2 || (r >= 10 && r < 20 && c >= 9 && c < 18); }

// Writes path, W x H pixels, holding what source says.
void write_source(const std::string& path, Source source, int W, int H) {
  const Pattern blocky = blocky_pattern(200);
  switch (source) {
    case Source::kPlain:
    case Source::kNodata:
      write_raster(path, "GTiff", W, H, 3, GDT_Float32, [&](int b, int r, int col) {
        return source == Source::kNodata && masked_pixel(r, col) ? -9999.0 : blocky(b, r, col);
      });
      return;
    case Source::kAlpha:
      write_raster(path, "GTiff", W, H, 4, GDT_Byte, [&](int b, int r, int col) {
        return b < 3 ? blocky(b, r, col) : masked_pixel(r, col) ? 0.0 : 255.0;
      });
      {
        GDALDatasetH dataset = GDALOpen(path.c_str(), GA_Update);
        ASSERT_NE(dataset, nullptr);
        GDALSetRasterColorInterpretation(GDALGetRasterBand(dataset, 4), GCI_AlphaBand);
        GDALClose(dataset);
      }
      return;
    case Source::kPalette:
      write_raster(
          path, "GTiff", W, H, 1, GDT_Byte,
          [&](int, int r, int col) { return static_cast<int>(blocky(0, r, col) / 40) % 5; },
          nullptr, {}, {{10, 20, 30, 255}, {200, 40, 0, 255}, {90, 90, 90, 255},
                        {0, 0, 250, 255}, {30, 220, 120, 255}});
      return;
  }
}

void PrintTo(const TiledCase& c, std::ostream* os) { *os << c.name; }

class TiledRunTest : public testing::TestWithParam<TiledCase> {};

TEST_P(TiledRunTest, WritesThePluginRunsLabelsTableAndFiles) {
  const TiledCase& c = GetParam();
  TempDir dir;
  write_source(dir / "image.tif", c.source, 45, 31);
  auto run = [&](const std::string& work, bool tiled) {
    std::vector<std::string> args = {"run",     "image.tif",         "--workdir",      work,
                                     "--stats", work + "/stats.csv", "--plugin-files", "-q"};
    if (tiled) {
      args.insert(args.end(), {"--tile", c.tile});
      if (c.scratch) args.insert(args.end(), {"--scratch", "scratch"});
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const HostResult result = run_host(args, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
  };
  if (c.scratch) fs::create_directory(dir / "scratch");
  run("plugin", false);
  run("tiled", true);
  EXPECT_TRUE(leftover_parts(dir / "tiled").empty()) << "the scratch folder was left";
  const std::string preview = read_text(dir / "plugin/preview.png");
  ASSERT_FALSE(preview.empty());
  EXPECT_TRUE(preview == read_text(dir / "tiled/preview.png")) << "preview.png differs";
  if (c.scratch) {
    EXPECT_TRUE(fs::is_empty(dir / "scratch")) << "the scratch folder was left";
  }
  const std::string labels = read_text(dir / "plugin/labels.tif");
  ASSERT_FALSE(labels.empty());
  EXPECT_TRUE(labels == read_text(dir / "tiled/labels.tif")) << "labels.tif differs";
  EXPECT_EQ(read_text(dir / "tiled/stats.csv"), read_text(dir / "plugin/stats.csv"));
  for (const char* name : {"RCMG.pgm", "segmentacion.txt", "lineasKEP.pgm", "RCMG-cpu.pnm"}) {
    const std::string whole = read_text(dir / ("plugin/plugins/output/" + std::string(name)));
    ASSERT_FALSE(whole.empty()) << name;
    EXPECT_TRUE(whole == read_text(dir / ("tiled/plugins/output/" + std::string(name)))) << name << " differs";
  }
  if (c.source == Source::kNodata || c.source == Source::kAlpha) {
    const std::vector<uint32_t> read = labels_of(read_raster(dir / "tiled/labels.tif"));
    EXPECT_EQ(read[0], 4294967295u);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, TiledRunTest, testing::ValuesIn(tiled_cases()),
                         [](const testing::TestParamInfo<TiledCase>& info) {
                           return std::string(info.param.name);
                         });

// What a tiled run cannot do, refused before anything is read.
TEST(TiledRunRefusals, NameWhatTheTilesCannotMake) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    const char* says;
  } refusals[] = {
      {{"--tile", "8", "--plugin", "other.so"},
       "--tile runs the core's tiled pipeline in kep-host, no plug-in: --plugin cannot be given"},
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

// Pictures of several strips of rows (the preview's source is read again
// 4 MiB of samples at a time): the tiled run's preview, drawn by strips, is
// the whole run's, with a mask whose rows and boundaries cross the strips,
// a grey picture and a georeferenced one with its side files.
TEST(TiledRunPreview, ByStripsIsTheWholeRunsPreview) {
  const struct {
    const char* name;
    int width, height, bands;
    std::vector<std::string> extra;
  } cases[] = {
      {"rgb", 701, 1013, 3, {}},
      {"masked", 640, 1100, 3, {"--nodata", "0"}},
      {"grey_georeferenced", 1500, 1400, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Pattern blocky = blocky_pattern(255);
    const Georef utm{{440000, 10, 0, 4480000, 0, -10}, "EPSG:32630"};
    write_raster(dir / "image.tif", "GTiff", c.width, c.height, c.bands, GDT_Byte,
                 [&](int b, int r, int col) {
                   const bool hole = (r / 50) % 7 == 3 && col > c.width / 3;  // 0 for --nodata
                   return hole || r == 698 ? 0.0 : 1.0 + std::fmod(blocky(b, r, col), 254.0);
                 },
                 c.bands == 1 ? &utm : nullptr);
    for (const bool tiled : {false, true}) {
      std::vector<std::string> args = {"run",   "image.tif",     "--workdir", tiled ? "t" : "w",
                                       "--sigma", "1", "--tau", "2", "--no-labels", "-q"};
      if (tiled) args.insert(args.end(), {"--tile", "256"});
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      const HostResult result = run_host(args, dir.path());
      ASSERT_EQ(result.status, 0) << result.err;
    }
    for (const char* name : {"preview.png", "preview.png.aux.xml", "preview.wld"}) {
      const bool whole = exists(dir / ("w/" + std::string(name)));
      EXPECT_EQ(exists(dir / ("t/" + std::string(name))), whole) << name;
      if (whole) {
        EXPECT_TRUE(read_text(dir / ("w/" + std::string(name))) ==
                    read_text(dir / ("t/" + std::string(name))))
            << name << " differs";
      }
    }
  }
}

// Without --plugin-files a tiled run keeps none of the plug-in's files, even
// with no output file named, and takes away the earlier run's; its JSON
// names the core that segmented, of kep-host's version, and no plug-in.
TEST(TiledRunReport, NamesTheCoreAndKeepsNoPluginFilesUnasked) {
  TempDir dir;
  write_source(dir / "image.tif", Source::kPlain, 45, 31);
  HostResult result = run_host({"run", "image.tif", "--workdir", "w", "-q"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(exists(dir / "w/plugins/output/segmentacion.txt"));
  result = run_host({"run", "image.tif", "--workdir", "w", "--tile", "16", "--json"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json object = nlohmann::json::parse(result.out);
  EXPECT_TRUE(object["plugin_version"].is_null()) << object.dump(2);
  EXPECT_EQ(object["segmenter"], "tiled core");
  const std::string version = run_host({"--version"}, dir.path()).out;
  EXPECT_EQ(version.rfind("kep-host " + object["core_version"].get<std::string>() + " (", 0), 0u)
      << version << object.dump(2);
  EXPECT_EQ(object["outputs"].size(), 3u) << object.dump(2);  // preview, labels, workdir
  for (const char* name : {"RCMG.pgm", "segmentacion.txt", "lineasKEP.pgm", "RCMG-cpu.pnm"})
    EXPECT_FALSE(exists(dir / ("w/plugins/output/" + std::string(name)))) << name;
}

// A disk that fills while the tiled run writes the plug-in's files (the
// tile store elsewhere): the run fails naming the file and the system's
// reason, and the earlier run's files stay as they were, nothing of this
// one's beside them.
TEST(TiledRunFullDisk, LeavesTheEarlierRunsFiles) {
  const struct {
    const char* disk;
    const char* fails;  // the file named
  } cases[] = {
      {"128k", "plugins/output/"},  // the pictures do not fit beside the earlier set
      {"300k", "plugins/output/segmentacion.txt"},  // the pictures do, the text not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk);
    TempDir dir;
    write_raster(dir / "small.tif", "GTiff", 40, 30, 3, GDT_Byte, blocky_pattern(255));
    write_raster(dir / "large.tif", "GTiff", 256, 200, 3, GDT_Byte, blocky_pattern(255));
    fs::create_directories(dir / "disk");
    fs::create_directories(dir / "scratch");
    const kep_test::SmallDisk disk(dir / "disk", c.disk);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs for a full disk: " << disk.why_not();
    auto run = [&](const char* image) {
      return run_host({"run", image, "--workdir", "disk/w", "--tile", "32", "--scratch",
                       "scratch", "--plugin-files", "--no-preview", "--sigma", "2", "--tau",
                       "3", "-q"},
                      dir.path());
    };
    HostResult result = run("small.tif");
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::pair<fs::path, std::string>> earlier;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "disk/w"))
      if (entry.is_regular_file() && entry.path().filename() != "kep-host.lock")
        earlier.emplace_back(entry.path(), read_text(entry.path()));
    ASSERT_EQ(earlier.size(), 5u);  // the four files and labels.tif
    result = run("large.tif");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(std::string("could not write ") + c.fails), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(std::strerror(ENOSPC)), std::string::npos) << result.err;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "disk/w"))
      files += entry.is_regular_file() && entry.path().filename() != "kep-host.lock";
    EXPECT_EQ(files, earlier.size()) << "files of the failed run were left";
    for (const auto& [path, bytes] : earlier)
      EXPECT_TRUE(read_text(path) == bytes) << path << " changed";
    EXPECT_TRUE(fs::is_empty(dir / "scratch"));
  }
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

// Scenes a whole run refuses (too many pixels or samples for the plug-in,
// more memory than there is) are taken by tiles: on a scratch disk too small
// the run fails only for the room its store (16 bytes a pixel) and labels
// need, 4 bytes a pixel, or 8 from 2^32 - 1 pixels on; --tile auto takes
// tiles for those beyond the plug-in's limits, the statistics too, and the
// steps that take the labels whole are refused for them.
TEST(TiledRunScratch, ScenesTooLargeForAWholeRunNeedOnlyScratchRoom) {
  TempDir dir;
  fs::create_directory(dir / "scratch");
  const kep_test::SmallDisk disk(dir / "scratch", "16k");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs for a full disk: " << disk.why_not();
  const struct {
    const char* name;
    int size, bands;
    uint64_t pixel_bytes;
    bool beyond_the_plugin;
  } scenes[] = {
      {"pixels_beyond_2_to_the_32", 70000, 1, 24, true},
      {"samples_beyond_the_plugins", 30000, 5, 20, true},
      {"more_memory_than_there_is", 46000, 1, 20, false},
  };
  GDALAllRegister();
  for (const auto& scene : scenes) {
    // Sparse tiles: only the header is written, so the file stays small.
    const std::string path = dir / (std::string(scene.name) + ".tif");
    const char* options[] = {"SPARSE_OK=TRUE", "TILED=YES", nullptr};
    GDALDatasetH big = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), scene.size,
                                  scene.size, scene.bands, GDT_Byte, const_cast<char**>(options));
    ASSERT_NE(big, nullptr);
    GDALClose(big);
    // The scratch tmpfs counts as memory: --memory lets the run reach it.
    const HostResult result =
        run_host({"run", path, "--workdir", "w", "--tile", "1024", "--scratch", "scratch",
                  "--memory", "1000G", "--no-mask", "-q"},
                 dir.path());
    const uint64_t need = scene.pixel_bytes * uint64_t(scene.size) * uint64_t(scene.size);
    EXPECT_EQ(result.status, 1) << scene.name;
    EXPECT_NE(result.err.find("the tile store needs " +
                              std::to_string((need + (uint64_t{1} << 20) - 1) >> 20) +
                              " MiB in the scratch directory scratch"),
              std::string::npos)
        << scene.name << ": " << result.err;
    EXPECT_TRUE(fs::is_empty(dir / "scratch"));
    if (!scene.beyond_the_plugin) continue;
    // --tile auto takes tiles for what the plug-in cannot take.
    const HostResult automatic =
        run_host({"run", path, "--workdir", "w", "--tile", "auto", "--scratch", "scratch",
                  "--memory", "1000G", "--no-mask", "-q"},
                 dir.path());
    EXPECT_EQ(automatic.status, 1) << scene.name;
    EXPECT_NE(automatic.err.find("the tile store needs "), std::string::npos)
        << scene.name << ": " << automatic.err;
    // The statistics read the labels by strips: they go as far; the steps,
    // which take the labels whole, are refused before the run.
    const HostResult stats =
        run_host({"run", path, "--workdir", "w", "--tile", "1024", "--scratch", "scratch",
                  "--memory", "1000G", "--stats", "s.csv", "--no-mask", "-q"},
                 dir.path());
    EXPECT_EQ(stats.status, 1) << scene.name;
    EXPECT_NE(stats.err.find("the tile store needs "), std::string::npos)
        << scene.name << ": " << stats.err;
    // (The steps' records of every region are counted, terabytes here.)
    const HostResult whole =
        run_host({"run", path, "--workdir", "w", "--tile", "1024", "--scratch", "scratch",
                  "--memory", "10000G", "--min-size", "4", "-q"},
                 dir.path());
    EXPECT_EQ(whole.status, 2) << scene.name;
    EXPECT_NE(whole.err.find("is too large for --min-size and --relabel"), std::string::npos)
        << scene.name << ": " << whole.err;
  }
}

// A VRT whose lower half comes from a GeoTIFF cut short: the tiles of the
// upper half read, the first one below fails the run, named with the file,
// and no labels.tif is left.
TEST(TiledRunReads, ATileThatFailsToReadFailsTheRunNamingIt) {
  TempDir dir;
  const int W = 40, H = 30;
  write_raster(dir / "top.tif", "GTiff", W, H / 2, 1, GDT_Byte, blocky_pattern(255));
  write_raster(dir / "bottom.tif", "GTiff", W, H / 2, 1, GDT_Byte, blocky_pattern(255));
  fs::resize_file(dir / "bottom.tif", fs::file_size(dir / "bottom.tif") / 2);
  auto source = [](const char* name, int row) {
    return std::string("<SimpleSource><SourceFilename relativeToVRT=\"1\">") + name +
           "</SourceFilename><SourceBand>1</SourceBand><SrcRect xOff=\"0\" yOff=\"0\" "
           "xSize=\"40\" ySize=\"15\"/><DstRect xOff=\"0\" yOff=\"" + std::to_string(row) +
           "\" xSize=\"40\" ySize=\"15\"/></SimpleSource>";
  };
  std::ofstream(dir / "image.vrt")
      << "<VRTDataset rasterXSize=\"40\" rasterYSize=\"30\"><VRTRasterBand dataType=\"Byte\" "
         "band=\"1\">" + source("top.tif", 0) + source("bottom.tif", 15) +
             "</VRTRasterBand></VRTDataset>\n";
  const HostResult result =
      run_host({"run", "image.vrt", "--workdir", "w", "--tile", "8", "-q"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot read the tile of 40 x "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(" pixels at column 0, row "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(" of image.vrt: "), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(", row 0 of"), std::string::npos) << "the upper half reads";
  EXPECT_FALSE(exists(dir / "w/labels.tif"));
  EXPECT_TRUE(leftover_parts(dir / "w").empty());
}

// Labels forced to 64 bits read back as the 32-bit ones, UInt64 with NoData
// 2^64-1 on the masked pixels, and give the same preview and statistics; a
// format that cannot hold them, and the
// outputs that take the labels whole, are refused before the run.
TEST(TiledRunWide, SixtyFourBitLabelsAreTheNarrowOnesWithTheirOwnNoData) {
  TempDir dir;
  write_source(dir / "image.tif", Source::kNodata, 45, 31);
  const std::vector<std::string> args = {"run",   "image.tif", "--tile",    "9",
                                         "--sigma", "2",       "--nodata", "-9999", "-q"};
  auto run = [&](const std::string& work, bool wide, std::vector<std::string> extra) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--workdir", work});
    all.insert(all.end(), extra.begin(), extra.end());
    HostSetting setting;
    if (wide) setting.env["KEP_HOST_WIDE_LABELS"] = "1";
    return run_host(all, dir.path(), setting);
  };
  ASSERT_EQ(run("narrow", false, {"--stats", "narrow.csv"}).status, 0);
  for (const char* format : {"GTiff", "COG"}) {
    const std::string stats = std::string(format) + ".csv";
    const HostResult wide = run(format, true, {"-of", format, "--stats", stats});
    ASSERT_EQ(wide.status, 0) << wide.err;
    GDALAllRegister();
    GDALDatasetH dataset = GDALOpen((dir / (std::string(format) + "/labels.tif")).c_str(), GA_ReadOnly);
    ASSERT_NE(dataset, nullptr);
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    EXPECT_EQ(GDALGetRasterDataType(band), GDT_UInt64);
    int has_nodata = 0;
    EXPECT_EQ(GDALGetRasterNoDataValueAsUInt64(band, &has_nodata), ~uint64_t{0});
    EXPECT_TRUE(has_nodata);
    std::vector<uint64_t> labels(45 * 31);
    ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, 45, 31, labels.data(), 45, 31, GDT_UInt64, 0, 0),
              CE_None);
    GDALClose(dataset);
    const std::vector<uint32_t> narrow = labels_of(read_raster(dir / "narrow/labels.tif"));
    ASSERT_EQ(narrow.size(), labels.size());
    std::size_t differ = 0, masked = 0;
    for (std::size_t p = 0; p < labels.size(); ++p) {
      const bool nodata = narrow[p] == 4294967295u;
      masked += nodata;
      differ += nodata ? labels[p] != ~uint64_t{0} : labels[p] != narrow[p];
    }
    EXPECT_EQ(differ, 0u) << format;
    EXPECT_GT(masked, 0u);
    EXPECT_EQ(read_text(dir / stats), read_text(dir / "narrow.csv")) << format;
    // The preview's mask, known by the NoData labels, is the same.
    EXPECT_TRUE(read_text(dir / "narrow/preview.png") ==
                read_text(dir / (std::string(format) + "/preview.png")))
        << format;
  }
  const struct {
    std::vector<std::string> extra;
    const char* says;
  } refusals[] = {
      {{"--labels", "l.img"}, "UInt64 labels"},
      {{"--min-size", "4"}, "is too large for --min-size and --relabel"},
      {{"--relabel"}, "is too large for --min-size and --relabel"},
  };
  for (const auto& refusal : refusals) {
    const HostResult refused = run("refused", true, refusal.extra);
    EXPECT_EQ(refused.status, 2) << refusal.says;
    EXPECT_NE(refused.err.find(refusal.says), std::string::npos) << refused.err;
    EXPECT_FALSE(exists(dir / "l.img"));
  }
}

// The labels raster written onto a full disk: the run fails naming it, with
// no file under the labels' name and nothing left in the scratch folder.
TEST(TiledRunScratch, ALabelsWriteThatFailsLeavesNeitherLabelsNorScratch) {
  TempDir dir;
  fs::create_directory(dir / "scratch");
  fs::create_directory(dir / "out");
  const kep_test::SmallDisk disk(dir / "out", "64k");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs for a full disk: " << disk.why_not();
  write_raster(dir / "image.tif", "GTiff", 200, 150, 3, GDT_Float32, blocky_pattern(200));
  const HostResult result =
      run_host({"run", "image.tif", "--workdir", "w", "--tile", "64", "--scratch", "scratch",
                "--labels", "out/labels.tif", "-co", "COMPRESS=NONE", "--sigma", "2", "-q"},
               dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot write the labels out/labels.tif"), std::string::npos)
      << result.err;
  EXPECT_FALSE(exists(dir / "out/labels.tif"));
  EXPECT_TRUE(fs::is_empty(dir / "out"));
  EXPECT_TRUE(fs::is_empty(dir / "scratch"));
  EXPECT_TRUE(leftover_parts(dir / "w").empty());
}

// The tiled run holds neither the labels nor the mask whole, nor GDAL's
// cache full of them while it writes the labels, its preview and the
// plug-in's files drawn by strips and tiles: on two threads its peak stays
// far below the whole run's samples (8 bytes a sample) and the plug-in's
// work, which here draws no preview.
TEST(TiledRunReads, PeakMemoryStaysWellBelowTheWholeRuns) {
#ifdef KEP_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine change the peaks compared";
#endif
  TempDir dir;
  const int W = 4000, H = 4000;
  const Pattern blocky = blocky_pattern(250);
  write_raster(dir / "image.tif", "GTiff", W, H, 3, GDT_Byte,
               [&](int b, int r, int c) { return r < 100 ? 255.0 : blocky(b, r, c); }, nullptr,
               {"TILED=YES"});
  GDALDatasetH dataset = GDALOpen((dir / "image.tif").c_str(), GA_Update);
  ASSERT_NE(dataset, nullptr);
  for (int b = 1; b <= 3; ++b) GDALSetRasterNoDataValue(GDALGetRasterBand(dataset, b), 255);
  GDALClose(dataset);
  auto peak_mib = [&](const std::string& work, std::vector<std::string> extra) {
    std::vector<std::string> args = {"run",       "image.tif", "--workdir", work, "--sigma",
                                     "1",         "--threads", "2",         "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    const HostResult result = run_host(args, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    return result.peak_rss_kib / 1024;
  };
  const long whole = peak_mib("whole", {"--no-preview"});
  const long tiled = peak_mib("tiled", {"--tile", "512", "--plugin-files"});
  EXPECT_TRUE(read_text(dir / "whole/labels.tif") == read_text(dir / "tiled/labels.tif"));
  for (const char* name : {"RCMG.pgm", "segmentacion.txt", "lineasKEP.pgm", "RCMG-cpu.pnm"})
    EXPECT_TRUE(read_text(dir / ("whole/plugins/output/" + std::string(name))) ==
                read_text(dir / ("tiled/plugins/output/" + std::string(name))))
        << name;
  EXPECT_TRUE(exists(dir / "tiled/preview.png"));
  EXPECT_LT(tiled * 4, whole) << "peak MiB: tiled " << tiled << ", whole " << whole;
  std::printf("peak resident MiB, 4000 x 4000 x 3, masked, 2 threads: whole %ld, by tiles %ld\n",
              whole, tiled);
}

// Flat blocks at sigma 1: nearly every pixel is a region of its own. The
// mean-value image's table of regions is what the plug-in's files add to a
// tiled run's peak: a few bytes a region, far below the 16 bytes a pixel
// the store takes on disk.
TEST(TiledRunReads, ThePluginFilesAddLittleToThePeak) {
#ifdef KEP_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine change the peaks compared";
#endif
  TempDir dir;
  const int W = 3000, H = 3000;
  write_raster(dir / "image.tif", "GTiff", W, H, 3, GDT_Byte,
               [](int b, int r, int c) { return (c / 37 * (b + 1) + r / 23 * 7) % 251; }, nullptr,
               {"TILED=YES"});
  auto peak_kib = [&](const char* files) {
    const HostResult result = run_host({"run", "image.tif", "--workdir", "w", "--sigma", "1",
                                        "--tile", "512", "--no-preview", files, "-q"},
                                       dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    return result.peak_rss_kib;
  };
  const long without = peak_kib("--no-plugin-files");
  const long with_files = peak_kib("--plugin-files");
  EXPECT_LT((with_files - without) * 1024.0, 16.0 * W * H)
      << "peak KiB with the plug-in's files " << with_files << ", without " << without;
}

}  // namespace
}  // namespace kep_cli_test
