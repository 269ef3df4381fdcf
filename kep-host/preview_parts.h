// The pieces of the preview that the whole picture's writer
// (preview_writer.h) and the writer by strips (strip_preview.h) share, so
// that both give the same bytes: the stretch of a band from its histogram,
// the picture's rows drawn from stretched samples and labels, its file and
// side files.
#pragma once

#include <gdal_priv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gdal_support.h"
#include "georeference.h"
#include "output_paths.h"

namespace kep_host {

inline constexpr int kPreviewBuckets = 65536;
inline constexpr uint8_t kPreviewMaskedGrey = 128;
inline constexpr int kPreviewZlibLevel = 1;

// Maps band values to bytes: lo..hi to 0..255, clamped; non-finite to 0.
struct Stretch {
  double lo = 0, hi = 0;
  uint8_t operator()(double v) const;
};

// Whether a band of these extremes is stretched by its histogram (else
// lo = hi = its minimum).
bool stretches_by_histogram(const double minmax[2]);
// The 2%-98% range of a band from its histogram of kPreviewBuckets buckets
// over minmax: the low bucket's lower edge to the high bucket's upper edge;
// min-max when both ranks fall in one bucket.
Stretch stretch_of(const double minmax[2], const GUIntBig* histogram);
// GDAL's histogram of band over minmax (NaN, its NoData, left out), out of
// range values in the end buckets, as kPreviewBuckets counts. Throws Failure.
void band_histogram(GDALRasterBand* band, const double minmax[2], GUIntBig* histogram);
// A GDAL band in a MEM dataset of its own over W x rows doubles at first,
// pixel_step doubles apart, NaN its NoData. Throws Failure(fail + why).
DatasetPtr band_over(double* first, uint32_t W, uint32_t rows, std::size_t pixel_step,
                     const std::string& fail);

// The 0-based bands shown: the three display bands or one, else band 0.
std::vector<uint32_t> shown_bands(const std::vector<uint32_t>& display_bands, uint32_t bands);

// The preview's file in set, with its side files.
TemporaryOutput& add_preview(OutputSet& set, const std::string& path);
// Places the written picture on the ground when georeference does: its
// .aux.xml and world file. Throws Failure(fail + why).
void place_preview(const std::string& picture, const Georeference& georeference,
                   const std::string& fail);

// Draws rows [r0, r1) of a W x H picture into rgba, whose planes (plane_size
// bytes apart) hold its rows from r_first on: shown band i's byte(i, p) at
// pixel p = r * W + c, grey where valid (row-major, its rows too from
// r_first on, up to r1 within the picture; null for no mask) masks it, and
// with a mask the alpha plane; then the
// boundaries in red: a valid pixel whose right or lower neighbour is a
// valid pixel of another region, label(r, c) giving the labels (of rows up
// to r1, within the picture).
template <typename Byte, typename Label>
void draw_rows(uint32_t W, uint32_t H, std::size_t r0, std::size_t r1, uint32_t shown,
               const uint8_t* valid, uint8_t* rgba, std::size_t plane_size, Byte&& byte,
               Label&& label, std::size_t r_first = 0) {
  const std::size_t first = r_first * W;
  auto is_valid = [&](std::size_t r, std::size_t c) {
    return !valid || valid[r * W + c - first];
  };
  for (uint32_t i = 0; i < shown; ++i)
    for (std::size_t p = r0 * W; p < r1 * W; ++p) {
      const uint8_t v = valid && !valid[p - first] ? kPreviewMaskedGrey : byte(i, p);
      if (shown == 3) {
        rgba[i * plane_size + p - first] = v;
      } else {
        rgba[p - first] = rgba[plane_size + p - first] = rgba[2 * plane_size + p - first] = v;
      }
    }
  if (valid)
    for (std::size_t p = r0 * W; p < r1 * W; ++p)
      rgba[3 * plane_size + p - first] = valid[p - first] ? 255 : 0;
  for (std::size_t r = r0; r < r1; ++r)
    for (uint32_t c = 0; c < W; ++c) {
      if (!is_valid(r, c)) continue;
      const auto here = label(r, c);
      const bool edge = (c + 1 < W && is_valid(r, c + 1) && label(r, c + 1) != here) ||
                        (r + 1 < H && is_valid(r + 1, c) && label(r + 1, c) != here);
      if (edge) {
        const std::size_t p = r * W + c - first;
        rgba[p] = 255;
        rgba[plane_size + p] = 0;
        rgba[2 * plane_size + p] = 0;
      }
    }
}

}  // namespace kep_host
