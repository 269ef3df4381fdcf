// Which host functions a run calls, in which order, and how it refuses image
// sizes it cannot process. This program interposes the host library's image
// functions: its own definitions are exported and found by the plug-in first,
// record the call and forward to the real library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "test_support.h"

namespace {

// Shared by the interposed functions and the tests. It outlives each test, so run_on clears the
// calls and a test that sets an override must switch it off again.
struct HostLog {
  std::vector<std::string> calls;
  bool error_buffer_was_clear = false;
  // When set, the sizes reported in place of the image's own.
  bool override_sizes = false;
  guint32 width = 0, height = 0, bands = 0;
  bool no_data = false;
} host_log;

// RTLD_NEXT starts the search after this program, which finds the host library's definition; an
// ordinary lookup would find the function below again and recurse without end. F must be the exact
// type of the function named.
template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

guint32 get_image_width(image_struct* image) {
  host_log.calls.push_back("get_image_width");
  return host_log.override_sizes ? host_log.width : real<guint32 (*)(image_struct*)>("get_image_width")(image);
}
guint32 get_image_height(image_struct* image) {
  host_log.calls.push_back("get_image_height");
  return host_log.override_sizes ? host_log.height
                         : real<guint32 (*)(image_struct*)>("get_image_height")(image);
}
guint32 get_image_bands(image_struct* image) {
  host_log.calls.push_back("get_image_bands");
  return host_log.override_sizes ? host_log.bands : real<guint32 (*)(image_struct*)>("get_image_bands")(image);
}
// The layout has no override, so a run under false sizes still sees the image's real one.
data_type_enum get_image_data_type(image_struct* image) {
  host_log.calls.push_back("get_image_data_type");
  return real<data_type_enum (*)(image_struct*)>("get_image_data_type")(image);
}
gdouble* get_image_data(image_struct* image) {
  host_log.calls.push_back("get_image_data");
  if (host_log.no_data) return nullptr;
  return real<gdouble* (*)(image_struct*)>("get_image_data")(image);
}
gboolean exchange_pv_bv(image_struct* image, gchar* error) {
  host_log.calls.push_back("exchange_pv_bv");
  // Checked before forwarding, since the real function may write its own text there. The caller
  // must pass at least 255 readable bytes, and a single non-zero one among them turns the flag
  // false.
  host_log.error_buffer_was_clear = true;
  for (int i = 0; i < 255; ++i) host_log.error_buffer_was_clear &= error[i] == 0;
  return real<gboolean (*)(image_struct*, gchar*)>("exchange_pv_bv")(image, error);
}
gboolean image_scale_0_1(image_struct* image) {
  host_log.calls.push_back("image_scale_0_1");
  return real<gboolean (*)(image_struct*)>("image_scale_0_1")(image);
}

}  // extern "C"

namespace {

using kep_test::plugin;

struct RunResult {
  guint32 status;
  std::vector<std::string> messages;
};

RunResult run_on(image_struct* image, guint32** labels) {
  kep_test::MessageCapture capture;
  auto block = kep_test::parameter_block("1", "2");
  // Cleared after the image and parameters are built, so the log starts with the run's own calls.
  // Calls a test makes afterwards are logged too.
  host_log.calls.clear();
  testing::internal::CaptureStdout();
  const guint32 status = plugin().run(image, nullptr, nullptr, nullptr, labels, block.data());
  testing::internal::GetCapturedStdout();
  return {status, capture.messages()};
}

int count(const std::string& name) {
  int n = 0;
  for (const auto& call : host_log.calls) n += call == name;
  return n;
}

// Index of the first call of that name, or -1 when there was none, which compares below every real
// position.
int position(const std::string& name) {
  for (std::size_t i = 0; i < host_log.calls.size(); ++i)
    if (host_log.calls[i] == name) return static_cast<int>(i);
  return -1;
}

std::vector<double> ramp(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i % 7);
  return v;
}

TEST(HostCallsTest, PixelInterleavedImageIsExchangedOnceBeforeScaling) {
  kep_test::ScopedWorkdir dir;
  // 5 x 4 pixels of 2 bands need 40 samples.
  auto image = kep_test::make_host_image(5, 4, 2, PV, ramp(40));
  guint32* labels = nullptr;
  ASSERT_EQ(run_on(image.get(), &labels).status, 0u);
  EXPECT_EQ(count("exchange_pv_bv"), 1);
  EXPECT_TRUE(host_log.error_buffer_was_clear);
  EXPECT_EQ(count("image_scale_0_1"), 1);
  EXPECT_LT(position("get_image_data_type"), position("exchange_pv_bv"));
  EXPECT_LT(position("exchange_pv_bv"), position("image_scale_0_1"));
  EXPECT_LT(position("image_scale_0_1"), position("get_image_data"));
  // Asks the image itself after the run: the exchange happened in place, so the host's image stays
  // planar. The order checks come first because this call is logged as well.
  EXPECT_EQ(get_image_data_type(image.get()), BV);
  std::free(labels);
}

TEST(HostCallsTest, PlanarImageIsNotExchanged) {
  kep_test::ScopedWorkdir dir;
  auto image = kep_test::make_host_image(5, 4, 2, BV, ramp(40));
  guint32* labels = nullptr;
  ASSERT_EQ(run_on(image.get(), &labels).status, 0u);
  EXPECT_EQ(count("exchange_pv_bv"), 0);
  EXPECT_EQ(count("image_scale_0_1"), 1);
  std::free(labels);
}

struct SizeCase {
  const char* name;
  guint32 width, height, bands;
  const char* fragment;
};

class SizeRefusalTest : public testing::TestWithParam<SizeCase> {};

// The sizes are refused before the banner, before the host image is touched
// and before anything is written.
TEST_P(SizeRefusalTest, RefusedWithOneMessage) {
  const SizeCase& c = GetParam();
  kep_test::ScopedWorkdir dir;
  // The real image has 4 samples, however large the sizes reported for it. It is
  // pixel-interleaved, so a run that got past the size check would have to call exchange_pv_bv and
  // be counted below.
  auto image = kep_test::make_host_image(2, 2, 1, PV, ramp(4));
  host_log.override_sizes = true;
  host_log.width = c.width;
  host_log.height = c.height;
  host_log.bands = c.bands;
  guint32* labels = nullptr;
  const RunResult run = run_on(image.get(), &labels);
  // Switched off before the first assertion, because a failing ASSERT returns at once and would
  // leave the false sizes to later tests.
  host_log.override_sizes = false;
  EXPECT_EQ(run.status, 1u);
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_NE(run.messages[0].find(c.fragment), std::string::npos) << run.messages[0];
  EXPECT_EQ(count("exchange_pv_bv") + count("image_scale_0_1") + count("get_image_data"), 0);
  EXPECT_EQ(labels, nullptr);
  EXPECT_FALSE(kep_test::file_exists("plugins/output/RCMG.pgm"));
}

const guint32 kBig = 0xFFFFFFFFu;
// 70000 x 70000 is 4.9e9, above 4294967295. 1000 x 1000 pixels fit, but 5000 bands make 5e9
// samples even without a border. 65536 x 32768 is 2147483648, one more than a signed 32-bit
// integer holds. The product of three kBig does not fit 64 bits either, so a check that multiplied
// them unguarded could wrap.
const SizeCase kSizeCases[] = {
    {"zero_width", 0, 5, 1, "empty"},
    {"zero_height", 5, 0, 1, "empty"},
    {"zero_bands", 5, 5, 0, "empty"},
    {"pixels_beyond_32_bits", 70000, 70000, 1, "too large"},
    {"bordered_copy_beyond_32_bits", 1000, 1000, 5000, "too large"},
    {"absurd_everything", kBig, kBig, kBig, "too large"},
    {"pixels_beyond_signed_32_bits", 65536, 32768, 1, "too large"},
};
INSTANTIATE_TEST_SUITE_P(Sizes, SizeRefusalTest, testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The sizes are valid here, so the refusal comes from the null that get_image_data returns, and
// the label slot must still be null afterwards.
TEST(HostCallsTest, ImageWithoutDataIsRefused) {
  kep_test::ScopedWorkdir dir;
  auto image = kep_test::make_host_image(3, 3, 1, BV, ramp(9));
  host_log.no_data = true;
  guint32* labels = nullptr;
  const RunResult run = run_on(image.get(), &labels);
  host_log.no_data = false;
  EXPECT_NE(run.status, 0u);
  EXPECT_NE(run.messages.back().find("no data"), std::string::npos);
  EXPECT_EQ(labels, nullptr);
}

}  // namespace
