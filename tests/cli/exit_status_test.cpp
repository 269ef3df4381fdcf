// Exit statuses and messages: 0 with help on standard output, 2 with a usage
// line for a bad command line, 1 with "kep-host: <what, naming the file>" for
// failures; never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "cli_support.h"

namespace kep_cli_test {
namespace {

// Files the cases refer to, made in every test's directory: good.png (3
// bands), corrupt.png (a PNG signature and junk), truncated.png (the first
// part of a PNG), huge.tif (a sparse 1-band TIFF of 70000 x 70000 pixels),
// wide.tif (a sparse 30000 x 30000 TIFF of 5 bands), vast.tif (a sparse
// 46000 x 46000 TIFF, within the index limits but needing far more memory than
// this project's 24 GiB machines have), blocker (a plain file), empty (a
// folder without files).
void make_inputs(const TempDir& dir) {
  write_raster(dir / "good.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  const std::string png = read_text(dir / "good.png");
  std::ofstream(dir / "truncated.png", std::ios::binary) << png.substr(0, png.size() / 2);
  std::ofstream(dir / "corrupt.png", std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(200, 'x');
  std::ofstream(dir / "blocker") << "a file, not a directory\n";
  std::filesystem::create_directory(dir / "empty");
  // Sparse tiles: only the header is written, so the files stay small.
  GDALAllRegister();
  for (auto [name, size, bands] :
       {std::tuple{"huge.tif", 70000, 1}, {"wide.tif", 30000, 5}, {"vast.tif", 46000, 1}}) {
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    const char* options[] = {"SPARSE_OK=TRUE", "TILED=YES", nullptr};
    GDALDataset* big = gtiff->Create((dir / name).c_str(), size, size, bands, GDT_Byte,
                                     const_cast<char**>(options));
    ASSERT_NE(big, nullptr);
    GDALClose(GDALDataset::ToHandle(big));
  }
}

struct StatusCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;  // expected in standard error (status != 0) or output (0)
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

const StatusCase kStatusCases[] = {
    // Help.
    {"main_help", {"--help"}, 0, "Commands:"},
    {"run_help", {"run", "--help"}, 0, "usage: kep-host run [IMAGE]"},
    {"info_help", {"info", "-h"}, 0, "usage: kep-host info"},
    {"batch_help", {"batch", "--help"}, 0, "usage: kep-host batch IMAGE..."},
    {"help_command", {"help", "batch"}, 0, "usage: kep-host batch IMAGE..."},
    {"version", {"--version"}, 0, "kep-host 1.0 (GDAL "},
    // Usage errors.
    {"no_command", {}, 2, "no command given"},
    {"unknown_command", {"segment", "good.png"}, 2, "unknown command 'segment'"},
    {"unknown_option", {"run", "good.png", "--sigmas", "3"}, 2, "unknown option --sigmas"},
    {"sigma_fraction", {"run", "good.png", "--sigma", "2.5"}, 2, "sigma must be a whole number"},
    {"sigma_five_digits", {"run", "good.png", "--sigma", "10000"}, 2, "not '10000'"},
    {"tau_below_range", {"run", "good.png", "--tau", "-1000"}, 2, "tau must be a whole number"},
    {"tau_text", {"run", "good.png", "--tau", "abcd"}, 2, "not 'abcd'"},
    {"tau_leading_blank", {"run", "good.png", "--tau", " 7"}, 2, "not ' 7'"},
    {"sigma_empty", {"run", "good.png", "--sigma="}, 2, "not ''"},
    {"sigma_without_value", {"run", "good.png", "--sigma"}, 2, "--sigma needs a value"},
    {"flag_with_value", {"run", "good.png", "--quiet=yes"}, 2, "--quiet takes no value"},
    {"layout_unknown", {"run", "good.png", "--layout", "bil"}, 2, "--layout must be pv or bv"},
    {"band_zero", {"run", "good.png", "--bands", "0"}, 2, "numbered from 1"},
    {"band_range_backwards", {"run", "good.png", "--bands", "3-1"}, 2, "runs backwards"},
    {"band_list_gap", {"run", "good.png", "--bands", "1,,2"}, 2, "is not a band number"},
    {"two_images", {"run", "good.png", "good.png"}, 2, "use batch for several"},
    {"argument_after_double_dash", {"run", "--", "good.png", "-q"}, 2, "use batch for several"},
    {"batch_without_out", {"batch", "good.png"}, 2, "--out DIR is required"},
    {"batch_without_images", {"batch", "--out", "b"}, 2, "no images given"},
    {"batch_bad_jobs", {"batch", "good.png", "--out", "b", "--jobs", "0"}, 2, "--jobs must be"},
    {"info_extra_argument", {"info", "good.png"}, 2, "unexpected argument 'good.png'"},
    {"threads_zero", {"run", "good.png", "--threads", "0"}, 2, "--threads must be a whole number"},
    {"threads_word", {"run", "good.png", "--threads=all"}, 2, "not 'all'"},
    {"json_with_value", {"run", "good.png", "--json=yes"}, 2, "--json takes no value"},
    {"wait_with_value", {"run", "good.png", "--wait=5"}, 2, "--wait takes no value"},
    {"wait_timeout_zero",
     {"run", "good.png", "--wait-timeout", "0"},
     2,
     "--wait-timeout must be a number of seconds above 0, not '0'"},
    {"wait_timeout_text", {"batch", "good.png", "--out", "b", "--wait-timeout=soon"}, 2,
     "not 'soon'"},
    {"parent_pid_zero",
     {"run", "good.png", "--parent-pid", "0"},
     2,
     "--parent-pid must be a whole number from 1 to 2147483647, not '0'"},
    {"parent_pid_text", {"batch", "good.png", "--out", "b", "--parent-pid=me"}, 2, "not 'me'"},
    {"help_unknown_command", {"help", "segment"}, 2, "unknown command 'segment'"},
    {"version_with_argument", {"--version", "run"}, 2, "--version takes no arguments"},
    {"batch_timeout_zero",
     {"batch", "good.png", "--out", "b", "--timeout", "0"},
     2,
     "--timeout must be a number of seconds above 0"},
    {"batch_summary_format",
     {"batch", "good.png", "--out", "b", "--summary", "s.txt"},
     2,
     "--summary must name a .csv or .json file"},
    {"batch_threads_shared", {"batch", "good.png", "--out", "b", "--threads", "-2"}, 2, "not '-2'"},
    // Failures.
    {"missing_image", {"run", "absent.png"}, 1, "cannot read absent.png: no such file"},
    {"directory_as_image", {"run", "."}, 1, "cannot read .: it is a directory"},
    {"corrupt_image", {"run", "corrupt.png"}, 1, "cannot read corrupt.png"},
    {"truncated_image", {"run", "truncated.png"}, 1, "cannot read the pixels of truncated.png"},
    {"band_beyond_image",
     {"run", "good.png", "--bands", "2,4"},
     1,
     "cannot use band 4 of good.png: it has 3 bands"},
    {"too_many_pixels",
     {"run", "huge.tif"},
     1,
     "cannot segment huge.tif: the image is too large for the plug-in (70000 x 70000 pixels"},
    {"too_many_samples",
     {"run", "wide.tif"},
     1,
     "bands x (width+2) x (height+2) must stay below 2^32"},
    {"too_much_memory", {"run", "vast.tif"}, 1, "cannot segment vast.tif: it would need about"},
    {"workdir_blocked",
     {"run", "good.png", "--workdir", "blocker/w"},
     1,
     "cannot create the working directory blocker/w/plugins/output"},
    // A folder that does not exist is not made: refused before the image is read.
    {"labels_directory_missing",
     {"run", "good.png", "--labels", "nowhere/l.tif"},
     2,
     "--labels nowhere/l.tif: the directory nowhere does not exist"},
    // A directory that exists but takes no new file (root too is refused in
    // /proc): found before the plug-in runs, not after its files are written.
    {"labels_directory_refuses_files",
     {"run", "good.png", "--labels", "/proc/l.tif"},
     1,
     "cannot write the labels /proc/l.tif: "},
    {"preview_is_directory",
     {"run", "good.png", "--preview", "."},
     1,
     "cannot write the preview .: it is a directory"},
    {"batch_out_blocked",
     {"batch", "good.png", "--out", "blocker/b"},
     1,
     "cannot create the output directory blocker/b"},
    {"batch_out_refuses_files",
     {"batch", "good.png", "--out", "/proc"},
     1,
     "cannot write into the output directory /proc: "},
    {"batch_folder_without_images",
     {"batch", "empty", "--out", "b"},
     1,
     "the folder empty holds no image GDAL recognises"},
    {"batch_folder_nothing_included",
     {"batch", ".", "--include", "*.jpg", "--out", "b"},
     1,
     "the folder . holds no image matching --include"},
    {"batch_summary_directory_missing",
     {"batch", "good.png", "--out", "b", "--summary", "nowhere/s.csv"},
     1,
     "cannot write the summary nowhere/s.csv: the directory nowhere does not exist"},
};

class ExitStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusTest, StatusAndMessage) {
  const StatusCase& test = GetParam();
  TempDir dir;
  make_inputs(dir);
  std::vector<std::string> args = test.args;
  // Quick runs where a run would go ahead.
  if (!args.empty() && args[0] == "run" && test.status != 2)
    args.insert(args.end(), {"--sigma", "2", "--tau", "3", "-q"});
  const HostResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, test.status) << result.out << result.err;
  if (test.status == 0) {
    EXPECT_NE(result.out.find(test.message), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    return;
  }
  EXPECT_NE(result.err.find(test.message), std::string::npos) << result.err;
  if (test.status == 2) {
    EXPECT_EQ(result.err.rfind("usage: kep-host", 0), 0u) << result.err;
  } else {
    EXPECT_EQ(result.err.rfind("kep-host: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  // A refused run leaves no result under a final name.
  EXPECT_FALSE(exists(dir / "out/good/labels.tif"));
  EXPECT_FALSE(exists(dir / "out/good/plugins/output/segmentacion.txt"));
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ExitStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The plug-in itself refuses to finish: its gradient file cannot be written
// (files beyond 1000 bytes fail as on a full disk). The host reports the
// result and writes neither picture.
TEST(PluginRunFailure, ReportedWithTheFileAndNoPictures) {
  TempDir dir;
  make_inputs(dir);
  HostSetting setting;
  setting.file_size_limit = 1000;
  const HostResult result = run_host(
      {"run", "good.png", "--workdir", "w", "--sigma", "2", "--tau", "3", "-q"}, dir.path(),
      setting);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("kep-host: the plug-in failed on good.png (result 3, file error): "
                             "the host could not save the gradient file plugins/output/RCMG.pgm",
                             0),
            0u)
      << result.err;
  EXPECT_FALSE(exists(dir / "w/labels.tif"));
  EXPECT_FALSE(exists(dir / "w/preview.png"));
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
}

// A directory where one of the plug-in's files goes is refused before the
// run, as for kep-host's own files, and left as it is.
TEST(PluginRunFailure, ADirectoryAtAPluginFileNameIsRefusedFirst) {
  TempDir dir;
  make_inputs(dir);
  std::filesystem::create_directories(dir / "w/plugins/output/RCMG.pgm");
  const HostResult result =
      run_host({"run", "good.png", "--workdir", "w", "--sigma", "2", "-q"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "kep-host: cannot write the plug-in's file w/plugins/output/RCMG.pgm: "
                        "it is a directory\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "w/plugins/output/RCMG.pgm"));
  EXPECT_FALSE(exists(dir / "w/plugins/output/segmentacion.txt"));
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
}

}  // namespace
}  // namespace kep_cli_test
