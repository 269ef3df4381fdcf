// Padded column buffers of the fast quick shift passes: a column's N1 rows
// at [pad, pad + N1) of a buffer of stride floats (or ints), zeros around
// them wide enough for every row offset a kernel reads and for the lanes of
// its last vector.
#pragma once

#include <cstddef>
#include <cstring>

#include "quickshift/quickshift_common.h"

namespace kep {

struct ColumnLayout {
  int pad;
  int stride;
};

// The layout for N1 rows, row offsets up to reach either way, vectors of lanes.
inline ColumnLayout column_layout(int N1, int reach, int lanes) {
  const int rounded = (N1 + lanes - 1) / lanes * lanes;
  ColumnLayout c;
  c.pad = reach + lanes;
  c.stride = rounded + 2 * c.pad;
  return c;
}

// Copies the K planes of column col of im into dst (K padded columns).
inline void load_features(const image_t& im, int col, const ColumnLayout& layout, float* dst) {
  const size_t plane = static_cast<size_t>(im.N1) * static_cast<size_t>(im.N2);
  for (int k = 0; k < im.K; ++k)
    std::memcpy(dst + static_cast<size_t>(k) * layout.stride + layout.pad,
                im.I + plane * k + static_cast<size_t>(im.N1) * col, sizeof(float) * im.N1);
}

}  // namespace kep
