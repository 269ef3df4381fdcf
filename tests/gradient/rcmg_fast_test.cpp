// The fast gradient against the literal one, byte for byte, on every
// supported target and thread count, over a bordered buffer and over planar
// samples read in place (the frame only in the index arithmetic).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <limits>
#include <vector>

#include "fast_targets.h"
#include "gradient/RCMG-CPU.h"
#include "gradient/RCMG-fast.h"
#include "synthetic_images.h"

namespace {

using kep::SimdTarget;

enum class Content {
  kPhoto,     // photo-like: shading, objects, noise
  kLevels,    // three levels per band: many equally far pairs, so ties
  kUniform,   // one colour
  kSpecial,   // photo-like with NaN, +-inf and huge values sprinkled in
  kFramed,    // photo-like, the bordered buffer's frame not zero (outside the contract)
};

struct Case {
  const char* name;
  uint32_t W, H, bands;
  Content content;
};

constexpr Case kCases[] = {
    {"one_pixel", 1, 1, 3, Content::kPhoto},
    {"one_row", 29, 1, 3, Content::kPhoto},
    {"one_column", 1, 29, 3, Content::kPhoto},
    {"two_by_two", 2, 2, 3, Content::kUniform},
    {"width_1", 1, 7, 3, Content::kLevels},
    {"width_2", 2, 7, 3, Content::kLevels},
    {"width_3", 3, 7, 3, Content::kLevels},
    {"width_4", 4, 7, 3, Content::kLevels},
    {"width_5", 5, 7, 3, Content::kLevels},
    {"width_7", 7, 5, 3, Content::kLevels},
    {"width_8", 8, 5, 3, Content::kLevels},
    {"width_9", 9, 5, 3, Content::kLevels},
    {"width_15", 15, 4, 1, Content::kLevels},
    {"width_16", 16, 4, 1, Content::kLevels},
    {"width_17", 17, 4, 1, Content::kLevels},
    {"primes_rgb", 37, 23, 3, Content::kPhoto},
    {"grey", 41, 31, 1, Content::kPhoto},
    {"two_bands", 19, 21, 2, Content::kLevels},
    {"bands_100", 33, 27, 100, Content::kPhoto},
    {"bands_100_levels", 18, 13, 100, Content::kLevels},
    {"uniform", 12, 9, 3, Content::kUniform},
    {"special_values_rgb", 31, 17, 3, Content::kSpecial},
    {"special_values_bands_7", 13, 11, 7, Content::kSpecial},
    {"no_bands", 6, 5, 0, Content::kPhoto},
    {"photo_rgb_large", 160, 120, 3, Content::kPhoto},
    // Rows of more than one 256-column chunk of sums, bands beyond a group
    // of four (the sums of a group carried into the next).
    {"wide_bands_5", 517, 6, 5, Content::kPhoto},
    {"wide_special_bands_9", 263, 5, 9, Content::kSpecial},
    // Split over threads: one column of many rows, fewer rows than threads,
    // prime sizes, rows of one vector's width +- 1.
    {"column_300", 1, 300, 3, Content::kPhoto},
    {"row_300", 300, 1, 3, Content::kPhoto},
    {"rows_9", 50, 9, 3, Content::kLevels},
    {"rows_5_bands_7", 23, 5, 7, Content::kSpecial},
    {"primes_131_rows", 11, 131, 2, Content::kLevels},
    {"primes_bands_13", 17, 61, 13, Content::kPhoto},
    {"width_9_rows_67", 9, 67, 3, Content::kSpecial},
    {"bands_100_rows_40", 7, 40, 100, Content::kPhoto},
    {"framed", 19, 17, 3, Content::kFramed},
    {"framed_one_pixel", 1, 1, 2, Content::kFramed},
};

constexpr unsigned kThreadCounts[] = {1, 2, 3, 7, 16, 64};

// Planar samples, band b, row r, column c at (b*H + r)*W + c.
std::vector<double> make_planar(const Case& c) {
  std::vector<double> bv = kep_test::photo_like(c.W, c.H, c.bands, c.W * 31 + c.H);
  kep_test::Lcg rng(c.W + 1000 * c.H);
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {std::nan(""), inf, -inf, 1e300, -1e300, 0.0};
  for (double& v : bv) {
    switch (c.content) {
      case Content::kPhoto:
      case Content::kFramed:
        break;
      case Content::kLevels:
        v = (rng.next() % 3) * 0.5;
        break;
      case Content::kUniform:
        v = 0.25;
        break;
      case Content::kSpecial:
        if (rng.next() % 9 == 0) v = specials[rng.next() % 6];
        break;
    }
  }
  return bv;
}

// The bordered buffer of the samples; for kFramed its frame holds values.
std::vector<double> make_bordered(const Case& c, const std::vector<double>& planar) {
  std::vector<double> in = kep_test::bordered(planar, c.W, c.H, c.bands);
  if (c.content != Content::kFramed) return in;
  const size_t B = c.W + 2, rows = c.H + 2;
  for (size_t b = 0; b < c.bands; ++b)
    for (size_t y = 0; y < rows; ++y)
      for (size_t x = 0; x < B; ++x)
        if (y == 0 || x == 0 || y == rows - 1 || x == B - 1)
          in[(b * rows + y) * B + x] = 0.1 + 0.05 * static_cast<double>((x + 3 * y + b) % 7);
  return in;
}

class RcmgFastTest : public ::testing::TestWithParam<Case> {};

TEST_P(RcmgFastTest, BytesMatchTheLiteralGradient) {
  const Case& c = GetParam();
  const std::vector<double> planar = make_planar(c);
  const std::vector<double> in = make_bordered(c, planar);
  const size_t n = size_t{c.W} * c.H;
  std::vector<uint8_t> literal(n + 1, 0xA5);
  ASSERT_TRUE(kep::computeRCMG(in.data(), literal.data(), c.W, c.H, c.bands));
  std::vector<SimdTarget> paths = kep_test::fast_targets();
  paths.push_back(SimdTarget::kLiteral);
  for (const SimdTarget target : paths) {
    for (const unsigned threads : kThreadCounts) {
      SCOPED_TRACE(std::string(kep::simd_target_name(target)) + ", " + std::to_string(threads) +
                   " threads");
      const kep::Execution execution{target, threads};
      std::vector<uint8_t> fast(n + 1, 0xA5);
      ASSERT_TRUE(kep::computeRCMG(execution, in.data(), fast.data(), c.W, c.H, c.bands));
      EXPECT_EQ(0, std::memcmp(literal.data(), fast.data(), n + 1));  // the sentinel included
      // Without a frame in memory the image is framed by zeros.
      if (c.content == Content::kFramed) continue;
      std::vector<uint8_t> in_place(n + 1, 0xA5);
      ASSERT_TRUE(
          kep::computeRCMG_planar(execution, planar.data(), in_place.data(), c.W, c.H, c.bands));
      EXPECT_EQ(0, std::memcmp(literal.data(), in_place.data(), n + 1));
    }
  }
}

// The gradients before the stretch, as a tiled run takes them: the literal
// values, bit for bit, on every path and thread count, for every image
// without a frame in memory (planar samples have none).
TEST(RcmgGradientsTest, MatchTheLiteralOnes) {
  for (const Case& c : kCases) {
    if (c.content == Content::kFramed) continue;
    const std::vector<double> planar = make_planar(c);
    const size_t n = size_t{c.W} * c.H;
    std::vector<double> literal(n + 1, -1.0);
    ASSERT_TRUE(kep::rcmg_gradients_planar(planar.data(), literal.data(), c.W, c.H, c.bands));
    for (const SimdTarget target : kep_test::fast_targets()) {
      for (const unsigned threads : kThreadCounts) {
        SCOPED_TRACE(std::string(c.name) + ", " + kep::simd_target_name(target) + ", " +
                     std::to_string(threads) + " threads");
        std::vector<double> fast(n + 1, -1.0);
        ASSERT_TRUE(kep::computeRCMG_gradients(kep::Execution{target, threads}, planar.data(),
                                               fast.data(), c.W, c.H, c.bands));
        EXPECT_EQ(0, std::memcmp(literal.data(), fast.data(), (n + 1) * sizeof(double)));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Images, RcmgFastTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
