// Fast gradient, compiled once per Highway target.
//
// A pair of window positions is a pair of buffer positions, and the same
// buffer pair turns up in up to six neighbouring windows. Its squared colour
// distance, summed band by band from 0.0 in band order, is the same sum the
// literal loop forms for it in every one of those windows (the sign of each
// difference does not survive the square). So each buffer pair is summed
// once: for twelve displacements (dy, dx), anchored at the upper (or left)
// position, over a ring of three buffer rows. Every pixel then reads its 36
// distances, one lane per pixel along a row, and picks the robust maximum
// with the literal comparisons: the largest (never a NaN), the last pair in
// table order that equals it, and the largest of the pairs sharing no
// position with that one.

#include "simd/simd_config.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "gradient/RCMG-fast.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gradient/RCMG-CPU.h"
#include "gradient/RCMG-fast.h"
#include "simd/kernel_table.h"

#ifndef KEP_GRADIENT_RCMG_FAST_ONCE_
#define KEP_GRADIENT_RCMG_FAST_ONCE_
namespace kep {

// The entry of a path in the gradient's kernel table.
struct GradientKernels {
  bool (*gradient)(const double* in, uint8_t* result, uint32_t width, uint32_t height,
                   uint32_t bands);
};

namespace rcmg_detail {

// The twelve displacements between two positions of a 3x3 window, anchored
// at the position that comes first in raster order.
constexpr int kTypes = 12;
constexpr int kType[kTypes][2] = {{0, 1},  {0, 2},  {1, -2}, {1, -1}, {1, 0},  {1, 1},
                                  {1, 2},  {2, -2}, {2, -1}, {2, 0},  {2, 1},  {2, 2}};

struct PairGeometry {
  int type;        // index into kType
  int dy, dx;      // anchor relative to the window centre
  uint32_t mask;   // bit 3*(dy+1) + (dx+1) for both positions
};

// Where each of the 36 pairs lies, in table order: its anchor, displacement
// type and the window positions it covers.
inline void pair_geometry(PairGeometry out[kRcmgPairs]) {
  RcmgPosition first[kRcmgPairs], second[kRcmgPairs];
  rcmg_pair_positions(first, second);
  for (int k = 0; k < kRcmgPairs; ++k) {
    const RcmgPosition a = first[k], b = second[k];
    const bool a_first = a.dy < b.dy || (a.dy == b.dy && a.dx < b.dx);
    const RcmgPosition anchor = a_first ? a : b;
    const RcmgPosition other = a_first ? b : a;
    PairGeometry& g = out[k];
    g.dy = anchor.dy;
    g.dx = anchor.dx;
    g.type = -1;
    for (int t = 0; t < kTypes; ++t)
      if (kType[t][0] == other.dy - anchor.dy && kType[t][1] == other.dx - anchor.dx) g.type = t;
    g.mask = (1u << (3 * (a.dy + 1) + a.dx + 1)) | (1u << (3 * (b.dy + 1) + b.dx + 1));
  }
}

}  // namespace rcmg_detail
}  // namespace kep
#endif

HWY_BEFORE_NAMESPACE();
namespace kep {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace {

using DD = hn::ScalableTag<double>;
using DI = hn::RebindToSigned<DD>;
using rcmg_detail::kType;
using rcmg_detail::kTypes;

// Sums of one anchor row A for every displacement whose partner row exists:
// S[t][X] = sum over bands of (in(A, X) - in(A + dy, X + dx))^2, X the buffer
// column, for the anchors whose partner lies inside the buffer.
void AnchorRow(const double* in, uint32_t W, uint32_t H, uint32_t bands, uint32_t A,
               double* const S[kTypes]) {
  const DD d;
  const size_t L = hn::Lanes(d);
  const size_t B = W + 2;
  const size_t plane = B * (H + 2);
  size_t x0[kTypes], x1[kTypes];
  bool live[kTypes];
  for (int t = 0; t < kTypes; ++t) {
    const int dy = kType[t][0], dx = kType[t][1];
    live[t] = A + dy <= H + 1;
    x0[t] = static_cast<size_t>(std::max(0, -dx));
    x1[t] = B - static_cast<size_t>(std::max(0, dx));  // one past the last anchor
    if (live[t]) std::fill(S[t] + x0[t], S[t] + x1[t], 0.0);
  }
  // Column chunks small enough that the twelve sums stay in the first-level
  // cache while the bands stream past in order.
  constexpr size_t kChunk = 256;
  for (size_t c0 = 0; c0 < B; c0 += kChunk) {
    const size_t c1 = std::min(B, c0 + kChunk);
    for (uint32_t b = 0; b < bands; ++b) {
      const double* row = in + b * plane + A * B;
      for (int t = 0; t < kTypes; ++t) {
        if (!live[t]) continue;
        const double* partner = row + kType[t][0] * B + kType[t][1];
        double* s = S[t];
        const size_t lo = std::max(c0, x0[t]), hi = std::min(c1, x1[t]);
        size_t x = lo;
        for (; x + L <= hi; x += L) {
          const auto diff = hn::Sub(hn::LoadU(d, row + x), hn::LoadU(d, partner + x));
          hn::StoreU(hn::Add(hn::LoadU(d, s + x), hn::Mul(diff, diff)), d, s + x);
        }
        for (; x < hi; ++x) {
          const double diff = row[x] - partner[x];
          s[x] += diff * diff;
        }
      }
    }
  }
}

// rcmg_stretch with vectors: the same comparisons for the range and the
// same double operations per pixel, so the same bytes.
void Stretch(const double* out, uint8_t* result, uint32_t count) {
  const DD d;
  const size_t L = hn::Lanes(d);
  using VD = hn::Vec<DD>;
  VD lo = hn::Set(d, DBL_MAX), hi = hn::Zero(d);
  size_t x = 0;
  for (; x + L <= count; x += L) {
    const VD v = hn::LoadU(d, out + x);
    lo = hn::IfThenElse(hn::Lt(v, lo), v, lo);
    hi = hn::IfThenElse(hn::Gt(v, hi), v, hi);
  }
  HWY_ALIGN double lanes_lo[16], lanes_hi[16];
  hn::Store(lo, d, lanes_lo);
  hn::Store(hi, d, lanes_hi);
  double min_value = DBL_MAX, max_value = 0.0;
  for (size_t i = 0; i < L; ++i) {
    if (lanes_lo[i] < min_value) min_value = lanes_lo[i];
    if (lanes_hi[i] > max_value) max_value = lanes_hi[i];
  }
  for (; x < count; ++x) {
    if (out[x] < min_value) min_value = out[x];
    if (out[x] > max_value) max_value = out[x];
  }
  if (max_value == min_value) {
    std::memset(result, 0, count);
    return;
  }
  const hn::Rebind<int32_t, DD> d32;
  const hn::Rebind<uint8_t, DD> d8;
  const VD vmin = hn::Set(d, min_value), range = hn::Set(d, max_value - min_value);
  x = 0;
  for (; x + L <= count; x += L) {
    // floor((255 * (v - min)) / (max - min) + 0 + 0.5), as the literal stretch.
    const VD t = hn::Floor(hn::Add(
        hn::Add(hn::Div(hn::Mul(hn::Set(d, 255.0), hn::Sub(hn::LoadU(d, out + x), vmin)), range),
                hn::Zero(d)),
        hn::Set(d, 0.5)));
    const auto in_range = hn::And(hn::Ge(t, hn::Zero(d)), hn::Le(t, hn::Set(d, 255.0)));
    const auto bytes = hn::DemoteTo(d8, hn::DemoteTo(d32, hn::IfThenElseZero(in_range, t)));
    hn::StoreU(bytes, d8, result + x);
  }
  if (x < count) rcmg_stretch_tail(out + x, result + x, count - x, min_value, max_value);
}

// The robust maximum of the pixels of lanes col.. of a row: the 36 pair
// distances of each lane at src[k] + col, in table order. Each maximum runs
// in four interleaved partial maxima (pairs k = 4m + j), combined at the end:
// the greater of two values, never a NaN, does not depend on the grouping,
// and ties are equal bits (distances are >= +0).
HWY_INLINE hn::Vec<DD> RobustMaximum(const double* const src[kRcmgPairs], uint32_t col,
                                     const rcmg_detail::PairGeometry pairs[kRcmgPairs]) {
  const DD d;
  const DI di;
  using VD = hn::Vec<DD>;
  using VI = hn::Vec<DI>;
  auto greater = [](VD v, VD c) { return hn::IfThenElse(hn::Gt(v, c), v, c); };
  VD m0 = hn::Zero(d), m1 = m0, m2 = m0, m3 = m0;
  for (int k = 0; k < kRcmgPairs; k += 4) {
    m0 = greater(hn::LoadU(d, src[k] + col), m0);
    m1 = greater(hn::LoadU(d, src[k + 1] + col), m1);
    m2 = greater(hn::LoadU(d, src[k + 2] + col), m2);
    m3 = greater(hn::LoadU(d, src[k + 3] + col), m3);
  }
  const VD cmg = greater(greater(m0, m1), greater(m2, m3));
  // The last pair in table order equal to the maximum: each partial keeps
  // its highest such k (-1: none) and the positions of that pair.
  VI last[4], aside[4];
  for (int j = 0; j < 4; ++j) last[j] = hn::Set(di, -1), aside[j] = hn::Zero(di);
  for (int k = 0; k < kRcmgPairs; k += 4) {
    for (int j = 0; j < 4; ++j) {
      const auto eq = hn::RebindMask(di, hn::Eq(hn::LoadU(d, src[k + j] + col), cmg));
      last[j] = hn::IfThenElse(eq, hn::Set(di, k + j), last[j]);
      aside[j] =
          hn::IfThenElse(eq, hn::Set(di, static_cast<int64_t>(pairs[k + j].mask)), aside[j]);
    }
  }
  auto later = [](VI& la, VI& aa, VI lb, VI ab) {
    const auto b_wins = hn::Gt(lb, la);
    la = hn::IfThenElse(b_wins, lb, la);
    aa = hn::IfThenElse(b_wins, ab, aa);
  };
  later(last[0], aside[0], last[1], aside[1]);
  later(last[2], aside[2], last[3], aside[3]);
  later(last[0], aside[0], last[2], aside[2]);
  const VI set_aside = aside[0];  // no positions when no pair equals
  // The largest of the pairs sharing no position with the one set aside.
  VD r0 = hn::Zero(d), r1 = r0, r2 = r0, r3 = r0;
  auto apart_greater = [&](int k, VD c) {
    const VD v = hn::LoadU(d, src[k] + col);
    const auto apart = hn::RebindMask(
        d, hn::Eq(hn::And(set_aside, hn::Set(di, static_cast<int64_t>(pairs[k].mask))),
                  hn::Zero(di)));
    return hn::IfThenElse(hn::And(apart, hn::Gt(v, c)), v, c);
  };
  for (int k = 0; k < kRcmgPairs; k += 4) {
    r0 = apart_greater(k, r0);
    r1 = apart_greater(k + 1, r1);
    r2 = apart_greater(k + 2, r2);
    r3 = apart_greater(k + 3, r3);
  }
  return greater(greater(r0, r1), greater(r2, r3));
}

}  // namespace

bool Rcmg(const double* in, uint8_t* result, uint32_t width, uint32_t height, uint32_t bands) {
  record_target_run<HWY_TARGET>(Kernel::kGradient);
  const uint32_t W = width, H = height;
  if (W * H == 0) return true;
  const DD d;
  const size_t L = hn::Lanes(d);
  rcmg_detail::PairGeometry pairs[kRcmgPairs];
  rcmg_detail::pair_geometry(pairs);

  std::unique_ptr<double[], decltype(&std::free)> plane(
      static_cast<double*>(std::calloc(W * H, sizeof(double))), &std::free);
  if (!plane) return false;
  double* const out = plane.get();
  // Ring of three anchor rows, twelve displacement rows each, with room for
  // the last vector's lanes.
  const size_t row_len = W + 2 + 2 * L;
  std::vector<double> ring(3 * kTypes * row_len, 0.0);
  auto sums = [&](uint32_t A, double* S[kTypes]) {
    for (int t = 0; t < kTypes; ++t) S[t] = ring.data() + ((A % 3) * kTypes + t) * row_len;
  };
  double* S[kTypes];
  sums(0, S);
  AnchorRow(in, W, H, bands, 0, S);
  sums(1, S);
  AnchorRow(in, W, H, bands, 1, S);

  HWY_ALIGN double lane_out[16];
  for (uint32_t row = 0; row < H; ++row) {
    const uint32_t Y = row + 1;
    sums(Y + 1, S);
    AnchorRow(in, W, H, bands, Y + 1, S);
    // Per pair: the sums row it reads and the column shift of its anchor.
    const double* src[kRcmgPairs];
    for (int k = 0; k < kRcmgPairs; ++k) {
      double* R[kTypes];
      sums(Y + pairs[k].dy, R);
      src[k] = R[pairs[k].type] + 1 + pairs[k].dx;  // + col gives anchor column X + dx
    }
    for (uint32_t col = 0; col < W; col += static_cast<uint32_t>(L)) {
      const auto g = hn::Sqrt(RobustMaximum(src, col, pairs));
      double* dst = out + static_cast<size_t>(row) * W + col;
      if (col + L <= W) {
        hn::StoreU(g, d, dst);
      } else {
        hn::Store(g, d, lane_out);
        std::memcpy(dst, lane_out, sizeof(double) * (W - col));
      }
    }
  }
  Stretch(out, result, W * H);
  return true;
}

const GradientKernels kGradientKernels = {&Rcmg};

}  // namespace HWY_NAMESPACE

KEP_KERNELS_OF_THIS_TARGET(GradientKernels, HWY_NAMESPACE::kGradientKernels);

}  // namespace kep
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kep {
namespace {

bool RcmgLiteral(const double* in, uint8_t* result, uint32_t width, uint32_t height,
                 uint32_t bands) {
  record_kernel_run(Kernel::kGradient, "literal");
  return compute_rcmg_literal(in, result, width, height, bands);
}
const GradientKernels kLiteralGradient = {&RcmgLiteral};

}  // namespace

bool compute_rcmg(const Execution& execution, const double* in, uint8_t* result, uint32_t width,
                  uint32_t height, uint32_t bands) {
  static const KernelTable<GradientKernels> table = make_kernel_table(&kLiteralGradient);
  return kernel_entry(table, Kernel::kGradient, execution.simd)
      .gradient(in, result, width, height, bands);
}

}  // namespace kep
#endif  // HWY_ONCE
