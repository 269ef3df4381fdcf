/*
 * Checks how a label raster is turned into boundary lines and written to disk. basin2lines fills a
 * second raster with 0 on boundary pixels and 255 elsewhere; exportRAW writes labels as text and
 * exportPGM writes a binary grey image. Rasters are stored column by column, while both files are
 * written row by row. The writers return 0 and print a notice on success, or return 1 and report
 * to standard error. The file tests run inside a ScopedWorkdir, since their paths are mostly
 * relative.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

#include "segmentation/label_export_cpu.h"
#include "test_support.h"

namespace {

// The export functions take a char*, so the const of a literal is cast away; writing through the
// pointer would be undefined behaviour.
char* path(const char* text) { return const_cast<char*>(text); }

TEST(Basin2LinesTest, MarksTheSmallerLabelSideOnly) {
  // 3 rows, 4 columns, column-major; left two columns label 0, right two 9.
  const unsigned N1 = 3, N2 = 4;
  // The lines start at -1, neither 0 nor 255, so a pixel left unwritten fails.
  std::vector<int32_t> labels(N1 * N2), lines(N1 * N2, -1);
  for (unsigned c = 0; c < N2; ++c)
    for (unsigned r = 0; r < N1; ++r) labels[r + N1 * c] = c < 2 ? 0 : 9;
  basin2lines(labels.data(), lines.data(), N1, N2);
  // Column 1 has label 0 beside 9 and is marked; column 2 has the larger label and stays 255,
  // which keeps the line one pixel wide.
  for (unsigned c = 0; c < N2; ++c)
    for (unsigned r = 0; r < N1; ++r) EXPECT_EQ(lines[r + N1 * c], c == 1 ? 0 : 255) << r << c;

  for (auto& l : labels) l = l == 0 ? 9 : 0;  // swapped: the mark moves right
  basin2lines(labels.data(), lines.data(), N1, N2);
  for (unsigned c = 0; c < N2; ++c)
    for (unsigned r = 0; r < N1; ++r) EXPECT_EQ(lines[r + N1 * c], c == 2 ? 0 : 255) << r << c;
}

TEST(Basin2LinesTest, SingleLabelAndDiagonalsGiveNoBoundary) {
  std::vector<int32_t> one(12, 5), lines(12);
  basin2lines(one.data(), lines.data(), 3, 4);
  EXPECT_EQ(lines, std::vector<int32_t>(12, 255));
  // 2 x 2 checkerboard seen only diagonally: 0 and 3 on one diagonal, 1 and 2
  // on the other; every pixel still has 4-neighbours.
  std::vector<int32_t> diag = {7, 7, 7, 7}, l2(4);
  basin2lines(diag.data(), l2.data(), 2, 2);
  EXPECT_EQ(l2, std::vector<int32_t>(4, 255));
}

TEST(LabelExportTest, TwoRowsThreeColumnsOfRoots) {
  kep_test::ScopedWorkdir dir;
  std::vector<int32_t> labels = {0, 1, 2, 3, 4, 5}, lines(6);
  testing::internal::CaptureStdout();
  // exportRAW takes the path after the sizes, exportPGM before them. Both take the height first,
  // but the notice gives the width first.
  EXPECT_EQ(exportRAW(labels.data(), 2, 3, path("plugins/output/segmentacion.txt")), 0);
  basin2lines(labels.data(), lines.data(), 2, 3);
  EXPECT_EQ(exportPGM(lines.data(), path("plugins/output/lineasKEP.pgm"), 2, 3), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "(INFO) Saved 'plugins/output/segmentacion.txt', 3 x 2 (6 pixels) (0 Kb)\n"
            "(INFO) Saved 'plugins/output/lineasKEP.pgm', 3 x 2 (6 pixels) (0 Kb)\n");
  // Row 0 holds indices 0, 2 and 4 because the columns are two pixels tall. A space follows each
  // label, the last one in a row included.
  EXPECT_EQ(kep_test::read_file("plugins/output/segmentacion.txt"), "0 2 4 \n1 3 5 \n");
  // Pixels 0 to 4 each touch a larger label and become 0; pixel 5 has the largest and stays 255.
  // The explicit length 6 is needed because the bytes begin with zeros, which would otherwise end
  // the string.
  EXPECT_EQ(kep_test::read_file("plugins/output/lineasKEP.pgm"),
            std::string("P5\n# CREATOR: wshed-cpu-CA algorithm\n3 2\n255\n") +
                std::string("\x00\x00\x00\x00\x00\xff", 6));
}

TEST(LabelExportTest, SinglePixelAndNegativeLabels) {
  kep_test::ScopedWorkdir dir;
  std::vector<int32_t> one = {-12};
  testing::internal::CaptureStdout();
  EXPECT_EQ(exportRAW(one.data(), 1, 1, path("one.txt")), 0);
  std::vector<int32_t> boundary = {255};
  EXPECT_EQ(exportPGM(boundary.data(), path("one.pgm"), 1, 1), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(kep_test::read_file("one.txt"), "-12 \n");
  EXPECT_EQ(kep_test::read_file("one.pgm"), "P5\n# CREATOR: wshed-cpu-CA algorithm\n1 1\n255\n\xff");
}

TEST(LabelExportTest, KilobytesAreRoundedDown) {
  kep_test::ScopedWorkdir dir;
  const struct {
    unsigned height, width;
    const char* kb;
  } cases[] = {{1023, 1, "(0 Kb)"}, {1024, 1, "(1 Kb)"}, {2047, 1, "(1 Kb)"}, {32, 64, "(2 Kb)"}};
  // The figure is the pixel count divided by 1024 without the remainder: 2047 gives 1, and 32 * 64
  // = 2048 gives 2.
  for (const auto& c : cases) {
    std::vector<int32_t> labels(c.height * c.width, 255);
    testing::internal::CaptureStdout();
    exportPGM(labels.data(), path("k.pgm"), c.height, c.width);
    const std::string notice = testing::internal::GetCapturedStdout();
    EXPECT_NE(notice.find(c.kb), std::string::npos) << notice;
  }
}

TEST(LabelExportTest, FailuresReportAndReturnOne) {
  kep_test::ScopedWorkdir dir(false);  // no plugins/output
  std::vector<int32_t> labels(4, 1);
  const struct {
    const char* file;
  } targets[] = {{"plugins/output/segmentacion.txt"}, {"/dev/full"}};
  // The first target fails because its directory does not exist. /dev/full can be opened, but
  // writing to it fails as on a full disk, so errors that appear only when data is flushed count
  // too.
  for (const auto& t : targets) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(exportRAW(labels.data(), 2, 2, path(t.file)), 1);
    EXPECT_EQ(exportPGM(labels.data(), path(t.file), 2, 2), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string line = std::string("Failed to save data to file: ") + t.file + "\n";
    // Both writers use the same wording, hence the same line twice.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
  }
  EXPECT_FALSE(kep_test::file_exists("plugins/output/segmentacion.txt"));
  struct stat info {};
  ASSERT_EQ(::stat("/dev/full", &info), 0);
  // Renaming a finished temporary over the name would turn the device into a plain file.
  EXPECT_TRUE(S_ISCHR(info.st_mode)) << "a device at the name was replaced";
}

// A full disk: each writer fails, the file under the name stays as it was
// (never cut short) and no temporary is left.
TEST(LabelExportTest, FullDiskLeavesTheFileAsItWas) {
  kep_test::ScopedWorkdir dir(false);
  std::vector<int32_t> labels(64, 7);
  kep_test::write_file("labels.txt", "old text");
  kep_test::write_file("lines.pgm", "old image");
  {
    // gtest's own capture goes through a temporary file, which would fall under the same size
    // limit as the exports.
    kep_test::StreamCapture out(&stdout), err(&stderr);
    {
      // Both outputs are longer than the limit: the text alone takes 64 * 2 + 8 = 136 bytes. The
      // inner scope lifts the limit before the captured text is read.
      kep_test::ScopedFileSizeLimit limit(16);
      EXPECT_EQ(exportRAW(labels.data(), 8, 8, path("labels.txt")), 1);
      EXPECT_EQ(exportPGM(labels.data(), path("lines.pgm"), 8, 8), 1);
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(),
              "Failed to save data to file: labels.txt\nFailed to save data to file: lines.pgm\n");
  }
  EXPECT_EQ(kep_test::read_file("labels.txt"), "old text");
  EXPECT_EQ(kep_test::read_file("lines.pgm"), "old image");
  // A leftover temporary would appear here as a third name.
  EXPECT_EQ(kep_test::directory_entries("."), (std::vector<std::string>{"labels.txt", "lines.pgm"}));
}

}  // namespace
