// The labels' overviews kep-host takes itself: every overview pixel a label
// of the full-resolution raster, also for labels that single precision
// cannot hold, and, where it can, the very overviews GDAL's COG driver makes
// of its own (the same levels, the same pixels).
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cli_support.h"
#include "gdal_support.h"
#include "labels_writer.h"
#include "output_paths.h"

namespace kep_cli_test {
namespace {

struct OverviewCase {
  const char* name;
  int width, height;
  std::vector<std::string> options;  // -co of the COG
  std::size_t levels;                // worked by hand: halving until one fits a block
};
void PrintTo(const OverviewCase& c, std::ostream* os) { *os << c.name; }

const OverviewCase kOverviewCases[] = {
    {"odd_sizes_three_levels", 1001, 701, {"BLOCKSIZE=128"}, 3},     // 500x350 250x175 125x87
    {"default_block_one_level", 700, 515, {}, 1},                     // 350x257
    {"a_strip_down_to_two_rows", 1000, 20, {"BLOCKSIZE=128"}, 3},     // 500x10 250x5 125x2
    {"counted_levels", 300, 200, {"BLOCKSIZE=128", "OVERVIEW_COUNT=4"}, 4},
    {"fits_one_block_no_level", 128, 128, {"BLOCKSIZE=128"}, 0},
    {"no_overviews_asked", 1001, 701, {"BLOCKSIZE=128", "OVERVIEWS=NONE"}, 0},
};

class LabelOverviewTest : public ::testing::TestWithParam<OverviewCase> {};

// Column-major labels, each from offset up: odd steps, distinct per pixel.
std::vector<uint32_t> labels_from(uint32_t offset, int width, int height) {
  std::vector<uint32_t> labels(static_cast<std::size_t>(width) * height);
  for (std::size_t p = 0; p < labels.size(); ++p)
    labels[p] = offset + 2 * static_cast<uint32_t>(p) + 1;
  return labels;
}

// Writes labels as kep-host writes a COG of them, in dir.
std::string write_cog(const TempDir& dir, const char* name, const std::vector<uint32_t>& labels,
                      const OverviewCase& test) {
  kep_host::LabelsOutput output;
  output.path = dir / name;
  output.format = "COG";
  output.creation_options = test.options;
  GDALAllRegister();
  kep_host::OutputSet set;
  kep_host::ColumnMajorLabels rows(labels.data(), test.width, test.height);
  kep_host::write_labels(set, output, rows, false, {});
  set.commit();
  return output.path;
}

// The overviews of a raster's band, each row-major.
std::vector<Raster> overviews_of(const std::string& path) {
  GDALAllRegister();
  kep_host::DatasetPtr dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  EXPECT_TRUE(dataset);
  std::vector<Raster> levels;
  if (!dataset) return levels;
  GDALRasterBand* band = dataset->GetRasterBand(1);
  for (int i = 0; i < band->GetOverviewCount(); ++i) {
    GDALRasterBand* overview = band->GetOverview(i);
    Raster level;
    level.width = overview->GetXSize();
    level.height = overview->GetYSize();
    level.bands = 1;
    level.samples.resize(static_cast<std::size_t>(level.width) * level.height);
    EXPECT_EQ(overview->RasterIO(GF_Read, 0, 0, level.width, level.height, level.samples.data(),
                                 level.width, level.height, GDT_Float64, 0, 0, nullptr),
              CE_None);
    levels.push_back(std::move(level));
  }
  return levels;
}

// Labels of 2^24 and above (odd, so none is a float): every overview pixel
// holds a label of the full raster, and the full raster is exact.
TEST_P(LabelOverviewTest, EveryOverviewLabelIsAFullResolutionLabel) {
  const OverviewCase& test = GetParam();
  TempDir dir;
  const std::vector<uint32_t> labels = labels_from(1u << 24, test.width, test.height);
  const std::string path = write_cog(dir, "big.tif", labels, test);
  const std::vector<uint32_t> full = labels_of(read_raster(path));
  const std::set<uint32_t> known(labels.begin(), labels.end());
  ASSERT_EQ(std::set<uint32_t>(full.begin(), full.end()), known);
  const std::vector<Raster> levels = overviews_of(path);
  EXPECT_EQ(levels.size(), test.levels);
  for (const Raster& level : levels) {
    std::size_t foreign = 0;
    for (double value : level.samples) foreign += !known.count(static_cast<uint32_t>(value));
    EXPECT_EQ(foreign, 0u) << level.width << " x " << level.height;
  }
}

// Labels below 2^23, which single precision holds: kep-host's COG has the
// overviews GDAL's own COG driver makes from a plain copy of the labels.
TEST_P(LabelOverviewTest, SameLevelsAndPixelsAsGdalsOwnWhereItIsExact) {
  const OverviewCase& test = GetParam();
  TempDir dir;
  const std::vector<uint32_t> labels = labels_from(0, test.width, test.height);
  const std::string ours = write_cog(dir, "ours.tif", labels, test);
  kep_host::DatasetPtr source =
      kep_host::labels_dataset(labels.data(), test.width, test.height, {});
  std::vector<std::string> options = test.options;
  options.push_back("OVERVIEW_RESAMPLING=NEAREST");
  std::vector<char*> list;
  for (std::string& item : options) list.push_back(item.data());
  list.push_back(nullptr);
  const std::string gdals = dir / "gdals.tif";
  kep_host::DatasetPtr copy(GetGDALDriverManager()->GetDriverByName("COG")->CreateCopy(
      gdals.c_str(), source.get(), FALSE, list.data(), nullptr, nullptr));
  ASSERT_TRUE(copy);
  copy.reset();
  const std::vector<Raster> expected = overviews_of(gdals), actual = overviews_of(ours);
  EXPECT_EQ(expected.size(), test.levels);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].width, expected[i].width) << i;
    EXPECT_EQ(actual[i].height, expected[i].height) << i;
    EXPECT_EQ(actual[i].samples, expected[i].samples) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LabelOverviewTest, ::testing::ValuesIn(kOverviewCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kep_cli_test
