#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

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

TEST(GlobalDataTest, ImpossibleSizesGiveNoImage) {
  EXPECT_EQ(global_data::create_image(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, BV), nullptr);
  auto empty = global_data::make_image(0, 5, 3, BV);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(global_data::sample_count(empty.get()), 0u);
}

}  // namespace
