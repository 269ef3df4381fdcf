// kep::segment against the dlopen-ed plug-in's run on the same samples: the
// same labels, gradient bytes, boundary map and mean image as the run's
// label array and files, and the same refusals with the same messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "pipeline/segment.h"
#include "pipeline/stages.h"
#include "plugin_fixture.h"
#include "synthetic_images.h"
#include "test_support.h"

namespace {

using kep_test::plugin;

// The last count bytes of a file: the pixels of a PNM image of count pixels.
std::string pixel_bytes(const std::string& file, std::size_t count) {
  const std::string bytes = kep_test::read_file(file);
  EXPECT_GE(bytes.size(), count) << file;
  return bytes.size() < count ? std::string() : bytes.substr(bytes.size() - count);
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct RunOutcome {
  guint32 status = 0;
  std::vector<uint32_t> labels;
  std::string last_message;
};

RunOutcome run_plugin(uint32_t W, uint32_t H, uint32_t bands, data_type_enum layout,
                      const std::vector<double>& bv, const char* sigma, const char* tau) {
  auto image = kep_test::make_host_image(W, H, bands, layout, bv);
  auto block = kep_test::parameter_block(sigma, tau);
  RunOutcome out;
  guint32* labels = nullptr;
  {
    kep_test::MessageCapture capture;
    testing::internal::CaptureStdout();
    out.status = plugin().run(image.get(), nullptr, nullptr, nullptr, &labels, block.data());
    testing::internal::GetCapturedStdout();
    if (!capture.messages().empty()) out.last_message = capture.messages().back();
  }
  if (labels) out.labels.assign(labels, labels + std::size_t{W} * H);
  std::free(labels);
  return out;
}

struct SameCase {
  const char* name;
  uint32_t W, H, bands;
  data_type_enum layout;
  const char* sigma;
  const char* tau;
};

class SegmentTest : public testing::TestWithParam<SameCase> {};

TEST_P(SegmentTest, GivesWhatRunGivesAndWritesNothing) {
  const SameCase& c = GetParam();
  const std::vector<double> bv = kep_test::photo_like(c.W, c.H, c.bands, 31 + c.bands);
  kep_test::ScopedWorkdir dir;
  const RunOutcome run = run_plugin(c.W, c.H, c.bands, c.layout, bv, c.sigma, c.tau);
  ASSERT_EQ(run.status, 0u) << run.last_message;
  const std::size_t N = std::size_t{c.W} * c.H;

  kep_test::ScopedWorkdir empty;  // nothing may appear here
  kep::SegmentOptions options;
  options.sigma = static_cast<float>(std::atoi(c.sigma));
  options.tau = static_cast<float>(std::atoi(c.tau));
  options.want_gradient = options.want_boundaries = options.want_mean = true;
  const kep::SegmentResult result = kep::segment({bv.data(), c.W, c.H, c.bands}, options);

  EXPECT_EQ(result.width, c.W);
  EXPECT_EQ(result.height, c.H);
  EXPECT_EQ(result.labels, run.labels);
  uint32_t roots = 0;
  for (std::size_t p = 0; p < N; ++p) roots += run.labels[p] == p;
  EXPECT_EQ(result.regions, roots);
  const std::string output = dir.path() + "/plugins/output/";
  EXPECT_EQ(text(result.gradient), pixel_bytes(output + "RCMG.pgm", N));
  EXPECT_EQ(text(result.boundaries), pixel_bytes(output + "lineasKEP.pgm", N));
  EXPECT_EQ(text(result.mean), pixel_bytes(output + "RCMG-cpu.pnm", N));
  EXPECT_EQ(kep::gradient({bv.data(), c.W, c.H, c.bands}, options.execution), result.gradient);
  EXPECT_FALSE(kep_test::file_exists("plugins/output/RCMG.pgm"));

  // Products that are not asked for are not made; the labels are the same.
  const kep::SegmentResult lean =
      kep::segment({bv.data(), c.W, c.H, c.bands}, {options.sigma, options.tau});
  EXPECT_EQ(lean.labels, run.labels);
  EXPECT_TRUE(lean.gradient.empty() && lean.boundaries.empty() && lean.mean.empty());
}

const SameCase kSameCases[] = {
    {"grey_bv", 31, 23, 1, BV, "6", "2"},     {"grey_pv", 17, 29, 1, PV, "3", "5"},
    {"rgb_bv", 40, 33, 3, BV, "6", "2"},      {"rgb_pv", 40, 33, 3, PV, "4", "3"},
    {"seven_bands_pv", 21, 19, 7, PV, "2", "4"}, {"one_row", 37, 1, 3, BV, "6", "2"},
    {"one_pixel", 1, 1, 2, BV, "6", "2"},
};
INSTANTIATE_TEST_SUITE_P(Images, SegmentTest, testing::ValuesIn(kSameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Samples run refuses: segment refuses them with the same code and message
// (without the sink's "KEP error: " prefix and line feed).
struct RefusalCase {
  const char* name;
  uint32_t W, H, bands;
  double bad;  // replaces sample 5 when not 0
};

class SegmentRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(SegmentRefusalTest, SameCodeAndMessageAsRun) {
  const RefusalCase& c = GetParam();
  std::vector<double> bv = kep_test::photo_like(c.W, c.H, c.bands, 5);
  if (c.bad != 0) bv.at(5) = c.bad;
  kep_test::ScopedWorkdir dir;
  const RunOutcome run = run_plugin(c.W, c.H, c.bands, BV, bv, "6", "2");
  ASSERT_NE(run.status, 0u);
  try {
    kep::segment({bv.data(), c.W, c.H, c.bands}, {});
    FAIL() << "segment accepted what run refused: " << run.last_message;
  } catch (const kep::SegmentError& e) {
    EXPECT_EQ(e.status(), run.status);
    EXPECT_EQ("KEP error: " + std::string(e.what()) + "\n", run.last_message);
  }
}

const RefusalCase kRefusalCases[] = {
    {"nan", 6, 5, 2, NAN},
    {"infinity", 6, 5, 3, INFINITY},
    {"minus_infinity", 4, 4, 1, -INFINITY},
};
INSTANTIATE_TEST_SUITE_P(Samples, SegmentRefusalTest, testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sizes are refused before a sample is read.
TEST(SegmentRefusalTest, SizesBeyondTheLimits) {
  const double one = 0;
  const struct {
    uint32_t W, H, bands;
    const char* fragment;
  } cases[] = {{0, 5, 1, "the image is empty (0 x 5 pixels, 1 band)"},
               {5, 5, 0, "the image is empty (5 x 5 pixels, 0 bands)"},
               {70000, 70000, 1, "its sample indices do not fit 32 bits"},
               {50000, 50000, 1, "at most 2147483647 pixels"}};
  for (const auto& c : cases) {
    try {
      kep::segment({&one, c.W, c.H, c.bands}, {});
      ADD_FAILURE() << c.fragment;
    } catch (const kep::SegmentError& e) {
      EXPECT_EQ(e.status(), 1u);
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
}

// The count of NaN and infinite samples the gradient stage refuses is the
// same on every thread count, the samples split into parts of 2^18 or more
// (first and last samples included).
TEST(GradientStageTest, NonFiniteSamplesCountedOnEveryThreadCount) {
  const uint32_t W = 700, H = 400, bands = 3;
  std::vector<double> bv(std::size_t{W} * H * bands, 0.25);
  const std::size_t bad[] = {0, 1, 262143, 262144, 262145, 524287, 700001, bv.size() - 1};
  for (std::size_t i = 0; i < std::size(bad); ++i)
    bv[bad[i]] = i % 3 == 0 ? NAN : i % 3 == 1 ? INFINITY : -INFINITY;
  const kep::Samples samples{bv.data(), W, H, bands};
  for (const unsigned threads : {1u, 2u, 3u, 7u, 16u, 64u}) {
    kep::Execution execution = kep::default_execution();
    execution.threads = threads;
    EXPECT_EQ(kep::count_non_finite(samples, execution), std::size(bad)) << threads << " threads";
    std::vector<uint8_t> bytes(std::size_t{W} * H);
    try {
      kep::compute_gradient(samples, bytes.data(), execution);
      FAIL() << "non-finite samples accepted";
    } catch (const kep::SegmentError& e) {
      EXPECT_NE(std::string(e.what()).find("holds 8 samples that are not finite"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
