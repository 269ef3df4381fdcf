// Quick shift mode seeking over an image_t. Pixel index p = i1 + N1*i2
// (row i1, column i2); every per-pixel array holds N1*N2 floats.
#pragma once

#include <cmath>
#include <cstdint>

#include "quickshift_common.h"

// Squared joint distance between pixels (i1, i2) and (j1, j2): the squared
// position step plus the squared feature differences, plane by plane, in
// single precision.
float distance(const float* I, int N1, int N2, int K, int i1, int i2, int j1, int j2);

// Sends six parameter messages to the host's sink, then fills E with the
// Gaussian-kernel densities, map with the parent of every pixel (its own
// index for a root) and gaps with the joint distance to the parent (FLT_MAX
// for a root), by the literal passes. The caller owns the three arrays.
// Composed by kep::quickshift of quickshift_fast.h on the literal path.
void quickshift(image_t im, float sigma, float tau, float* map, float* gaps, float* E);

namespace kep {

// Values derived once per call from sigma and tau.
struct QuickshiftWindow {
  int R;       // half-size of the density window, as reported
  int tR;      // half-size of the linking window, as reported
  float tau2;  // bound on the squared link distance
  // R and tR clamped to [-1, max(N1, N2)]: the same clipped windows and
  // divisors as the reported values, without overflowing the index arithmetic.
  int R_loop;
  int tR_loop;
};
QuickshiftWindow quickshift_window(const image_t& im, float sigma, float tau);

// The six parameter lines quick shift sends to the host's sink.
void quickshift_send_parameters(const image_t& im, float sigma, float tau,
                                const QuickshiftWindow& w);

// The two passes, written literally (quickshift_fast.h has each on a chosen
// path, the same name with an Execution first). The linking pass writes each
// pixel's parent to map, as the float N1*j2 + j1 (exact up to 2^24 pixels), and/or
// to parents, as an int; either pointer may be null. A pixel is a root when
// it is its own parent, compared as ints when parents is given.
void quickshift_density(const image_t& im, float sigma, int R, float* E);
void quickshift_link(const image_t& im, int tR, float tau2, const float* E, float* map,
                     int32_t* parents, float* gaps);

// Stores pixel p's link once its window has been searched: the parent
// (j1_best, j2_best) as the float N1*j2 + j1 in map and/or as an int in
// parents (either may be null), and the gap, sqrt(d_best) for a linked pixel
// and d_best (still FLT_MAX) for a root.
inline void store_link(int p, int N1, float j1_best, float j2_best, float d_best, float* map,
                       int32_t* parents, float* gaps) {
  bool linked = false;
  if (parents) {
    parents[p] = N1 * static_cast<int>(j2_best) + static_cast<int>(j1_best);
    linked = parents[p] != p;
  }
  if (map) {
    map[p] = static_cast<float>(N1) * j2_best + j1_best;
    if (!parents) linked = map[p] != static_cast<float>(p);
  }
  gaps[p] = linked ? static_cast<float>(std::sqrt(static_cast<double>(d_best))) : d_best;
}

}  // namespace kep
