/*
 * Checks the two steps that turn a parent map into a segmented image. map_to_flatmap replaces each
 * parent by the root at the end of its chain, and imseg then gives each pixel the mean of its
 * region, plane by plane, and prints the number of roots to standard output. Both return memory
 * that the caller releases with std::free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "segmentation/flatten_cpu.h"

namespace {

// Copies the result into a vector before freeing it, so the tests can compare by value.
std::vector<int> flatten(std::vector<float> map) {
  int* flat = map_to_flatmap(map.data(), static_cast<unsigned int>(map.size()));
  std::vector<int> result(flat, flat + map.size());
  std::free(flat);
  return result;
}

// In the two-tree case pixel 2 goes through 1 and 0 to 4, and 5 goes through 3 to 4, so chains may
// run up and down in index.
TEST(MapToFlatmapTest, FollowsEveryChainToItsRoot) {
  const struct {
    std::vector<float> map;
    std::vector<int> flat;
  } cases[] = {
      {{0, 1, 2, 3}, {0, 1, 2, 3}},              // all roots: identity
      {{1, 2, 3, 3}, {3, 3, 3, 3}},              // ascending chain
      {{0, 0, 1, 2}, {0, 0, 0, 0}},              // descending chain
      {{4, 0, 1, 4, 4, 3, 7, 7}, {4, 4, 4, 4, 4, 4, 7, 7}},  // two trees
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten(c.map), c.flat);
}

TEST(MapToFlatmapTest, LongAscendingChainOfAThousandPixels) {
  std::vector<float> map(1000);
  // The last pixel points to itself; pixel 0 is 999 links away from that root.
  for (int p = 0; p < 1000; ++p) map[p] = static_cast<float>(p + 1 < 1000 ? p + 1 : p);
  EXPECT_EQ(flatten(map), std::vector<int>(1000, 999));
}

// The image only points into the vector, which must outlive it.
image_t features(std::vector<float>& values, int N1, int N2, int K) {
  return image_t{values.data(), N1, N2, K};
}

TEST(ImsegTest, RegionMeansPlaneByPlane) {
  std::vector<float> values = {0, 4, 8, 12, /* plane 1 */ 1, 2, 3, 4};
  std::vector<int> flat = {0, 0, 3, 3};
  testing::internal::CaptureStdout();
  const image_t out = imseg(features(values, 2, 2, 2), flat.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Roots: 2\n");
  // Region 0 holds pixels 0 and 1: (0 + 4) / 2 = 2 in plane 0 and (1 + 2) / 2 = 1.5 in plane 1.
  EXPECT_EQ(std::vector<float>(out.I, out.I + 8),
            (std::vector<float>{2, 2, 10, 10, 1.5f, 1.5f, 3.5f, 3.5f}));
  EXPECT_EQ(out.N1, 2);
  EXPECT_EQ(out.N2, 2);
  EXPECT_EQ(out.K, 2);
  EXPECT_EQ(values[1], 4);  // input untouched
  std::free(out.I);
}

TEST(ImsegTest, AllRootsGiveACopy) {
  std::vector<float> values = {0.5f, 1.25f, 7.f, 31.f, 2.f, 3.f};
  std::vector<int> flat = {0, 1, 2, 3, 4, 5};
  testing::internal::CaptureStdout();
  const image_t out = imseg(features(values, 3, 2, 1), flat.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Roots: 6\n");
  EXPECT_EQ(std::vector<float>(out.I, out.I + 6), values);
  std::free(out.I);
}

TEST(ImsegTest, MeansAreSinglePrecision) {
  // Three pixels of one region: (0.1 + 0.2 + 0.4) summed and divided as floats.
  std::vector<float> values = {0.1f, 0.2f, 0.4f};
  std::vector<int> flat = {2, 2, 2};
  testing::internal::CaptureStdout();
  const image_t out = imseg(features(values, 3, 1, 1), flat.data());
  testing::internal::GetCapturedStdout();
  // Adding one term per statement repeats the order and float rounding that the exact comparison
  // depends on.
  float sum = 0.f;
  sum += 0.1f;
  sum += 0.2f;
  sum += 0.4f;
  EXPECT_EQ(out.I[0], sum / 3.f);
  std::free(out.I);
}

}  // namespace
