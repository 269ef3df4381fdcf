// Whole runs of the dlopen-ed plug-in: every output file, the labels and the
// sink messages are the same bytes with the literal path and with each fast
// target (chosen through KEP_SIMD), on any number of threads (KEP_THREADS),
// no thread outlives a run, and a refused KEP_SIMD or KEP_THREADS stops the
// run before it touches anything.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fast_targets.h"
#include "host_services.h"
#include "image/Image.h"
#include "plugin_fixture.h"
#include "synthetic_images.h"
#include "test_support.h"

namespace {

using kep::SimdTarget;

// The order is that of Products::files, so one index gives both the bytes and the name of a file
// that differs. The paths are relative to the working directory of the run.
const char* const kFiles[] = {"plugins/output/RCMG.pgm", "plugins/output/segmentacion.txt",
                              "plugins/output/lineasKEP.pgm", "plugins/output/RCMG-cpu.pnm"};

// What one run leaves behind, copied into memory: each run has a working directory of its own, so
// two runs can be compared only by copies taken before that directory is left.
struct Products {
  guint32 status = 0;
  std::vector<std::string> files;
  std::vector<guint32> labels;
  std::vector<std::string> messages;
};

// Runs the plug-in once with both settings in force for this call alone; a null threads leaves
// KEP_THREADS unset. The image is built anew from bv each time, because a successful run scales
// the host's image in place.
Products run_with(const char* simd, uint32_t W, uint32_t H, uint32_t bands,
                  const std::vector<double>& bv, const std::string& sigma, const std::string& tau,
                  const char* threads = nullptr) {
  kep_test::ScopedEnv scoped("KEP_SIMD", simd);
  kep_test::ScopedEnv scoped_threads("KEP_THREADS", threads);
  kep_test::ScopedWorkdir dir;
  auto image = kep_test::make_host_image(W, H, bands, BV, bv);
  auto block = kep_test::parameter_block(sigma, tau);
  guint32* labels = nullptr;
  Products out;
  {
    kep_test::MessageCapture capture;
    testing::internal::CaptureStdout();
    out.status =
        kep_test::plugin().run(image.get(), nullptr, nullptr, nullptr, &labels, block.data());
    testing::internal::GetCapturedStdout();
    out.messages = capture.messages();
  }
  // Read while dir is still in scope, since the names lead nowhere once the working directory has
  // changed back.
  for (const char* f : kFiles) out.files.push_back(kep_test::read_file(f));
  // If labels is still null after the call, the vector stays empty. Widening W first keeps the
  // product W * H out of 32-bit arithmetic.
  if (labels) out.labels.assign(labels, labels + std::size_t{W} * H);
  std::free(labels);
  return out;
}

// sigma and tau are text because the parameter block holds characters, not numbers.
struct RunCase {
  const char* name;
  uint32_t W, H, bands;
  const char* sigma;
  const char* tau;
};

// Odd widths such as 61, 47 and 37 leave a remainder in a loop that takes pixels two, four or more
// at a time. The last three images have no neighbouring pixel in at least one direction.
constexpr RunCase kRunCases[] = {
    {"rgb_sigma6_tau2", 96, 80, 3, "6", "2"},
    {"rgb_sigma3_tau5", 61, 53, 3, "3", "5"},
    {"rgb_sigma10_tau10", 47, 41, 3, "10", "10"},
    {"grey_sigma1_tau1", 33, 29, 1, "1", "1"},
    {"bands100_sigma2_tau3", 37, 31, 100, "2", "3"},
    {"one_pixel", 1, 1, 3, "6", "2"},
    {"one_row", 40, 1, 3, "2", "2"},
    {"one_column", 1, 40, 3, "2", "2"},
};

class RunPathsTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunPathsTest, EveryTargetWritesTheLiteralBytes) {
  const RunCase& c = GetParam();
  const std::vector<double> bv = kep_test::photo_like(c.W, c.H, c.bands, 77);
  const Products literal = run_with("literal", c.W, c.H, c.bands, bv, c.sigma, c.tau);
  // Without this check two runs that failed alike would compare equal, both with no labels.
  ASSERT_EQ(literal.status, 0u);
  for (const SimdTarget target : kep_test::fast_targets()) {
    SCOPED_TRACE(kep::simd_target_name(target));
    const Products fast =
        run_with(kep::simd_target_name(target), c.W, c.H, c.bands, bv, c.sigma, c.tau);
    ASSERT_EQ(fast.status, 0u);
    // Comparing inside EXPECT_TRUE keeps a mismatch to the file's name; EXPECT_EQ would print the
    // whole contents of both.
    for (size_t f = 0; f < literal.files.size(); ++f)
      EXPECT_TRUE(fast.files[f] == literal.files[f]) << kFiles[f] << " differs";
    EXPECT_EQ(fast.labels, literal.labels);
    // Equal messages also mean that the sink is never told which target ran.
    EXPECT_EQ(fast.messages, literal.messages);
  }
}

// KEP_THREADS unset, one thread, a few, a prime, every usable CPU: the
// literal bytes every time, and the process has its threads of before once
// each run has returned.
TEST_P(RunPathsTest, EveryThreadCountWritesTheLiteralBytes) {
  const RunCase& c = GetParam();
  const std::vector<double> bv = kep_test::photo_like(c.W, c.H, c.bands, 77);
  const Products literal = run_with("literal", c.W, c.H, c.bands, bv, c.sigma, c.tau);
  ASSERT_EQ(literal.status, 0u);
  // Counted after the literal run, so that threads which loading the plug-in or a first run might
  // leave for good belong to the baseline and are not blamed on a later run.
  const int before = kep_test::live_threads();
  ASSERT_GT(before, 0);
  // The cast is needed: a bare nullptr beside string literals gives the braced list no common
  // element type to deduce.
  for (const char* threads : {static_cast<const char*>(nullptr), "1", "2", "7", "auto"}) {
    SCOPED_TRACE(threads ? threads : "unset");
    const Products fast = run_with("", c.W, c.H, c.bands, bv, c.sigma, c.tau, threads);
    // Checked before the status, so a thread left behind by a failed run is reported too.
    EXPECT_EQ(kep_test::live_threads_settled(before), before) << "a thread outlived the run";
    ASSERT_EQ(fast.status, 0u);
    for (size_t f = 0; f < literal.files.size(); ++f)
      EXPECT_TRUE(fast.files[f] == literal.files[f]) << kFiles[f] << " differs";
    EXPECT_EQ(fast.labels, literal.labels);
    EXPECT_EQ(fast.messages, literal.messages);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, RunPathsTest, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                           // The name becomes part of the test's name, so it must be unique and
                           // made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// The shipped photograph, with the default choices as well.
TEST(RunPathsSampleTest, ScenePhotographGivesTheLiteralBytes) {
  Image picture;
  {
    std::ifstream in(std::string(KEP_SAMPLE_DIR) + "/scene.ppm", std::ios::binary);
    ASSERT_TRUE(in.is_open());
    in >> picture;
  }
  const uint32_t W = picture.getWidth(), H = picture.getHeight(), bands = picture.getPixelSize();
  std::vector<double> bv(std::size_t{bands} * W * H);
  // Turns pixels with their bands side by side into one plane per band. With W=4 and H=3, band 1,
  // row 2, column 3 goes to (1*3+2)*4+3 = 23, the last sample of the second plane. getPixelPt
  // takes the column first.
  for (uint32_t b = 0; b < bands; ++b)
    for (uint32_t r = 0; r < H; ++r)
      for (uint32_t c = 0; c < W; ++c)
        bv[(std::size_t{b} * H + r) * W + c] = picture.getPixelPt(c, r)[b];
  const Products literal = run_with("literal", W, H, bands, bv, "6", "2");
  ASSERT_EQ(literal.status, 0u);
  const std::pair<const char*, const char*> choices[] = {
      {"auto", nullptr}, {"", nullptr}, {"", "3"}, {"", "auto"}};
  for (const auto& [simd, threads] : choices) {
    SCOPED_TRACE(testing::Message() << "KEP_SIMD=" << simd << " KEP_THREADS="
                                    << (threads ? threads : "unset"));
    const Products fast = run_with(simd, W, H, bands, bv, "6", "2", threads);
    ASSERT_EQ(fast.status, 0u);
    for (size_t f = 0; f < literal.files.size(); ++f)
      EXPECT_TRUE(fast.files[f] == literal.files[f]) << kFiles[f] << " differs";
    EXPECT_EQ(fast.labels, literal.labels);
  }
}

struct Setting {
  std::string variable, value;
};

// Values KEP_SIMD must refuse (unknown names, near misses, and any compiled
// target this processor does not run) and KEP_THREADS must refuse (no
// count, none, negative, too many, trailing or leading text).
std::vector<Setting> refused_values() {
  std::vector<Setting> v;
  for (const char* value : {"fastest", "AVX2", "avx2 ", "sse", "1"}) v.push_back({"KEP_SIMD", value});
  // These are valid names, refused only where the processor lacks the target, so the list differs
  // between machines: if fast_targets() gives sse4 and avx2, just avx512 and neon are added.
  for (const char* name : {"sse4", "avx2", "avx512", "neon"}) {
    bool supported = false;
    for (const SimdTarget t : kep_test::fast_targets())
      supported |= std::string(kep::simd_target_name(t)) == name;
    if (!supported) v.push_back({"KEP_SIMD", name});
  }
  // The twenty nines exceed what 64 bits can hold, so a parser that wraps or saturates is tested
  // as well. "2x" and "0x4" start with a digit and would pass a parser that stops at the first
  // letter.
  for (const char* value : {"0", "-1", "+2", "1025", "99999999999999999999", "2x", " 2", "2 ",
                            "AUTO", "auto ", "many", "0x4"})
    v.push_back({"KEP_THREADS", value});
  return v;
}

TEST(RunPathsConfigTest, RefusedChoiceFailsBeforeAnythingIsWritten) {
  const std::vector<double> bv = kep_test::photo_like(8, 6, 3, 1);
  for (const Setting& setting : refused_values()) {
    SCOPED_TRACE(setting.variable + "=" + setting.value);
    kep_test::ScopedEnv scoped(setting.variable.c_str(), setting.value.c_str());
    kep_test::ScopedWorkdir dir;
    auto image = kep_test::make_host_image(8, 6, 3, BV, bv);
    auto block = kep_test::parameter_block("2", "2");
    // A local variable can stand in for the label array because a refused run must neither release
    // nor replace it.
    guint32 sentinel = 0;
    guint32* labels = &sentinel;
    kep_test::MessageCapture capture;
    const guint32 status =
        kep_test::plugin().run(image.get(), nullptr, nullptr, nullptr, &labels, block.data());
    EXPECT_EQ(status, 5u);
    // Exactly one message: the refusal comes before the banner that a normal run sends first. It
    // also guards the index below.
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_NE(capture.messages()[0].find(setting.variable), std::string::npos);
    EXPECT_EQ(labels, &sentinel);
    EXPECT_TRUE(std::filesystem::is_empty("plugins/output"));
    // The host image is untouched: still in its original layout and scale.
    EXPECT_EQ(get_image_data(image.get())[0], bv[0]);
  }
}

}  // namespace
