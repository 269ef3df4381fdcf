/*
 * Checks the PNM stream operators of Image, and the class's copying, against byte strings held in
 * memory. A table of inputs drives one parameterised test: each row is read through an
 * istringstream and must give either the listed pixels or the listed error text. The later tests
 * read small rasters the same way, then look at pixel addressing, at reuse of one Image and at the
 * bytes written back. Files hold the top row first while Image stores the bottom row first, so
 * expected data is written in one order or the other depending on the side being checked.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "image/Image.h"

namespace {

// Expected when the stream is empty, does not start with P, or has no number after the P.
const char kNotPnm[] = "The file does not seem to be in PNM format.";
// Expected when a number follows the P but selects no known format: 0, 7, 56 or -5.
const char kNotPpmPgm[] = "The file does not seem to be in PPM/PGM format.";
const char kPbm[] = "PBM format not supported";
// Covers failures after an accepted magic number: bad or missing header fields, sizes too large,
// and samples missing, malformed or above maxval.
const char kCorrupted[] = "The PNM file seems to be corrupted.";

// Building the string byte by byte lets it hold zeros, which would end a string literal converted
// without a length.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The members after error have defaults, so a row for a refused file stops at its error text.
struct ReadCase {
  const char* name;
  std::string file;
  const char* error;  // expected ImageException text, or null for success
  Image::PixelType type = Image::L;
  int width = 0, height = 0;
  std::string data = {};  // pixel array in storage order: bottom row (y = 0) first
};

// Raster 10 20 30 / 40 50 60 (top row first) is stored bottom row first.
const std::string kRaster = bytes({10, 20, 30, 40, 50, 60});
const std::string kStored = bytes({40, 50, 60, 10, 20, 30});

// Samples are scaled to 0..255: with maxval 15, 8 becomes 8 * 255 / 15 = 136. Ties depend on the
// arithmetic: 500 of 1000 and 41 of 82 both equal 127.5 exactly, yet 128 and 127 are expected.
// Among the sizes, 65536 * 32768 is 2^31, one above the largest 32-bit int, whereas 46000 * 46000
// still fits and must be refused for its missing data. The rows use kRaster and kStored, so those
// must be defined earlier in this file to be initialised first.
const ReadCase kReadCases[] = {
    {"raw_grey", "P5\n3 2\n255\n" + kRaster, nullptr, Image::L, 3, 2, kStored},
    {"comments_before_each_field", "P5\n# a\n3\n# b\r2\n# c\n255\n" + kRaster, nullptr, Image::L,
     3, 2, kStored},
    {"comment_holding_0xff", "P5\n# \xff\xff\n3 2\n255\n" + kRaster, nullptr, Image::L, 3, 2,
     kStored},
    {"magic_with_blank", "P 5\n3 2\n255\n" + kRaster, nullptr, Image::L, 3, 2, kStored},
    {"magic_with_leading_zero", "P05\n3 2\n255\n" + kRaster, nullptr, Image::L, 3, 2, kStored},
    {"raw_cr_lf_after_maxval_keeps_lf", "P5\n3 1\n255\r\n" + bytes({1, 2}), nullptr, Image::L, 3,
     1, bytes({'\n', 1, 2})},
    {"raw_blank_after_maxval_is_a_sample", "P5\n3 1\n255 " + bytes({1, 2}), nullptr, Image::L, 3,
     1, bytes({' ', 1, 2})},
    {"raw_colour", "P6\n2 1\n255\n" + bytes({1, 2, 3, 4, 5, 6}), nullptr, Image::RGB, 2, 1,
     bytes({1, 2, 3, 4, 5, 6})},
    {"plain_grey_maxval_255", "P2\n3 2\n255\n0 1 2\n128 254 255\n", nullptr, Image::L, 3, 2,
     bytes({128, 254, 255, 0, 1, 2})},
    {"plain_maxval_15", "P2 4 1 15 1 8 14 15", nullptr, Image::L, 4, 1,
     bytes({17, 136, 238, 255})},
    {"plain_maxval_82_rounds_in_single_precision", "P2 1 1 82 41", nullptr, Image::L, 1, 1,
     bytes({127})},
    {"plain_colour", "P3\n1 2\n255\n1 2 3\n4 5 6\n", nullptr, Image::RGB, 1, 2,
     bytes({4, 5, 6, 1, 2, 3})},
    {"raw_two_bytes_per_sample", "P5\n4 1\n1000\n" + bytes({0x01, 0xF4, 0x03, 0xE8, 0x03, 0xE7, 0, 1}),
     nullptr, Image::L, 4, 1, bytes({128, 255, 255, 0})},
    {"zero_width", "P5\n0 7\n255\n", nullptr, Image::L, 0, 7, ""},
    {"zero_height_plain", "P3\n5 0\n255\n", nullptr, Image::RGB, 5, 0, ""},

    {"empty_stream", "", kNotPnm},
    {"blank_before_p", " P5\n3 2\n255\n" + kRaster, kNotPnm},
    {"no_magic_number", "Px\n", kNotPnm},
    {"plain_pbm", "P1\n1 1\n1\n", kPbm},
    {"raw_pbm", "P4\n1 1\n", kPbm},
    {"magic_56", "P56\n3 2\n255\n", kNotPpmPgm},
    {"magic_7", "P7\n3 2\n255\n", kNotPpmPgm},
    {"magic_0", "P0\n3 2\n255\n", kNotPpmPgm},
    {"magic_negative", "P-5\n3 2\n255\n", kNotPpmPgm},
    {"header_ends_after_height", "P5\n3 2", kCorrupted},
    {"width_not_a_number", "P5\nx 2\n255\n", kCorrupted},
    {"negative_width", "P5\n-3 2\n255\n" + kRaster, kCorrupted},
    {"negative_height", "P5\n3 -2\n255\n" + kRaster, kCorrupted},
    {"byte_count_beyond_32_bits", "P6\n100000 100000\n255\n", kCorrupted},
    {"byte_count_just_beyond_int", "P5\n65536 32768\n255\n", kCorrupted},
    {"raw_raster_cut_short", "P5\n3 2\n255\n" + bytes({10, 20, 30, 40, 50}), kCorrupted},
    {"row_beyond_32_bits_with_no_rows", "P6\n1000000000 0\n255\n", kCorrupted},
    {"raster_of_gigabytes_in_a_tiny_file", "P5\n46000 46000\n255\n" + kRaster, kCorrupted},
    {"plain_raster_of_gigabytes_in_a_tiny_file", "P3\n20000 20000\n255\n1 2 3\n", kCorrupted},
    {"raw_wide_raster_cut_short", "P5\n2 1\n300\n" + bytes({0, 1, 0}), kCorrupted},
    {"raw_wide_sample_above_maxval", "P5\n1 1\n300\n" + bytes({0x01, 0x2D}), kCorrupted},
    {"maxval_zero", "P2 1 1 0 0", kCorrupted},
    {"maxval_too_large", "P5 1 1 65536\n" + bytes({0}), kCorrupted},
    {"plain_sample_above_maxval", "P2 2 1 15 3 16", kCorrupted},
    {"plain_negative_sample", "P2 2 1 15 3 -1", kCorrupted},
    {"plain_sample_not_a_number", "P2 2 1 15 3 x", kCorrupted},
    {"plain_raster_cut_short", "P3 1 1 255 1 2", kCorrupted},
};

class PnmReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(PnmReadTest, ReadsOrRefuses) {
  const ReadCase& c = GetParam();
  std::istringstream in(c.file);
  Image image;
  if (c.error) {
    try {
      in >> image;
      FAIL() << "no exception";
    } catch (const ImageException& e) {
      EXPECT_EQ(e.getMessage(), c.error);
    }
    // A refused file must leave the fresh image without a pixel array, not with a partly filled
    // one.
    EXPECT_EQ(image.getDataPt(), nullptr);
    return;
  }
  ASSERT_NO_THROW(in >> image);
  EXPECT_EQ(image.getPixelType(), c.type);
  EXPECT_EQ(image.getWidth(), c.width);
  EXPECT_EQ(image.getHeight(), c.height);
  // Fatal on mismatch, because the next check reads c.data.size() bytes from the pixel array.
  ASSERT_EQ(image.getDataSize(), static_cast<int>(c.data.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.getDataPt()), c.data.size()), c.data);
}

// GoogleTest accepts only unique names of letters, digits and underscores here, which binds the
// name member of every row.
INSTANTIATE_TEST_SUITE_P(Cases, PnmReadTest, testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PnmReadTest, PixelAccessFollowsBottomUpRows) {
  std::istringstream in("P5\n3 2\n255\n" + kRaster);
  Image image;
  in >> image;
  // y counts from the bottom, so in this image of height 2 the file's first row is y = 1.
  EXPECT_EQ(*image.getPixelPt(0, 1), 10);
  EXPECT_EQ(*image.getPixelPt(2, 1), 30);
  EXPECT_EQ(*image.getPixelPt(0, 0), 40);
  EXPECT_EQ(*image.getPixelPt(2, 0), 60);
}

TEST(PnmReadTest, ReadingAgainReplacesTheImage) {
  Image image;
  std::istringstream first("P6\n2 2\n255\n" + std::string(12, '\x7f'));
  first >> image;
  // The second image differs in type and is smaller, 1 byte after 12, so anything left from the
  // first read would show.
  std::istringstream second("P5\n1 1\n255\n" + bytes({9}));
  second >> image;
  EXPECT_EQ(image.getPixelType(), Image::L);
  EXPECT_EQ(image.getDataSize(), 1);
  EXPECT_EQ(*image.getDataPt(), 9);
}

TEST(PnmWriteTest, WritesRawFormTopRowFirst) {
  std::istringstream in("P5\n3 2\n255\n" + kRaster);
  Image image;
  in >> image;
  std::ostringstream out;
  out << image;
  // The writer puts maxval on the same line as the size, so the header differs from the one read
  // although the raster is identical.
  EXPECT_EQ(out.str(), "P5\n3 2 255\n" + kRaster);
}

TEST(PnmWriteTest, ColourRoundTripKeepsEveryByte) {
  std::string raster;
  // As 37 is odd, the 45 samples are all different, so a swapped channel, pixel or row changes the
  // result; i = 4 gives 148, beyond the range of a signed char.
  for (int i = 0; i < 5 * 3 * 3; ++i) raster.push_back(static_cast<char>(i * 37 % 256));
  std::istringstream in("P6\n5 3\n255\n" + raster);
  Image image;
  in >> image;
  std::ostringstream out;
  out << image;
  EXPECT_EQ(out.str(), "P6\n5 3 255\n" + raster);
}

TEST(ImageTest, DefaultImageIsAnEmptyColourImage) {
  Image image;
  EXPECT_EQ(image.getPixelType(), Image::RGB);
  EXPECT_EQ(image.getWidth(), 0);
  EXPECT_EQ(image.getHeight(), 0);
  EXPECT_EQ(image.getDataPt(), nullptr);
  std::ostringstream debug;
  image.putDebug(debug);
  EXPECT_EQ(debug.str(), "[Image t:RGB w:0 h:0]");
}

TEST(ImageTest, CopiesAreDeepAndAnnounceThemselvesOnStandardError) {
  Image original(Image::L, 3, 2);
  for (int i = 0; i < 6; ++i) original.getDataPt()[i] = static_cast<unsigned char>(i);
  testing::internal::CaptureStderr();
  Image copy(original);
  Image assigned;
  assigned = original;
  // One text comes from the copy constructor and one from the assignment; default construction
  // adds nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Image t:L w:3 h:2][Image t:L w:3 h:2]");
  original.getDataPt()[0] = 99;
  EXPECT_EQ(copy.getDataPt()[0], 0);
  EXPECT_EQ(assigned.getDataPt()[5], 5);
  EXPECT_EQ(assigned.getPixelType(), Image::L);
}

TEST(ImageTest, SelfAssignmentKeepsEverything) {
  Image image(Image::RGB, 2, 1);
  for (int i = 0; i < 6; ++i) image.getDataPt()[i] = static_cast<unsigned char>(10 + i);
  unsigned char* before = image.getDataPt();
  Image& alias = image;
  image = alias;
  // An unchanged pointer shows that self-assignment neither frees nor reallocates the array it
  // would have to copy from.
  EXPECT_EQ(image.getDataPt(), before);
  EXPECT_EQ(image.getWidth(), 2);
  EXPECT_EQ(image.getDataPt()[5], 15);
}

TEST(ImageTest, PixelTypeInserter) {
  std::ostringstream out;
  // Without an inserter of its own, an unscoped enum would print as an integer.
  out << Image::L << ' ' << Image::RGB;
  EXPECT_EQ(out.str(), "L RGB");
}

}  // namespace
