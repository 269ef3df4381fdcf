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
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gradient/RCMG-CPU.h"
#include "gradient/RCMG-fast.h"

#ifndef KEP_GRADIENT_RCMG_FAST_ONCE_
#define KEP_GRADIENT_RCMG_FAST_ONCE_
namespace kep {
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

// The 36 pairs in table order, built by the literal table's rule.
inline void pair_geometry(PairGeometry out[kRcmgPairs]) {
  const int first[8][2] = {{0, 0}, {0, 1}, {0, -1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}};
  const int raster[9][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 0},
                            {0, 1},   {1, -1},  {1, 0},  {1, 1}};
  int k = 0;
  for (int f = 0; f < 8; ++f) {
    for (const auto& s : raster) {
      bool used = false;
      for (int g = 0; g <= f; ++g) used |= s[0] == first[g][0] && s[1] == first[g][1];
      if (used) continue;
      const int* a = first[f];
      const int* b = s;
      const bool a_first = a[0] < b[0] || (a[0] == b[0] && a[1] < b[1]);
      const int* anchor = a_first ? a : b;
      const int* other = a_first ? b : a;
      PairGeometry& g = out[k++];
      g.dy = anchor[0];
      g.dx = anchor[1];
      g.type = -1;
      for (int t = 0; t < kTypes; ++t)
        if (kType[t][0] == other[0] - anchor[0] && kType[t][1] == other[1] - anchor[1]) g.type = t;
      g.mask = (1u << (3 * (a[0] + 1) + a[1] + 1)) | (1u << (3 * (b[0] + 1) + b[1] + 1));
    }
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

}  // namespace

bool Rcmg(const double* in, uint8_t* result, uint32_t width, uint32_t height, uint32_t bands) {
  const uint32_t W = width, H = height;
  if (W * H == 0) return true;
  const DD d;
  const DI di;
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
      auto cmg = hn::Zero(d);
      for (int k = 0; k < kRcmgPairs; ++k) {
        const auto v = hn::LoadU(d, src[k] + col);
        cmg = hn::IfThenElse(hn::Gt(v, cmg), v, cmg);
      }
      auto set_aside = hn::Zero(di);  // positions of the pair set aside; none if no pair equals
      for (int k = 0; k < kRcmgPairs; ++k) {
        const auto v = hn::LoadU(d, src[k] + col);
        set_aside = hn::IfThenElse(hn::RebindMask(di, hn::Eq(v, cmg)),
                                   hn::Set(di, static_cast<int64_t>(pairs[k].mask)), set_aside);
      }
      auto robust = hn::Zero(d);
      for (int k = 0; k < kRcmgPairs; ++k) {
        const auto v = hn::LoadU(d, src[k] + col);
        const auto apart = hn::RebindMask(
            d, hn::Eq(hn::And(set_aside, hn::Set(di, static_cast<int64_t>(pairs[k].mask))),
                      hn::Zero(di)));
        robust = hn::IfThenElse(hn::And(apart, hn::Gt(v, robust)), v, robust);
      }
      const auto g = hn::Sqrt(robust);
      double* dst = out + static_cast<size_t>(row) * W + col;
      if (col + L <= W) {
        hn::StoreU(g, d, dst);
      } else {
        hn::Store(g, d, lane_out);
        std::memcpy(dst, lane_out, sizeof(double) * (W - col));
      }
    }
  }
  rcmg_stretch(out, result, W * H);
  return true;
}

}  // namespace HWY_NAMESPACE
}  // namespace kep
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kep {

bool compute_rcmg_on(SimdTarget target, const double* in, uint8_t* result, uint32_t width,
                     uint32_t height, uint32_t bands) {
  switch (target) {
#if HWY_TARGETS & HWY_SCALAR
    case SimdTarget::kScalar:
      return N_SCALAR::Rcmg(in, result, width, height, bands);
#endif
#if HWY_TARGETS & HWY_SSE4
    case SimdTarget::kSse4:
      return N_SSE4::Rcmg(in, result, width, height, bands);
#endif
#if HWY_TARGETS & HWY_AVX2
    case SimdTarget::kAvx2:
      return N_AVX2::Rcmg(in, result, width, height, bands);
#endif
#if HWY_TARGETS & HWY_AVX3
    case SimdTarget::kAvx512:
      return N_AVX3::Rcmg(in, result, width, height, bands);
#endif
#if HWY_TARGETS & HWY_NEON
    case SimdTarget::kNeon:
      return N_NEON::Rcmg(in, result, width, height, bands);
#endif
    default:
      return compute_rcmg_literal(in, result, width, height, bands);
  }
}

}  // namespace kep
#endif  // HWY_ONCE
