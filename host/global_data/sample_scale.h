// The host's 0..1 scaling of image samples, header-only so that the host
// library's image_scale_0_1 and the core's in-memory pipeline share it.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace global_data {

// Scales count samples in place by (v - min) / (max - min) in double, min and
// max taken over the samples that are not NaN. When they are all equal (or
// there are none), every sample that is not NaN becomes 0. NaN stays NaN; an
// infinite min or max makes the scaled values NaN.
inline void scale_samples_0_1(double* data, std::size_t count) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < count; ++i) {
    const double v = data[i];
    if (std::isnan(v)) continue;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (!(hi > lo)) {  // constant, empty or all NaN
    for (std::size_t i = 0; i < count; ++i)
      if (!std::isnan(data[i])) data[i] = 0.0;
    return;
  }
  const double range = hi - lo;
  for (std::size_t i = 0; i < count; ++i) data[i] = (data[i] - lo) / range;
}

}  // namespace global_data
