// What the region steps after the segmentation share: the label that marks
// a pixel outside every region, and the original samples, read a strip of
// rows at a time. Label arrays are column-major (pixel p = r + H*c), as the
// plug-in hands them over; a label is the column-major index of a pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kep {

// The label of a masked pixel: it belongs to no region, never merges and
// keeps this label (kep-host's NoData value).
inline constexpr uint32_t kNoRegion = 0xFFFFFFFFu;

// A strip of rows of samples, band-sequential: band k, row row0 + y, column c
// at data[k * band_stride + y * width + c].
struct SampleStrip {
  const double* data = nullptr;
  std::size_t band_stride = 0;
};

// The samples of a width x height image of `bands` bands as its reader gives
// them (before any scaling), read in raster order a strip at a time:
// read(row0, rows) gives rows [row0, row0 + rows), rows at most strip_rows,
// valid until the next call. May throw, and what it throws passes through.
struct SampleRows {
  uint32_t bands = 0;
  uint32_t strip_rows = 1;
  std::function<SampleStrip(uint32_t row0, uint32_t rows)> read;
};

// Planar samples in memory (band b, row r, column c at b*H*W + r*W + c) as
// one strip of every row, read in place.
inline SampleRows planar_sample_rows(const double* data, uint32_t width, uint32_t height,
                                     uint32_t bands) {
  const std::size_t plane = std::size_t{width} * height;
  return {bands, height == 0 ? 1 : height, [data, width, plane](uint32_t row0, uint32_t) {
            return SampleStrip{data + std::size_t{row0} * width, plane};
          }};
}

}  // namespace kep
