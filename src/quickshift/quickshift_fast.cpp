// Fast density and linking passes, compiled once per Highway target.
//
// Density. One vector lane is one pixel: consecutive rows of a column. The
// kernel term of a pixel pair is symmetric (fl(a - b) = -fl(b - a), so the
// squared joint distance and its exponential are the same bits both ways),
// so it is computed once and added to both pixels. Column pairs (a, b),
// a <= b <= a + R, are taken in order of b and then of a: column c then
// receives its terms from columns c - R, ..., c + R in ascending order, the
// literal order. Within a pair the terms T(i1, j1) go into a buffer by row
// offset; column a adds them row by row with the offset ascending (j1
// ascending), column b reads the buffer along the other diagonal, so that it
// too adds them with i1 ascending. Lanes whose neighbour lies outside the
// image add +0.0, which leaves their (non-negative) sums unchanged. Every
// float operation of the literal loop happens in the same order with the same
// operands: no sum is reordered, nothing is contracted.
//
// Linking. The same lanes; every window position is visited in the literal
// scan order and a lane takes it under the literal conditions.

#include "simd/simd_config.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "quickshift/quickshift_fast.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "simd/exp_narrow-inl.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "quickshift/quickshift_cpu.h"
#include "quickshift/quickshift_fast.h"

HWY_BEFORE_NAMESPACE();
namespace kep {
namespace HWY_NAMESPACE {
namespace {

using DD = hn::ScalableTag<double>;
using DF = hn::Rebind<float, DD>;  // float lanes, as many as one double vector holds
using DI = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;

// Geometry of the padded column buffers: a column's rows at [pad, pad + N1),
// zeros around them wide enough for every row offset the kernels read.
struct ColumnLayout {
  int pad;
  int stride;
};

ColumnLayout column_layout(int N1, int reach, int lanes) {
  const int rounded = (N1 + lanes - 1) / lanes * lanes;
  ColumnLayout c;
  c.pad = reach + lanes;
  c.stride = rounded + 2 * c.pad;
  return c;
}

// Copies the K planes of column col of im into dst (K padded columns).
void load_features(const image_t& im, int col, const ColumnLayout& layout, float* dst) {
  const size_t plane = static_cast<size_t>(im.N1) * static_cast<size_t>(im.N2);
  for (int k = 0; k < im.K; ++k)
    std::memcpy(dst + static_cast<size_t>(k) * layout.stride + layout.pad,
                im.I + plane * k + static_cast<size_t>(im.N1) * col, sizeof(float) * im.N1);
}

// ---------------------------------------------------------------- density

struct DensityFrame {
  int N1, K, R1;
  ColumnLayout layout;
  VF neg_den;  // unused lanes carry the same value
  float den;
  float* tbuf;  // 2*R1 + 1 padded rows, row R1 + o for row offset o
};

// One kernel term for the lanes rows i0.., neighbour at row offset dj1 in the
// column fb, spatial term s.
template <bool kMasked>
HWY_INLINE VF Term(const DensityFrame& f, const float* fa, const float* fb, int i0, int dj1,
                   float s, VI rows) {
  const DF df;
  const DI di;
  VF D = hn::Set(df, s);
  const float* pa = fa + f.layout.pad + i0;
  const float* pb = fb + f.layout.pad + i0 + dj1;
  for (int k = 0; k < f.K; ++k) {
    const VF d = hn::Sub(hn::LoadU(df, pa + static_cast<size_t>(k) * f.layout.stride),
                         hn::LoadU(df, pb + static_cast<size_t>(k) * f.layout.stride));
    D = hn::Add(D, hn::Mul(d, d));
  }
  VF F = ExpNarrow(df, hn::Div(hn::Neg(D), hn::Set(df, f.den)));
  if (kMasked) {
    const VI j = hn::Add(rows, hn::Set(di, dj1));
    const VI n1 = hn::Set(di, f.N1);
    const auto valid = hn::And(hn::Lt(rows, n1), hn::And(hn::Gt(j, hn::Set(di, -1)), hn::Lt(j, n1)));
    F = hn::IfThenElseZero(hn::RebindMask(df, valid), F);
  }
  return F;
}

// Pair of distinct columns a < b = a + dj2: adds the terms to column a (ea)
// and stores them in the buffer for column b.
void PairTerms(const DensityFrame& f, const float* fa, const float* fb, float* ea, int dj2) {
  const DF df;
  const DI di;
  const int L = static_cast<int>(hn::Lanes(df));
  const int R1 = f.R1;
  for (int i0 = 0; i0 < f.N1; i0 += L) {
    const bool full = i0 + L <= f.N1;
    const int lo = full ? std::max(-R1, -i0) : R1 + 1;
    const int hi = full ? std::min(R1, f.N1 - L - i0) : R1;
    const VI rows = hn::Iota(di, i0);
    VF acc = hn::LoadU(df, ea + f.layout.pad + i0);
    float* t = f.tbuf + f.layout.pad + i0;
    int dj1 = -R1;
    for (; dj1 < lo; ++dj1) {
      const VF F = Term<true>(f, fa, fb, i0, dj1, static_cast<float>(dj1 * dj1 + dj2 * dj2), rows);
      acc = hn::Add(acc, F);
      hn::StoreU(F, df, t + static_cast<size_t>(dj1 + R1) * f.layout.stride);
    }
    for (; dj1 <= hi; ++dj1) {
      const VF F = Term<false>(f, fa, fb, i0, dj1, static_cast<float>(dj1 * dj1 + dj2 * dj2), rows);
      acc = hn::Add(acc, F);
      hn::StoreU(F, df, t + static_cast<size_t>(dj1 + R1) * f.layout.stride);
    }
    for (; dj1 <= R1; ++dj1) {
      const VF F = Term<true>(f, fa, fb, i0, dj1, static_cast<float>(dj1 * dj1 + dj2 * dj2), rows);
      acc = hn::Add(acc, F);
      hn::StoreU(F, df, t + static_cast<size_t>(dj1 + R1) * f.layout.stride);
    }
    hn::StoreU(acc, df, ea + f.layout.pad + i0);
  }
}

// Column b's share of the pair: T(i1, j1) for i1 = j1 - R1, ..., j1 + R1.
void PairColumnB(const DensityFrame& f, float* eb) {
  const DF df;
  const int L = static_cast<int>(hn::Lanes(df));
  const int R1 = f.R1;
  for (int j0 = 0; j0 < f.N1; j0 += L) {
    VF acc = hn::LoadU(df, eb + f.layout.pad + j0);
    const float* t = f.tbuf + f.layout.pad + j0;
    for (int d = -R1; d <= R1; ++d)
      acc = hn::Add(acc, hn::LoadU(df, t + static_cast<ptrdiff_t>(R1 - d) * f.layout.stride + d));
    hn::StoreU(acc, df, eb + f.layout.pad + j0);
  }
}

// The pair (b, b): the terms of row offsets 0..R1 once each, then every row
// adds offsets -R1..R1, the negative ones read back from the rows above.
void DiagonalTerms(const DensityFrame& f, const float* fb, float* eb) {
  const DF df;
  const DI di;
  const int L = static_cast<int>(hn::Lanes(df));
  const int R1 = f.R1;
  for (int i0 = 0; i0 < f.N1; i0 += L) {
    const bool full = i0 + L <= f.N1;
    const int hi = full ? std::min(R1, f.N1 - L - i0) : -1;
    const VI rows = hn::Iota(di, i0);
    float* t = f.tbuf + f.layout.pad + i0;
    int d = 0;
    for (; d <= hi; ++d)
      hn::StoreU(Term<false>(f, fb, fb, i0, d, static_cast<float>(d * d), rows), df,
                 t + static_cast<size_t>(d + R1) * f.layout.stride);
    for (; d <= R1; ++d)
      hn::StoreU(Term<true>(f, fb, fb, i0, d, static_cast<float>(d * d), rows), df,
                 t + static_cast<size_t>(d + R1) * f.layout.stride);
  }
  for (int i0 = 0; i0 < f.N1; i0 += L) {
    VF acc = hn::LoadU(df, eb + f.layout.pad + i0);
    const float* t = f.tbuf + f.layout.pad + i0;
    for (int o = -R1; o < 0; ++o)
      acc = hn::Add(acc, hn::LoadU(df, t + static_cast<ptrdiff_t>(R1 - o) * f.layout.stride + o));
    for (int o = 0; o <= R1; ++o)
      acc = hn::Add(acc, hn::LoadU(df, t + static_cast<ptrdiff_t>(R1 + o) * f.layout.stride));
    hn::StoreU(acc, df, eb + f.layout.pad + i0);
  }
}

}  // namespace

void Density(const image_t& im, float sigma, int R, float* E) {
  const int N1 = im.N1, N2 = im.N2, K = im.K;
  if (N1 <= 0 || N2 <= 0) return;
  if (R <= 0 || K < 0) {
    // A window of the pixel alone or none: nothing to share.
    quickshift_density_literal(im, sigma, R, E);
    return;
  }
  const DF df;
  const int L = static_cast<int>(hn::Lanes(df));
  const int R1 = std::min(R, N1 - 1);
  const int R2 = std::min(R, N2 - 1);
  DensityFrame f;
  f.N1 = N1;
  f.K = K;
  f.R1 = R1;
  f.layout = column_layout(N1, R1, L);
  f.den = (sigma + sigma) * sigma;
  const size_t S = static_cast<size_t>(f.layout.stride);
  std::vector<float> tbuf(S * (2 * R1 + 1), 0.0f);
  std::vector<float> fa(S * std::max(K, 1), 0.0f), fb(S * std::max(K, 1), 0.0f);
  std::vector<float> ea(S, 0.0f), eb(S, 0.0f);
  f.tbuf = tbuf.data();

  const size_t n = static_cast<size_t>(N1) * static_cast<size_t>(N2);
  std::fill(E, E + n, 0.0f);
  float* const pa_e = ea.data() + f.layout.pad;
  float* const pb_e = eb.data() + f.layout.pad;
  for (int b = 0; b < N2; ++b) {
    load_features(im, b, f.layout, fb.data());
    std::memcpy(pb_e, E + static_cast<size_t>(N1) * b, sizeof(float) * N1);
    for (int a = std::max(0, b - R2); a < b; ++a) {
      load_features(im, a, f.layout, fa.data());
      std::memcpy(pa_e, E + static_cast<size_t>(N1) * a, sizeof(float) * N1);
      PairTerms(f, fa.data(), fb.data(), ea.data(), b - a);
      std::memcpy(E + static_cast<size_t>(N1) * a, pa_e, sizeof(float) * N1);
      PairColumnB(f, eb.data());
    }
    DiagonalTerms(f, fb.data(), eb.data());
    std::memcpy(E + static_cast<size_t>(N1) * b, pb_e, sizeof(float) * N1);
  }
  for (int i2 = 0; i2 < N2; ++i2) {
    const int e2 = std::min(i2 + R, N2 - 1) - std::max(i2 - R, 0);
    for (int i1 = 0; i1 < N1; ++i1) {
      const int e1 = std::min(i1 + R, N1 - 1) - std::max(i1 - R, 0);
      float& e = E[i1 + static_cast<size_t>(N1) * i2];
      e = e / static_cast<float>(e1 * e2);
    }
  }
}

// ---------------------------------------------------------------- linking

void Link(const image_t& im, int tR, float tau2, const float* E, float* map, int32_t* parents,
          float* gaps) {
  const int N1 = im.N1, N2 = im.N2, K = im.K;
  if (N1 <= 0 || N2 <= 0) return;
  if (tR <= 0 || K < 0) {
    quickshift_link_literal(im, tR, tau2, E, map, parents, gaps);
    return;
  }
  const DF df;
  const DI di;
  const int L = static_cast<int>(hn::Lanes(df));
  const int T1 = std::min(tR, N1 - 1);
  const int T2 = std::min(tR, N2 - 1);
  const ColumnLayout layout = column_layout(N1, T1, L);
  const size_t S = static_cast<size_t>(layout.stride);
  // Ring of padded columns: slot = column % slots holds E, then the K planes.
  const int slots = std::min(2 * T2 + 1, N2);
  const size_t slot_size = S * static_cast<size_t>(K + 1);
  std::vector<float> ring(slot_size * slots, 0.0f);
  auto slot = [&](int col) { return ring.data() + slot_size * static_cast<size_t>(col % slots); };
  int loaded = 0;  // columns [0, loaded) have been placed in the ring

  constexpr size_t kMax = 16;
  HWY_ALIGN float best_d[kMax];
  HWY_ALIGN int32_t best_1[kMax];
  HWY_ALIGN int32_t best_2[kMax];
  const VF tau2_v = hn::Set(df, tau2);
  const VI n1_v = hn::Set(di, N1);

  for (int i2 = 0; i2 < N2; ++i2) {
    const int j2min = std::max(i2 - T2, 0), j2max = std::min(i2 + T2, N2 - 1);
    for (; loaded <= j2max; ++loaded) {
      float* s = slot(loaded);
      std::memcpy(s + layout.pad, E + static_cast<size_t>(N1) * loaded, sizeof(float) * N1);
      load_features(im, loaded, layout, s + S);
    }
    const float* own = slot(i2);
    for (int i0 = 0; i0 < N1; i0 += L) {
      const VI rows = hn::Iota(di, i0);
      const VF E0 = hn::LoadU(df, own + layout.pad + i0);
      VF d_best = hn::Set(df, FLT_MAX);
      VI b1 = hn::Zero(di), b2 = hn::Zero(di);
      for (int j2 = j2min; j2 <= j2max; ++j2) {
        const float* col = slot(j2);
        const int dj2 = j2 - i2;
        for (int dj1 = -T1; dj1 <= T1; ++dj1) {
          const VF Ej = hn::LoadU(df, col + layout.pad + i0 + dj1);
          const VI j = hn::Add(rows, hn::Set(di, dj1));
          const auto valid = hn::RebindMask(
              df, hn::And(hn::Lt(rows, n1_v), hn::And(hn::Gt(j, hn::Set(di, -1)), hn::Lt(j, n1_v))));
          const auto cand = hn::And(valid, hn::Gt(Ej, E0));
          if (hn::AllFalse(df, cand)) continue;
          VF D = hn::Set(df, static_cast<float>(dj1 * dj1 + dj2 * dj2));
          for (int k = 0; k < K; ++k) {
            const size_t off = S * static_cast<size_t>(k + 1) + layout.pad + i0;
            const VF d = hn::Sub(hn::LoadU(df, own + off), hn::LoadU(df, col + off + dj1));
            D = hn::Add(D, hn::Mul(d, d));
          }
          const auto take = hn::And(cand, hn::And(hn::Le(D, tau2_v), hn::Lt(D, d_best)));
          d_best = hn::IfThenElse(take, D, d_best);
          const auto take_i = hn::RebindMask(di, take);
          b1 = hn::IfThenElse(take_i, hn::Set(di, dj1), b1);
          b2 = hn::IfThenElse(take_i, hn::Set(di, dj2), b2);
        }
      }
      hn::Store(d_best, df, best_d);
      hn::Store(b1, di, best_1);
      hn::Store(b2, di, best_2);
      const int count = std::min(L, N1 - i0);
      for (int l = 0; l < count; ++l) {
        const int i1 = i0 + l;
        const int p = i1 + N1 * i2;
        const float j1_best = static_cast<float>(i1 + best_1[l]);
        const float j2_best = static_cast<float>(i2 + best_2[l]);
        bool linked = false;
        if (parents) {
          parents[p] = N1 * static_cast<int>(j2_best) + static_cast<int>(j1_best);
          linked = parents[p] != p;
        }
        if (map) {
          map[p] = static_cast<float>(N1) * j2_best + j1_best;
          if (!parents) linked = map[p] != static_cast<float>(p);
        }
        gaps[p] = linked ? static_cast<float>(std::sqrt(static_cast<double>(best_d[l]))) : best_d[l];
      }
    }
  }
}

// ---------------------------------------------------------------- exponential

void ExpNarrowArray(const float* x, float* y, size_t n) {
  const DF df;
  const size_t L = hn::Lanes(df);
  size_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(ExpNarrow(df, hn::LoadU(df, x + i)), df, y + i);
  if (i < n) {
    HWY_ALIGN float xs[16] = {};
    HWY_ALIGN float ys[16];
    std::memcpy(xs, x + i, sizeof(float) * (n - i));
    hn::Store(ExpNarrow(df, hn::Load(df, xs)), df, ys);
    std::memcpy(y + i, ys, sizeof(float) * (n - i));
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace kep
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kep {
namespace {

struct QuickshiftKernels {
  void (*density)(const image_t&, float, int, float*);
  void (*link)(const image_t&, int, float, const float*, float*, int32_t*, float*);
  void (*exp_narrow)(const float*, float*, size_t);
};

#define KEP_QUICKSHIFT_KERNELS(ns) \
  QuickshiftKernels { &ns::Density, &ns::Link, &ns::ExpNarrowArray }

const QuickshiftKernels* kernels(SimdTarget target) {
  switch (target) {
#if HWY_TARGETS & HWY_SCALAR
    case SimdTarget::kScalar: {
      static const QuickshiftKernels k = KEP_QUICKSHIFT_KERNELS(N_SCALAR);
      return &k;
    }
#endif
#if HWY_TARGETS & HWY_SSE4
    case SimdTarget::kSse4: {
      static const QuickshiftKernels k = KEP_QUICKSHIFT_KERNELS(N_SSE4);
      return &k;
    }
#endif
#if HWY_TARGETS & HWY_AVX2
    case SimdTarget::kAvx2: {
      static const QuickshiftKernels k = KEP_QUICKSHIFT_KERNELS(N_AVX2);
      return &k;
    }
#endif
#if HWY_TARGETS & HWY_AVX3
    case SimdTarget::kAvx512: {
      static const QuickshiftKernels k = KEP_QUICKSHIFT_KERNELS(N_AVX3);
      return &k;
    }
#endif
#if HWY_TARGETS & HWY_NEON
    case SimdTarget::kNeon: {
      static const QuickshiftKernels k = KEP_QUICKSHIFT_KERNELS(N_NEON);
      return &k;
    }
#endif
    default:
      return nullptr;
  }
}

}  // namespace

void quickshift_density_on(SimdTarget target, const image_t& im, float sigma, int R, float* E) {
  const QuickshiftKernels* k = kernels(target);
  if (k) k->density(im, sigma, R, E);
  else quickshift_density_literal(im, sigma, R, E);
}

void quickshift_link_on(SimdTarget target, const image_t& im, int tR, float tau2, const float* E,
                        float* map, int32_t* parents, float* gaps) {
  const QuickshiftKernels* k = kernels(target);
  if (k) k->link(im, tR, tau2, E, map, parents, gaps);
  else quickshift_link_literal(im, tR, tau2, E, map, parents, gaps);
}

void exp_narrow_on(SimdTarget target, const float* x, float* y, std::size_t n) {
  const QuickshiftKernels* k = kernels(target);
  if (k) {
    k->exp_narrow(x, y, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(std::exp(static_cast<double>(x[i])));
}

}  // namespace kep
#endif  // HWY_ONCE
