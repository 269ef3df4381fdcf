/*
 * Computes, one pixel at a time, how dense the feature space is around each pixel, then links each
 * pixel to its nearest denser neighbour. The window sizes come first, the density pass fills E
 * from them, and the linking pass needs E complete because it compares densities across the whole
 * window. Both passes measure closeness with the same joint distance. The entry point at the end
 * hands over to the composition that also serves the vector passes.
 */
#include "quickshift_cpu.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

#include "base/execution.h"
#include "base/message_sink.h"
#include "quickshift/quickshift_fast.h"

// The position step is added first, then the planes in order; float addition rounds, so another
// order could change the result bits. A step of (1, 2) with one plane differing by 0.5 gives 5 +
// 0.25 = 5.25.
float distance(const float* I, int N1, int N2, int K, int i1, int i2, int j1, int j2) {
  const int d1 = j1 - i1;
  const int d2 = j2 - i2;
  float dist = 0;
  dist += static_cast<float>(d1 * d1 + d2 * d2);
  for (int k = 0; k < K; ++k) {
    const float d = I[i1 + N1 * i2 + N1 * N2 * k] - I[j1 + N1 * j2 + N1 * N2 * k];
    dist += d * d;
  }
  return dist;
}

namespace kep {
namespace {

// ceil taken in double, converted to int; saturates where a plain conversion
// would be undefined.
int ceil_to_int(double x) {
  const double c = std::ceil(x);
  // NaN ends as INT_MIN, which the later clamp turns into -1, an empty window.
  if (std::isnan(c) || c <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (c >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(c);
}

}  // namespace

QuickshiftWindow quickshift_window(const image_t& im, float sigma, float tau) {
  QuickshiftWindow w;
  const float three_sigma = 3 * sigma;
  w.R = ceil_to_int(three_sigma);
  w.tR = ceil_to_int(tau);
  w.tau2 = tau * tau;
  const int extent = std::max(im.N1, im.N2);
  // At -1 the range runs from i1 + 1 to i1 - 1, so the loops visit nothing; at the upper limit it
  // already spans the image. On 100 by 80 pixels, an R of 5000 becomes 100.
  w.R_loop = std::clamp(w.R, -1, extent);
  w.tR_loop = std::clamp(w.tR, -1, extent);
  return w;
}

void quickshift_density(const image_t& im, float sigma, int R, float* E) {
  const int N1 = im.N1, N2 = im.N2, K = im.K;
  const float denom = (sigma + sigma) * sigma;
  for (int i2 = 0; i2 < N2; ++i2) {
    for (int i1 = 0; i1 < N1; ++i1) {
      const int j1min = std::max(i1 - R, 0);
      const int j1max = std::min(i1 + R, N1 - 1);
      const int j2min = std::max(i2 - R, 0);
      const int j2max = std::min(i2 + R, N2 - 1);
      float Ei = 0;
      for (int j2 = j2min; j2 <= j2max; ++j2) {
        for (int j1 = j1min; j1 <= j1max; ++j1) {
          const float Dij = distance(im.I, N1, N2, K, i1, i2, j1, j2);
          // The quotient is taken in float, the exponential in double, and the term is narrowed
          // before summing. With sigma 2, denom is 8, so a distance of 8 adds about 0.368.
          const float Fij = static_cast<float>(std::exp(static_cast<double>(-Dij / denom)));
          Ei += Fij;
        }
      }
      E[i1 + N1 * i2] = Ei / static_cast<float>((j1max - j1min) * (j2max - j2min));
    }
  }
}

void quickshift_link(const image_t& im, int tR, float tau2, const float* E, float* map,
                     int32_t* parents, float* gaps) {
  const int N1 = im.N1, N2 = im.N2, K = im.K;
  for (int i2 = 0; i2 < N2; ++i2) {
    for (int i1 = 0; i1 < N1; ++i1) {
      const int p = i1 + N1 * i2;
      const float E0 = E[p];
      float d_best = FLT_MAX;
      float j1_best = static_cast<float>(i1);
      float j2_best = static_cast<float>(i2);
      const int j1min = std::max(i1 - tR, 0);
      const int j1max = std::min(i1 + tR, N1 - 1);
      const int j2min = std::max(i2 - tR, 0);
      const int j2max = std::min(i2 + tR, N2 - 1);
      for (int j2 = j2min; j2 <= j2max; ++j2) {
        for (int j1 = j1min; j1 <= j1max; ++j1) {
          // Strictly greater: a pixel never links to itself or to an equal density, so parent
          // chains always climb and cannot loop. A NaN density on either side fails the test.
          if (E[j1 + N1 * j2] > E0) {
            const float Dij = distance(im.I, N1, N2, K, i1, i2, j1, j2);
            // The bound includes tau2 itself, while the strict second test keeps the first
            // candidate in scan order among equal distances.
            if (Dij <= tau2 && Dij < d_best) {
              d_best = Dij;
              j1_best = static_cast<float>(j1);
              j2_best = static_cast<float>(j2);
            }
          }
        }
      }
      store_link(p, N1, j1_best, j2_best, d_best, map, parents, gaps);
    }
  }
}

// The six parameter lines, formatted into one buffer of the call's own.
void quickshift_send_parameters(const image_t& im, float sigma, float tau,
                                const QuickshiftWindow& w) {
  char buffer[300] = {};
  std::snprintf(buffer, sizeof buffer, "quickshift: [N1,N2,K]: [%d,%d,%d]\n", im.N1, im.N2, im.K);
  imprimir_mensaje(buffer);
  std::snprintf(buffer, sizeof buffer, "quickshift: type: %s\n", "quick");
  imprimir_mensaje(buffer);
  std::snprintf(buffer, sizeof buffer, "quickshift: sigma:   %g\n", static_cast<double>(sigma));
  imprimir_mensaje(buffer);
  // Reports the unclamped size: sigma 100 on a 50 by 50 image prints 300, though the loops use 50.
  std::snprintf(buffer, sizeof buffer, "quickshift: R:       %d\n", w.R);
  imprimir_mensaje(buffer);
  std::snprintf(buffer, sizeof buffer, "quickshift: tau:     %g\n", static_cast<double>(tau));
  imprimir_mensaje(buffer);
  std::snprintf(buffer, sizeof buffer, "quickshift: tR:      %d\n", w.tR);
  imprimir_mensaje(buffer);
}

}  // namespace kep

void quickshift(image_t im, float sigma, float tau, float* map, float* gaps, float* E) {
  // With null parents, store_link recognises a root by comparing map[p] with p as floats.
  kep::quickshift(kep::Execution{}, im, sigma, tau, map, nullptr, gaps, E);
}
