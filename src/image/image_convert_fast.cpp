// The conversions between Image and image_t on up to a given number of
// threads, and the two on the run's path. Every element is converted on its own, so
// any split gives the literal bytes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/large_array.h"
#include "base/parallel_for.h"
#include "image/image_convert.h"
#include "image/result_file.h"
#include "simd/kernel_record.h"

namespace kep {
namespace {

// Columns (or rows) taken together, so that the other order's reads or
// writes go a cache line at a time.
constexpr int kBlock = 16;

// Parts hold at least this many pixels' worth of blocks.
std::size_t min_blocks(int line) {
  return std::max<std::size_t>(1, (std::size_t{1} << 16) / (static_cast<std::size_t>(kBlock) *
                                                             static_cast<std::size_t>(line > 0 ? line : 1)));
}

int blocks_of(int count) { return count / kBlock + (count % kBlock != 0); }

// image_to_matlab's array on up to `threads` threads; im.I is malloc'ed
// (every element is written).
void features_on_threads(Image& IMG, image_t& im, unsigned threads) {
  const int N1 = IMG.getHeight(), N2 = IMG.getWidth(), K = IMG.getPixelSize();
  const std::size_t plane = static_cast<std::size_t>(N1) * static_cast<std::size_t>(N2);
  float* I = static_cast<float*>(kep::base::allocate_large_array(plane * K, sizeof(float), false));
  if (!I) throw std::bad_alloc();
  float value[256];
  for (int b = 0; b < 256; ++b) value[b] = byte_to_feature(static_cast<unsigned char>(b));
  const unsigned char* const pt = IMG.getDataPt();
  // Parts of whole blocks of columns; each row of a block is K * kBlock
  // consecutive bytes of the picture.
  parallel_for(threads, blocks_of(N2), min_blocks(N1), [&](std::size_t b0, std::size_t b1) {
    const int c0 = static_cast<int>(b0) * kBlock;
    const int c1 = std::min(N2, static_cast<int>(b1) * kBlock);
    for (int cb = c0; cb < c1; cb += kBlock) {
      const int ce = std::min(c1, cb + kBlock);
      for (int r = 0; r < N1; ++r) {
        const unsigned char* row = pt + static_cast<std::size_t>(K) * N2 * (N1 - 1 - r);
        for (int c = cb; c < ce; ++c)
          for (int k = 0; k < K; ++k)
            I[r + static_cast<std::size_t>(N1) * c + plane * k] = value[row[K * c + k]];
      }
    }
  });
  im.N1 = N1;
  im.N2 = N2;
  im.K = K;
  im.I = I;
}

// The raster bytes of feature rows rb.. (rows of them) and columns cb..
// (columns of them) at out, a raster row every stride bytes. The bytes are
// made in a tile of local memory first: stores through the raster's
// unsigned char pointer could alias anything, and would keep every other
// value out of registers.
void raster_tile(const float* I, int N1, std::size_t plane, int K, int rb, int rows, int cb,
                 int columns, unsigned char* out, std::size_t stride) {
  unsigned char tile[kBlock][3 * kBlock];
  for (int c = 0; c < columns; ++c)
    for (int k = 0; k < K; ++k) {
      const float* column = I + rb + static_cast<std::size_t>(N1) * (cb + c) + plane * k;
      for (int i = 0; i < rows; ++i) tile[i][K * c + k] = feature_to_byte(column[i]);
    }
  for (int i = 0; i < rows; ++i)
    std::memcpy(out + stride * i, tile[i], static_cast<std::size_t>(K) * columns);
}

// write_image's file on up to `threads` threads, its raster made in place
// in the mapped file (else in a buffer written at once).
void pnm_on_threads(image_t im, const char* filename, unsigned threads) {
  if (im.K != 1 && im.K != 3)
    throw Exception("write_image: only 1 or 3 planes can be written as PNM");
  const int N1 = im.N1, N2 = im.N2, K = im.K;
  const std::size_t plane = static_cast<std::size_t>(N1) * static_cast<std::size_t>(N2);
  const float* const I = im.I;
  // The raster in file order: feature row r is the picture's row r from the
  // top. Parts of whole blocks of feature rows, taken a tile of kBlock
  // columns at a time: each column of a tile is kBlock consecutive floats of
  // a plane, each row of it K * kBlock consecutive bytes of the raster.
  const auto fill = [=](unsigned char* pt) {
    parallel_for(threads, blocks_of(N1), min_blocks(N2), [=](std::size_t b0, std::size_t b1) {
      const int r0 = static_cast<int>(b0) * kBlock;
      const int r1 = std::min(N1, static_cast<int>(b1) * kBlock);
      for (int rb = r0; rb < r1; rb += kBlock) {
        const int rows = std::min(r1 - rb, kBlock);
        for (int cb = 0; cb < N2; cb += kBlock) {
          const int columns = std::min(N2 - cb, kBlock);
          raster_tile(I, N1, plane, K, rb, rows, cb, columns,
                      pt + static_cast<std::size_t>(K) * (cb + static_cast<std::size_t>(N2) * rb),
                      static_cast<std::size_t>(K) * N2);
        }
      }
    });
  };
  ResultFile file(filename);
  if (!file.get()) throw Exception("Could not open the file");
  if (!write_filled(file, pnm_header(K > 1 ? Image::RGB : Image::L, N2, N1), plane * K, fill))
    throw std::bad_alloc();
  if (!file.commit()) throw Exception("Could not write the file: " + file.error());
}

}  // namespace

void image_to_matlab(const Execution& execution, Image& IMG, image_t& im) {
  if (on_literal_path(execution, Kernel::kImageConvert)) return ::image_to_matlab(IMG, im);
  features_on_threads(IMG, im, execution.threads);
}

void write_image(const Execution& execution, image_t im, const char* filename) {
  if (on_literal_path(execution, Kernel::kImageConvert)) return ::write_image(im, filename);
  pnm_on_threads(im, filename, execution.threads);
}

}  // namespace kep
