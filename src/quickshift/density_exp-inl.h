// Density terms by the exponential, per Highway target: any features, any
// number of planes. Included inside density_fast.cpp's per-target code,
// after density_pairs-inl.h and exp_narrow-inl.h.

#if defined(KEP_QUICKSHIFT_DENSITY_EXP_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KEP_QUICKSHIFT_DENSITY_EXP_INL_H_
#undef KEP_QUICKSHIFT_DENSITY_EXP_INL_H_
#else
#define KEP_QUICKSHIFT_DENSITY_EXP_INL_H_
#endif

#include <algorithm>
#include <vector>

#include <hwy/highway.h>

#include "quickshift/padded_columns.h"
#include "quickshift/quickshift_common.h"

HWY_BEFORE_NAMESPACE();
namespace kep {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace {

// Terms by the exponential: any features, any number of planes.
struct ExpTerms {
  using D = DF;
  int K;
  int stride;
  int pad;
  float den;
  const float* fa;  // padded columns of the pixels (K planes)
  const float* fb;  // padded columns of the neighbours

  void set_columns(const float* a, const float* b) {
    fa = a;
    fb = b;
  }
  // The term of lanes rows i0.. and their neighbours dj1 rows away, with the
  // literal operations: dist = 0 + (float)(d1*d1 + d2*d2), then += d*d per
  // plane, then (float)exp((double)(-dist / den)).
  HWY_INLINE VF Argument(int i0, int dj1, int dj2) const {
    const DF df;
    VF D = hn::Set(df, static_cast<float>(dj1 * dj1 + dj2 * dj2));
    const float* pa = fa + pad + i0;
    const float* pb = fb + pad + i0 + dj1;
    for (int k = 0; k < K; ++k) {
      const VF d = hn::Sub(hn::LoadU(df, pa + static_cast<size_t>(k) * stride),
                           hn::LoadU(df, pb + static_cast<size_t>(k) * stride));
      D = hn::Add(D, hn::Mul(d, d));
    }
    return hn::Div(hn::Neg(D), hn::Set(df, den));
  }
  HWY_INLINE VF operator()(int i0, int dj1, int dj2) const {
    return ExpNarrow(DF(), Argument(i0, dj1, dj2));
  }
  // The terms of offsets dj1 and dj1 + 1, their exponentials side by side.
  HWY_INLINE void Two(int i0, int dj1, int dj2, VF& F0, VF& F1) const {
    ExpNarrow2(DF(), Argument(i0, dj1, dj2), Argument(i0, dj1 + 1, dj2), F0, F1);
  }
};

// The window sums of every pixel by the exponential terms (not yet divided
// by the window sizes); N1, N2 and R positive; on up to `threads` threads.
void DensitySumsByExp(const image_t& im, float sigma, int R, float* E, unsigned threads) {
  const int N1 = im.N1, K = im.K;
  const int R1 = std::min(R, N1 - 1);
  DensityFrame f;
  f.N1 = N1;
  f.R1 = R1;
  f.row0 = 0;
  f.row1 = N1;
  // Padding for the widest vector: the column-b and diagonal sums run on
  // full float vectors.
  f.layout = column_layout(N1, R1, static_cast<int>(hn::Lanes(hn::ScalableTag<float>())));
  ExpTerms terms;
  terms.K = K;
  terms.stride = f.layout.stride;
  terms.pad = f.layout.pad;
  terms.den = (sigma + sigma) * sigma;
  terms.fa = terms.fb = nullptr;
  const ColumnLayout layout = f.layout;
  auto load = [&](int col, float* dst) { load_features(im, col, layout, dst); };
  const size_t column_size = static_cast<size_t>(f.layout.stride) * std::max(K, 1);
  DensityPairs(im, R, terms, f, column_size, false, 0.0f, 0.0f, load, load, E, threads);
}

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace kep
HWY_AFTER_NAMESPACE();

#endif  // KEP_QUICKSHIFT_DENSITY_EXP_INL_H_
