// Runs at scale: many runs in one process, and an image beyond 2^24 pixels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "host_services.h"
#include "image/Image.h"
#include "image/image_convert.h"
#include "plugin_fixture.h"
#include "quickshift/quickshift_fast.h"
#include "test_support.h"

namespace {

using kep_test::plugin;

// The second field of statm is the resident set in pages, so with 4096-byte pages 500 resident
// pages give 500 * 4 = 2000 kB. Returns 0 if the file can't be read.
long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Planes follow one another, each row by row. Blocks of 9 rows by 13 columns step through 0, 60
// and 120, and a fine pattern adds 0 to 22. With W 64 and H 48, band 1, row 10, column 14 lands at
// (48 + 10) * 64 + 14 = 3726 and holds 0 + 555 % 23 = 3.
std::vector<double> textured(uint32_t W, uint32_t H, uint32_t bands) {
  std::vector<double> v(std::size_t{W} * H * bands);
  for (uint32_t b = 0; b < bands; ++b)
    for (uint32_t r = 0; r < H; ++r)
      for (uint32_t c = 0; c < W; ++c)
        v[(std::size_t{b} * H + r) * W + c] =
            ((r / 9 + c / 13 + b) % 3) * 60.0 + ((r * 31 + c * 17 + b * 7) % 23);
  return v;
}

struct RunProducts {
  std::vector<guint32> labels;
  std::vector<std::string> files;
  bool operator==(const RunProducts& o) const { return labels == o.labels && files == o.files; }
};

TEST(RepeatedRunsTest, TwoHundredRunsKeepMemoryFlatAndResultsIdentical) {
#ifdef KEP_SANITIZED
  GTEST_SKIP() << "the sanitizers' quarantine keeps freed memory resident";
#endif
  kep_test::ScopedWorkdir dir;
  const auto values = textured(64, 48, 3);
  auto block = kep_test::parameter_block("3", "2");
  host_services::set_message_sink([](const char*) {});  // keeps nothing, unlike a capture
  guint32* labels = nullptr;
  RunProducts first;
  long after_warm_up = 0;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 200; ++i) {
    // Odd and even runs differ in interleaving constant but get the same values, so the comparison
    // with run 0 also demands that both give equal products.
    auto image = kep_test::make_host_image(64, 48, 3, i % 2 ? PV : BV, values);
    ASSERT_EQ(plugin().run(image.get(), nullptr, nullptr, nullptr, &labels, block.data()), 0u);
    // Copied out, because later runs are handed the same pointer variable and `first` must outlive
    // them.
    RunProducts products{std::vector<guint32>(labels, labels + 64 * 48), {}};
    for (const char* f : {"plugins/output/RCMG.pgm", "plugins/output/segmentacion.txt",
                          "plugins/output/lineasKEP.pgm", "plugins/output/RCMG-cpu.pnm"})
      products.files.push_back(kep_test::read_file(f));
    if (i == 0) first = products;
    ASSERT_TRUE(products == first) << "run " << i << " differs from the first";
    // The baseline follows the twentieth run, so one-time allocations of the early runs don't
    // count as growth.
    if (i == 19) after_warm_up = resident_kb();
  }
  // Read before GetCapturedStdout, which builds one string from the output of all 200 runs and
  // could raise the figure.
  const long after_all = resident_kb();
  testing::internal::GetCapturedStdout();
  host_services::set_message_sink({});
  std::free(labels);
  RecordProperty("resident_kb_after_20_runs", std::to_string(after_warm_up));
  RecordProperty("resident_kb_after_200_runs", std::to_string(after_all));
  std::printf("resident memory: %ld kB after 20 runs, %ld kB after 200\n", after_warm_up,
              after_all);
  // Losing just one label array per run would add 180 * 12 kB = 2160 kB, well past the bound.
  EXPECT_LT(after_all - after_warm_up, 1024) << "resident memory grew by "
                                             << after_all - after_warm_up << " kB";
}

// 5000 x 4000 pixels: the parents no longer fit floats exactly. Every label
// must be a root, and two pixels share a label exactly when their parent
// links lead to the same root.
TEST(LargeImageTest, BeyondSixteenMegapixelsEveryLabelIsItsRegionsRoot) {
  // N is 20,000,000, above 2^24 = 16,777,216, where a float can no longer tell 16,777,217 from its
  // neighbour; it still fits int32_t.
  const uint32_t W = 5000, H = 4000, N = W * H;
  kep_test::ScopedWorkdir dir;
  guint32* labels = nullptr;
  {
    auto image = kep_test::make_host_image(W, H, 1, BV, textured(W, H, 1));
    auto block = kep_test::parameter_block("1", "2");
    kep_test::MessageCapture capture;
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    const guint32 status =
        plugin().run(image.get(), nullptr, nullptr, nullptr, &labels, block.data());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0u) << capture.messages().back();
    std::printf("5000 x 4000 run: %.1f s\n", seconds);
  }
  // The parent links, computed here from the gradient file the run left.
  std::ifstream file("plugins/output/RCMG.pgm", std::ios::binary);
  Image gradient;
  file >> gradient;
  image_t im{};
  image_to_matlab(gradient, im);
  std::vector<int32_t> parents(N);
  std::vector<float> gaps(N), E(N);
  {
    kep_test::MessageCapture quiet;
    // 1 and 2 repeat the parameter block above; other values would give links of a different
    // segmentation. The float parent map is left null and the int32_t parents are used, which hold
    // every index exactly.
    kep::quickshift(kep::default_execution(), im, 1.f, 2.f, nullptr, parents.data(), gaps.data(),
                    E.data());
  }
  std::free(im.I);
  std::size_t regions = 0;
  for (uint32_t p = 0; p < N; ++p) {
    const guint32 label = labels[p];
    // Checked first, since the label indexes `parents` next.
    ASSERT_LT(label, N);
    ASSERT_EQ(parents[label], static_cast<int32_t>(label)) << "label of " << p << " is no root";
    // Equality across each single link carries along the whole chain, so a pixel has the label of
    // the root it leads to.
    ASSERT_EQ(labels[parents[p]], label) << p << " and its parent are in different regions";
    regions += label == p;
  }
  // Guards against a degenerate result, such as one label for the whole image, that could pass the
  // checks in the loop.
  EXPECT_GT(regions, 1000u);
  std::free(labels);
}

}  // namespace
