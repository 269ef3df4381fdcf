#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "image/image_convert.h"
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

TEST(WriteImageTest, RefusesWhatItCannotWrite) {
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
    EXPECT_EQ(e.getMessage(), "Could not write the file");
  }
  EXPECT_EQ(kep_test::read_file("full.pnm"), "old");
  EXPECT_EQ(kep_test::directory_entries("."), (std::vector<std::string>{"full.pnm", "plugins"}));
}

}  // namespace
