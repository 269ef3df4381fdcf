// End-to-end runs of the dlopen-ed plug-in through the stand-in host.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "gradient/RCMG-CPU.h"
#include "host_services.h"
#include "image/Image.h"
#include "image/image_convert.h"
#include "plugin_fixture.h"
#include "quickshift/quickshift_cpu.h"
#include "segmentation/flatten_cpu.h"
#include "segmentation/label_export_cpu.h"
#include "test_support.h"

namespace {

using kep_test::plugin;

// Kept apart from the other three because the host writes it, not the plug-in: a run that fails
// later may leave it behind while none of the others may exist.
const char kGradientFile[] = "plugins/output/RCMG.pgm";
// The tests use the positions: 0 is the label text, 1 the boundary image, 2 the mean-colour image.
const char* const kResultFiles[] = {"plugins/output/segmentacion.txt",
                                    "plugins/output/lineasKEP.pgm",
                                    "plugins/output/RCMG-cpu.pnm"};

// Smooth blobs and a step in every band, with a little deterministic texture.
std::vector<double> scene(uint32_t W, uint32_t H, uint32_t bands) {
  // Band after band, row after row, the layout make_host_image is given for PV and BV images
  // alike.
  std::vector<double> bv(std::size_t{bands} * W * H);
  for (uint32_t b = 0; b < bands; ++b)
    for (uint32_t r = 0; r < H; ++r)
      for (uint32_t c = 0; c < W; ++c) {
        // With W=23 and H=17 the step lies between columns 11 and 12, and the disc below is
        // centred at row 5.67, column 5.75 with a radius of H/4 = 4.25. The 3.0 and 4.0 make the
        // differences floating point; unsigned ones would wrap left of and above the centre.
        double v = 40.0 * b + (c > W / 2 ? 120.0 : 10.0);
        if ((r - H / 3.0) * (r - H / 3.0) + (c - W / 4.0) * (c - W / 4.0) < H * H / 16.0)
          v += 80.0 - 20.0 * b;
        v += 7.0 * std::sin(0.9 * r + 1.7 * c + b);
        bv[(std::size_t{b} * H + r) * W + c] = v;
      }
  return bv;
}

struct Outcome {
  guint32 status;
  std::vector<std::string> messages;
  std::string standard_output;
};

// Makes one run and gathers what it said on both channels. The label pointer stays with the
// caller, who checks and frees it.
Outcome run_plugin(image_struct* image, const std::array<unsigned char, 8>& block,
                   guint32** labels) {
  kep_test::MessageCapture capture;
  // run gets a writable copy, so the caller's block can be const and serve again.
  auto param = block;
  testing::internal::CaptureStdout();
  const guint32 status = plugin().run(image, nullptr, nullptr, nullptr, labels, param.data());
  // Braced initialisers are evaluated from left to right, and capture is still alive here, so the
  // messages are read before it lets go of the sink.
  return {status, capture.messages(), testing::internal::GetCapturedStdout()};
}

// The gradient file's bytes as the literal gradient of the scaled host image.
std::string expected_gradient_file(uint32_t W, uint32_t H, uint32_t bands,
                                   const std::vector<double>& bv) {
  auto image = kep_test::make_host_image(W, H, bands, BV, bv);
  // Scales in place, as the run does before it takes the gradient, so data below already holds the
  // scaled samples.
  image_scale_0_1(image.get());
  const double* data = get_image_data(image.get());
  // computeRCMG is given planes with a border of one zero pixel on every side. With W=4 and H=3 a
  // row takes 6 values and a plane 30, so the first pixel of band 1 lands at 30 + 6 + 1 = 37.
  std::vector<double> in(std::size_t{bands} * (W + 2) * (H + 2), 0.0);
  for (uint32_t b = 0; b < bands; ++b)
    for (uint32_t r = 0; r < H; ++r)
      for (uint32_t c = 0; c < W; ++c)
        in[b * (W + 2) * (H + 2) + (r + 1) * (W + 2) + c + 1] = data[(b * H + r) * W + c];
  std::vector<uint8_t> bytes(std::size_t{W} * H);
  // An ASSERT would not compile here, since it needs a function that returns void.
  EXPECT_TRUE(kep::computeRCMG(in.data(), bytes.data(), W, H, bands));
  // The two comment lines are part of the compared bytes. The pixels are appended by iterator, so
  // zero bytes among them do not end the string.
  return "P5\n# Orvelle\n# Comment\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n" +
         std::string(bytes.begin(), bytes.end());
}

struct LayoutCase {
  const char* name;
  uint32_t W, H, bands;
  data_type_enum layout;
};

// Serves only the TEST_P below, which runs as Layouts/RunTest; the plain TESTs named RunTest form
// a suite without parameters.
class RunTest : public testing::TestWithParam<LayoutCase> {};

// Checks the gradient file first, then feeds it to the same functions linked into this program and
// compares every later product with theirs. The order matters: the reference is derived from the
// run's own gradient file, so it proves something only once that file is known to be right.
TEST_P(RunTest, WritesEveryProductAndHandsOverRootLabels) {
  const LayoutCase& c = GetParam();
  kep_test::ScopedWorkdir dir;
  const auto bv = scene(c.W, c.H, c.bands);
  auto image = kep_test::make_host_image(c.W, c.H, c.bands, c.layout, bv);
  guint32* labels = nullptr;
  const Outcome out = run_plugin(image.get(), kep_test::parameter_block("2", "3"), &labels);
  ASSERT_EQ(out.status, 0u) << (out.messages.empty() ? "" : out.messages.back());
  ASSERT_NE(labels, nullptr);

  // The whole list in order, with nothing in between. The size is given as rows, columns and one
  // channel, because quickshift works on the single-band gradient and not on the host's bands.
  const std::vector<std::string> expected_messages = {
      "####################################### \n",
      "###              KEP                ### \n",
      "####################################### \n",
      "Mode: cpu\n",
      "quickshift: [N1,N2,K]: [" + std::to_string(c.H) + "," + std::to_string(c.W) + ",1]\n",
      "quickshift: type: quick\n",
      "quickshift: sigma:   2\n",
      "quickshift: R:       6\n",
      "quickshift: tau:     3\n",
      "quickshift: tR:      3\n",
      "FIN\n"};
  EXPECT_EQ(out.messages, expected_messages);

  // The gradient file is the literal gradient of the scaled image.
  const std::string gradient = kep_test::read_file(kGradientFile);
  EXPECT_EQ(gradient, expected_gradient_file(c.W, c.H, c.bands, bv));

  // The same pipeline, step by step in this process, gives the same products.
  std::istringstream stream(gradient);
  Image IMG;
  stream >> IMG;
  image_t im{};
  image_to_matlab(IMG, im);
  const uint32_t N = c.W * c.H;
  std::vector<float> map(N), gaps(N), E(N);
  {
    kep_test::MessageCapture quiet;
    // 2 and 3 repeat the "2" and "3" of the parameter block above; they must change together.
    quickshift(im, 2.f, 3.f, map.data(), gaps.data(), E.data());
  }
  // Turns the parent links into one root index per pixel. The array comes from the C heap and is
  // freed at the end of the test.
  int* flat = map_to_flatmap(map.data(), N);
  testing::internal::CaptureStdout();
  std::vector<int32_t> lines(N);
  basin2lines(flat, lines.data(), c.H, c.W);
  // The reference files go into the working directory itself, beside plugins and not inside it, so
  // they cannot overwrite what the run wrote.
  exportRAW(flat, c.H, c.W, const_cast<char*>("ref.txt"));
  exportPGM(lines.data(), const_cast<char*>("ref.pgm"), c.H, c.W);
  const image_t imout = imseg(im, flat);
  write_image(imout, "ref.pnm");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(kep_test::read_file(kResultFiles[0]), kep_test::read_file("ref.txt"));
  EXPECT_EQ(kep_test::read_file(kResultFiles[1]), kep_test::read_file("ref.pgm"));
  EXPECT_EQ(kep_test::read_file(kResultFiles[2]), kep_test::read_file("ref.pnm"));

  std::set<guint32> regions;
  for (uint32_t p = 0; p < N; ++p) {
    ASSERT_EQ(labels[p], static_cast<guint32>(flat[p])) << p;
    // A label is the index of its region's root pixel: if pixel 57 has label 40, pixel 40 must
    // have label 40 too.
    ASSERT_EQ(labels[labels[p]], labels[p]) << p;  // every label is a root
    regions.insert(labels[p]);
  }
  // In a single row or column each pixel is its own region, 30 and 12 of them in the cases below.
  // The other images must be merged, but not into one region: 23 by 17 is 391 pixels, so fewer
  // than 97 regions may remain.
  if (c.W == 1 || c.H == 1) {
    EXPECT_EQ(regions.size(), N);  // a window extent of 0: every density is infinite
  } else {
    EXPECT_GT(regions.size(), 1u);
    EXPECT_LT(regions.size(), N / 4);
  }
  // The newline belongs to the search text; without it 3 regions would also be found in "Roots:
  // 37".
  EXPECT_NE(out.standard_output.find("Roots: " + std::to_string(regions.size()) + "\n"),
            std::string::npos)
      << out.standard_output;
  std::free(flat);
  std::free(im.I);
  std::free(imout.I);
  std::free(labels);
}

const LayoutCase kLayoutCases[] = {
    {"rgb_bv", 23, 17, 3, BV},         {"rgb_pv", 23, 17, 3, PV},
    {"grey_bv", 19, 21, 1, BV},        {"five_bands_pv", 16, 11, 5, PV},
    {"one_row", 30, 1, 2, BV},         {"one_column", 1, 12, 3, PV},
};
INSTANTIATE_TEST_SUITE_P(Layouts, RunTest, testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunTest, PvAndBvImagesGiveIdenticalFiles) {
  const auto bv = scene(20, 14, 4);
  std::vector<std::string> files[2];
  // Index 0 holds the PV files and index 1 the BV files, each from a fresh directory, so nothing
  // can be left over from the other run.
  for (int layout : {0, 1}) {
    kep_test::ScopedWorkdir dir;
    auto image = kep_test::make_host_image(20, 14, 4, layout ? BV : PV, bv);
    guint32* labels = nullptr;
    ASSERT_EQ(run_plugin(image.get(), kep_test::parameter_block("2", "2"), &labels).status, 0u);
    std::free(labels);
    files[layout].push_back(kep_test::read_file(kGradientFile));
    for (const char* f : kResultFiles) files[layout].push_back(kep_test::read_file(f));
  }
  EXPECT_EQ(files[0], files[1]);
}

// The block is given as raw bytes and the two lines as the numbers that the run is expected to
// report back.
struct ParameterCase {
  const char* name;
  std::array<unsigned char, 8> block;
  const char* sigma_line;
  const char* tau_line;
};

// The parameter accepts only literals of eight characters plus the closing NUL, so a block of the
// wrong length does not compile. The fixed count in memcpy carries the NULs inside the text along.
std::array<unsigned char, 8> raw_block(const char (&text)[9]) {
  std::array<unsigned char, 8> block{};
  std::memcpy(block.data(), text, 8);
  return block;
}

class ParameterTest : public testing::TestWithParam<ParameterCase> {};

// The parsed values are seen through the messages alone. A sigma of 0 or -3 must still end with
// status 0.
TEST_P(ParameterTest, FieldsAreReadByTheAtoiRule) {
  const ParameterCase& c = GetParam();
  kep_test::ScopedWorkdir dir;
  auto image = kep_test::make_host_image(6, 5, 1, BV, scene(6, 5, 1));
  guint32* labels = nullptr;
  const Outcome out = run_plugin(image.get(), c.block, &labels);
  ASSERT_EQ(out.status, 0u);
  // Guards the fixed positions 6 and 8 below, which follow the message list of the first test.
  ASSERT_EQ(out.messages.size(), 11u);
  EXPECT_EQ(out.messages[6], std::string("quickshift: sigma:   ") + c.sigma_line + "\n");
  EXPECT_EQ(out.messages[8], std::string("quickshift: tau:     ") + c.tau_line + "\n");
  std::free(labels);
}

// Each literal is split between the fields because "\0" followed directly by "2" would be read as
// one octal escape. "1234" and "-999" fill their four bytes with no NUL, so a plain atoi on the
// block would run on and read 12345 for the first.
const ParameterCase kParameterCases[] = {
    {"defaults", raw_block("6\0\0\0" "2\0\0\0"), "6", "2"},
    {"four_digits_stay_in_their_field", raw_block("1234" "5\0\0\0"), "1234", "5"},
    {"blank_digit_letter", raw_block(" 7x\0" "2\0\0\0"), "7", "2"},
    {"all_nul", raw_block("\0\0\0\0" "\0\0\0\0"), "0", "0"},
    {"decimal_point_truncates", raw_block("2.5\0" "1.9\0"), "2", "1"},
    {"letters", raw_block("abcd" "2\0\0\0"), "0", "2"},
    {"negative", raw_block("-3\0\0" "-999"), "-3", "-999"},
    {"plus_sign", raw_block("+4\0\0" "+2\0\0"), "4", "2"},
};
INSTANTIATE_TEST_SUITE_P(Blocks, ParameterTest, testing::ValuesIn(kParameterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunTest, ReplacesTheLabelArrayItIsGiven) {
  kep_test::ScopedWorkdir dir;
  auto image = kep_test::make_host_image(8, 6, 3, BV, scene(8, 6, 3));
  // Three elements are too few for the 48 pixels, so the run has to supply a new array; 12345
  // would fail the range check below if the old contents remained.
  guint32* labels = static_cast<guint32*>(std::calloc(3, sizeof(guint32)));
  labels[0] = 12345;
  ASSERT_EQ(run_plugin(image.get(), kep_test::parameter_block("2", "2"), &labels).status, 0u);
  for (int p = 0; p < 48; ++p) EXPECT_LT(labels[p], 48u);
  std::free(labels);  // the old array was released by the plug-in (ASan checks both)
}

TEST(RunTest, MessageBufferIsKeptAndClearedAcrossRuns) {
  kep_test::ScopedWorkdir dir;
  guint32* labels = nullptr;
  auto image = kep_test::make_host_image(5, 5, 1, BV, scene(5, 5, 1));
  ASSERT_EQ(run_plugin(image.get(), kep_test::parameter_block("1", "2"), &labels).status, 0u);
  // mensaje is the address of the plug-in's own pointer, so it is read only after a run has had
  // the chance to allocate the buffer.
  char* first = *plugin().mensaje;
  ASSERT_NE(first, nullptr);
  std::memset(first, 'x', 300);
  // The labels of the first run go in as the array to be replaced, so only the last one is freed
  // here.
  ASSERT_EQ(run_plugin(image.get(), kep_test::parameter_block("1", "2"), &labels).status, 0u);
  EXPECT_EQ(*plugin().mensaje, first);
  // Built with an explicit length so that all 300 bytes are compared; as a C string a single
  // leading NUL would pass.
  EXPECT_EQ(std::string(first, 300), std::string(300, '\0'));
  std::free(labels);
}

// Failures -------------------------------------------------------------------

struct Sentinel {
  // Taken from the C heap like a host's array, since a successful run releases what it is given.
  // After a failed run it still belongs to this object.
  guint32* labels = static_cast<guint32*>(std::malloc(4 * sizeof(guint32)));
  Sentinel() { labels[0] = 0xDEADBEEF; }
  ~Sentinel() { std::free(labels); }
  // Checks the pointer as well as the contents: a run could leave the old array intact and still
  // hand over another one.
  void expect_untouched(guint32* now) const {
    EXPECT_EQ(now, labels);
    EXPECT_EQ(labels[0], 0xDEADBEEF);
  }
};

// The error must be the last message and start with the prefix; rfind with position 0 matches only
// at the beginning. A failing ASSERT in here leaves this helper, not the calling test.
void expect_failure(const Outcome& out, const std::string& fragment) {
  EXPECT_NE(out.status, 0u);
  ASSERT_FALSE(out.messages.empty());
  EXPECT_EQ(out.messages.back().rfind("KEP error: ", 0), 0u) << out.messages.back();
  EXPECT_NE(out.messages.back().find(fragment), std::string::npos) << out.messages.back();
  for (const auto& m : out.messages) EXPECT_NE(m, "FIN\n");
}

TEST(RunFailureTest, MissingOutputDirectory) {
  // false leaves out plugins/output, and the last check of the test shows that the run does not
  // create it.
  kep_test::ScopedWorkdir dir(false);
  auto image = kep_test::make_host_image(6, 5, 3, BV, scene(6, 5, 3));
  Sentinel sentinel;
  guint32* labels = sentinel.labels;
  const Outcome out = run_plugin(image.get(), kep_test::parameter_block("6", "2"), &labels);
  expect_failure(out, "the host could not save the gradient file plugins/output/RCMG.pgm: cannot create "
                      "plugins/output/RCMG.pgm.part: No such file or directory");
  EXPECT_EQ(out.status, 3u);
  // This message follows the gradient step in a good run, so its absence shows that segmentation
  // never began.
  for (const auto& m : out.messages) EXPECT_NE(m, "Mode: cpu\n");
  sentinel.expect_untouched(labels);
  EXPECT_FALSE(kep_test::file_exists("plugins"));
}

// The functions receive the image size, so that a file can be wrong by exactly one byte or one
// column.
struct GradientFileCase {
  const char* name;
  std::string (*contents)(uint32_t W, uint32_t H);  // null: the host writes nothing
  const char* fragment;
};

const GradientFileCase kGradientFileCases[] = {
    {"host_failed_to_write", nullptr,
     "the host could not save the gradient file plugins/output/RCMG.pgm: disk on fire"},
    {"not_an_image", [](uint32_t, uint32_t) { return std::string("hello"); },
     "The file does not seem to be in PNM format."},
    {"cut_short",
     [](uint32_t W, uint32_t H) {
       // For the 9 by 7 image the header promises 63 bytes and 62 follow.
       return "P5\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n" +
              std::string(W * H - 1, '\x10');
     },
     "The PNM file seems to be corrupted."},
    {"other_size",
     [](uint32_t W, uint32_t H) {
       // A complete and well-formed image, 10 by 7 with all 70 bytes, so only a comparison with
       // the host image's size can refuse it.
       return "P5\n" + std::to_string(W + 1) + " " + std::to_string(H) + "\n255\n" +
              std::string((W + 1) * H, '\x10');
     },
     "instead of"},
    {"pbm", [](uint32_t, uint32_t) { return std::string("P4\n1 1\n\x80"); },
     "PBM format not supported"},
};

class GradientFileTest : public testing::TestWithParam<GradientFileCase> {};

TEST_P(GradientFileTest, BadGradientFileEndsTheRunCleanly) {
  const GradientFileCase& c = GetParam();
  kep_test::ScopedWorkdir dir;
  host_services::set_pgm_writer([&](const std::string& path, const uint8_t*, uint32_t W,
                                    uint32_t H, const std::string&,
                                    const std::string&) -> std::string {
    // A text returned by the writer is the host's reason for failure; the empty one below claims
    // success, so the plug-in has to find the bad contents by itself.
    if (!c.contents) return "disk on fire";
    kep_test::write_file(path, c.contents(W, H));
    return {};
  });
  auto image = kep_test::make_host_image(9, 7, 3, PV, scene(9, 7, 3));
  Sentinel sentinel;
  guint32* labels = sentinel.labels;
  const Outcome out = run_plugin(image.get(), kep_test::parameter_block("2", "2"), &labels);
  // Reset before the checks, because the writer refers to a local of this test.
  host_services::set_pgm_writer({});
  expect_failure(out, c.fragment);
  EXPECT_EQ(out.status, 3u);
  sentinel.expect_untouched(labels);
  for (const char* f : kResultFiles) EXPECT_FALSE(kep_test::file_exists(f)) << f;
}

INSTANTIATE_TEST_SUITE_P(Files, GradientFileTest, testing::ValuesIn(kGradientFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunFailureTest, UnwritableSegmentedImage) {
  kep_test::ScopedWorkdir dir;
  ::mkdir("plugins/output/RCMG-cpu.pnm", 0755);  // a directory where the file should go
  auto image = kep_test::make_host_image(7, 6, 3, BV, scene(7, 6, 3));
  Sentinel sentinel;
  guint32* labels = sentinel.labels;
  const Outcome out = run_plugin(image.get(), kep_test::parameter_block("2", "2"), &labels);
  expect_failure(out, "plugins/output/RCMG-cpu.pnm");
  // The mean image is the last of the files, so the labels are handed over only after all of them
  // have been written.
  sentinel.expect_untouched(labels);
}

}  // namespace

namespace {

TEST(RunFailureTest, NonFiniteSamplesAreRefused) {
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    kep_test::ScopedWorkdir dir;
    auto values = scene(6, 5, 2);
    // Sample 13 of a 6 by 5 band is row 2, column 1 of band 0, away from the image's edge.
    values[13] = bad;
    auto image = kep_test::make_host_image(6, 5, 2, BV, values);
    Sentinel sentinel;
    guint32* labels = sentinel.labels;
    const Outcome out = run_plugin(image.get(), kep_test::parameter_block("2", "2"), &labels);
    expect_failure(out, "not finite");
    EXPECT_EQ(out.status, 1u);
    sentinel.expect_untouched(labels);
    // Refused before the first product: the host is not even asked to save a gradient.
    EXPECT_FALSE(kep_test::file_exists(kGradientFile)) << bad;
  }
}

}  // namespace
