// The fast quick shift passes against the literal ones, bit for bit, on every
// supported target.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "fast_targets.h"
#include "quickshift/density_testing.h"
#include "quickshift/quickshift_cpu.h"
#include "quickshift/quickshift_fast.h"
#include "synthetic_images.h"

namespace {

using kep::SimdTarget;

enum class Features {
  kRandom,     // uniform in [0, 32): every pair distinct
  kWide,       // uniform in [-300, 300): kernel terms down to underflow
  kLevels,     // four levels: equal densities, ties in the linking
  kUniform,    // one value: densities equal up to the border effect
  kGradient,   // gradient of a photo-like image, 256 levels
  kInfinite,   // random with +-inf sprinkled in: infinite distances, NaN from inf - inf
  kSteps,      // `levels` equally spaced values: about as many classes as levels
  kScattered,  // `levels` random values: a class for nearly every pair of them
  kMostlyFew,  // `levels` frequent bytes, runs of rare ones down the columns
  kFewShortRare,  // `levels` frequent bytes, short runs of rare ones alone
};

struct Case {
  const char* name;
  int N1, N2, K;
  float sigma, tau;
  Features features;
  int levels = 0;  // kSteps, kScattered, kMostlyFew, kFewShortRare
};

// Shapes: single pixel, single row and column, primes, rows one below, at
// and above each vector width (1, 2, 4, 8 lanes), windows wider than the
// image on every side, several planes.
constexpr Case kCases[] = {
    {"one_pixel", 1, 1, 1, 3, 2, Features::kRandom},
    {"one_row", 1, 23, 1, 2, 3, Features::kRandom},
    {"one_column", 23, 1, 1, 2, 3, Features::kRandom},
    {"primes", 13, 17, 1, 1.5f, 2.5f, Features::kRandom},
    {"rows_3", 3, 40, 1, 1, 2, Features::kRandom},
    {"rows_4", 4, 40, 1, 1, 2, Features::kRandom},
    {"rows_5", 5, 40, 1, 1, 2, Features::kRandom},
    {"rows_7", 7, 30, 1, 2, 2, Features::kLevels},
    {"rows_8", 8, 30, 1, 2, 2, Features::kLevels},
    {"rows_9", 9, 30, 1, 2, 2, Features::kLevels},
    {"rows_15", 15, 20, 2, 0.5f, 1, Features::kRandom},
    {"rows_16", 16, 20, 2, 0.5f, 1, Features::kRandom},
    {"rows_17", 17, 20, 2, 0.5f, 1, Features::kRandom},
    {"window_beyond_every_side", 11, 9, 1, 10, 10, Features::kRandom},
    {"window_beyond_rows", 6, 61, 1, 3, 5, Features::kGradient},
    {"window_beyond_columns", 61, 6, 1, 3, 5, Features::kGradient},
    {"three_planes", 19, 23, 3, 2, 3, Features::kRandom},
    {"many_planes", 12, 10, 7, 1, 4, Features::kRandom},
    {"wide_values_underflow", 29, 31, 1, 1, 2, Features::kWide},
    {"wide_values_planes", 17, 13, 3, 3, 2, Features::kWide},
    {"uniform", 24, 18, 1, 1, 2, Features::kUniform},
    {"tau_half", 20, 20, 1, 2, 0.5f, Features::kGradient},
    {"tau_one", 20, 20, 1, 2, 1, Features::kUniform},
    {"gradient_sigma_3", 64, 48, 1, 3, 2, Features::kGradient},
    {"gradient_sigma_6", 80, 72, 1, 6, 2, Features::kGradient},
    {"gradient_sigma_10", 70, 90, 1, 10, 7.5f, Features::kGradient},
    {"gradient_window_covers_the_image", 37, 41, 1, 40, 2, Features::kGradient},
    {"gradient_window_covers_every_row", 9, 70, 1, 9999, 2, Features::kGradient},
    {"gradient_many_columns", 40, 211, 1, 2, 3, Features::kGradient},
    // Columns too tall for a part's ring of pixel columns: one column, made
    // afresh for each pair.
    {"gradient_ring_of_one_column", 520, 36, 1, 10, 2, Features::kGradient},
    {"planes_ring_of_one_column", 200, 40, 3, 10, 2, Features::kRandom},
    {"planes_many_columns", 12, 131, 2, 1, 2, Features::kRandom},
    {"levels_rows_fewer_than_threads", 2, 97, 1, 3, 2, Features::kLevels},
    // Enough pixels for the levels to be found in parts and merged.
    {"gradient_levels_in_parts", 330, 400, 1, 1, 2, Features::kGradient},
    {"infinite_values", 23, 19, 1, 2, 3, Features::kInfinite},
    {"infinite_values_planes", 14, 9, 2, 1.5f, 2, Features::kInfinite},
    {"sigma_zero", 9, 8, 1, 0, 2, Features::kRandom},
    {"sigma_small_negative", 9, 8, 1, -0.2f, 2, Features::kRandom},
    {"sigma_negative", 9, 8, 1, -1, 2, Features::kRandom},
    // Tables small enough for vector registers (AVX-512): class tables of up
    // to 64, 128 and 256 level pairs, rows of up to 16, 32 and 64 entries,
    // and just past either bound (from memory again); rows one below, at and
    // one above a sixteen-pixel group; windows taller than the image.
    {"steps_2_rows_1", 1, 40, 1, 2, 2, Features::kSteps, 2},
    {"steps_7_rows_16", 16, 29, 1, 2, 2, Features::kSteps, 7},
    {"steps_8_rows_17", 17, 23, 1, 3, 2, Features::kSteps, 8},
    {"steps_11_rows_15", 15, 26, 1, 1.5f, 2, Features::kSteps, 11},
    {"steps_15_rows_33", 33, 21, 1, 3, 2, Features::kSteps, 15},
    {"steps_16_rows_31", 31, 19, 1, 2, 2, Features::kSteps, 16},
    {"scattered_5_window_beyond_rows", 6, 47, 1, 3, 2, Features::kScattered, 5},
    {"scattered_7_rows_47", 47, 13, 1, 2, 2, Features::kScattered, 7},
    {"scattered_10_rows_32", 32, 17, 1, 2.5f, 2, Features::kScattered, 10},
    {"scattered_12_rows_19", 19, 24, 1, 2, 2, Features::kScattered, 12},
    // More levels than the registers hold, most pixels in a few of them: the
    // vectors of pixels and the runs of neighbour offsets that lie in those
    // take the registers, the rest memory (AVX-512 holds 15 levels, AVX2 7);
    // rows about the 16- and 32-row groups, windows taller than the image,
    // offsets in two blocks (sigma 10).
    {"mostly_few_rows_31", 31, 40, 1, 2, 2, Features::kMostlyFew, 12},
    {"mostly_few_rows_33", 33, 29, 1, 3, 2, Features::kMostlyFew, 6},
    {"mostly_few_rows_64", 64, 37, 1, 6, 2, Features::kMostlyFew, 15},
    {"mostly_few_window_beyond_rows", 9, 50, 1, 4, 2, Features::kMostlyFew, 4},
    {"mostly_few_sigma_10", 100, 45, 1, 10, 3, Features::kMostlyFew, 10},
    // Columns taller than a block of 128 pixel rows: the pairs run block by
    // block, column b's share lagging a whole number of vectors behind.
    // Rows one below, at and above one and two blocks, a short last block,
    // lags of one to four vectors, a window too wide for blocks (sigma 25).
    {"blocks_rows_127", 127, 21, 1, 3, 2, Features::kGradient},
    {"blocks_rows_128", 128, 21, 1, 3, 2, Features::kGradient},
    {"blocks_rows_129", 129, 21, 1, 3, 2, Features::kGradient},
    {"blocks_rows_257_sigma_6", 257, 23, 1, 6, 2, Features::kGradient},
    {"blocks_mostly_few_rows_300", 300, 19, 1, 3, 2, Features::kMostlyFew, 12},
    {"blocks_steps_rows_270", 270, 17, 1, 3, 2, Features::kSteps, 7},
    {"blocks_planes_rows_140", 140, 13, 3, 2, 2, Features::kRandom},
    {"blocks_lag_half_a_block", 300, 12, 1, 20, 2, Features::kGradient},
    {"blocks_window_too_wide", 300, 12, 1, 25, 2, Features::kGradient},
    // The low set in columns of several blocks: its rare pixels and
    // neighbours next to a block's first and last rows, at the columns' ends,
    // offsets in one block and (sigma 10, many classes) in several.
    {"low_set_blocks_rows_300", 300, 23, 1, 3, 2, Features::kFewShortRare, 12},
    {"low_set_blocks_rows_257_sigma_6", 257, 19, 1, 6, 2, Features::kFewShortRare, 15},
    {"low_set_blocks_sigma_10", 270, 25, 1, 10, 2, Features::kFewShortRare, 9},
    {"low_set_rows_129_window_beyond_columns", 129, 7, 1, 4, 2, Features::kFewShortRare, 6},
};

// Thread counts: one, a few, primes, more threads than most shapes have
// columns. The split of the work is the same code on every target: the best
// target takes them all, the others one and seven.
constexpr unsigned kThreadCounts[] = {1, 2, 3, 7, 16, 64};
constexpr unsigned kFewThreadCounts[] = {1, 7};

std::vector<unsigned> thread_counts(SimdTarget target) {
  if (target == kep_test::fast_targets().front())
    return std::vector<unsigned>(std::begin(kThreadCounts), std::end(kThreadCounts));
  return std::vector<unsigned>(std::begin(kFewThreadCounts), std::end(kFewThreadCounts));
}

const char* method_name(kep::DensityMethod method) {
  switch (method) {
    case kep::DensityMethod::kAuto:
      return "auto";
    case kep::DensityMethod::kExponential:
      return "exponential";
    case kep::DensityMethod::kTablesPerColumnStep:
      return "tables per column step";
    case kep::DensityMethod::kTablesFromMemory:
      return "tables from memory";
  }
  return "?";
}

std::vector<float> make_features(const Case& c) {
  const size_t n = static_cast<size_t>(c.N1) * c.N2 * c.K;
  std::vector<float> f(n);
  kep_test::Lcg rng(static_cast<uint64_t>(c.N1) * 7919 + c.N2 * 104729 + c.K);
  switch (c.features) {
    case Features::kRandom:
      for (float& v : f) v = static_cast<float>(rng.uniform() * 32.0);
      break;
    case Features::kWide:
      for (float& v : f) v = static_cast<float>(rng.uniform() * 600.0 - 300.0);
      break;
    case Features::kLevels:
      for (float& v : f) v = static_cast<float>((rng.next() >> 30) * 32.0 / 255.0);
      break;
    case Features::kInfinite:
      for (float& v : f) {
        const uint32_t pick = rng.next() % 16;
        v = pick == 0 ? INFINITY : pick == 1 ? -INFINITY : static_cast<float>(rng.uniform() * 32.0);
      }
      break;
    case Features::kUniform:
      for (float& v : f) v = 4.0f;
      break;
    case Features::kSteps:
      for (float& v : f) v = static_cast<float>((rng.next() % c.levels) * 32.0 / (c.levels - 1));
      break;
    case Features::kScattered: {
      std::vector<float> values(c.levels);
      for (float& v : values) v = static_cast<float>(rng.uniform() * 32.0);
      for (float& v : f) v = values[rng.next() % c.levels];
      break;
    }
    case Features::kMostlyFew:
    case Features::kFewShortRare: {
      // Byte b stands for b * 32 / 255, as a gradient's features do.
      auto value = [](uint32_t b) { return static_cast<float>(b * 32.0 / 255.0); };
      const bool short_rare = c.features == Features::kFewShortRare;
      for (size_t p = 0; p < n;) {
        const uint32_t pick = rng.next() % 16;
        if (pick > (short_rare ? 0u : 1u)) {
          f[p++] = value(rng.next() % c.levels);
          continue;
        }
        // A run of one rare byte: short, or (pick 0, now and then) a column long.
        const uint32_t rare = c.levels + rng.next() % (256 - c.levels);
        const bool column_long = !short_rare && pick == 0 && rng.next() % 8 == 0;
        const size_t run = column_long ? c.N1 : 1 + rng.next() % 4;
        for (size_t r = 0; r < run && p < n; ++r) f[p++] = value(rare);
      }
      break;
    }
    case Features::kGradient: {
      for (int k = 0; k < c.K; ++k) {
        const std::vector<float> g = kep_test::photo_gradient_features(c.N2, c.N1, 11 + k);
        std::copy(g.begin(), g.end(), f.begin() + static_cast<size_t>(k) * c.N1 * c.N2);
      }
      break;
    }
  }
  return f;
}

class QuickshiftFastTest : public ::testing::TestWithParam<Case> {};

TEST_P(QuickshiftFastTest, DensityAndLinksMatchTheLiteralPasses) {
  const Case& c = GetParam();
  std::vector<float> features = make_features(c);
  const image_t im{features.data(), c.N1, c.N2, c.K};
  const kep::QuickshiftWindow w = kep::quickshift_window(im, c.sigma, c.tau);
  const size_t n = static_cast<size_t>(c.N1) * c.N2;

  std::vector<float> E(n), map(n), gaps(n);
  std::vector<int32_t> parents(n);
  kep::quickshift_density(im, c.sigma, w.R_loop, E.data());
  kep::quickshift_link(im, w.tR_loop, w.tau2, E.data(), map.data(), parents.data(), gaps.data());

  for (const SimdTarget target : kep_test::fast_targets()) {
    SCOPED_TRACE(kep::simd_target_name(target));
    // Every way of getting the terms (tables where the plane has few values,
    // whole or per column step, in registers or from memory) on any number
    // of threads; sentinels after the arrays catch writes past the last pixel.
    for (const auto method : {kep::DensityMethod::kAuto, kep::DensityMethod::kExponential,
                              kep::DensityMethod::kTablesPerColumnStep,
                              kep::DensityMethod::kTablesFromMemory}) {
      SCOPED_TRACE(method_name(method));
      for (const unsigned threads : thread_counts(target)) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        std::vector<float> fE(n + 1, 7.0f);
        kep::quickshift_density(kep::Execution{target, threads}, im, c.sigma, w.R_loop, fE.data(),
                                method);
        EXPECT_EQ(0, std::memcmp(E.data(), fE.data(), n * sizeof(float))) << "densities differ";
        EXPECT_EQ(fE[n], 7.0f);
      }
    }

    // Both outputs, either alone: the same parents and gaps, on any number
    // of threads.
    for (const unsigned threads : thread_counts(target)) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      std::vector<float> fmap(n + 1, 7.0f), fgaps(n + 1, 7.0f);
      std::vector<int32_t> fparents(n + 1, 7);
      kep::quickshift_link(kep::Execution{target, threads}, im, w.tR_loop, w.tau2, E.data(),
                           fmap.data(), fparents.data(), fgaps.data());
      EXPECT_EQ(0, std::memcmp(map.data(), fmap.data(), n * sizeof(float)))
          << "parent map differs";
      EXPECT_EQ(0, std::memcmp(parents.data(), fparents.data(), n * sizeof(int32_t)))
          << "int parents differ";
      EXPECT_EQ(0, std::memcmp(gaps.data(), fgaps.data(), n * sizeof(float))) << "gaps differ";
      EXPECT_EQ(fmap[n], 7.0f);
      EXPECT_EQ(fgaps[n], 7.0f);
    }

    std::vector<float> map_only(n), gaps_map(n);
    kep::quickshift_link(kep_test::on(target), im, w.tR_loop, w.tau2, E.data(), map_only.data(), nullptr,
                            gaps_map.data());
    EXPECT_EQ(0, std::memcmp(map.data(), map_only.data(), n * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(gaps.data(), gaps_map.data(), n * sizeof(float)));
    std::vector<int32_t> parents_only(n);
    std::vector<float> gaps_int(n);
    kep::quickshift_link(kep_test::on(target), im, w.tR_loop, w.tau2, E.data(), nullptr,
                            parents_only.data(), gaps_int.data());
    EXPECT_EQ(0, std::memcmp(parents.data(), parents_only.data(), n * sizeof(int32_t)));
    EXPECT_EQ(0, std::memcmp(gaps.data(), gaps_int.data(), n * sizeof(float)));
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, QuickshiftFastTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// The densities decide the links; a link pass fed densities with many exact
// ties (and NaN, which never compares greater) must break them as the scan
// order does.
TEST(QuickshiftFastLinkTest, TiesAndNaNDensitiesFollowTheScanOrder) {
  const int N1 = 21, N2 = 19;
  std::vector<float> features(N1 * N2);
  std::vector<float> E(N1 * N2);
  kep_test::Lcg rng(5);
  for (size_t p = 0; p < E.size(); ++p) {
    features[p] = static_cast<float>(rng.next() % 3);
    const uint32_t pick = rng.next() % 8;
    E[p] = pick == 0 ? std::nanf("") : static_cast<float>(pick % 3);
  }
  const image_t im{features.data(), N1, N2, 1};
  for (const float tau : {1.0f, 2.0f, 3.5f}) {
    const kep::QuickshiftWindow w = kep::quickshift_window(im, 1, tau);
    std::vector<float> map(E.size()), gaps(E.size());
    kep::quickshift_link(im, w.tR_loop, w.tau2, E.data(), map.data(), nullptr, gaps.data());
    for (const SimdTarget target : kep_test::fast_targets()) {
      SCOPED_TRACE(kep::simd_target_name(target));
      std::vector<float> fmap(E.size()), fgaps(E.size());
      kep::quickshift_link(kep_test::on(target), im, w.tR_loop, w.tau2, E.data(), fmap.data(), nullptr,
                              fgaps.data());
      EXPECT_EQ(0, std::memcmp(map.data(), fmap.data(), map.size() * sizeof(float)));
      EXPECT_EQ(0, std::memcmp(gaps.data(), fgaps.data(), gaps.size() * sizeof(float)));
    }
  }
}

}  // namespace
