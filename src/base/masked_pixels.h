// Pixels a host's mask leaves out (a nodata value, an alpha or mask band, a
// caller's mask): how their samples are filled before a run and what label
// they get after it. Header-only so that kep-host and the Python module take
// them from one place, and an in-memory call and a file's run agree bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kep::base {

// The label of a masked pixel: no region's label (a pixel index below 2^31)
// can take it; it is the NoData value of the labels kep-host writes.
inline constexpr uint32_t kNoDataLabel = 4294967295u;

// Sets every masked sample (valid[p] == 0, p = r*W + c over `pixels`) of each
// of `bands` bands to its band's mean of the valid, finite samples (0 when
// there is none), summed in pixel order: inside a masked area the image is
// then flat (no edge), and the min-max stretch spans the valid samples only,
// as the mean lies among them. Sample (p, band k) is data[p*step_pixel +
// k*step_band] (planar: 1, pixels; interleaved: bands, 1).
inline void fill_masked(double* data, std::size_t pixels, uint32_t bands, std::size_t step_pixel,
                        std::size_t step_band, const uint8_t* valid) {
  for (uint32_t k = 0; k < bands; ++k) {
    double* band = data + k * step_band;
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t p = 0; p < pixels; ++p)
      if (valid[p] && std::isfinite(band[p * step_pixel])) {
        sum += band[p * step_pixel];
        ++count;
      }
    const double mean = count ? sum / static_cast<double>(count) : 0.0;
    for (std::size_t p = 0; p < pixels; ++p)
      if (!valid[p]) band[p * step_pixel] = mean;
  }
}

// Sets the label of every masked pixel (valid[r*W + c] == 0) of the W*H
// column-major labels (r + H*c) to kNoDataLabel.
inline void mask_labels(uint32_t* labels, uint32_t width, uint32_t height, const uint8_t* valid) {
  for (std::size_t r = 0; r < height; ++r)
    for (std::size_t c = 0; c < width; ++c)
      if (!valid[r * width + c]) labels[r + std::size_t{height} * c] = kNoDataLabel;
}

}  // namespace kep::base
