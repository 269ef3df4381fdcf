// The preview's PNG writer: what GDAL's PNG driver (libpng) decodes from it
// is the planes given, byte for byte, for every channel count, shape and
// thread count (the rows deflated in runs of their own).
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "failures.h"
#include "png_writer.h"

namespace kep_cli_test {
namespace {

struct PngCase {
  const char* name;
  uint32_t width, height;
  int channels;
};

// Runs of rows start every 64 rows at least: 1 x 300 and 7 x 129 split.
constexpr PngCase kPngCases[] = {
    {"one_pixel_rgb", 1, 1, 3},       {"one_column_rgba", 1, 300, 4},
    {"one_row_rgb", 300, 1, 3},       {"grey_primes", 7, 129, 1},
    {"grey_alpha_primes", 131, 67, 2}, {"rgba_many_runs", 61, 701, 4},
};

constexpr unsigned kThreadCounts[] = {1, 2, 3, 7, 16, 64};

// IDAT chunk limits: the default, and limits that cut every run of rows
// into many chunks, as a run of a large picture longer than a PNG chunk may
// be is cut (5: the zlib header's and checksum's chunks are 2 and 4 bytes).
constexpr std::size_t kChunkLimits[] = {kep_host::kPngChunkBytes, 100, 5};

// Smooth ramps (where the predicting filters win), noise (where None wins)
// and flat stretches, different in every plane.
std::vector<uint8_t> planes_of(const PngCase& c) {
  const std::size_t N = std::size_t{c.width} * c.height;
  std::vector<uint8_t> planes(N * c.channels);
  uint32_t noise = 12345;
  for (int k = 0; k < c.channels; ++k)
    for (uint32_t r = 0; r < c.height; ++r)
      for (uint32_t col = 0; col < c.width; ++col) {
        noise = noise * 1103515245u + 12345u;
        const uint32_t zone = (r / 17 + col / 13 + k) % 3;
        planes[k * N + r * c.width + col] =
            static_cast<uint8_t>(zone == 0 ? r * 3 + col * (k + 1) : zone == 1 ? noise >> 24 : 200);
      }
  return planes;
}

// The file's chunks checked (each CRC, IHDR first, IEND last) and its IDAT
// data inflated as one zlib stream to its end, which checks the Adler-32 of
// the whole image (libpng stops before it once it has every row). Returns
// the number of bytes inflated, or -1 naming the fault in *fault; the
// longest IDAT chunk's length in *longest_idat.
long inflated_size(const std::string& path, std::string* fault, std::size_t* longest_idat) {
  const std::string file = read_text(path);
  const auto u32 = [&](std::size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(file[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(file[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(file[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(file[at + 3]));
  };
  std::string idat, types;
  *longest_idat = 0;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = u32(at);
    const std::string type = file.substr(at + 4, 4);
    if (at + 12 + length > file.size()) return *fault = "chunk past the end", -1;
    const auto* bytes = reinterpret_cast<const Bytef*>(file.data() + at + 4);
    if (crc32(0L, bytes, 4 + length) != u32(at + 8 + length)) return *fault = "bad CRC", -1;
    if (type == "IDAT") {
      idat += file.substr(at + 8, length);
      *longest_idat = std::max<std::size_t>(*longest_idat, length);
    }
    types += type + " ";
    at += 12 + length;
  }
  if (types.rfind("IHDR ", 0) != 0 || types.size() < 10 || types.substr(types.size() - 5) != "IEND ")
    return *fault = "chunks " + types, -1;
  z_stream zs{};
  inflateInit(&zs);
  zs.next_in = reinterpret_cast<Bytef*>(idat.data());
  zs.avail_in = static_cast<uInt>(idat.size());
  std::vector<uint8_t> out(1 << 16);
  long total = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    status = inflate(&zs, Z_NO_FLUSH);
    total += static_cast<long>(out.size() - zs.avail_out);
  }
  inflateEnd(&zs);
  if (status != Z_STREAM_END) return *fault = zs.msg ? zs.msg : "stream cut short", -1;
  return total;
}

class PngWriterTest : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngWriterTest, DecodesToThePlanesGiven) {
  const PngCase& c = GetParam();
  const std::vector<uint8_t> planes = planes_of(c);
  TempDir dir;
  // zlib windows of 7 bytes: rows and the stream go in and out in many
  // pieces, as they do in windows of 1 GiB for runs of rows above 4 GiB.
  for (const std::size_t window : {kep_host::kZlibWindowBytes, std::size_t{7}})
  for (const std::size_t limit : kChunkLimits) {
    for (const unsigned threads : kThreadCounts) {
      SCOPED_TRACE(std::to_string(threads) + " threads, chunks of " + std::to_string(limit) +
                   ", zlib windows of " + std::to_string(window));
      const std::string path = dir / ("p" + std::to_string(threads) + ".png");
      kep_host::write_png(path, planes.data(), c.width, c.height, c.channels, 1, threads, limit,
                          window);
      std::string fault;
      std::size_t longest_idat = 0;
      EXPECT_EQ(inflated_size(path, &fault, &longest_idat),
                static_cast<long>(c.height) * (1 + static_cast<long>(c.width) * c.channels))
          << fault;
      EXPECT_LE(longest_idat, limit);
      const Raster decoded = read_raster(path);
      ASSERT_EQ(decoded.width, static_cast<int>(c.width));
      ASSERT_EQ(decoded.height, static_cast<int>(c.height));
      ASSERT_EQ(decoded.bands, c.channels);
      ASSERT_EQ(decoded.type, GDT_Byte);
      std::vector<uint8_t> bytes(decoded.samples.begin(), decoded.samples.end());
      EXPECT_EQ(bytes, planes);
    }
  }
}

// Written a strip of rows at a time, for strips of one row, of sizes that
// cut runs of rows anywhere, and of the whole picture: write_png's bytes.
TEST_P(PngWriterTest, ByStripsGivesTheWholeWritersBytes) {
  const PngCase& c = GetParam();
  const std::vector<uint8_t> planes = planes_of(c);
  const std::size_t N = std::size_t{c.width} * c.height;
  TempDir dir;
  for (const std::size_t limit : kChunkLimits)
    for (const unsigned threads : kThreadCounts) {
      const std::string whole = dir / "whole.png";
      kep_host::write_png(whole, planes.data(), c.width, c.height, c.channels, 1, threads, limit);
      for (const uint32_t strip : {1u, 5u, 63u, 64u, 65u, c.height}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, chunks of " + std::to_string(limit) +
                     ", strips of " + std::to_string(strip));
        const std::string path = dir / "strips.png";
        kep_host::PngStripWriter writer(path, c.width, c.height, c.channels, 1, threads, limit);
        std::vector<uint8_t> rows;
        for (uint32_t y0 = 0; y0 < c.height; y0 += strip) {
          const uint32_t n = std::min(strip, c.height - y0);
          rows.assign(std::size_t{n} * c.width * c.channels, 0);
          for (int k = 0; k < c.channels; ++k)
            std::copy_n(planes.data() + k * N + std::size_t{y0} * c.width,
                        std::size_t{n} * c.width, rows.data() + static_cast<std::size_t>(k) * n * c.width);
          writer.write_rows(rows.data(), n);
        }
        writer.finish();
        EXPECT_TRUE(read_text(path) == read_text(whole)) << "the files differ";
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PngWriterTest, ::testing::ValuesIn(kPngCases),
                         [](const ::testing::TestParamInfo<PngCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(PngWriterFailureTest, AnUnwritablePathIsNamed) {
  TempDir dir;
  const std::vector<uint8_t> planes(3 * 4 * 4, 7);
  const std::string path = dir / "missing/p.png";
  try {
    kep_host::write_png(path, planes.data(), 4, 4, 3, 1, 1);
    FAIL() << "no failure";
  } catch (const kep_host::Failure& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

// A picture whose compressed rows cannot be given memory: the failure is
// thrown, no file is left, and the compressor's state of each attempt is
// released (zlib's ~270 KiB a stream).
TEST(PngWriterFailureTest, APictureBeyondMemoryLeavesNothingBehind) {
#ifdef KEP_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocator aborts on a request beyond memory";
#endif
  TempDir dir;
  const std::string path = dir / "p.png";
  // Only the first row is read before the compressed rows' buffer is asked
  // for: 2^20 x (2^32 - 1) RGBA would need 16 PiB.
  const std::vector<uint8_t> planes(std::size_t{4} << 20, 7);
  const auto in_use = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const std::size_t before = in_use();
  for (int attempt = 0; attempt < 20; ++attempt)
    EXPECT_ANY_THROW(kep_host::write_png(path, planes.data(), 1u << 20, 0xFFFFFFFFu, 4, 1, 1));
  EXPECT_LT(in_use(), before + (std::size_t{1} << 20));
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kep_cli_test
