/*
 * Runs quickshift on small rasters and checks the three arrays it fills: the parent of each pixel,
 * the gap to that parent and the density E. Most tests go through segment(), which returns those
 * arrays with the messages sent during the call. Pixels are stored column by column, so p % N1 is
 * the row and p / N1 the column, and a pixel that is its own parent is a root. The tests compare
 * with written-out values or, for random features from fixed seeds, with relations that the links
 * must satisfy.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/execution.h"
#include "quickshift/quickshift_cpu.h"
#include "quickshift/quickshift_fast.h"
#include "test_support.h"

namespace {

struct Result {
  std::vector<float> map, gaps, E;
  std::vector<std::string> messages;
};

// The arrays start at -7, a value no test expects, so a pixel that quickshift leaves unwritten
// shows up in the comparisons. The features must hold N1 * N2 * K values, one plane after another.
Result segment(std::vector<float> features, int N1, int N2, int K, float sigma, float tau) {
  const std::size_t n = std::size_t(N1) * N2;
  Result r{std::vector<float>(n, -7.f), std::vector<float>(n, -7.f), std::vector<float>(n, -7.f),
           {}};
  kep_test::MessageCapture capture;
  quickshift(image_t{features.data(), N1, N2, K}, sigma, tau, r.map.data(), r.gaps.data(),
             r.E.data());
  r.messages = capture.messages();
  return r;
}

std::vector<int> roots(const Result& r) {
  std::vector<int> found;
  for (std::size_t p = 0; p < r.map.size(); ++p)
    if (r.map[p] == static_cast<float>(p)) found.push_back(static_cast<int>(p));
  return found;
}

TEST(DistanceTest, AddsPositionAndFeatureTerms) {
  // 2 rows, 2 columns, 2 planes.
  const float I[] = {0.f, 1.f, 2.f, 3.f, /* plane 1 */ 10.f, 10.f, 10.f, 12.5f};
  // Pixels 0 and 3 differ by one row and one column (1 + 1), by 3 in plane 0 (9) and by 2.5 in
  // plane 1 (6.25). The result is the squared distance, with no root taken.
  EXPECT_EQ(distance(I, 2, 2, 2, 0, 0, 1, 1), 2.f + 9.f + 6.25f);
  EXPECT_EQ(distance(I, 2, 2, 2, 1, 0, 1, 0), 0.f);
  // K is 1 here, so plane 1 is left out. Row 0, column 1 is index 0 + 2 * 1 = 2, whose value 2
  // gives the feature term 4.
  EXPECT_EQ(distance(I, 2, 2, 1, 0, 1, 0, 0), 1.f + 4.f);
}

TEST(QuickshiftTest, UniformImageHasFourModesAndScanOrderTies) {
  const Result r = segment(std::vector<float>(36, 5.f), 6, 6, 1, 1.f, 2.f);
  EXPECT_NEAR(r.E[0], 0.3414, 5e-5);
  EXPECT_NEAR(r.E[1], 0.3447, 5e-5);
  EXPECT_NEAR(r.E[6], 0.3447, 5e-5);
  EXPECT_NEAR(r.E[7], 0.3480, 5e-5);
  EXPECT_NEAR(r.E[14], 0.2490, 5e-5);
  EXPECT_NEAR(r.E[35], r.E[0], 1e-6);  // mirror images, summed in other orders
  EXPECT_NEAR(r.E[34], r.E[1], 1e-6);
  // The modes lie one step in from each corner: 7 is row 1 of column 1 (1 + 6 * 1) and 28 is row 4
  // of column 4.
  EXPECT_EQ(roots(r), (std::vector<int>{7, 10, 25, 28}));
  // Both side neighbours are denser and at distance 1, so the lower index wins: 1 over 6 here, 29
  // over 34 in the opposite corner.
  EXPECT_EQ(r.map[0], 1.f);    // (0,0) -> (1,0), not the equally near (0,1)
  EXPECT_EQ(r.map[35], 29.f);  // (5,5) -> (5,4), not (4,5)
  for (std::size_t p = 0; p < 36; ++p)
    EXPECT_EQ(r.gaps[p], r.map[p] == static_cast<float>(p) ? FLT_MAX : 1.f) << p;
}

TEST(QuickshiftTest, SendsItsSixParameterLines) {
  const Result r = segment(std::vector<float>(36, 5.f), 6, 6, 1, 6.f, 2.f);
  const std::vector<std::string> expected = {
      "quickshift: [N1,N2,K]: [6,6,1]\n", "quickshift: type: quick\n",
      "quickshift: sigma:   6\n",         "quickshift: R:       18\n",
      "quickshift: tau:     2\n",         "quickshift: tR:      2\n"};
  EXPECT_EQ(r.messages, expected);
}

struct WindowCase {
  float sigma, tau;
  int R, tR;
  float tau2;
};

TEST(QuickshiftTest, WindowSizes) {
  // R is 3 * sigma rounded up and tR is tau rounded up: sigma 1.5 gives 4.5 and so 5, tau 2.5
  // gives 3. Negative values are not clamped, but tau2 is a square and loses the sign, so tau -2
  // gives tR -2 and tau2 4.
  const WindowCase cases[] = {{6.f, 2.f, 18, 2, 4.f},     {1.5f, 2.5f, 5, 3, 6.25f},
                              {0.f, 0.5f, 0, 1, 0.25f},   {-1.f, -2.f, -3, -2, 4.f},
                              {10.f, 10.f, 30, 10, 100.f}};
  // The null data pointer means the sizes have to come from the parameters without reading a
  // pixel.
  const image_t im{nullptr, 4, 4, 1};
  for (const auto& c : cases) {
    const kep::QuickshiftWindow w = kep::quickshift_window(im, c.sigma, c.tau);
    EXPECT_EQ(w.R, c.R) << c.sigma;
    EXPECT_EQ(w.tR, c.tR) << c.tau;
    EXPECT_EQ(w.tau2, c.tau2) << c.tau;
  }
}

struct DegenerateCase {
  const char* name;
  int N1, N2;
  float sigma, tau;
  int density;  // 0: +0, 1: +inf, 2: NaN, 3: finite positive
};

class QuickshiftDegenerateTest : public testing::TestWithParam<DegenerateCase> {};

// Every pixel stays a root with gap FLT_MAX.
TEST_P(QuickshiftDegenerateTest, EveryPixelIsARoot) {
  const DegenerateCase& c = GetParam();
  std::mt19937 rng(7);
  std::vector<float> features(std::size_t(c.N1) * c.N2);
  for (float& f : features) f = static_cast<float>(rng() % 256) * 32.f / 255.f;
  const Result r = segment(features, c.N1, c.N2, 1, c.sigma, c.tau);
  for (std::size_t p = 0; p < r.map.size(); ++p) {
    ASSERT_EQ(r.map[p], static_cast<float>(p)) << p;
    ASSERT_EQ(r.gaps[p], FLT_MAX) << p;
    // A link needs a strictly denser parent. Equal densities (+0 or +inf) and NaN never compare as
    // greater, so those cases leave roots whatever tau is; in the finite case it is tau that rules
    // the links out.
    switch (c.density) {
      // -0 compares equal to 0, so the sign bit has to be checked separately.
      case 0: EXPECT_EQ(r.E[p], 0.f); EXPECT_FALSE(std::signbit(r.E[p])); break;
      case 1: EXPECT_EQ(r.E[p], INFINITY); break;
      case 2: EXPECT_TRUE(std::isnan(r.E[p])); break;
      default: EXPECT_GT(r.E[p], 0.f);
    }
  }
}

// Sigma -0.2 gives 3 * -0.2 = -0.6, which rounds up to radius 0 as for sigma 0, yet the densities
// differ: +inf against NaN. Tau 0.5 still has tR 1, but its square 0.25 is below 1, the least
// squared distance between two pixels.
const DegenerateCase kDegenerateCases[] = {
    {"one_row", 1, 9, 2.f, 3.f, 1},          {"one_column", 9, 1, 2.f, 3.f, 1},
    {"single_pixel", 1, 1, 6.f, 2.f, 1},     {"sigma_zero", 5, 6, 0.f, 3.f, 2},
    {"sigma_tiny_negative", 5, 6, -0.2f, 3.f, 1}, {"sigma_negative", 5, 6, -1.f, 3.f, 0},
    {"tau_below_one", 5, 6, 2.f, 0.5f, 3},   {"tau_zero", 5, 6, 2.f, 0.f, 3},
    {"tau_negative", 5, 6, 2.f, -3.f, 3},
};
// The name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, QuickshiftDegenerateTest, testing::ValuesIn(kDegenerateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuickshiftTest, TauOneLinksOnlyEqualSideNeighbours) {
  std::mt19937 rng(3);
  const int N1 = 9, N2 = 8;
  std::vector<float> features(N1 * N2);
  for (float& f : features) f = static_cast<float>(rng() % 3);
  // With tau 1 the squared distance may be at most 1. A side neighbour of equal value costs
  // exactly 1, while a diagonal step or a value difference of 1 already makes 2.
  const Result r = segment(features, N1, N2, 1, 1.5f, 1.f);
  int linked = 0;
  for (int p = 0; p < N1 * N2; ++p) {
    if (r.map[p] == static_cast<float>(p)) continue;
    ++linked;
    const int q = static_cast<int>(r.map[p]);
    const int dr = q % N1 - p % N1, dc = q / N1 - p / N1;
    EXPECT_EQ(dr * dr + dc * dc, 1) << p;
    EXPECT_EQ(features[q], features[p]) << p;
    EXPECT_EQ(r.gaps[p], 1.f);
    EXPECT_GT(r.E[q], r.E[p]);
  }
  // Without this check a result made of roots alone would pass, since the loop skips roots.
  EXPECT_GT(linked, 0);
}

TEST(QuickshiftTest, StepBeyondTauKeepsBothSidesApart) {
  // Left half 0, right half 20: no link crosses the step.
  const int N1 = 6, N2 = 8;
  std::vector<float> features(N1 * N2);
  for (int c = 0; c < N2; ++c)
    for (int r = 0; r < N1; ++r) features[r + N1 * c] = c < 4 ? 0.f : 20.f;
  // Crossing the step costs at least 20 * 20 = 400 in the feature term, far above tau squared,
  // which is 9.
  const Result res = segment(features, N1, N2, 1, 1.f, 3.f);
  for (int p = 0; p < N1 * N2; ++p) {
    const int q = static_cast<int>(res.map[p]);
    EXPECT_EQ(q / N1 < 4, p / N1 < 4) << p;
    if (q != p) {
      EXPECT_LE(res.gaps[p], 3.f);
    }
  }
}

TEST(QuickshiftTest, EmptyImageSendsMessagesAndWritesNothing) {
  // One zero side makes n zero although N2 is 5, so the messages are all there is to look at.
  const Result r = segment({}, 0, 5, 1, 6.f, 2.f);
  EXPECT_EQ(r.messages.size(), 6u);
  EXPECT_EQ(r.messages[0], "quickshift: [N1,N2,K]: [0,5,1]\n");
}

TEST(QuickshiftTest, IntegerParentsMatchTheFloatParentMap) {
  std::mt19937 rng(11);
  const int N1 = 23, N2 = 17, K = 2;
  std::vector<float> features(N1 * N2 * K);
  for (float& f : features) f = static_cast<float>(rng() % 64) * 0.5f;
  const Result r = segment(features, N1, N2, K, 2.f, 3.f);
  std::vector<int32_t> parents(N1 * N2, -1);
  std::vector<float> gaps(N1 * N2), E(N1 * N2);
  kep_test::MessageCapture capture;
  kep::quickshift(kep::Execution{}, image_t{features.data(), N1, N2, K}, 2.f, 3.f, nullptr,
                  parents.data(), gaps.data(), E.data());
  EXPECT_EQ(capture.messages(), r.messages);
  // A float holds whole numbers exactly up to 2^24, so comparing the 391 indices as floats loses
  // nothing.
  for (int p = 0; p < N1 * N2; ++p) ASSERT_EQ(static_cast<float>(parents[p]), r.map[p]) << p;
  // Comparing bytes is stricter than comparing floats: 0 and -0 would count as different.
  EXPECT_EQ(std::memcmp(gaps.data(), r.gaps.data(), gaps.size() * 4), 0);
  EXPECT_EQ(std::memcmp(E.data(), r.E.data(), E.size() * 4), 0);
}

TEST(QuickshiftTest, ForestInvariantsOnRandomFeatures) {
  std::mt19937 rng(5);
  const int N1 = 31, N2 = 29;
  std::vector<float> features(N1 * N2);
  for (float& f : features) f = static_cast<float>(rng() % 256) * 32.f / 255.f;
  const float tau = 4.f;
  const Result r = segment(features, N1, N2, 1, 3.f, tau);
  for (int p = 0; p < N1 * N2; ++p) {
    const int q = static_cast<int>(r.map[p]);
    // The parent must be a whole number; a fraction would be cut off by the cast and hide a bad
    // link.
    ASSERT_EQ(static_cast<float>(q), r.map[p]);
    if (q == p) {
      EXPECT_EQ(r.gaps[p], FLT_MAX);
      continue;
    }
    // The search window reaches tR = 4 rows or columns each way, tau 4 being whole already.
    EXPECT_LE(std::abs(q % N1 - p % N1), 4);
    EXPECT_LE(std::abs(q / N1 - p / N1), 4);
    // Density rises strictly along each link, so links cannot form a cycle and following them ends
    // at a root.
    EXPECT_GT(r.E[q], r.E[p]);
    EXPECT_GE(r.gaps[p], 1.f);
    EXPECT_LE(r.gaps[p], tau);
    // The gap must match exactly: the root is taken in double precision and only then rounded to
    // float.
    EXPECT_EQ(r.gaps[p], static_cast<float>(std::sqrt(static_cast<double>(
                             distance(features.data(), N1, N2, 1, p % N1, p / N1, q % N1, q / N1)))));
  }
}

}  // namespace
