// The fast gradient against the literal one, byte for byte, on every
// supported target.
#include <gtest/gtest.h>

#include <cmath>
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
};

std::vector<double> make_bands(const Case& c) {
  std::vector<double> bv = kep_test::photo_like(c.W, c.H, c.bands, c.W * 31 + c.H);
  kep_test::Lcg rng(c.W + 1000 * c.H);
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {std::nan(""), inf, -inf, 1e300, -1e300, 0.0};
  for (double& v : bv) {
    switch (c.content) {
      case Content::kPhoto:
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
  return kep_test::bordered(bv, c.W, c.H, c.bands);
}

class RcmgFastTest : public ::testing::TestWithParam<Case> {};

TEST_P(RcmgFastTest, BytesMatchTheLiteralGradient) {
  const Case& c = GetParam();
  const std::vector<double> in = make_bands(c);
  const size_t n = size_t{c.W} * c.H;
  std::vector<uint8_t> literal(n + 1, 0xA5);
  ASSERT_TRUE(kep::compute_rcmg_literal(in.data(), literal.data(), c.W, c.H, c.bands));
  for (const SimdTarget target : kep_test::fast_targets()) {
    SCOPED_TRACE(kep::simd_target_name(target));
    std::vector<uint8_t> fast(n + 1, 0xA5);
    ASSERT_TRUE(kep::compute_rcmg(kep_test::on(target), in.data(), fast.data(), c.W, c.H, c.bands));
    EXPECT_EQ(literal, fast);  // the sentinel byte after the image included
  }
}

INSTANTIATE_TEST_SUITE_P(Images, RcmgFastTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
