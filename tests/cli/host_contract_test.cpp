// What kep-host hands a plug-in and how it takes the answers, seen through
// a stand-in plug-in (fake_plugin.cpp) that records its input and answers
// differently from the real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"

namespace kep_cli_test {
namespace {

struct FakeRun {
  std::vector<int> block;
  int output_dir = -1;
  int width = 0, height = 0, bands = 0, layout = -1;
  std::vector<double> samples;
};

FakeRun read_fake_run(const std::string& path) {
  std::ifstream in(path);
  FakeRun run;
  std::string word;
  in >> word;
  // The block is recorded as eight numbers, not as text, so its NUL bytes survive the trip: '1'
  // arrives as 49 and padding as 0.
  for (int i = 0; i < 8; ++i) {
    int v;
    in >> v;
    run.block.push_back(v);
  }
  in >> word >> run.output_dir >> word >> run.width >> run.height >> run.bands >> word >>
      run.layout;
  // Samples run to the end of the file or the first thing that is no number. Their count is not in
  // the record, so the caller has to compare it with width, height and bands.
  double v;
  while (in >> v) run.samples.push_back(v);
  return run;
}

// Puts the option right after the subcommand: {"run", "a.tif"} becomes {"run", "--plugin", path,
// "a.tif"}. The list must hold at least the subcommand, since begin() + 1 is invalid on an empty
// vector.
std::vector<std::string> with_fake(std::vector<std::string> args) {
  args.insert(args.begin() + 1, {"--plugin", KEP_FAKE_PLUGIN_PATH});
  return args;
}

// The parameter block: the given texts NUL-padded, else the plug-in's defaults.
struct BlockCase {
  // Also used as the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> options;
  // Bytes 0 to 3 are sigma and 4 to 7 are tau.
  std::vector<int> block;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

const BlockCase kBlockCases[] = {
    {"plugin_defaults", {}, {'1', '1', 0, 0, '-', '2', '2', 0}},
    {"both_given", {"--sigma", "3", "--tau", "-12"}, {'3', 0, 0, 0, '-', '1', '2', 0}},
    {"four_characters",
     {"--sigma", "9999", "--tau", "-999"},
     {'9', '9', '9', '9', '-', '9', '9', '9'}},
    {"sign_and_zeros_dropped", {"--sigma=+7", "--tau=0005"}, {'7', 0, 0, 0, '5', 0, 0, 0}},
    {"only_tau", {"--tau", "0"}, {'1', '1', 0, 0, '0', 0, 0, 0}},
};

class ParameterBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ParameterBlockTest, HandsTheFieldsOver) {
  TempDir dir;
  write_raster(dir / "a.tif", "GTiff", 5, 4, 1, GDT_Byte, blocky_pattern(255));
  std::vector<std::string> args = with_fake({"run", "a.tif", "--workdir", "w", "-q"});
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  const HostResult result = run_host(args, dir.path(), {{{"KEP_FAKE_RECORD", dir / "fake-run.txt"}}});
  // An assertion that stops the test, because without a successful run there is no record worth
  // reading.
  ASSERT_EQ(result.status, 0) << result.err;
  const FakeRun run = read_fake_run(dir / "fake-run.txt");
  EXPECT_EQ(run.block, GetParam().block);
  EXPECT_EQ(run.output_dir, 1) << "plugins/output must exist in the run's working directory";
}

INSTANTIATE_TEST_SUITE_P(Fields, ParameterBlockTest, ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The samples reach the plug-in exactly, as doubles, in the chosen layout
// and with the chosen bands.
struct SampleCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<int> bands;  // 0-based source bands expected, in order
  int layout;              // 0 PV, 1 BV
};
void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

// Band numbers on the command line count from 1 and those expected here from 0: "4,2" becomes {3,
// 1}, with the order kept. "1,1" delivers the same band twice. Without --layout the samples come
// as BV.
const SampleCase kSampleCases[] = {
    {"all_bands_bv", {}, {0, 1, 2, 3}, 1},
    {"all_bands_pv", {"--layout", "pv"}, {0, 1, 2, 3}, 0},
    {"selection_bv", {"--bands", "4,2"}, {3, 1}, 1},
    {"range_pv", {"--bands", "2-4", "--layout=pv"}, {1, 2, 3}, 0},
    {"repeated_band", {"--bands", "1,1"}, {0, 0}, 1},
};

class SampleTest : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleTest, ArriveExactlyInTheChosenLayout) {
  // Width and height differ, so swapped rows and columns can't go unnoticed.
  constexpr int W = 7, H = 5;
  // 16-bit values that no 8-bit path could carry, distinct per band and pixel.
  const Pattern pattern = [](int b, int r, int c) {
    // Values run from 41000 to 44246, within 16 bits. A band spans at most 4 * 60 + 6 = 246, less
    // than the 1000 between bands, and a row at most 6, less than the 60 between rows, so no two
    // samples are equal.
    return 1000.0 * (b + 1) + 60.0 * r + c + 40000;
  };
  TempDir dir;
  write_raster(dir / "four.tif", "GTiff", W, H, 4, GDT_UInt16, pattern);
  std::vector<std::string> args = with_fake({"run", "four.tif", "--workdir", "w", "-q"});
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  const HostResult result = run_host(args, dir.path(), {{{"KEP_FAKE_RECORD", dir / "fake-run.txt"}}});
  ASSERT_EQ(result.status, 0) << result.err;
  const FakeRun run = read_fake_run(dir / "fake-run.txt");
  const std::vector<int>& bands = GetParam().bands;
  ASSERT_EQ(run.width, W);
  ASSERT_EQ(run.height, H);
  ASSERT_EQ(run.bands, static_cast<int>(bands.size()));
  ASSERT_EQ(run.layout, GetParam().layout);
  // Must stop the test on a mismatch, since the loop below indexes samples without checking
  // bounds.
  ASSERT_EQ(run.samples.size(), static_cast<std::size_t>(W * H) * bands.size());
  const std::size_t nb = bands.size();
  for (std::size_t k = 0; k < nb; ++k)
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        const std::size_t p = static_cast<std::size_t>(r) * W + c;
        // BV stores whole bands one after another, PV all bands of a pixel together. With two
        // bands, k = 1, r = 2 and c = 3 give p = 17, so the index is 35 + 17 = 52 in BV and 17 * 2
        // + 1 = 35 in PV.
        const std::size_t index = GetParam().layout == 1 ? k * W * H + p : p * nb + k;
        // k is the place in the selection and bands[k] the source band it came from. Plain
        // equality is right here, as a double holds these whole numbers exactly.
        EXPECT_EQ(run.samples[index], pattern(bands[k], r, c))
            << "band " << k << " row " << r << " column " << c;
      }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SampleTest, ::testing::ValuesIn(kSampleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The label array is column-major; the GeoTIFF is in picture order. The fake
// labels every pixel with its own index r + H*c.
TEST(LabelOrder, GeoTiffIsTheColumnMajorArrayTransposed) {
  constexpr int W = 6, H = 4;
  TempDir dir;
  write_raster(dir / "a.png", "PNG", W, H, 3, GDT_Byte, blocky_pattern(255));
  const HostResult result =
      run_host(with_fake({"run", "a.png", "--workdir", "w", "-q"}), dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const Raster labels = read_raster(dir / "w/labels.tif");
  ASSERT_EQ(labels.width, W);
  ASSERT_EQ(labels.height, H);
  // The pixel at row 1, column 2 must hold 1 + 4 * 2 = 9; an array copied without transposing
  // would put 1 * 6 + 2 = 8 there.
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) EXPECT_EQ(labels.at(0, r, c), r + H * c) << r << "," << c;
  // All 6 * 4 labels differ, hence 24 regions. The line is expected on standard output even with
  // -q.
  EXPECT_NE(result.out.find("regions: 24"), std::string::npos) << result.out;
}

// A plug-in that fails or answers nonsense: one message, status 1, and no
// picture left behind, finished or not.
struct FaultCase {
  const char* name;
  const char* mode;
  const char* plugin;
  const char* message;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// The limit of 20 pixels in label_beyond_image comes from the 5 x 4 picture the test writes, so
// the two must change together.
const FaultCase kFaultCases[] = {
    {"run_reports_failure", "fail", KEP_FAKE_PLUGIN_PATH,
     "the plug-in failed on a.png (result 3, file error): could not open the gradient file"},
    {"no_labels", "nolabels", KEP_FAKE_PLUGIN_PATH, "returned no labels"},
    {"label_beyond_image", "badlabels", KEP_FAKE_PLUGIN_PATH, "beyond its 20 pixels"},
    {"other_parameter_block", "wideblock", KEP_FAKE_PLUGIN_PATH,
     "8-byte sigma/tau parameter block"},
    {"missing_entry_points", "", KEP_FAKE_INCOMPLETE_PLUGIN_PATH,
     "is not a KEP plug-in: it lacks run, mensaje"},
    {"not_a_plugin", "", KEP_NOT_A_PLUGIN_PATH, "is not a KEP plug-in: it lacks ambito"},
    {"no_such_plugin", "", "/nonexistent/libkep_quickshift.so",
     "cannot open plug-in /nonexistent/libkep_quickshift.so"},
};

class PluginFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PluginFaultTest, FailsWithOneMessage) {
  TempDir dir;
  write_raster(dir / "a.png", "PNG", 5, 4, 3, GDT_Byte, blocky_pattern(255));
  // Doesn't go through with_fake, because the library differs from case to case.
  const HostResult result =
      run_host({"run", "a.png", "--plugin", GetParam().plugin, "--workdir", "w", "-q"}, dir.path(),
               {{{"KEP_FAKE_MODE", GetParam().mode}}});
  EXPECT_EQ(result.status, 1);
  // rfind with position 0 can match only at the very start, so this checks the prefix.
  EXPECT_EQ(result.err.rfind("kep-host: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_FALSE(exists(dir / "w/labels.tif"));
  EXPECT_FALSE(exists(dir / "w/preview.png"));
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Plugins, PluginFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A result the plug-in gives is named by its text from the plug-in's contract.
TEST(PluginResult, ConfigurationErrorIsNamed) {
  TempDir dir;
  write_raster(dir / "a.png", "PNG", 5, 4, 3, GDT_Byte, blocky_pattern(255));
  // No --plugin here: the real plug-in runs, and it is the one that must reject the setting.
  const HostResult result =
      run_host({"run", "a.png", "--workdir", "w", "-q"}, dir.path(), {{{"KEP_SIMD", "bogus"}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("(result 5, invalid KEP_SIMD or KEP_THREADS setting): "),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("bogus"), std::string::npos) << result.err;
}

// info shows what the library answers, not what kep-host expects.
TEST(Info, ShowsTheDescriptorAnswers) {
  TempDir dir;
  const HostResult fake = run_host({"info", "--plugin", KEP_FAKE_PLUGIN_PATH}, dir.path());
  ASSERT_EQ(fake.status, 0) << fake.err;
  // Compared as a whole, so spacing and line order count too. The defaults "11" and "-22" are the
  // ones the plugin_defaults block case expects.
  const std::string expected_fake = std::string("Plug-in:      ") + KEP_FAKE_PLUGIN_PATH +
                                    "\n"
                                    "Category:     7\n"
                                    "Name:         Fake-Segmenter\n"
                                    "Author:       Test Author\n"
                                    "Version:      0.9\n"
                                    "Description:\n"
                                    "    First line.\n"
                                    "    Second line.\n"
                                    "Parameters:   2, in a block of 8 bytes\n"
                                    "    0 (--sigma): 4 bytes, default \"11\"\n"
                                    "    1 (--tau): 4 bytes, default \"-22\"\n";
  EXPECT_EQ(fake.out, expected_fake);
  // info describes a block that run refuses in other_parameter_block: three fields of 4 bytes make
  // 12. The third parameter has no option, so its line shows only the index.
  const HostResult wide = run_host({"info", "--plugin", KEP_FAKE_PLUGIN_PATH}, dir.path(),
                                   {{{"KEP_FAKE_MODE", "wideblock"}}});
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_NE(wide.out.find("Parameters:   3, in a block of 12 bytes\n"), std::string::npos);
  EXPECT_NE(wide.out.find("    2: 4 bytes, default \"x\"\n"), std::string::npos) << wide.out;

  // A bare file name is the file in the working directory, not a library
  // searched for on the system's path.
  std::filesystem::copy_file(KEP_FAKE_PLUGIN_PATH, dir / "libkep_quickshift.so");
  const HostResult local = run_host({"info", "--plugin", "libkep_quickshift.so"}, dir.path());
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_NE(local.out.find("Name:         Fake-Segmenter\n"), std::string::npos) << local.out;
  EXPECT_NE(local.out.find("Plug-in:      " + dir.path() + "/libkep_quickshift.so\n"),
            std::string::npos)
      << local.out;

  // The real plug-in, found beside the host without --plugin.
  const HostResult real = run_host({"info"}, dir.path());
  ASSERT_EQ(real.status, 0) << real.err;
  // Only chosen lines are looked for, in no order. The bytes C2 B7 are the UTF-8 form of a middle
  // dot and must come through unchanged.
  for (const char* line :
       {"Category:     5\n", "Name:         KEP-QuickShift\n", "Author:       Darvenko\n",
        "Version:      1.0\n", "    Original author: Velmorind\n",
        "        \xC2\xB7 Sigma: Smooths density estimation.\n",
        "Parameters:   2, in a block of 8 bytes\n", "    0 (--sigma): 4 bytes, default \"6\"\n",
        "    1 (--tau): 4 bytes, default \"2\"\n"})
    EXPECT_NE(real.out.find(line), std::string::npos) << line << "\nin:\n" << real.out;
  // The folder depends on where the host was built, so only the file name is checked.
  EXPECT_NE(real.out.find("libkep_quickshift.so"), std::string::npos);
}

}  // namespace
}  // namespace kep_cli_test
