// The minimum region size and the raster-order numbering: small fixtures
// worked out by hand, flat areas segmented and merged, and the fast path
// against the literal code on every thread count and strip height.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fast_targets.h"
#include "pipeline/segment.h"
#include "regions/region_merge_cpu.h"
#include "regions/region_merge_fast.h"
#include "synthetic_images.h"

namespace {

using kep::kNoRegion;
constexpr uint32_t M = kNoRegion;  // a masked pixel in the fixtures

// Column-major labels (r + H*c) from rows written as they look.
std::vector<uint32_t> column_major(const std::vector<std::vector<uint32_t>>& rows) {
  const std::size_t H = rows.size(), W = rows[0].size();
  std::vector<uint32_t> labels(W * H);
  for (std::size_t r = 0; r < H; ++r)
    for (std::size_t c = 0; c < W; ++c) labels[r + H * c] = rows[r][c];
  return labels;
}

struct MergeCase {
  const char* name;
  std::vector<std::vector<uint32_t>> labels;  // rows; each label a pixel index or M
  std::vector<double> samples;                // band-sequential, each band row-major
  uint32_t min_size;
  std::vector<std::vector<uint32_t>> expected;
  uint32_t regions;
  uint32_t bands = 1;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Labels are pixel indices r + H*c; a region's label need not be its own pixel's.
const MergeCase kMergeCases[] = {
    // X (5) is as far from 0 as from 10: it joins the lower label, on either side.
    {"TieGoesToTheLowerLabel", {{1, 1, 2, 3, 3}}, {0, 0, 5, 10, 10}, 2, {{1, 1, 1, 3, 3}}, 2},
    {"TieGoesToTheLowerLabelOnTheRight", {{3, 3, 2, 0, 0}}, {0, 0, 5, 10, 10}, 2,
     {{3, 3, 0, 0, 0}}, 2},
    {"NearestMeanWins", {{3, 3, 2, 0, 0}}, {0, 0, 4, 10, 10}, 2, {{3, 3, 3, 0, 0}}, 2},
    // 3 (6) joins 4 (7), nearer than 0; then 5, a single pixel, joins the pair.
    {"ChainOfMergesKeepsTheJoinedLabel", {{0, 0, 0, 3, 4, 5}}, {0, 0, 0, 6, 7, 20}, 3,
     {{0, 0, 0, 4, 4, 4}}, 2},
    // 0 joins 1 (mean 2 after it); 2 (6) is then nearer 3 (9) than 1, though
    // nearer 1's first mean (4).
    {"MeansUpdateAsRegionsMerge", {{0, 1, 2, 3}}, {0, 4, 6, 9}, 2, {{1, 1, 3, 3}}, 2},
    // Smallest first: 4 (one pixel) goes before 0 (two), so 0 then joins the three.
    {"SmallestFirst", {{0, 0, 4, 5, 5, 5}}, {0, 0, 1, 9, 9, 9}, 3, {{0, 0, 0, 5, 5, 5}}, 2},
    {"NoNeighbourStays", {{M, M, M, 9}, {M, 4, M, 9}, {M, M, M, 9}}, {0, 0, 0, 1, 0, 5, 0, 1, 0, 0, 0, 1},
     5, {{M, M, M, 9}, {M, 4, M, 9}, {M, M, M, 9}}, 2},
    {"MaskedPixelsNeverMerge", {{0, M, 2}, {0, M, 2}}, {1, 50, 3, 1, 50, 3}, 3,
     {{0, M, 2}, {0, M, 2}}, 2},
    {"MaskedPixelsStayAroundAMerge", {{0, 1, M}, {0, 0, M}}, {1, 2, 0, 1, 1, 0}, 2,
     {{0, 0, M}, {0, 0, M}}, 1},
    {"SizeZeroMergesNothing", {{1, 1, 2, 3, 3}}, {0, 0, 5, 10, 10}, 0, {{1, 1, 2, 3, 3}}, 3},
    {"SizeOneMergesNothing", {{1, 1, 2, 3, 3}}, {0, 0, 5, 10, 10}, 1, {{1, 1, 2, 3, 3}}, 3},
    // Everything below the size: one region, in the order of the rules.
    // Single pixels first: 0 (value 0) joins 2 (1, nearer than 1's 2), 1
    // (2) joins 3 (1.25), 4 (4) joins 5 (5). Then pairs: 2 (mean 0.5) joins
    // 3 (1.625, nearer than 5's 4.5), and 5 joins 3.
    {"EverythingBelowTheSizeBecomesOne", {{0, 2, 4}, {1, 3, 5}}, {0, 1, 4, 2, 1.25, 5}, 100,
     {{3, 3, 3}, {3, 3, 3}}, 1},
    // As above with 3 at 1: 2 and 3 are first one flat area (2, mean 1),
    // then 0 joins it (nearer than 1), 1 joins it (its one neighbour), 4
    // joins 5, and 5 joins it.
    {"FlatAreasJoinBeforeSmallRegionsMerge", {{0, 2, 4}, {1, 3, 5}}, {0, 1, 4, 2, 1, 5}, 100,
     {{2, 2, 2}, {2, 2, 2}}, 1},
    {"AllMaskedStays", {{M, M}, {M, M}}, {0, 0, 0, 0}, 50, {{M, M}, {M, M}}, 0},
    // Flat areas: touching regions of one value, each at least min_size,
    // become the largest of them (the lower label among equals).
    {"FlatAreaTakesItsLargestRegion", {{0, 0, 2, 2, 2}}, {7, 7, 7, 7, 7}, 2, {{2, 2, 2, 2, 2}}, 1},
    {"FlatAreaOfEqualSizesTakesTheLowerLabel", {{3, 3, 0, 0}}, {7, 7, 7, 7}, 2, {{0, 0, 0, 0}}, 1},
    {"FlatAreaJoinsThroughAChain", {{4, 4, 2, 2, 0, 0}, {4, 4, 2, 2, 0, 0}},
     std::vector<double>(12, 1), 3, {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}, 1},
    {"FlatAreasOfDifferentValuesStayApart", {{0, 0, 2, 2}}, {1, 1, 2, 2}, 2, {{0, 0, 2, 2}}, 2},
    // 2 has the mean 5 of its flat neighbours, but is not flat.
    {"FlatBesideTexturedOfEqualMeanStays", {{0, 0, 2, 2, 4, 4}}, {5, 5, 4, 6, 5, 5}, 2,
     {{0, 0, 2, 2, 4, 4}}, 3},
    // Equal in the first band, not in the second.
    {"FlatAreasDifferingInOneBandStayApart", {{0, 0, 2, 2}}, {3, 3, 3, 3, 1, 1, 2, 2}, 2,
     {{0, 0, 2, 2}}, 2, 2},
    {"FlatAreasEqualInEveryBandJoin", {{0, 0, 2, 2}}, {3, 3, 3, 3, 1, 1, 1, 1}, 2,
     {{0, 0, 0, 0}}, 1, 2},
    {"NaNIsNeverFlat", {{0, 0, 2, 2}}, {kNaN, kNaN, kNaN, kNaN}, 2, {{0, 0, 2, 2}}, 2},
    {"MaskedPixelsSplitAFlatArea", {{0, 0, M, 6, 6}, {0, 0, M, 6, 6}}, std::vector<double>(10, 1),
     2, {{0, 0, M, 6, 6}, {0, 0, M, 6, 6}}, 2},
    // 4 (two pixels) reaches 0 (three) under the masked one.
    {"FlatAreaJoinsRoundAMaskedPixel", {{0, M, 4}, {0, 0, 4}}, std::vector<double>(6, 1), 2,
     {{0, M, 0}, {0, 0, 0}}, 1},
    // 2 (9) joins 0, the lower of two equally near: 0 is then not flat.
    {"AMergedInRegionMakesAFlatOneMixed", {{0, 0, 2, 3, 3}}, {1, 1, 9, 1, 1}, 2,
     {{0, 0, 0, 3, 3}}, 2},
    {"SizeOneJoinsNoFlatArea", {{0, 0, 2, 2}}, {7, 7, 7, 7}, 1, {{0, 0, 2, 2}}, 2},
};

class MergeTableTest : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeTableTest, LiteralAndFastGiveTheWorkedOutLabels) {
  const MergeCase& c = GetParam();
  const uint32_t H = static_cast<uint32_t>(c.labels.size());
  const uint32_t W = static_cast<uint32_t>(c.labels[0].size());
  const kep::SampleRows rows = kep::planar_sample_rows(c.samples.data(), W, H, c.bands);
  const std::vector<uint32_t> expected = column_major(c.expected);
  std::vector<uint32_t> literal = column_major(c.labels);
  EXPECT_EQ(kep::merge_small_regions(literal.data(), W, H, rows, c.min_size), c.regions);
  EXPECT_EQ(literal, expected);
  for (const unsigned threads : {1u, 2u, 7u}) {
    std::vector<uint32_t> fast = column_major(c.labels);
    EXPECT_EQ(kep::merge_small_regions(kep_test::fast_path(threads), fast.data(), W, H, rows,
                                       c.min_size),
              c.regions);
    EXPECT_EQ(fast, expected) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MergeTableTest, testing::ValuesIn(kMergeCases),
                         [](const testing::TestParamInfo<MergeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(RelabelTest, NumbersInRowMajorOrderOfFirstAppearanceKeepingNoRegion) {
  // Stored column-major, 0 comes first in memory; in raster order 5 does.
  const std::vector<uint32_t> labels = column_major({{5, 5, 0}, {3, M, 0}, {5, 3, 3}});
  const std::vector<uint32_t> expected = column_major({{1, 1, 2}, {3, M, 2}, {1, 3, 3}});
  std::vector<uint32_t> literal = labels;
  EXPECT_EQ(kep::relabel_in_raster_order(literal.data(), 3, 3), 3u);
  EXPECT_EQ(literal, expected);
  for (const unsigned threads : {1u, 2u, 3u}) {
    std::vector<uint32_t> fast = labels;
    EXPECT_EQ(kep::relabel_in_raster_order(kep_test::fast_path(threads), fast.data(), 3, 3), 3u);
    EXPECT_EQ(fast, expected);
  }
}

TEST(RegionMergeTest, FastPathRefusesALabelThatIsNoPixel) {
  std::vector<uint32_t> labels = {0, 0, 7, 1};  // 2 x 2: 7 is no pixel's index
  const std::vector<double> samples(4, 0.0);
  const kep::SampleRows rows = kep::planar_sample_rows(samples.data(), 2, 2, 1);
  EXPECT_THROW(kep::merge_small_regions(kep_test::fast_path(2), labels.data(), 2, 2, rows, 3),
               std::invalid_argument);
  EXPECT_THROW(kep::relabel_in_raster_order(kep_test::fast_path(2), labels.data(), 2, 2),
               std::invalid_argument);
}

TEST(RegionMergeTest, SamplesAreReadOnlyWhenSomethingMerges) {
  std::vector<uint32_t> labels = column_major({{0, 0}, {0, 0}});
  kep::SampleRows rows{1, 1, [](uint32_t, uint32_t) -> kep::SampleStrip {
                         throw std::runtime_error("read");
                       }};
  EXPECT_EQ(kep::merge_small_regions(labels.data(), 2, 2, rows, 50), 1u);
  EXPECT_EQ(kep::merge_small_regions(kep_test::fast_path(2), labels.data(), 2, 2, rows, 50), 1u);
}

TEST(RegionMergeTest, AFailingReadLeavesTheLabelsAsTheyWere) {
  const std::vector<uint32_t> labels = column_major({{0, 0, 2}, {0, 4, 2}});
  std::vector<uint32_t> fast = labels;
  kep::SampleRows rows{1, 1, [](uint32_t, uint32_t) -> kep::SampleStrip {
                         throw std::runtime_error("the file has changed");
                       }};
  EXPECT_THROW(kep::merge_small_regions(kep_test::fast_path(2), fast.data(), 3, 2, rows, 3),
               std::runtime_error);
  EXPECT_EQ(fast, labels);
}

// The labels of a segmentation at sigma 6, tau 2 (column-major).
std::vector<uint32_t> segmented(const std::vector<double>& bv, uint32_t W, uint32_t H,
                                uint32_t bands) {
  kep::SegmentOptions options;
  options.execution = kep_test::fast_path(4);
  return kep::segment(kep::Samples{bv.data(), W, H, bands}, options).labels;
}

std::size_t distinct(const std::vector<uint32_t>& labels) {
  return std::set<uint32_t>(labels.begin(), labels.end()).size();
}

// Quick shift shatters a constant raster into single pixels and regions of
// 20 (264 regions at 60 x 50), but for its four 20 x 20 corners of 400: the
// pieces below 50 pixels merge, and then the corners, flat at the same
// value, join them.
TEST(RegionMergeTest, AConstantRasterBecomesOneRegion) {
  const uint32_t W = 60, H = 50;
  const std::vector<double> bv(std::size_t{W} * H * 3, 0.25);
  std::vector<uint32_t> labels = segmented(bv, W, H, 3);
  ASSERT_EQ(distinct(labels), 264u);
  const kep::SampleRows rows = kep::planar_sample_rows(bv.data(), W, H, 3);
  std::vector<uint32_t> literal = labels;
  EXPECT_EQ(kep::merge_small_regions(literal.data(), W, H, rows, 50), 1u);
  EXPECT_EQ(kep::merge_small_regions(kep_test::fast_path(4), labels.data(), W, H, rows, 50), 1u);
  EXPECT_EQ(distinct(labels), 1u);
  EXPECT_EQ(labels, literal);
}

TEST(RegionMergeTest, AConstantLakeBecomesOneRegion) {
  const uint32_t W = 90, H = 80, bands = 3;
  std::vector<double> bv = kep_test::photo_like(W, H, bands, 7);
  // A 40 x 30 lake of one colour in the textured scene.
  for (uint32_t b = 0; b < bands; ++b)
    for (uint32_t r = 25; r < 55; ++r)
      for (uint32_t c = 20; c < 60; ++c) bv[(std::size_t{b} * H + r) * W + c] = 0.5;
  std::vector<uint32_t> labels = segmented(bv, W, H, bands);
  auto lake_labels = [&] {
    std::set<uint32_t> inside;
    for (uint32_t r = 27; r < 53; ++r)
      for (uint32_t c = 22; c < 58; ++c) inside.insert(labels[r + std::size_t{H} * c]);
    return inside.size();
  };
  ASSERT_GT(lake_labels(), 1u);
  const kep::SampleRows rows = kep::planar_sample_rows(bv.data(), W, H, bands);
  kep::merge_small_regions(kep_test::fast_path(4), labels.data(), W, H, rows, 50);
  EXPECT_EQ(lake_labels(), 1u);
}

// Sets band b of rows [r0, r1) and columns [c0, c1) of planar samples to
// value + b.
void paint(std::vector<double>& bv, uint32_t W, uint32_t H, uint32_t bands, uint32_t r0,
           uint32_t r1, uint32_t c0, uint32_t c1, double value) {
  for (uint32_t b = 0; b < bands; ++b)
    for (uint32_t r = r0; r < std::min(r1, H); ++r)
      for (uint32_t c = c0; c < std::min(c1, W); ++c)
        bv[(std::size_t{b} * H + r) * W + c] = value + b;
}

// Every case against the literal code: segmented photo-like scenes with
// pixels masked, plain and with flat areas (two touching of different
// values, one beside them of the first's value), sizes from two to beyond
// the image, strips of one row to all, threads from one to sixteen; and the
// numbering after.
TEST(RegionMergeTest, FastPathGivesTheLiteralLabels) {
  struct Shape {
    uint32_t W, H, bands;
    bool flat = false;
  };
  for (const Shape s : {Shape{1, 1, 1}, Shape{1, 37, 2}, Shape{41, 1, 1}, Shape{67, 53, 3},
                        Shape{128, 96, 4}, Shape{1, 37, 2, true}, Shape{67, 53, 3, true},
                        Shape{128, 96, 4, true}}) {
    std::vector<double> bv = kep_test::photo_like(s.W, s.H, s.bands, s.W * 131 + s.H);
    if (s.flat) {
      paint(bv, s.W, s.H, s.bands, 0, s.H / 2 + 1, 0, s.W / 2 + 1, 0.25);
      paint(bv, s.W, s.H, s.bands, s.H / 2 + 1, s.H, 0, s.W / 3 + 1, 0.75);
      paint(bv, s.W, s.H, s.bands, s.H / 2 + 3, s.H, s.W / 2, s.W, 0.25);
    }
    std::vector<uint32_t> labels = segmented(bv, s.W, s.H, s.bands);
    for (std::size_t p = 0; p < labels.size(); p += 11) labels[p] = kNoRegion;
    for (const uint32_t min_size : {2u, 5u, 50u, 100000u}) {
      for (const uint32_t strip : {1u, 7u, s.H}) {
        kep::SampleRows rows = kep::planar_sample_rows(bv.data(), s.W, s.H, s.bands);
        rows.strip_rows = strip;
        std::vector<uint32_t> literal = labels;
        const uint32_t regions =
            kep::merge_small_regions(literal.data(), s.W, s.H, rows, min_size);
        std::vector<uint32_t> numbered = literal;
        const uint32_t count = kep::relabel_in_raster_order(numbered.data(), s.W, s.H);
        EXPECT_EQ(count, regions);
        for (const unsigned threads : {1u, 2u, 3u, 7u, 16u}) {
          SCOPED_TRACE(std::to_string(s.W) + " x " + std::to_string(s.H) + (s.flat ? " flat" : "") +
                       ", size " +
                       std::to_string(min_size) + ", strip " + std::to_string(strip) + ", " +
                       std::to_string(threads) + " threads");
          const kep::Execution e = kep_test::fast_path(threads);
          std::vector<uint32_t> fast = labels;
          EXPECT_EQ(kep::merge_small_regions(e, fast.data(), s.W, s.H, rows, min_size), regions);
          EXPECT_EQ(fast, literal);
          EXPECT_EQ(kep::relabel_in_raster_order(e, fast.data(), s.W, s.H), count);
          EXPECT_EQ(fast, numbered);
        }
      }
    }
  }
}

}  // namespace
