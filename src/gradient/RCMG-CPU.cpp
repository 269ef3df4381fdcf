/*
 * Computes a robust colour gradient for each pixel one at a time and maps the gradients onto
 * bytes. The pair table is turned into buffer offsets once per call, and the per-pixel loop then
 * reads neighbours through those offsets without bounds checks, so the one-cell frame has to be
 * there. Planar input is first copied into a framed buffer that lives only for that call. The
 * stretch comes last because it needs the least and greatest gradient of the whole image.
 */
#include "RCMG-CPU.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace kep {

void rcmg_pair_positions(RcmgPosition first[kRcmgPairs], RcmgPosition second[kRcmgPairs]) {
  const RcmgPosition firsts[8] = {{0, 0}, {0, 1}, {0, -1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}};
  int k = 0;
  for (int f = 0; f < 8; ++f) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        bool used = false;
        // Counting g up to f itself drops both the self-pair and pairs already listed the other
        // way round, so the eight firsts yield 8+7+...+1 = 36 pairs.
        for (int g = 0; g <= f; ++g) used |= dy == firsts[g].dy && dx == firsts[g].dx;
        if (used) continue;
        first[k] = firsts[f];
        second[k] = {dy, dx};
        ++k;
      }
    }
  }
}

void rcmg_pair_offsets(int B, int xi[kRcmgPairs], int xj[kRcmgPairs]) {
  RcmgPosition first[kRcmgPairs], second[kRcmgPairs];
  rcmg_pair_positions(first, second);
  for (int k = 0; k < kRcmgPairs; ++k) {
    xi[k] = first[k].dy * B + first[k].dx;
    xj[k] = second[k].dy * B + second[k].dx;
  }
}

void rcmg_stretch(const double* out, uint8_t* result, uint32_t count) {
  // Gradients are square roots, so 0.0 is a low enough start for the maximum.
  double min_value = DBL_MAX, max_value = 0.0;
  for (uint32_t x = 0; x < count; ++x) {
    if (out[x] < min_value) min_value = out[x];
    if (out[x] > max_value) max_value = out[x];
  }
  if (max_value == min_value) {
    for (uint32_t x = 0; x < count; ++x) result[x] = 0;
    return;
  }
  rcmg_stretch_tail(out, result, count, min_value, max_value);
}

void rcmg_stretch_tail(const double* out, uint8_t* result, uint32_t count, double min_value,
                       double max_value) {
  const uint8_t from_value = 0, to_value = 255;
  for (uint32_t x = 0; x < count; ++x) {
    // Adding 0.5 before floor rounds to nearest: with range 2..10, a value of 5 gives 255*3/8 +
    // 0.5 = 96.125, so 96.
    const double v = std::floor((to_value - from_value) * (out[x] - min_value) /
                                    (max_value - min_value) +
                                from_value + 0.5);
    // A NaN fails both comparisons and becomes 0, which keeps it out of the cast.
    result[x] = v >= 0.0 && v <= 255.0 ? static_cast<uint8_t>(v) : 0;
  }
}

void rcmg_gradients(const double* in, double* out, uint32_t width, uint32_t height,
                    uint32_t bands) {
  const uint32_t W = width, H = height;
  const int B = static_cast<int>(W + 2);
  int xi[kRcmgPairs], xj[kRcmgPairs];
  rcmg_pair_offsets(B, xi, xj);
  const uint32_t plane = (W + 2) * (H + 2);
  for (uint32_t row = 0; row < H; ++row) {
    for (uint32_t col = 0; col < W; ++col) {
      const uint32_t idx = (row + 1) * B + col + 1;
      double distance[kRcmgPairs] = {};
      for (uint32_t b = 0; b < bands; ++b) {
        const uint32_t q = b * plane;
        for (int k = 0; k < kRcmgPairs; ++k) {
          // Negative offsets wrap in unsigned arithmetic and the sum wraps back: with W = 4 the
          // first pixel has idx 7, and offset -7 reaches cell 0.
          const double d = in[q + idx + xi[k]] - in[q + idx + xj[k]];
          distance[k] += d * d;
        }
      }
      double CMG = 0.0;
      for (int k = 0; k < kRcmgPairs; ++k)
        if (distance[k] > CMG) CMG = distance[k];
      // Stays -1 only when no distance equals the maximum, as when every one is NaN; nothing is
      // then set aside.
      int r = -1;
      for (int k = 0; k < kRcmgPairs; ++k)
        if (distance[k] == CMG) r = k;
      CMG = 0.0;
      for (int k = 0; k < kRcmgPairs; ++k) {
        // Equal offsets mean equal positions, since the stride is at least 3. One sample of 9
        // among zeros gives eight pairs of 81; all share its position, so the result is 0.
        if (r >= 0 && (k == r || xi[k] == xi[r] || xi[k] == xj[r] || xj[k] == xi[r] ||
                       xj[k] == xj[r]))
          continue;
        if (distance[k] > CMG) CMG = distance[k];
      }
      out[row * W + col] = std::sqrt(CMG);
    }
  }
}

bool computeRCMG(const double* in, uint8_t* result, uint32_t width, uint32_t height,
                 uint32_t bands) {
  const uint32_t W = width, H = height;
  // calloc may return null for a zero size, which would be reported as a failure.
  if (W * H == 0) return true;
  double* out = static_cast<double*>(std::calloc(W * H, sizeof(double)));
  if (!out) return false;
  rcmg_gradients(in, out, W, H, bands);
  rcmg_stretch(out, result, W * H);
  std::free(out);
  return true;
}

namespace {

// A zero-filled bordered copy of planar samples, filled with a running
// index, row by row between the frame cells; null when it cannot be had.
double* bordered_copy(const double* in, uint32_t W, uint32_t H, uint32_t bands) {
  double* bordered = static_cast<double*>(std::calloc(
      bands == 0 ? 1 : std::size_t{bands} * (W + 2) * (H + 2), sizeof(double)));
  if (!bordered) return nullptr;
  uint32_t index = 0;
  for (uint32_t b = 0; b < bands; ++b) {
    // With W = 2, H = 1 the index goes 4, 5, writes cells 5 and 6, then moves to 8 and 12, where
    // the next plane starts.
    index += W + 2;
    for (uint32_t r = 0; r < H; ++r) {
      index += 1;
      for (uint32_t c = 0; c < W; ++c) bordered[index++] = in[(std::size_t{b} * H + r) * W + c];
      index += 1;
    }
    index += W + 2;
  }
  return bordered;
}

}  // namespace

bool computeRCMG_planar(const double* in, uint8_t* result, uint32_t width, uint32_t height,
                        uint32_t bands) {
  double* bordered = bordered_copy(in, width, height, bands);
  if (!bordered) return false;
  const bool done = computeRCMG(bordered, result, width, height, bands);
  std::free(bordered);
  return done;
}

bool rcmg_gradients_planar(const double* in, double* out, uint32_t width, uint32_t height,
                           uint32_t bands) {
  double* bordered = bordered_copy(in, width, height, bands);
  if (!bordered) return false;
  rcmg_gradients(bordered, out, width, height, bands);
  std::free(bordered);
  return true;
}

bool rcmg_frame_is_zero(const double* in, uint32_t width, uint32_t height, uint32_t bands) {
  const std::size_t B = std::size_t{width} + 2, rows = std::size_t{height} + 2;
  for (std::size_t b = 0; b < bands; ++b) {
    const double* plane = in + b * B * rows;
    for (std::size_t x = 0; x < B; ++x)
      if (plane[x] != 0.0 || plane[(rows - 1) * B + x] != 0.0) return false;
    // Starts at row 1 and stops before the last, because the loop above has covered both rows,
    // corners included.
    for (std::size_t y = 1; y + 1 < rows; ++y)
      if (plane[y * B] != 0.0 || plane[y * B + B - 1] != 0.0) return false;
  }
  return true;
}

}  // namespace kep
