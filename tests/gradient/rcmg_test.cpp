#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "gradient/RCMG-CPU.h"

namespace {

// A bordered buffer for a W x H image whose band b value at (row, col) is
// value(b, row, col).
template <typename F>
std::vector<double> bordered(uint32_t W, uint32_t H, uint32_t bands, F value) {
  std::vector<double> in(std::size_t{bands} * (W + 2) * (H + 2), 0.0);
  for (uint32_t b = 0; b < bands; ++b)
    for (uint32_t r = 0; r < H; ++r)
      for (uint32_t c = 0; c < W; ++c)
        in[b * (W + 2) * (H + 2) + (r + 1) * (W + 2) + c + 1] = value(b, r, c);
  return in;
}

std::vector<uint8_t> gradient(std::vector<double> in, uint32_t W, uint32_t H, uint32_t bands) {
  std::vector<uint8_t> out(std::size_t{W} * H, 77);
  EXPECT_TRUE(kep::computeRCMG(in.data(), out.data(), W, H, bands));
  return out;
}

bool on_frame(uint32_t r, uint32_t c, uint32_t W, uint32_t H) {
  return r == 0 || c == 0 || r == H - 1 || c == W - 1;
}

TEST(RcmgPairTableTest, EveryUnorderedPairOnceInTableOrder) {
  const int B = 10;
  int xi[kep::kRcmgPairs], xj[kep::kRcmgPairs];
  kep::rcmg_pair_offsets(B, xi, xj);
  std::set<std::pair<int, int>> pairs;
  for (int k = 0; k < kep::kRcmgPairs; ++k)
    pairs.insert({std::min(xi[k], xj[k]), std::max(xi[k], xj[k])});
  EXPECT_EQ(pairs.size(), 36u);
  const struct {
    int k, xi, xj;
  } rows[] = {{0, 0, -B - 1}, {7, 0, B + 1},       {8, 1, -B - 1},       {11, 1, -1},
              {15, -1, -B - 1}, {20, -1, B + 1},   {21, -B, -B - 1},     {25, -B, B + 1},
              {26, B, -B - 1},  {30, -B - 1, -B + 1}, {33, -B + 1, B - 1}, {35, B - 1, B + 1}};
  for (const auto& row : rows) {
    EXPECT_EQ(xi[row.k], row.xi) << row.k;
    EXPECT_EQ(xj[row.k], row.xj) << row.k;
  }
}

TEST(RcmgTest, SinglePixelHasNoGradient) {
  EXPECT_EQ(gradient(bordered(1, 1, 3, [](auto...) { return 0.7; }), 1, 1, 3),
            std::vector<uint8_t>{0});
}

TEST(RcmgTest, UniformColourLightsOnlyTheFrame) {
  const uint32_t W = 5, H = 4;
  const double colour[2] = {0.3, 0.4};
  const auto out = gradient(bordered(W, H, 2, [&](uint32_t b, auto...) { return colour[b]; }),
                            W, H, 2);
  for (uint32_t r = 0; r < H; ++r)
    for (uint32_t c = 0; c < W; ++c)
      EXPECT_EQ(out[r * W + c], on_frame(r, c, W, H) ? 255 : 0) << r << "," << c;
}

TEST(RcmgTest, UniformBlackAndTinyUniformImagesGiveZero) {
  EXPECT_EQ(gradient(bordered(4, 3, 1, [](auto...) { return 0.0; }), 4, 3, 1),
            std::vector<uint8_t>(12, 0));
  EXPECT_EQ(gradient(bordered(2, 2, 3, [](auto...) { return 0.5; }), 2, 2, 3),
            std::vector<uint8_t>(4, 0));
}

TEST(RcmgTest, LonePixelIsRejectedWithItsNeighbours) {
  const uint32_t W = 7, H = 7;
  const auto out = gradient(bordered(W, H, 3,
                                     [](uint32_t b, uint32_t r, uint32_t c) {
                                       return r == 3 && c == 3 ? 0.9 : 0.2 + 0.1 * b;
                                     }),
                            W, H, 3);
  for (uint32_t r = 0; r < H; ++r)
    for (uint32_t c = 0; c < W; ++c)
      EXPECT_EQ(out[r * W + c], on_frame(r, c, W, H) ? 255 : 0) << r << "," << c;
}

TEST(RcmgTest, VerticalStepMarksTheTwoColumnsThatMeet) {
  // Left colour black, right colour of length 0.5: the step is the largest
  // gradient anywhere, so its two columns reach 255.
  const uint32_t W = 6, H = 5;
  const double right[2] = {0.3, 0.4};
  const auto out = gradient(bordered(W, H, 2,
                                     [&](uint32_t b, uint32_t, uint32_t c) {
                                       return c >= 3 ? right[b] : 0.0;
                                     }),
                            W, H, 2);
  for (uint32_t r = 1; r + 1 < H; ++r)
    for (uint32_t c = 1; c + 1 < W; ++c)
      EXPECT_EQ(out[r * W + c], c == 2 || c == 3 ? 255 : 0) << r << "," << c;
}

TEST(RcmgTest, EmptyImageWritesNothing) {
  std::vector<double> in(3 * 3, 0.0);
  uint8_t sentinel = 42;
  EXPECT_TRUE(kep::computeRCMG(in.data(), &sentinel, 1, 0, 1));
  EXPECT_EQ(sentinel, 42);
}

TEST(RcmgStretchTest, RoundsHalfUpOntoBytes) {
  const double out[] = {0.0, 0.5, 1.0, 0.25, 0.998};
  uint8_t bytes[5];
  kep::rcmg_stretch(out, bytes, 5);
  const uint8_t expected[] = {0, 128, 255, 64, 254};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bytes[i], expected[i]) << out[i];
}

TEST(RcmgStretchTest, ConstantAndNonFiniteGradients) {
  const double constant[] = {0.3, 0.3, 0.3};
  uint8_t bytes[3] = {1, 2, 3};
  kep::rcmg_stretch(constant, bytes, 3);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), std::vector<uint8_t>(3, 0));
  const double infinite[] = {0.0, INFINITY, 0.5};
  kep::rcmg_stretch(infinite, bytes, 3);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), std::vector<uint8_t>(3, 0));
}

TEST(RcmgTest, NanSamplesGiveDefinedBytes) {
  const uint32_t W = 4, H = 4;
  const auto out = gradient(
      bordered(W, H, 1, [](uint32_t, uint32_t r, uint32_t c) { return r == 1 && c == 2 ? NAN : 0.5; }),
      W, H, 1);
  // A distance with the NaN in it never wins a comparison, so each pixel's
  // gradient comes from its other pairs: every window on the frame still has
  // two disjoint (0, 0.5) pairs (0.5 after the robust step), every inner one
  // only zero distances. Stretched: the frame 255, the inside 0, as without
  // the NaN (and no undefined conversion on the way, checked by UBSan).
  for (uint32_t r = 0; r < H; ++r)
    for (uint32_t c = 0; c < W; ++c)
      EXPECT_EQ(out[r * W + c], on_frame(r, c, W, H) ? 255 : 0) << r << "," << c;
}

}  // namespace
