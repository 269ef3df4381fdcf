// The tiled pipeline against the whole-image one: the very labels, boundary
// map and mean-value image of kep::segment (NoData on masked pixels, as kep-host masks
// them) at every tile size, thread count and instruction-set path, and the
// same refusals.
#include "tiled/tiled_segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/execution.h"
#include "base/masked_pixels.h"
#include "pipeline/segment.h"
#include "small_disk.h"
#include "synthetic_images.h"
#include "tiled/file_tile_store.h"
#include "tiled/memory_tiles.h"

namespace {

using kep::tiled::Rect;

// The labels gathered whole, each pixel's written exactly once.
class CountingWriter : public kep::tiled::LabelsWriter {
 public:
  CountingWriter(uint32_t W, uint32_t H)
      : LabelsWriter(W, H, true), H_(H), writes_(uint64_t{W} * H) {}
  // The base class stores the labels; this override adds one to the count of each pixel in the
  // rectangle. Counts are indexed column by column, as the labels are: with H = 30, row 2 of
  // column 3 is entry 2 + 30 * 3 = 92.
  void write(const Rect& rect, const uint64_t* labels) override {
    LabelsWriter::write(rect, labels);
    for (uint32_t r = 0; r < rect.height; ++r)
      for (uint32_t c = 0; c < rect.width; ++c)
        ++writes_[(rect.row + r) + uint64_t{H_} * (rect.col + c)];
  }
  bool each_written_once() const {
    // A count of 0 is a pixel left out and a count of 2 one covered by two rectangles, so both
    // gaps and overlaps fail.
    return std::all_of(writes_.begin(), writes_.end(), [](int n) { return n == 1; });
  }

 private:
  uint32_t H_;
  std::vector<int> writes_;
};

// The shapes mask_of can draw: nothing masked, a disc, one square of 16 x 16 pixels, or the whole
// scene.
enum class Mask { kNone, kBlob, kTile, kAll };

struct Case {
  const char* name;
  uint32_t W, H, bands, tile;
  float sigma, tau;
  Mask mask;
  // True makes the test demand such a pixel; false claims nothing and is not checked.
  bool far_roots;  // some pixel's root lies at least two tiles away
};

// Sizes are picked against the tile size. For example 49 x 33 with tiles of 16 leaves a last
// column and a last row of tiles one pixel thick, as 49 = 3 * 16 + 1 and 33 = 2 * 16 + 1. The
// kTile case needs tiles of 16 and at least 32 rows and columns, or its masked square would no
// longer be exactly one tile.
constexpr Case kCases[] = {
    {"tiles_smaller_than_the_halo", 48, 40, 3, 16, 20, 4, Mask::kNone, false},
    {"roots_two_tiles_away", 40, 30, 3, 5, 3, 10, Mask::kNone, true},
    {"one_pixel_wider_than_the_tiles", 49, 33, 2, 16, 2, 3, Mask::kNone, false},
    {"one_pixel_tiles", 20, 15, 3, 1, 2, 3, Mask::kNone, true},
    {"one_row", 200, 1, 3, 7, 6, 2, Mask::kNone, false},
    {"one_column", 1, 200, 3, 7, 6, 2, Mask::kNone, false},
    {"tile_equal_to_the_scene", 32, 24, 3, 32, 3, 2, Mask::kNone, false},
    {"tile_larger_than_the_scene", 32, 24, 1, 1000, 3, 2, Mask::kNone, false},
    {"tau_zero", 30, 20, 3, 8, 2, 0, Mask::kNone, false},
    {"tau_beyond_the_scene", 30, 20, 3, 8, 2, 40, Mask::kNone, true},
    {"sigma_zero", 30, 20, 3, 8, 0, 3, Mask::kNone, false},
    {"sigma_one_tau_one", 37, 29, 4, 6, 1, 1, Mask::kNone, false},
    {"masked_blob", 48, 40, 3, 9, 3, 4, Mask::kBlob, false},
    {"a_tile_of_only_nodata", 48, 32, 3, 16, 3, 5, Mask::kTile, false},
    {"every_pixel_masked", 20, 20, 2, 8, 3, 2, Mask::kAll, false},
};

// GoogleTest finds this by argument lookup and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The case's mask, row-major (empty for none).
std::vector<uint8_t> mask_of(const Case& c) {
  std::vector<uint8_t> valid;
  if (c.mask == Mask::kNone) return valid;
  // For kAll every pixel starts at 0 and neither test in the loop applies; the other masks start
  // all valid and have pixels cleared.
  valid.assign(uint64_t{c.W} * c.H, c.mask == Mask::kAll ? 0 : 1);
  for (uint32_t r = 0; r < c.H; ++r)
    for (uint32_t col = 0; col < c.W; ++col) {
      // The blob is a disc centred at 40% of the height and 60% of the width, with a radius of 0.2
      // * W. For 48 x 40 that is row 16, column 28.8 and radius 9.6, since 0.04 * 48 * 48 = 9.6 *
      // 9.6. The products are doubles, so the differences can go below zero without wrapping.
      const double dr = r - c.H * 0.4, dc = col - c.W * 0.6;
      if (c.mask == Mask::kBlob && dr * dr + dc * dc < 0.04 * c.W * c.W)
        valid[uint64_t{r} * c.W + col] = 0;
      // The tile of rows and columns [16, 32): masked whole.
      if (c.mask == Mask::kTile && r >= 16 && r < 32 && col >= 16 && col < 32)
        valid[uint64_t{r} * c.W + col] = 0;
    }
  return valid;
}

// The whole-image labels and boundary map of the samples as kep-host hands
// them over: masked samples filled, kep::segment, masked pixels NoData.
struct Whole {
  // labels has NoData on the masked pixels; unmasked is the same result before that step.
  std::vector<uint32_t> labels, unmasked;
  std::vector<uint8_t> gradient, boundaries, mean;
};
// The samples are taken by value because fill_masked changes them in place; the caller's own stay
// as they were for the tiled reader, which gets the mask separately.
Whole whole_run(const Case& c, std::vector<double> samples, const std::vector<uint8_t>& valid) {
  const uint64_t N = uint64_t{c.W} * c.H;
  if (!valid.empty()) kep::base::fill_masked(samples.data(), N, c.bands, 1, N, valid.data());
  kep::SegmentOptions options;
  options.sigma = c.sigma;
  options.tau = c.tau;
  options.execution = kep::execution_from_environment().execution;
  options.want_gradient = options.want_boundaries = options.want_mean = true;
  kep::SegmentResult result = kep::segment({samples.data(), c.W, c.H, c.bands}, options);
  // Copied before mask_labels overwrites the masked pixels in result.labels.
  std::vector<uint32_t> unmasked = result.labels;
  if (!valid.empty()) kep::base::mask_labels(result.labels.data(), c.W, c.H, valid.data());
  return Whole{std::move(result.labels), std::move(unmasked), std::move(result.gradient),
               std::move(result.boundaries), std::move(result.mean)};
}

// The tiled run of case c on `threads` threads, on the path KEP_SIMD names.
kep::tiled::TiledOptions tiled_options(const Case& c, unsigned threads) {
  kep::tiled::TiledOptions options;
  options.sigma = c.sigma;
  options.tau = c.tau;
  options.tile = c.tile;
  options.execution = kep::execution_from_environment().execution;
  // Set after the environment's execution is copied, so the test's thread count wins over whatever
  // the environment gave.
  options.execution.threads = threads;
  return options;
}

// The pixels whose tiled label is not the whole run's (NoData for NoData).
uint64_t differing(const std::vector<uint32_t>& whole, const std::vector<uint64_t>& tiled) {
  // The two runs mark NoData with constants of their own, so the whole run's is translated before
  // comparing; other labels compare by value. tiled must hold at least as many entries as whole.
  uint64_t differ = 0;
  for (uint64_t p = 0; p < whole.size(); ++p)
    differ +=
        tiled[p] != (whole[p] == kep::base::kNoDataLabel ? kep::tiled::kNoDataLabel : whole[p]);
  return differ;
}

// Whether some pixel's root lies two or more tiles away in a direction.
bool has_far_root(const std::vector<uint64_t>& labels, uint32_t H, uint32_t tile) {
  // A label is the column-major index of its root, so % H gives the root's row and / H its column.
  // With H = 30 and tiles of 5, label 312 is row 12, column 10: seen from pixel 0, its tile starts
  // at (10, 10), two tiles away, and the answer is true.
  for (uint64_t p = 0; p < labels.size(); ++p) {
    if (labels[p] == kep::tiled::kNoDataLabel) continue;
    const uint64_t r = p % H, c = p / H, rr = labels[p] % H, rc = labels[p] / H;
    // Takes the smaller from the larger, as the unsigned difference would wrap otherwise. Both
    // arguments are tile starts, so the quotient is a whole number of tiles.
    const auto apart = [&](uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) / tile; };
    if (std::max(apart(r / tile * tile, rr / tile * tile),
                 apart(c / tile * tile, rc / tile * tile)) >= 2)
      return true;
  }
  return false;
}

// A folder of its own under the system's temporary one while it lives.
struct ScratchFolder {
  ScratchFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "tiled-store-XXXXXX").string();
    // The condition runs first and fills in the name, so path receives the finished one.
    path = ::mkdtemp(name.data()) ? name : throw std::runtime_error("mkdtemp failed");
  }
  ~ScratchFolder() { std::filesystem::remove_all(path); }
  std::string path;
};

class TiledTest : public testing::TestWithParam<Case> {};

TEST_P(TiledTest, GivesTheWholeImageLabelsOnEveryThreadCount) {
  const Case& c = GetParam();
  // The seed depends on the width alone, so both parameterized tests see the same scene for a
  // case.
  const std::vector<double> samples = kep_test::photo_like(c.W, c.H, c.bands, 7 + c.W);
  const std::vector<uint8_t> valid = mask_of(c);
  // One reference serves all the thread counts below, so a result that varies with the number of
  // threads shows up as a difference from it.
  const Whole run = whole_run(c, samples, valid);
  const std::vector<uint32_t>& whole = run.labels;
  for (const unsigned threads : {1u, 2u, 7u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    kep::tiled::SamplesReader reader({samples.data(), c.W, c.H, c.bands},
                                     valid.empty() ? nullptr : valid.data());
    CountingWriter writer(c.W, c.H);
    // The progress told: each pass in turn, its count rising by one to its tiles.
    std::vector<std::pair<kep::tiled::TilePass, std::size_t>> told;
    std::size_t told_tiles = 0;
    kep::tiled::TiledOptions options = tiled_options(c, threads);
    // told grows without a lock, so the run must not make two progress calls at once.
    options.progress = [&](kep::tiled::TilePass pass, std::size_t done, std::size_t tiles) {
      told.emplace_back(pass, done);
      told_tiles = tiles;
    };
    const kep::tiled::TiledResult result = kep::tiled::segment_tiled(reader, writer, options);
    ASSERT_TRUE(writer.each_written_once());
    // Rounded up, so partial tiles at the edges count: 49 x 33 with tiles of 16 gives 4 * 3 = 12
    // tiles, and 36 progress calls over the three passes.
    const std::size_t tiles =
        ((c.W + c.tile - 1) / c.tile) * std::size_t{(c.H + c.tile - 1) / c.tile};
    EXPECT_EQ(told_tiles, tiles);
    ASSERT_EQ(told.size(), 3 * tiles);
    // With 12 tiles, call 13 must be tile 2 of the second pass: 13 / 12 = 1 and 13 % 12 + 1 = 2.
    // This relies on the passes being numbered from 0 in the order they run.
    for (std::size_t k = 0; k < told.size(); ++k) {
      EXPECT_EQ(told[k].first, static_cast<kep::tiled::TilePass>(k / tiles)) << k;
      EXPECT_EQ(told[k].second, k % tiles + 1) << k;
    }
    EXPECT_EQ(differing(whole, writer.labels()), 0u) << "labels differ from the whole-image run";
    // The form with four iterators also fails on differing lengths and lets the element types
    // differ.
    EXPECT_TRUE(std::equal(writer.unmasked().begin(), writer.unmasked().end(),
                           run.unmasked.begin(), run.unmasked.end()))
        << "the labels before masking differ";
    EXPECT_TRUE(writer.gradient() == run.gradient) << "the 8-bit gradients differ";
    EXPECT_TRUE(writer.boundaries() == run.boundaries) << "the boundary maps differ";
    EXPECT_TRUE(writer.mean() == run.mean) << "the mean-value images differ";
    uint64_t roots = 0;
    // A root is a pixel labelled with its own index. A root under the mask reads as NoData here
    // and would be missed, so the region count is compared for unmasked scenes only.
    for (uint64_t p = 0; p < whole.size(); ++p) roots += whole[p] == p;
    if (valid.empty()) {
      EXPECT_EQ(result.regions, roots);
    }
    if (c.far_roots) {
      // Checks the case itself: should its scene stop having far roots, it would no longer
      // exercise what it is there for.
      EXPECT_TRUE(has_far_root(writer.labels(), c.H, c.tile));
    }
  }
}

// The store in scratch files gives the memory store's labels, boundary map
// and mean-value image, and leaves nothing in its folder.
TEST_P(TiledTest, TheFileStoreGivesTheMemoryStoresResults) {
  const Case& c = GetParam();
  const std::vector<double> samples = kep_test::photo_like(c.W, c.H, c.bands, 7 + c.W);
  const std::vector<uint8_t> valid = mask_of(c);
  kep::tiled::SamplesReader reader({samples.data(), c.W, c.H, c.bands},
                                   valid.empty() ? nullptr : valid.data());
  kep::tiled::LabelsWriter in_memory(c.W, c.H, true), in_files(c.W, c.H, true);
  kep::tiled::segment_tiled(reader, in_memory, tiled_options(c, 2));
  const ScratchFolder folder;
  {
    // The inner block ends the store's life before the folder is checked, so files the store
    // removes on destruction do not count as left behind.
    kep::tiled::FileTileStore store(folder.path, c.W);
    kep::tiled::segment_tiled(reader, in_files, tiled_options(c, 2), &store);
  }
  EXPECT_TRUE(in_files.labels() == in_memory.labels()) << "the labels differ";
  EXPECT_TRUE(in_files.unmasked() == in_memory.unmasked()) << "the unmasked labels differ";
  EXPECT_TRUE(in_files.gradient() == in_memory.gradient()) << "the gradients differ";
  EXPECT_TRUE(in_files.boundaries() == in_memory.boundaries()) << "the boundary maps differ";
  EXPECT_TRUE(in_files.mean() == in_memory.mean()) << "the mean-value images differ";
  EXPECT_TRUE(std::filesystem::is_empty(folder.path)) << "the store left files behind";
}

// GoogleTest takes only letters, digits and underscores in these names and wants them unique,
// which binds the names in kCases.
INSTANTIATE_TEST_SUITE_P(Scenes, TiledTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Scenes, tiles, parameters and masks drawn at random (seeded): the whole
// image's labels every time, on two threads.
TEST(TiledRandomScenes, GiveTheWholeImageLabels) {
  kep_test::Lcg rng(2024);
  for (int draw = 0; draw < 40; ++draw) {
    const Mask masks[] = {Mask::kNone, Mask::kBlob, Mask::kTile};
    // Draws sides of 1 to 40, 1 to 3 bands, tiles of 1 to 20, sigma 0 to 5 and tau 0 to 8. Braced
    // initializers are evaluated left to right, so the same seed gives the same scenes everywhere;
    // one more draw here would change all the later ones.
    const Case c{"random",
                 1 + rng.next() % 40,
                 1 + rng.next() % 40,
                 1 + rng.next() % 3,
                 1 + rng.next() % 20,
                 static_cast<float>(rng.next() % 6),
                 static_cast<float>(rng.next() % 9),
                 masks[rng.next() % 3],
                 false};
    SCOPED_TRACE(std::to_string(c.W) + " x " + std::to_string(c.H) + ", " +
                 std::to_string(c.bands) + " bands, tile " + std::to_string(c.tile) + ", sigma " +
                 std::to_string(c.sigma) + ", tau " + std::to_string(c.tau));
    const std::vector<double> samples = kep_test::photo_like(c.W, c.H, c.bands, draw);
    const std::vector<uint8_t> valid = mask_of(c);
    const std::vector<uint32_t> whole = whole_run(c, samples, valid).labels;
    kep::tiled::SamplesReader reader({samples.data(), c.W, c.H, c.bands},
                                     valid.empty() ? nullptr : valid.data());
    kep::tiled::LabelsWriter writer(c.W, c.H);
    kep::tiled::segment_tiled(reader, writer, tiled_options(c, 2));
    EXPECT_EQ(differing(whole, writer.labels()), 0u);
  }
}

// A reader of a scene that throws on the nth rectangle.
class FailingReader : public kep::tiled::SamplesReader {
 public:
  using SamplesReader::SamplesReader;
  void read_samples(const Rect& rect, double* out) override {
    // Fails on the third read, or on the first when the scene is wider than 1000 pixels. That
    // second condition shows that the oversized scene is refused before any read, since a read
    // would give this message instead.
    if (++reads_ == 3 || width() > 1000) throw std::runtime_error("the scene could not be read");
    SamplesReader::read_samples(rect, out);
  }

 private:
  int reads_ = 0;
};

// The refusals of a tiled run, with the whole-image run's messages where it
// refuses the same.
TEST(TiledRefusals, GiveTheRunsResultCodesAndMessages) {
  const uint32_t W = 20, H = 10;
  std::vector<double> samples = kep_test::photo_like(W, H, 1, 3);
  kep::tiled::TiledOptions options;
  options.tile = 4;
  // Runs the tiled pipeline and turns its refusal into "status: message". It holds options by
  // reference, so a tile size set between calls takes effect. Exceptions other than SegmentError
  // pass through, so the reader's runtime_error has to arrive converted.
  auto failure = [&](kep::tiled::TileReader& reader) {
    kep::tiled::LabelsWriter writer(W, H);
    try {
      kep::tiled::segment_tiled(reader, writer, options);
    } catch (const kep::SegmentError& e) {
      return std::to_string(e.status()) + ": " + e.what();
    }
    return std::string("no failure");
  };
  {
    kep::tiled::SamplesReader reader({samples.data(), W, H, 1});
    options.tile = 0;
    EXPECT_EQ(failure(reader), std::to_string(KEP_RESULT_INVALID_IMAGE) + ": the tile size is 0");
    options.tile = 4;
  }
  {
    FailingReader reader({samples.data(), W, H, 1});
    EXPECT_EQ(failure(reader),
              std::to_string(KEP_RESULT_INTERNAL_ERROR) + ": the scene could not be read");
  }
  {
    // A tile whose sub-image the kernels cannot take, refused before a read.
    FailingReader reader({samples.data(), 60000, 60000, 1});
    options.tile = 60000;
    // rfind from position 0 finds the text only at the very start, so this compares a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(failure(reader).rfind(std::to_string(KEP_RESULT_INVALID_IMAGE) +
                                        ": a tile of 60000 pixels with its halo of 1: the image "
                                        "is too large (60000 x 60000 pixels, 1 band)",
                                    0),
              0u)
        << failure(reader);
    options.tile = 4;
  }
  // Two bad samples, so that the message has to carry a count for the scene and not stop at the
  // first.
  samples[5] = samples[17] = std::nan("");
  std::string whole;
  try {
    kep::segment({samples.data(), W, H, 1}, kep::SegmentOptions{});
  } catch (const kep::SegmentError& e) {
    whole = std::to_string(e.status()) + ": " + e.what();
  }
  kep::tiled::SamplesReader reader({samples.data(), W, H, 1});
  EXPECT_EQ(failure(reader), whole);
  // If kep::segment had not thrown, whole would be empty and this search would fail, so two runs
  // without a refusal cannot pass as equal.
  EXPECT_NE(whole.find("holds 2 samples"), std::string::npos) << whole;
}

// A store whose disk fills midway fails the run with the system's reason,
// naming the folder, and leaves the disk as it found it.
TEST(TiledFileStore, AFullDiskFailsTheRunNamingTheFolder) {
  const ScratchFolder folder;
  // Declared after folder and so destroyed before it. The 64k disk holds about a third of the
  // store's 192000 bytes, which makes a write fail partway through the run.
  const kep_test::SmallDisk disk(folder.path, "64k");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs for a full disk: " << disk.why_not();
  const uint32_t W = 120, H = 100;  // 192000 bytes of store
  const std::vector<double> samples = kep_test::photo_like(W, H, 3, 5);
  kep::tiled::SamplesReader reader({samples.data(), W, H, 3});
  kep::tiled::LabelsWriter writer(W, H);
  kep::tiled::TiledOptions options;
  options.tile = 32;
  std::string failure = "no failure";
  {
    // The store is gone by the end of this block, while the small disk is still there for the
    // check that it is empty.
    kep::tiled::FileTileStore store(folder.path, W);
    try {
      kep::tiled::segment_tiled(reader, writer, options, &store);
    } catch (const kep::SegmentError& e) {
      failure = std::to_string(e.status()) + ": " + e.what();
    }
  }
  EXPECT_EQ(failure, std::to_string(KEP_RESULT_INTERNAL_ERROR) + ": the tile store in " +
                         folder.path + ": could not write the gradients: No space left on device");
  EXPECT_TRUE(std::filesystem::is_empty(folder.path));
}

// A store refuses a folder it cannot make its files in.
TEST(TiledFileStore, RefusesAFolderItCannotWriteIn) {
  const ScratchFolder folder;
  const std::string missing = folder.path + "/missing";
  try {
    kep::tiled::FileTileStore store(missing, 10);
    // Reached only when the constructor accepts the missing folder, so a silent success is a
    // failure too.
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the tile store in " + missing +
                                         ": could not make the file gradients: No such file or "
                                         "directory");
  }
}

}  // namespace
