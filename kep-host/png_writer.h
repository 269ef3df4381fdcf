// A PNG file of 8-bit planes, its compression split over threads: each run
// of rows is filtered and deflated on its own (a fresh window, ended by a
// sync flush), and the pieces form one zlib stream with the combined
// checksum, which every PNG reader decodes as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kep_host {

// Writes channels planes (1: grey, 2: grey and alpha, 3: RGB, 4: RGBA) of
// width x height bytes, plane k at planes + k * width * height, row-major,
// to path at zlib level `level`, on up to `threads` threads. Each row takes
// the filter with the smallest sum of absolute values, as libpng chooses.
// The compressed stream goes into IDAT chunks of at most max_chunk bytes
// (a PNG chunk holds at most 2^31 - 1; readers refuse a longer one).
// zlib, which counts in 32 bits, takes the rows and gives the stream in
// windows of at most zlib_window bytes. Throws Failure naming path.
constexpr std::size_t kPngChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kZlibWindowBytes = std::size_t{1} << 30;
void write_png(const std::string& path, const uint8_t* planes, uint32_t width, uint32_t height,
               int channels, int level, unsigned threads,
               std::size_t max_chunk = kPngChunkBytes,
               std::size_t zlib_window = kZlibWindowBytes);

}  // namespace kep_host
