#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/sample_scale.h"
#include "test_support.h"

namespace {

TEST(GlobalDataTest, ExchangeTurnsPixelInterleavedIntoPlanes) {
  // 3 x 2 pixels, 2 bands; BV values 0..11.
  std::vector<double> bv(12);
  for (int i = 0; i < 12; ++i) bv[i] = i;
  auto image = kep_test::make_host_image(3, 2, 2, PV, bv);
  const double* pv = get_image_data(image.get());
  EXPECT_EQ(pv[0], 0);  // pixel 0 band 0
  EXPECT_EQ(pv[1], 6);  // pixel 0 band 1
  EXPECT_EQ(pv[2], 1);
  char error[255] = {};
  EXPECT_TRUE(exchange_pv_bv(image.get(), error));
  EXPECT_EQ(get_image_data_type(image.get()), BV);
  EXPECT_EQ(std::vector<double>(get_image_data(image.get()), get_image_data(image.get()) + 12), bv);
  EXPECT_TRUE(exchange_pv_bv(image.get(), error));  // already planar: unchanged
  EXPECT_EQ(std::vector<double>(get_image_data(image.get()), get_image_data(image.get()) + 12), bv);
  EXPECT_EQ(get_image_width(image.get()), 3u);
  EXPECT_EQ(get_image_height(image.get()), 2u);
  EXPECT_EQ(get_image_bands(image.get()), 2u);
}

TEST(GlobalDataTest, ScaleStretchesAllBandsTogether) {
  auto image = kep_test::make_host_image(2, 1, 2, BV, {-2.0, 0.0, 6.0, 1.0});
  image_scale_0_1(image.get());
  const double* v = get_image_data(image.get());
  EXPECT_EQ(std::vector<double>(v, v + 4),
            (std::vector<double>{0.0, 2.0 / 8.0, 1.0, 3.0 / 8.0}));
}

TEST(GlobalDataTest, ScaleOfConstantAndNanSamples) {
  auto constant = kep_test::make_host_image(2, 2, 1, BV, {5, 5, 5, 5});
  image_scale_0_1(constant.get());
  const double* c = get_image_data(constant.get());
  EXPECT_EQ(std::vector<double>(c, c + 4), std::vector<double>(4, 0.0));

  auto with_nan = kep_test::make_host_image(3, 1, 1, BV, {1.0, NAN, 3.0});
  image_scale_0_1(with_nan.get());
  const double* n = get_image_data(with_nan.get());
  EXPECT_EQ(n[0], 0.0);
  EXPECT_TRUE(std::isnan(n[1]));
  EXPECT_EQ(n[2], 1.0);
}

// Samples over several parts of the threaded scaling, with NaN throughout:
// a minimum of -0.0 and a later +0.0 (only the first found scales -0.0 to
// +0.0), an infinite maximum, or all alike.
std::vector<double> awkward_samples(std::size_t count, int kind) {
  std::mt19937 random(static_cast<unsigned>(count) + static_cast<unsigned>(kind));
  std::uniform_real_distribution<double> u(0.25, 0.75);
  std::vector<double> v(count);
  for (double& x : v) x = kind == 2 ? 5.0 : u(random);
  for (std::size_t i = 7; i < count; i += 1009) v[i] = std::numeric_limits<double>::quiet_NaN();
  if (kind == 0) {  // zeros of both signs as the minimum, in different parts
    v[count / 2] = -0.0;
    v[count - 2] = 0.0;
    v[count / 3] = 1.5;
  } else if (kind == 1) {  // an infinite maximum: every scaled value NaN
    v[count / 2] = std::numeric_limits<double>::infinity();
  }
  return v;
}

TEST(GlobalDataTest, ScaleOnThreadsEqualsOneThreadBitForBit) {
  for (const std::size_t count : {std::size_t{5}, std::size_t{65536 * 2 - 1}, std::size_t{65536 * 7 + 13}})
    for (const int kind : {0, 1, 2}) {
      const std::vector<double> in = awkward_samples(count, kind);
      std::vector<double> one(count);
      kep::base::scale_samples_0_1(in.data(), one.data(), count, 1);
      for (const unsigned threads : {2u, 3u, 7u, 16u}) {
        std::vector<double> out(count);
        kep::base::scale_samples_0_1(in.data(), out.data(), count, threads);
        EXPECT_EQ(std::memcmp(out.data(), one.data(), count * sizeof(double)), 0)
            << count << " samples, kind " << kind << ", " << threads << " threads";
        std::vector<double> in_place = in;
        kep::base::scale_samples_0_1(in_place.data(), in_place.data(), count, threads);
        EXPECT_EQ(std::memcmp(in_place.data(), one.data(), count * sizeof(double)), 0);
      }
    }
}

// The range as one pass in order finds it: the first of equal extremes.
kep::base::scale_detail::Range range_in_order(const std::vector<double>& v) {
  kep::base::scale_detail::Range r;
  for (const double x : v) {
    if (std::isnan(x)) continue;
    if (x < r.lo) r.lo = x;
    if (x > r.hi) r.hi = x;
  }
  return r;
}

// The minimum and maximum by eight running extremes against the pass in
// order, bit for bit: zeros of either sign first, in one lane pair, one
// group of eight or different ones, as the minimum or the maximum; NaN
// anywhere; infinities; a tail of one to seven.
TEST(GlobalDataTest, RangeIsTheFirstOfEqualExtremes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> cases = {
      {0.5, -0.0, 0.0, 0.25, 0.75},           // -0.0 first, same group
      {0.5, 0.0, -0.0, 0.25, 0.75},           // +0.0 first, same group
      {0.5, 0.25, 0.75, 0.5, 0.0, -0.0, 1},   // across groups
      {0.5, 0.25, 0.75, -0.0, 0.5, 0.0, 1},   // -0.0 in the first group's last lane
      {-1, -0.0, 0.0, -0.5},                  // zeros as the maximum
      {-1, 0.0, -0.5, -2, -0.0},              // +0.0 as the maximum, -0.0 in the tail
      {nan, -0.0, nan, 0.0, nan},             // NaN about the zeros
      {nan, nan, nan},                        // no sample
      {-0.0},
      {3, 1, 2, 1, 3, 1, 2, 3, 9, -4, 9, -4}, // no zero
      {1, 1, 1, 1, 1, -0.0, 0.0, 1, 1},       // zeros in the third lane pair
      {1, 1, 1, 1, 1, 1, 1, 0.0, 1, 1, 1, 1, 1, 1, 1, -0.0},  // last lanes of two groups
      {-1, -1, -1, -1, -1, -1, -1, -0.0, -1, -1, -1, -1, -1, -1, -1, 0.0, -1},  // as the maximum
      {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.25, 0.0, -0.0},  // zeros in the tail
      {nan, 2, nan, 7, nan, -3, nan, 5, nan, 4, nan, 8, nan, -6, nan},  // NaN in every other lane
      {1, -std::numeric_limits<double>::infinity(), 2, 3, 4, 5, 6,
       std::numeric_limits<double>::infinity(), 0.5},
      {9, 8, 7, 6, 5, 4, 3, 2, 1, 0.5, 0.25, 0.125, -0.0, 0.0, 7, 7, 7, 7, 7, 7, 7, 7, 7},
  };
  for (const std::vector<double>& v : cases) {
    const auto want = range_in_order(v);
    const auto got = kep::base::scale_detail::min_max(v.data(), 0, v.size());
    EXPECT_EQ(std::memcmp(&got.lo, &want.lo, sizeof(double)), 0) << testing::PrintToString(v);
    EXPECT_EQ(std::memcmp(&got.hi, &want.hi, sizeof(double)), 0) << testing::PrintToString(v);
  }
}

TEST(GlobalDataTest, HostScalingFollowsKepThreads) {
  const std::size_t count = 65536 * 5 + 1;
  const std::vector<double> in = awkward_samples(count, 0);
  std::vector<double> one(count);
  kep::base::scale_samples_0_1(in.data(), one.data(), count, 1);
  // A refused value scales on one thread; the plug-in reports it.
  for (const char* setting : {"4", "auto", "bogus"}) {
    setenv("KEP_THREADS", setting, 1);
    auto image = kep_test::make_host_image(static_cast<uint32_t>(count), 1, 1, BV, in);
    EXPECT_TRUE(image_scale_0_1(image.get()));
    EXPECT_EQ(std::memcmp(get_image_data(image.get()), one.data(), count * sizeof(double)), 0)
        << setting;
  }
  unsetenv("KEP_THREADS");
}

TEST(GlobalDataTest, ImpossibleSizesGiveNoImage) {
  EXPECT_EQ(global_data::create_image(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, BV), nullptr);
  auto empty = global_data::make_image(0, 5, 3, BV);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(global_data::sample_count(empty.get()), 0u);
}

}  // namespace
