// Every kernel table runs the entry of the path it is given: each entry
// carries the name of the code its own pass compiled, the call notes it in
// the run's record, and the test reads it back for every path this
// processor runs, kernel by kernel and over a whole run. A table whose entry
// for a target pointed at another target's code, or fell back to the
// literal code, fails here; so does a record that another run's calls
// change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fast_targets.h"
#include "gradient/RCMG-fast.h"
#include "plugin/run_driver_testing.h"
#include "quickshift/density_testing.h"
#include "quickshift/quickshift_fast.h"
#include "image/image_convert.h"
#include "segmentation/flatten_cpu.h"
#include "segmentation/flatten_fast.h"
#include "segmentation/label_export_cpu.h"
#include "segmentation/label_export_fast.h"
#include "simd/simd_testing.h"
#include "regions/region_merge_fast.h"
#include "simd/kernel_record.h"
#include "simd/kernel_table.h"
#include "synthetic_images.h"
#include "test_support.h"

namespace {

using kep::Kernel;
using kep::SimdTarget;

constexpr Kernel kTargetKernels[] = {Kernel::kGradient, Kernel::kDensity, Kernel::kLink};
constexpr Kernel kPortableKernels[] = {Kernel::kFlatten, Kernel::kLabelText,
                                       Kernel::kBoundaryMap, Kernel::kBoundaryImage,
                                       Kernel::kMeanImage, Kernel::kImageConvert};
// Compiled once too, taken after a run by kep-host and Python, not by the run.
constexpr Kernel kRegionKernels[] = {Kernel::kRegionMerge, Kernel::kRelabel};

// The code compiled per target that must run on a path.
std::string target_code(SimdTarget target) {
  return target == SimdTarget::kLiteral ? "literal" : kep::simd_target_name(target);
}

// What each kernel must report on a path: the target's own code for the
// kernels compiled per target, the code compiled once for the others.
std::string expected_run(Kernel kernel, SimdTarget target) {
  if (target == SimdTarget::kLiteral) return "literal";
  for (const Kernel k : kPortableKernels)
    if (k == kernel) return "portable";
  for (const Kernel k : kRegionKernels)
    if (k == kernel) return "portable";
  return target_code(target);
}

std::vector<SimdTarget> every_path() {
  std::vector<SimdTarget> paths = kep_test::fast_targets();
  paths.push_back(SimdTarget::kLiteral);
  return paths;
}

TEST(KernelTableTest, EachEntryPointRunsTheCodeOfTheGivenPath) {
  kep_test::ScopedWorkdir dir;
  const uint32_t W = 13, H = 11;
  const std::vector<double> in =
      kep_test::bordered(kep_test::photo_like(W, H, 3, 4), W, H, 3);
  std::vector<float> features = kep_test::photo_gradient_features(W, H, 4);
  const image_t im{features.data(), static_cast<int>(H), static_cast<int>(W), 1};
  const size_t n = size_t{W} * H;
  for (const SimdTarget target : every_path()) {
    SCOPED_TRACE(kep::simd_target_name(target));
    kep::KernelRecord record;
    kep::Execution e = kep_test::on(target);
    e.record = &record;
    std::vector<uint8_t> gradient(n);
    ASSERT_TRUE(kep::computeRCMG(e, in.data(), gradient.data(), W, H, 3));
    EXPECT_EQ(record.ran(Kernel::kGradient), expected_run(Kernel::kGradient, target));
    for (const auto method : {kep::DensityMethod::kAuto, kep::DensityMethod::kExponential}) {
      std::vector<float> E(n), map(n), gaps(n);
      kep::quickshift_density(e, im, 2, 6, E.data(), method);
      EXPECT_EQ(record.ran(Kernel::kDensity), expected_run(Kernel::kDensity, target));
      kep::quickshift_link(e, im, 2, 4, E.data(), map.data(), nullptr, gaps.data());
      EXPECT_EQ(record.ran(Kernel::kLink), expected_run(Kernel::kLink, target));
    }
    std::vector<float> x(37, -1.5f), y(37);
    EXPECT_EQ(kep::exp_narrow(e, x.data(), y.data(), x.size()), target_code(target));

    std::vector<int32_t> labels(n, 3), lines(n);
    kep::flatten_forest(e, labels.data(), static_cast<unsigned>(n));
    EXPECT_EQ(record.ran(Kernel::kFlatten), expected_run(Kernel::kFlatten, target));
    kep::basin2lines(e, labels.data(), lines.data(), W, H);
    EXPECT_EQ(record.ran(Kernel::kBoundaryMap),
              expected_run(Kernel::kBoundaryMap, target));
    int roots = 0, nonzero = 0;
    std::free(kep::mean_value_image(e, im, labels.data(), &roots, &nonzero).I);
    EXPECT_EQ(record.ran(Kernel::kMeanImage), expected_run(Kernel::kMeanImage, target));
    const image_t mean = kep::mean_value_image(e, im, labels.data(), &roots, &nonzero);
    kep::write_image(e, mean, "mean.pnm");
    std::free(mean.I);
    EXPECT_EQ(record.ran(Kernel::kImageConvert),
              expected_run(Kernel::kImageConvert, target));
    testing::internal::CaptureStdout();
    kep::exportRAW(e, labels.data(), H, W, const_cast<char*>("labels.txt"));
    kep::exportPGM(e, lines.data(), const_cast<char*>("lines.pgm"), H, W);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(record.ran(Kernel::kLabelText), expected_run(Kernel::kLabelText, target));
    EXPECT_EQ(record.ran(Kernel::kBoundaryImage),
              expected_run(Kernel::kBoundaryImage, target));
    std::vector<uint32_t> regions(n, 0);
    const std::vector<double> samples(n, 0.0);
    kep::merge_small_regions(e, regions.data(), W, H,
                             kep::planar_sample_rows(samples.data(), W, H, 1), 5);
    EXPECT_EQ(record.ran(Kernel::kRegionMerge), expected_run(Kernel::kRegionMerge, target));
    kep::relabel_in_raster_order(e, regions.data(), W, H);
    EXPECT_EQ(record.ran(Kernel::kRelabel), expected_run(Kernel::kRelabel, target));
  }
}

// A whole run with KEP_SIMD naming a path takes that path in every stage.
TEST(KernelTableTest, ARunTakesTheChosenPathInEveryStage) {
  const uint32_t W = 17, H = 12;
  const std::vector<double> bv = kep_test::photo_like(W, H, 3, 8);
  for (const SimdTarget target : every_path()) {
    SCOPED_TRACE(kep::simd_target_name(target));
    kep_test::ScopedEnv simd("KEP_SIMD", kep::simd_target_name(target));
    kep_test::ScopedWorkdir dir;
    auto image = kep_test::make_host_image(W, H, 3, BV, bv);
    auto block = kep_test::parameter_block("2", "2");
    guint32* labels = nullptr;
    char* message = nullptr;
    uint32_t status;
    kep::KernelRecord record;
    {
      kep_test::MessageCapture quiet;
      testing::internal::CaptureStdout();
      status = kep::run_segmentation(image.get(), &labels, block.data(), &message, &record);
      testing::internal::GetCapturedStdout();
    }
    std::free(labels);
    std::free(message);
    ASSERT_EQ(status, 0u);
    for (const Kernel k : kTargetKernels) {
      EXPECT_EQ(record.ran(k), expected_run(k, target));
    }
    for (const Kernel k : kPortableKernels) {
      EXPECT_EQ(record.ran(k), expected_run(k, target));
    }
  }
}

// A target of the list whose code is not in this build has no entry in the
// tables of the kernels compiled per target, nor has any target beyond the
// list: asking for one is an error, not a quiet fallback.
TEST(KernelTableTest, APathWithoutKernelsIsAnError) {
  std::vector<SimdTarget> absent = {static_cast<SimdTarget>(kep::kSimdTargetCount)};
  for (const SimdTarget t : {SimdTarget::kScalar, SimdTarget::kSse4, SimdTarget::kAvx2,
                             SimdTarget::kAvx512, SimdTarget::kNeon})
    if (!kep::simd_target_compiled(t)) absent.push_back(t);
  const uint32_t W = 5, H = 4;
  std::vector<double> in(3 * (W + 2) * (H + 2), 0.5);
  std::vector<uint8_t> gradient(W * H);
  std::vector<float> features(W * H, 1.0f), E(W * H), map(W * H), gaps(W * H);
  const image_t im{features.data(), static_cast<int>(H), static_cast<int>(W), 1};
  std::vector<float> x(4, -1.0f), y(4);
  for (const SimdTarget target : absent) {
    SCOPED_TRACE(static_cast<int>(target));
    const kep::Execution e = kep_test::on(target);
    EXPECT_THROW(kep::computeRCMG(e, in.data(), gradient.data(), W, H, 3), kep::MissingKernel);
    EXPECT_THROW(kep::quickshift_density(e, im, 2, 6, E.data()), kep::MissingKernel);
    EXPECT_THROW(kep::quickshift_link(e, im, 2, 4, E.data(), map.data(), nullptr, gaps.data()),
                 kep::MissingKernel);
    EXPECT_THROW(kep::exp_narrow(e, x.data(), y.data(), x.size()), kep::MissingKernel);
  }
}

// Two executions with records of their own, their calls interleaved: each
// record holds its own run's implementations only, and a call without a
// record notes nothing anywhere.
TEST(KernelTableTest, ARecordHoldsItsOwnRunOnly) {
  const SimdTarget fast = kep_test::fast_targets().front();
  const uint32_t W = 9, H = 7;
  const std::vector<double> in =
      kep_test::bordered(kep_test::photo_like(W, H, 3, 5), W, H, 3);
  std::vector<uint8_t> gradient(size_t{W} * H);
  std::vector<int32_t> labels(size_t{W} * H, 0);
  kep::KernelRecord literal_record, fast_record;
  kep::Execution literal = kep_test::on(SimdTarget::kLiteral), quick = kep_test::on(fast);
  literal.record = &literal_record;
  quick.record = &fast_record;
  ASSERT_TRUE(kep::computeRCMG(literal, in.data(), gradient.data(), W, H, 3));
  ASSERT_TRUE(kep::computeRCMG(quick, in.data(), gradient.data(), W, H, 3));
  kep::flatten_forest(quick, labels.data(), W * H);
  kep::flatten_forest(literal, labels.data(), W * H);
  ASSERT_TRUE(kep::computeRCMG(kep_test::on(fast), in.data(), gradient.data(), W, H, 3));
  kep::flatten_forest(kep_test::on(fast), labels.data(), W * H);
  EXPECT_STREQ(literal_record.ran(Kernel::kGradient), "literal");
  EXPECT_STREQ(literal_record.ran(Kernel::kFlatten), "literal");
  EXPECT_EQ(fast_record.ran(Kernel::kGradient), std::string(kep::simd_target_name(fast)));
  EXPECT_STREQ(fast_record.ran(Kernel::kFlatten), "portable");
  EXPECT_STREQ(fast_record.ran(Kernel::kLink), "");
}

}  // namespace
