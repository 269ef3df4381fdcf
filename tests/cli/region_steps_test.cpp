// --min-size and --relabel through kep-host: the labels raster, the
// statistics and the polygons all carry the final labels, masked pixels keep
// the NoData label, batch passes both on, and a bad size is a usage error.
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"

namespace kep_cli_test {
namespace {

// This is 2^32 - 1, the largest uint32_t; pixel_counts skips it, so masked pixels never count as a
// region.
constexpr uint32_t kNoData = 4294967295u;

struct BadSize {
  const char* command;
  const char* value;
};
// 2147483648 is one past the largest size in the expected message; -1 and -3 lie below 0, and x,
// 5.5 and the empty value are not whole numbers.
const BadSize kBadSizes[] = {{"run", "-1"}, {"run", "x"}, {"run", "2147483648"}, {"run", "5.5"},
                             {"batch", "-3"}, {"batch", ""}};

class BadMinSizeTest : public testing::TestWithParam<BadSize> {};

TEST_P(BadMinSizeTest, IsAUsageError) {
  TempDir dir;
  write_raster(dir / "scene.png", "PNG", 20, 15, 3, GDT_Byte, blocky_pattern(255));
  // Joined with "=" so that the empty value and the negative ones stay in the same argument as the
  // option.
  std::vector<std::string> args = {GetParam().command, "scene.png",
                                   std::string("--min-size=") + GetParam().value};
  if (std::string(GetParam().command) == "batch") args.insert(args.end(), {"--out", "r"});
  const HostResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("--min-size must be a whole number from 0 to 2147483647"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(exists(dir / "out")) << "nothing is written";
}

INSTANTIATE_TEST_SUITE_P(Values, BadMinSizeTest, testing::ValuesIn(kBadSizes));

// A 40 x 30 picture of blocks with a frame of nodata (0) at the top and left.
void write_framed(const std::string& path) {
  const Pattern blocks = blocky_pattern(200);
  // Adding 1 keeps a block value of 0 from being taken for nodata. Rows 0 to 2 and columns 0 to 2
  // are masked, which leaves 27 x 37 = 999 valid pixels.
  write_raster(path, "GTiff", 40, 30, 1, GDT_Byte, [blocks](int b, int r, int c) {
    return r < 3 || c < 3 ? 0.0 : 1.0 + blocks(b, r, c);
  });
  // The NoData value is set on the finished file; GDALClose writes it out, which has to happen
  // before the host process reads the raster.
  GDALDataset* d = static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_Update));
  d->GetRasterBand(1)->SetNoDataValue(0);
  GDALClose(d);
}

// label -> pixels of a row-major labels raster, NoData left out.
std::map<uint32_t, long long> pixel_counts(const std::vector<uint32_t>& labels) {
  std::map<uint32_t, long long> counts;
  for (const uint32_t l : labels)
    if (l != kNoData) ++counts[l];
  return counts;
}

// label -> pixels from the statistics CSV (columns label, pixels, ...).
std::map<uint32_t, long long> stats_counts(const std::string& path) {
  std::istringstream csv(read_text(path));
  std::string line;
  std::getline(csv, line);
  std::map<uint32_t, long long> counts;
  while (std::getline(csv, line)) {
    // stoll stops at the next comma, so a row "7,42,3.5" gives counts[7] = 42 whatever columns
    // follow.
    const std::size_t comma = line.find(',');
    counts[static_cast<uint32_t>(std::stoul(line.substr(0, comma)))] =
        std::stoll(line.substr(comma + 1));
  }
  return counts;
}

// Being a set, the result tells which labels have a polygon, not how many features carry each one.
// The layer belongs to the dataset, so the labels are copied out before GDALClose.
std::set<uint32_t> polygon_labels(const std::string& path) {
  GDALDataset* d = static_cast<GDALDataset*>(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr,
                                                        nullptr, nullptr));
  std::set<uint32_t> labels;
  OGRLayer* layer = d->GetLayer(0);
  for (auto& feature : *layer) labels.insert(static_cast<uint32_t>(feature->GetFieldAsInteger("label")));
  GDALClose(d);
  return labels;
}

TEST(RegionStepsTest, MergedAndRelabelledLabelsReachEveryOutput) {
  TempDir dir;
  write_framed(dir / "flat.tif");
  const HostResult plain = run_host({"run", "flat.tif", "--workdir", "p", "-q", "--json"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  const HostResult run =
      run_host({"run", "flat.tif", "--workdir", "w", "-q", "--json", "--min-size", "20",
                "--relabel", "--stats", "s.csv", "--polygons", "p.gpkg", "--plugin-files"},
               dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint32_t> labels = labels_of(read_raster(dir / "w/labels.tif"));
  const std::map<uint32_t, long long> counts = pixel_counts(labels);
  // Relabelling alone would keep the number of regions, so a smaller count than the plain run's
  // shows that regions were merged; without that the size check below could pass on an untouched
  // segmentation.
  ASSERT_LT(counts.size(), pixel_counts(labels_of(read_raster(dir / "p/labels.tif"))).size());
  for (const auto& [label, pixels] : counts) EXPECT_GE(pixels, 20) << label;
  // Numbered 1..N in raster order; the frame keeps NoData.
  uint32_t next = 1;
  // next is the smallest number not seen yet. First pixels labelled 1, 1, 2, 1, 3 take it to 2, 2,
  // 3, 3, 4; a 3 ahead of the first 2 fails, as 3 is not below 2. The increment has to come before
  // the check, or the first pixel of each region would fail.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const int r = static_cast<int>(i / 40), c = static_cast<int>(i % 40);
    // Comparing the two conditions catches both errors: a label on a masked pixel and NoData on a
    // valid one.
    EXPECT_EQ(labels[i] == kNoData, r < 3 || c < 3) << r << ", " << c;
    if (labels[i] == next) ++next;
    EXPECT_TRUE(labels[i] == kNoData || labels[i] < next) << "label " << labels[i] << " too early";
  }
  EXPECT_EQ(next - 1, counts.size());
  EXPECT_NE(run.out.find("\"regions\": " + std::to_string(counts.size())), std::string::npos)
      << run.out;
  EXPECT_EQ(stats_counts(dir / "s.csv"), counts);
  std::set<uint32_t> ids;
  for (const auto& entry : counts) ids.insert(entry.first);
  EXPECT_EQ(polygon_labels(dir / "p.gpkg"), ids);
  // The plug-in's own files are its own: the label dump is the plain run's.
  EXPECT_EQ(read_text(dir / "w/plugins/output/segmentacion.txt"),
            read_text(dir / "p/plugins/output/segmentacion.txt"));
}

TEST(RegionStepsTest, RelabelNumbersUpToThePixelCountWithStatistics) {
  // sigma 0: every pixel its own region, numbered 1..W*H.
  TempDir dir;
  write_raster(dir / "scene.png", "PNG", 12, 9, 3, GDT_Byte, blocky_pattern(255));
  const HostResult run = run_host({"run", "scene.png", "--workdir", "w", "-q", "--sigma", "0",
                                   "--relabel", "--stats", "s.csv"},
                                  dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::map<uint32_t, long long> counts = stats_counts(dir / "s.csv");
  ASSERT_EQ(counts.size(), 108u);
  // With 108 labels, a numbering that began at 0 would end at 107.
  EXPECT_EQ(counts.rbegin()->first, 108u);
  EXPECT_EQ(pixel_counts(labels_of(read_raster(dir / "w/labels.tif"))), counts);
}

// The "regions" count of a run's --json report.
long long json_regions(const std::string& out) {
  const std::string key = "\"regions\": ";
  const std::size_t at = out.find(key);
  // A missing key gives -1, which no real count equals, so the callers' checks fail instead of
  // stoll throwing on unrelated text.
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + key.size()));
}

TEST(RegionStepsTest, AConstantRasterIsOneRegionAtMinSize50) {
  TempDir dir;
  write_raster(dir / "flat.tif", "GTiff", 500, 400, 3, GDT_Byte,
               [](int b, int, int) { return 90.0 + b; });
  const HostResult plain =
      run_host({"run", "flat.tif", "--workdir", "p", "-q", "--json"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Guards the premise: of 500 x 400 = 200000 pixels, more than 100000 regions means fewer than
  // two pixels each on average, so the single region below has to come from --min-size.
  ASSERT_GT(json_regions(plain.out), 100000) << "quick shift shatters it";
  const HostResult run = run_host(
      {"run", "flat.tif", "--workdir", "w", "-q", "--json", "--min-size", "50"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json_regions(run.out), 1) << run.out;
  EXPECT_EQ(pixel_counts(labels_of(read_raster(dir / "w/labels.tif"))).size(), 1u);
}

TEST(RegionStepsTest, AConstantLakeInATexturedSceneIsOneRegionAtMinSize50) {
  // A 160 x 120 scene of noise over stripes; rows 30..90, columns 40..120 a lake.
  TempDir dir;
  auto lake = [](int r, int c) { return r >= 30 && r < 90 && c >= 40 && c < 120; };
  write_raster(dir / "lake.tif", "GTiff", 160, 120, 3, GDT_Byte, [&](int b, int r, int c) {
    if (lake(r, c)) return 60.0;
    // The unsigned product wraps and the shift keeps its top 6 bits, noise from 0 to 63. The
    // texture thus runs from 100 to at most 100 + 80 + 63 = 243, which fits a byte and stays at
    // least 40 above the lake's 60.
    const unsigned hash = (static_cast<unsigned>(r * 160 + c) * 2654435761u) >> 26;
    return 100.0 + 40 * ((r / 8 + c / 12 + b) % 3) + hash;
  });
  const HostResult run = run_host(
      {"run", "lake.tif", "--workdir", "w", "-q", "--json", "--min-size", "50"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<uint32_t> labels = labels_of(read_raster(dir / "w/labels.tif"));
  std::set<uint32_t> inside;
  // Two pixels at the lake's edge are left out, so a border pixel that joined the surroundings
  // does not matter. Rows 32 to 87 and columns 42 to 117 remain; near the picture's edge r - 2 may
  // be negative, for which lake is simply false.
  for (int r = 0; r < 120; ++r)
    for (int c = 0; c < 160; ++c)
      if (lake(r - 2, c - 2) && lake(r + 2, c + 2)) inside.insert(labels[r * 160 + c]);
  EXPECT_EQ(inside.size(), 1u);
  // The reported number has to be that of the labels written, counted after merging.
  EXPECT_EQ(json_regions(run.out), static_cast<long long>(pixel_counts(labels).size()));
}

TEST(RegionStepsTest, BatchPassesBothOnToItsRuns) {
  TempDir dir;
  write_raster(dir / "scene.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  // The single run is the reference: batch, given the same picture and options, has to produce the
  // same label at every pixel, not just as many regions.
  ASSERT_EQ(run_host({"run", "scene.png", "--workdir", "w", "-q", "--min-size", "20", "--relabel"},
                     dir.path())
                .status,
            0);
  const HostResult batch =
      run_host({"batch", "scene.png", "--out", "r", "-q", "--min-size", "20", "--relabel"},
               dir.path());
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(labels_of(read_raster(dir / "r/scene/labels.tif")),
            labels_of(read_raster(dir / "w/labels.tif")));
}

}  // namespace
}  // namespace kep_cli_test
