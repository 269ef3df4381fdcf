#include "image/image_convert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "fast_targets.h"
#include "image/result_file_testing.h"
#include "small_disk.h"
#include "synthetic_images.h"
#include "test_support.h"

namespace {

Image read_pnm(const std::string& file) {
  std::istringstream in(file);
  Image image;
  in >> image;
  return image;
}

TEST(ImageToMatlabTest, ColumnMajorTopRowFirstOnThe32Scale) {
  Image image = read_pnm(kep_test::pgm_bytes(3, 2, {10, 20, 30, 40, 50, 60}));
  image_t im{};
  image_to_matlab(image, im);
  EXPECT_EQ(im.N1, 2);
  EXPECT_EQ(im.N2, 3);
  EXPECT_EQ(im.K, 1);
  const int order[] = {10, 40, 20, 50, 30, 60};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(im.I[i], static_cast<float>(order[i] * 32.0 / 255.0)) << i;
  EXPECT_EQ(im.I[0], 1.254902f);
  std::free(im.I);
}

TEST(ImageToMatlabTest, ColourPlanesFollowEachOther) {
  Image image = read_pnm("P6\n1 2\n255\n" + std::string("\x01\x02\x03\x04\x05\x06", 6));
  image_t im{};
  image_to_matlab(image, im);
  ASSERT_EQ(im.K, 3);
  // Plane k, rows top-down: (1, 4), (2, 5), (3, 6).
  const int expected[] = {1, 4, 2, 5, 3, 6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(im.I[i], static_cast<float>(expected[i] * 32.0 / 255.0));
  std::free(im.I);
}

struct ByteCase {
  float value;
  int byte;
};

TEST(WriteImageTest, MapsFeaturesBackToBytes) {
  kep_test::ScopedWorkdir dir;
  const ByteCase cases[] = {{0.0f, 0},   {16.0f, 127}, {32.0f, 255}, {31.9f, 254},
                            {32.2f, 255}, {-1.0f, 0},  {1000.0f, 255}};
  const int n = sizeof cases / sizeof cases[0];
  std::vector<float> values;
  for (const auto& c : cases) values.push_back(c.value);
  image_t im{values.data(), 1, n, 1};
  write_image(im, "out.pnm");
  const std::string file = kep_test::read_file("out.pnm");
  const std::string header = "P5\n" + std::to_string(n) + " 1 255\n";
  ASSERT_EQ(file.substr(0, header.size()), header);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(static_cast<unsigned char>(file[header.size() + i]), cases[i].byte)
        << cases[i].value;
}

TEST(WriteImageTest, EveryByteSurvivesTheRoundTrip) {
  kep_test::ScopedWorkdir dir;
  std::vector<uint8_t> raster(256);
  for (int i = 0; i < 256; ++i) raster[i] = static_cast<uint8_t>(i);
  Image image = read_pnm(kep_test::pgm_bytes(16, 16, raster));
  image_t im{};
  image_to_matlab(image, im);
  write_image(im, "back.pgm");
  std::free(im.I);
  EXPECT_EQ(kep_test::read_file("back.pgm"),
            "P5\n16 16 255\n" + std::string(raster.begin(), raster.end()));
}

TEST(WriteImageTest, ThreePlanesGiveP6) {
  kep_test::ScopedWorkdir dir;
  std::vector<float> values = {32.0f, 0.0f, 16.0f};
  write_image(image_t{values.data(), 1, 1, 3}, "rgb.pnm");
  EXPECT_EQ(kep_test::read_file("rgb.pnm"), std::string("P6\n1 1 255\n\xff\x00\x7f", 14));
}

// The literal writer and the fast one on three threads.
using Writer = void (*)(image_t, const char*);
void write_fast(image_t im, const char* filename) {
  kep::write_image(kep_test::fast_path(3), im, filename);
}
const Writer kWriters[] = {&write_image, &write_fast};

class WriteImageRefusalTest : public ::testing::TestWithParam<Writer> {};

TEST_P(WriteImageRefusalTest, RefusesWhatItCannotWrite) {
  const Writer write_image = GetParam();
  kep_test::ScopedWorkdir dir;
  std::vector<float> values(4, 1.0f);
  for (int k : {0, 2, 4}) {
    try {
      write_image(image_t{values.data(), 1, 1, k}, "k.pnm");
      ADD_FAILURE() << "K = " << k << " accepted";
    } catch (const Exception& e) {
      EXPECT_NE(e.getMessage().find("planes"), std::string::npos);
    }
    EXPECT_FALSE(kep_test::file_exists("k.pnm"));
  }
  try {
    write_image(image_t{values.data(), 1, 1, 1}, "missing/dir/x.pnm");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage(), "Could not open the file");
  }
  // A device at the name is not replaced by the finished file.
  try {
    write_image(image_t{values.data(), 2, 2, 1}, "/dev/full");
    ADD_FAILURE() << "a device was written";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage(), "Could not open the file");
  }
  struct stat info {};
  ASSERT_EQ(::stat("/dev/full", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  // A full disk: no file under the name, old or cut short, and no temporary.
  kep_test::write_file("full.pnm", "old");
  try {
    kep_test::ScopedFileSizeLimit limit(8);
    write_image(image_t{values.data(), 2, 2, 1}, "full.pnm");
    ADD_FAILURE() << "a failed write passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage(), std::string("Could not write the file: ") + std::strerror(EFBIG));
  }
  EXPECT_EQ(kep_test::read_file("full.pnm"), "old");
  EXPECT_EQ(kep_test::directory_entries("."), (std::vector<std::string>{"full.pnm", "plugins"}));
  // A disk too small for the file (where the fast writer would map it):
  // the disk's reason, and nothing left on it.
  if (::geteuid() != 0) return;  // mounting a tmpfs needs root
  ASSERT_EQ(::mkdir("disk", 0755), 0);
  const kep_test::SmallDisk disk("disk", "1m");
  ASSERT_TRUE(disk.mounted()) << disk.why_not();
  std::vector<float> large(1200 * 1000, 7.0f);
  try {
    write_image(image_t{large.data(), 1000, 1200, 1}, "disk/large.pnm");
    ADD_FAILURE() << "a failed write passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage(), std::string("Could not write the file: ") + std::strerror(ENOSPC));
  }
  EXPECT_TRUE(kep_test::directory_entries("disk").empty());
}

INSTANTIATE_TEST_SUITE_P(LiteralAndFast, WriteImageRefusalTest, ::testing::ValuesIn(kWriters));

// The fast conversions against the literal ones on one, a few and more
// threads than blocks: shapes round the 16-row and 16-column blocks, grey
// and colour, every byte value and feature values beyond 0..32.
TEST(ImageConvertFastTest, SameFeaturesAndFileBytesAsTheLiteralCode) {
  struct Shape {
    int width, height;
    Image::PixelType type;
  };
  const Shape shapes[] = {{1, 1, Image::L},    {1, 37, Image::L},     {37, 1, Image::RGB},
                          {15, 17, Image::RGB}, {16, 16, Image::L},   {17, 15, Image::L},
                          {131, 97, Image::RGB}, {600, 450, Image::L}};
  kep_test::ScopedWorkdir dir;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.width << " x " << shape.height);
    Image image(shape.type, shape.width, shape.height);
    kep_test::Lcg rng(static_cast<uint64_t>(shape.width) * 31 + shape.height);
    for (int i = 0; i < image.getDataSize(); ++i)
      image.getDataPt()[i] = static_cast<unsigned char>(rng.next());
    image_t literal{};
    image_to_matlab(image, literal);
    const size_t count = static_cast<size_t>(literal.N1) * literal.N2 * literal.K;
    // Features off the byte grid and out of range for the writer.
    std::vector<float> values(literal.I, literal.I + count);
    for (size_t i = 0; i < count; i += 7) values[i] = static_cast<float>(rng.uniform() * 40.0 - 4.0);
    // And the writer's edges: NaN, signed zeros and infinities, the floats
    // round 0 and 32, and just below each byte's first feature.
    const float edges[] = {std::nanf(""), -0.0f, 0.0f, INFINITY, -INFINITY,
                           1e-45f, -1e-45f, 32.0f, std::nextafter(32.0f, 0.0f),
                           std::nextafter(32.0f, 64.0f), std::nextafter(1.254902f, 0.0f)};
    for (size_t i = 3, e = 0; i < count; i += 5, ++e) values[i] = edges[e % std::size(edges)];
    const image_t out{values.data(), literal.N1, literal.N2, literal.K};
    write_image(out, "literal.pnm");
    const std::string expected = kep_test::read_file("literal.pnm");
    for (const unsigned threads : {1u, 2u, 3u, 7u, 16u, 64u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      image_t fast{};
      kep::image_to_matlab(kep_test::fast_path(threads), image, fast);
      EXPECT_EQ(fast.N1, literal.N1);
      EXPECT_EQ(fast.N2, literal.N2);
      EXPECT_EQ(fast.K, literal.K);
      EXPECT_EQ(0, std::memcmp(fast.I, literal.I, count * sizeof(float)));
      std::free(fast.I);
      // The raster made in place in the mapped file, and in a buffer of its
      // own where no mapping is had.
      for (const bool refused : {false, true}) {
        const kep::TestingRefusedMappings refusal(refused);
        kep::write_image(kep_test::fast_path(threads), out, "fast.pnm");
        EXPECT_TRUE(kep_test::read_file("fast.pnm") == expected)
            << "file bytes differ" << (refused ? " without a mapping" : "");
      }
    }
    std::free(literal.I);
  }
}

}  // namespace
