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
//
// The samples are read where they lie (the host's planar image, or the
// interior of a bordered buffer): the frame of zeros round the image exists
// only in the index arithmetic, where a position outside the image stands for
// 0.0 in every band and takes part in the literal subtraction as that value.
// Threads take contiguous runs of image rows, each with its own ring of sums
// primed from the rows above its first; a pixel's bytes do not depend on
// which run holds it.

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

#include "base/large_array.h"
#include "base/parallel_for.h"
#include "gradient/RCMG-CPU.h"
#include "gradient/RCMG-fast.h"
#include "simd/kernel_table.h"

#ifndef KEP_GRADIENT_RCMG_FAST_ONCE_
#define KEP_GRADIENT_RCMG_FAST_ONCE_
namespace kep {

namespace rcmg_detail {

// Samples as the fast gradient reads them: pixel (r, c) of band b at
// data[b * plane_stride + r * row_stride + c]. Positions outside the image
// hold 0.0 in every band and are never read.
struct SampleView {
  const double* data;
  size_t row_stride, plane_stride;
  uint32_t width, height, bands;
};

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

// The entry of a path in the gradient's kernel table: over a zero-bordered
// buffer (RCMG-CPU.h) and over planar samples without a frame.
struct GradientKernels {
  const char* name;  // the code's: "literal" or its target's
  bool (*bordered)(const double* in, uint8_t* result, uint32_t width, uint32_t height,
                   uint32_t bands, unsigned threads);
  bool (*planar)(const double* in, uint8_t* result, uint32_t width, uint32_t height,
                 uint32_t bands, unsigned threads);
  // The gradients before the stretch, of planar samples, into W*H doubles.
  bool (*gradients)(const double* in, double* out, uint32_t width, uint32_t height,
                    uint32_t bands, unsigned threads);
};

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

// s[x] += (a - p)^2 for the buffer columns x of [lo, hi): a the anchor row's
// sample of column x (row[x - 1]), p the partner's dx columns on
// (partner[x + dx - 1]), either one 0.0 where its row lies in the frame
// (kRow, kPartner false; its pointer is then not used). Offsets are kept
// apart from the pointers, so that no pointer lies before the samples.
template <bool kRow, bool kPartner>
HWY_INLINE void AddSquares(const double* row, const double* partner, int dx, double* s, size_t lo,
                           size_t hi) {
  const DD d;
  const size_t L = hn::Lanes(d);
  const long shift = -1, partner_shift = dx - 1;
  size_t x = lo;
  for (; x + L <= hi; x += L) {
    const auto a = kRow ? hn::LoadU(d, row + (static_cast<long>(x) + shift)) : hn::Zero(d);
    const auto p =
        kPartner ? hn::LoadU(d, partner + (static_cast<long>(x) + partner_shift)) : hn::Zero(d);
    const auto diff = hn::Sub(a, p);
    hn::StoreU(hn::Add(hn::LoadU(d, s + x), hn::Mul(diff, diff)), d, s + x);
  }
  for (; x < hi; ++x) {
    const double a = kRow ? row[static_cast<long>(x) + shift] : 0.0;
    const double p = kPartner ? partner[static_cast<long>(x) + partner_shift] : 0.0;
    const double diff = a - p;
    s[x] += diff * diff;
  }
}

// AddSquares for the rows that lie in the image (a null row or partner: in
// the frame), for the buffer columns of [lo, hi) if there are any.
HWY_INLINE void AddSquaresOf(const double* row, const double* partner, int dx, double* s,
                             size_t lo, size_t hi) {
  if (lo >= hi) return;
  if (row && partner)
    AddSquares<true, true>(row, partner, dx, s, lo, hi);
  else if (row)
    AddSquares<true, false>(row, partner, dx, s, lo, hi);
  else
    AddSquares<false, true>(row, partner, dx, s, lo, hi);
}

// Buffer columns per chunk of an anchor row's sums, and bands per group of
// the all-displacement loop: the twelve sums of a chunk stay in the
// first-level cache while its rows stream past, a group's rows (three per
// band) few enough for the prefetcher to follow.
constexpr size_t kChunk = 256;
constexpr uint32_t kBandGroup = 4;

// S[t][x] for every displacement t and the buffer columns x of [lo, hi),
// where the anchor row (image row offset anchor_row) and every partner row
// (partner_row[t]) lie in the image and so do all their operands: each lane
// keeps its twelve sums in registers over a group of bands, the anchor's
// sample loaded once for all of them; band by band in order from 0.0, as
// AddSquares sums them.
void AddSquaresAllTypes(const rcmg_detail::SampleView& in, long anchor_row,
                        const long partner_row[kTypes], double* const S[kTypes], size_t lo,
                        size_t hi) {
  const DD d;
  const size_t L = hn::Lanes(d);
  using VD = hn::Vec<DD>;
  long partner[kTypes];  // sample offset of the partner of buffer column 0, less 1
  for (int t = 0; t < kTypes; ++t) partner[t] = partner_row[t] + kType[t][1] - 1;
  for (size_t c0 = lo; c0 < hi; c0 += kChunk) {
    const size_t c1 = std::min(hi, c0 + kChunk);
    size_t vend = c0;
    for (uint32_t b0 = 0; b0 < in.bands; b0 += kBandGroup) {
      const uint32_t b1 = std::min(in.bands, b0 + kBandGroup);
      size_t x = c0;
      for (; x + L <= c1; x += L) {
        const long at = static_cast<long>(x);
        VD sum[kTypes];
        for (int t = 0; t < kTypes; ++t) sum[t] = b0 == 0 ? hn::Zero(d) : hn::LoadU(d, S[t] + x);
        for (uint32_t b = b0; b < b1; ++b) {
          const double* plane = in.data + b * in.plane_stride;
          const VD a = hn::LoadU(d, plane + (anchor_row + at - 1));
          for (int t = 0; t < kTypes; ++t) {
            const VD diff = hn::Sub(a, hn::LoadU(d, plane + (partner[t] + at)));
            sum[t] = hn::Add(sum[t], hn::Mul(diff, diff));
          }
        }
        for (int t = 0; t < kTypes; ++t) hn::StoreU(sum[t], d, S[t] + x);
      }
      vend = x;
    }
    // The columns after the last whole vector, every band at once.
    for (size_t x = vend; x < c1; ++x) {
      const long at = static_cast<long>(x);
      for (int t = 0; t < kTypes; ++t) {
        double sum = 0.0;
        for (uint32_t b = 0; b < in.bands; ++b) {
          const double* plane = in.data + b * in.plane_stride;
          const double diff = plane[anchor_row + at - 1] - plane[partner[t] + at];
          sum += diff * diff;
        }
        S[t][x] = sum;
      }
    }
  }
}

// Sums of one anchor row A (buffer rows 0..H+1, buffer columns 0..W+1, the
// image at rows and columns 1..H, 1..W) for every displacement whose partner
// row exists: S[t][X] = sum over bands of (v(A, X) - v(A + dy, X + dx))^2,
// v the sample or 0.0 outside the image, for the anchors whose partner lies
// inside the buffer.
void AnchorRow(const rcmg_detail::SampleView& in, uint32_t A, double* const S[kTypes]) {
  const size_t W = in.width, H = in.height;
  const size_t B = W + 2;
  // Per displacement: the anchors [v0, v1) whose operands in the image lie
  // in image columns, summed as vectors, and their image rows (offsets from
  // a plane's start, of buffer column 1; -1: outside the image).
  size_t v0[kTypes], v1[kTypes];
  long anchor_row[kTypes], partner_row[kTypes];
  bool live[kTypes];
  size_t zero[kTypes][2];  // the anchors whose sums start from zeros
  // The other anchors (at most a few at each end), summed one by one.
  struct Edge {
    double* sum;
    long anchor, partner;  // sample offsets in a plane, -1: a frame position
  };
  Edge edges[kTypes * 8];
  size_t edge_count = 0;
  const bool row_in = A >= 1 && A <= H;
  for (int t = 0; t < kTypes; ++t) {
    const int dy = kType[t][0], dx = kType[t][1];
    const size_t P = A + dy;
    const size_t x0 = static_cast<size_t>(std::max(0, -dx));
    const size_t x1 = B - static_cast<size_t>(std::max(0, dx));  // one past the last anchor
    const bool partner_in = P >= 1 && P <= H;
    live[t] = P <= H + 1;
    // The sums start from zeros (filled below, but for the columns that
    // AddSquaresAllTypes stores whole).
    zero[t][0] = x0;
    zero[t][1] = live[t] ? x1 : x0;
    // Two frame positions add (0 - 0)^2 = +0 to a sum of squares, which
    // changes no bit of it: such rows keep their zeros.
    if (!row_in && !partner_in) live[t] = false;
    v0[t] = v1[t] = x0;
    if (!live[t]) continue;
    anchor_row[t] = row_in ? static_cast<long>((A - 1) * in.row_stride) : -1;
    partner_row[t] = partner_in ? static_cast<long>((P - 1) * in.row_stride) : -1;
    size_t lo = x0, hi = x1;
    if (row_in) lo = std::max<size_t>(lo, 1), hi = std::min<size_t>(hi, W + 1);
    if (partner_in)
      lo = std::max<size_t>(lo, static_cast<size_t>(std::max(1 - dx, 0))),
      hi = std::min<size_t>(hi, static_cast<size_t>(static_cast<long>(W) + 1 - dx));
    v0[t] = lo;
    v1[t] = std::max(lo, hi);
    auto edge = [&](size_t X) {
      const long px = static_cast<long>(X) + dx;
      const bool a_in = row_in && X >= 1 && X <= W;
      const bool p_in = partner_in && px >= 1 && px <= static_cast<long>(W);
      edges[edge_count++] = Edge{S[t] + X, a_in ? anchor_row[t] + static_cast<long>(X) - 1 : -1,
                                 p_in ? partner_row[t] + px - 1 : -1};
    };
    for (size_t X = x0; X < v0[t]; ++X) edge(X);
    for (size_t X = v1[t]; X < x1; ++X) edge(X);
  }
  // The columns where the anchor row and every partner row lie in the image
  // with all their operands, [all0, all1), go by AddSquaresAllTypes; the
  // others (the image's first and last two rows, a few columns at each end)
  // one displacement at a time.
  size_t all0 = 0, all1 = B;
  for (int t = 0; t < kTypes; ++t) {
    if (!live[t] || anchor_row[t] < 0 || partner_row[t] < 0) all1 = 0;
    all0 = std::max(all0, v0[t]);
    all1 = std::min(all1, v1[t]);
  }
  if (all1 <= all0) all0 = all1 = 0;
  for (int t = 0; t < kTypes; ++t) {
    const size_t x0 = zero[t][0], x1 = zero[t][1];
    std::fill(S[t] + x0, S[t] + std::max(x0, std::min(x1, all0)), 0.0);
    std::fill(S[t] + std::min(x1, std::max(x0, all1)), S[t] + x1, 0.0);
  }
  // Column chunks small enough that the twelve sums stay in the first-level
  // cache while the bands stream past in order.
  for (size_t c0 = 0; c0 < B; c0 += kChunk) {
    const size_t c1 = std::min(B, c0 + kChunk);
    for (uint32_t b = 0; b < in.bands; ++b) {
      const double* plane = in.data + b * in.plane_stride;
      for (int t = 0; t < kTypes; ++t) {
        if (!live[t]) continue;
        const double* row = anchor_row[t] >= 0 ? plane + anchor_row[t] : nullptr;
        const double* partner = partner_row[t] >= 0 ? plane + partner_row[t] : nullptr;
        const size_t lo = std::max(c0, v0[t]), hi = std::min(c1, v1[t]);
        // Before and after the columns summed for all displacements at once.
        AddSquaresOf(row, partner, kType[t][1], S[t], lo, std::min(hi, all0));
        AddSquaresOf(row, partner, kType[t][1], S[t], std::max(lo, all1), hi);
      }
    }
  }
  if (all1 > all0) AddSquaresAllTypes(in, anchor_row[0], partner_row, S, all0, all1);
  // The anchors at the ends, band by band in order like the others.
  for (uint32_t b = 0; b < in.bands; ++b) {
    const double* plane = in.data + b * in.plane_stride;
    for (size_t e = 0; e < edge_count; ++e) {
      const Edge& edge = edges[e];
      const double diff = (edge.anchor >= 0 ? plane[edge.anchor] : 0.0) -
                          (edge.partner >= 0 ? plane[edge.partner] : 0.0);
      *edge.sum += diff * diff;
    }
  }
}

// The range of count gradients folded into min_value and max_value with
// rcmg_stretch's comparisons. Gradients are never NaN, so the minimum and
// maximum do not depend on the order they are taken in: parts of the plane
// may be folded separately and their ranges folded together.
void FoldRange(const double* out, size_t count, double& min_value, double& max_value) {
  const DD d;
  const size_t L = hn::Lanes(d);
  using VD = hn::Vec<DD>;
  VD lo = hn::Set(d, min_value), hi = hn::Set(d, max_value);
  size_t x = 0;
  for (; x + L <= count; x += L) {
    const VD v = hn::LoadU(d, out + x);
    lo = hn::IfThenElse(hn::Lt(v, lo), v, lo);
    hi = hn::IfThenElse(hn::Gt(v, hi), v, hi);
  }
  HWY_ALIGN double lanes_lo[16], lanes_hi[16];
  hn::Store(lo, d, lanes_lo);
  hn::Store(hi, d, lanes_hi);
  for (size_t i = 0; i < L; ++i) {
    if (lanes_lo[i] < min_value) min_value = lanes_lo[i];
    if (lanes_hi[i] > max_value) max_value = lanes_hi[i];
  }
  for (; x < count; ++x) {
    if (out[x] < min_value) min_value = out[x];
    if (out[x] > max_value) max_value = out[x];
  }
}

// rcmg_stretch_tail with vectors: the same double operations per pixel, so
// the same bytes.
void StretchBytes(const double* out, uint8_t* result, size_t count, double min_value,
                  double max_value) {
  const DD d;
  const size_t L = hn::Lanes(d);
  using VD = hn::Vec<DD>;
  const hn::Rebind<int32_t, DD> d32;
  const hn::Rebind<uint8_t, DD> d8;
  const VD vmin = hn::Set(d, min_value), range = hn::Set(d, max_value - min_value);
  size_t x = 0;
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
  if (x < count)
    rcmg_stretch_tail(out + x, result + x, static_cast<uint32_t>(count - x), min_value, max_value);
}

// The robust maximum of the pixels of lanes col.. of a row: the 36 pair
// distances of each lane at src[k] + col, in table order; masks[k] the
// window positions of pair k. The maximum and the last pair in table order
// equal to it run in four interleaved partials (pairs k = 4m + j), each
// keeping its greatest distance and the last pair that reached it, combined
// at the end: the greater of two values, never a NaN, does not depend on the
// grouping, and ties are equal bits (distances are >= +0). The positions of
// the pair set aside are looked up once, from its index.
HWY_INLINE hn::Vec<DD> RobustMaximum(const double* const src[kRcmgPairs], uint32_t col,
                                     const int64_t masks[kRcmgPairs]) {
  const DD d;
  const DI di;
  using VD = hn::Vec<DD>;
  using VI = hn::Vec<DI>;
  auto greater = [](VD v, VD c) { return hn::IfThenElse(hn::Gt(v, c), v, c); };
  // A partial's maximum starts at +0.0 with no pair (-1): the first pair
  // reaching it, at least +0.0, takes its place.
  VD m[4];
  VI last[4];
  for (int j = 0; j < 4; ++j) m[j] = hn::Zero(d), last[j] = hn::Set(di, -1);
  for (int k = 0; k < kRcmgPairs; k += 4) {
    for (int j = 0; j < 4; ++j) {
      const VD v = hn::LoadU(d, src[k + j] + col);
      const auto reaches = hn::Ge(v, m[j]);
      m[j] = hn::IfThenElse(reaches, v, m[j]);
      last[j] = hn::IfThenElse(hn::RebindMask(di, reaches), hn::Set(di, k + j), last[j]);
    }
  }
  const VD cmg = greater(greater(m[0], m[1]), greater(m[2], m[3]));
  // A partial below the maximum holds no pair equal to it; of the others,
  // the one with the later pair wins.
  for (int j = 0; j < 4; ++j)
    last[j] = hn::IfThenElse(hn::RebindMask(di, hn::Lt(m[j], cmg)), hn::Set(di, -1), last[j]);
  const VI k_aside = hn::Max(hn::Max(last[0], last[1]), hn::Max(last[2], last[3]));
  // No positions when no pair equals.
  const auto some = hn::Gt(k_aside, hn::Set(di, -1));
  const VI set_aside =
      hn::IfThenElseZero(some, hn::GatherIndex(di, masks, hn::IfThenElseZero(some, k_aside)));
  // The largest of the pairs sharing no position with the one set aside.
  VD r0 = hn::Zero(d), r1 = r0, r2 = r0, r3 = r0;
  auto apart_greater = [&](int k, VD c) {
    const VD v = hn::LoadU(d, src[k] + col);
#if HWY_TARGET == HWY_AVX3
    // v > c ? v : c is the max instruction's own rule (c on a NaN), here
    // under the mask of the lanes apart: a test and a masked max.
    const __mmask8 apart = _mm512_testn_epi64_mask(set_aside.raw, _mm512_set1_epi64(masks[k]));
    return VD{_mm512_mask_max_pd(c.raw, apart, v.raw, c.raw)};
#else
    const auto apart =
        hn::RebindMask(d, hn::Eq(hn::And(set_aside, hn::Set(di, masks[k])), hn::Zero(di)));
    return hn::IfThenElse(hn::And(apart, hn::Gt(v, c)), v, c);
#endif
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

// Gradients of image rows [row0, row1) into out (row-major, W per row),
// their range folded into min_value and max_value. ring: 3 * kTypes rows of
// W + 2 + 2L doubles.
void GradientRows(const rcmg_detail::SampleView& in, uint32_t row0, uint32_t row1,
                  const rcmg_detail::PairGeometry pairs[kRcmgPairs], double* ring, double* out,
                  double& min_value, double& max_value) {
  const DD d;
  const size_t L = hn::Lanes(d);
  const uint32_t W = in.width;
  const size_t row_len = W + 2 + 2 * L;
  auto sums = [&](uint32_t A, double* S[kTypes]) {
    for (int t = 0; t < kTypes; ++t) S[t] = ring + ((A % 3) * kTypes + t) * row_len;
  };
  // The anchor rows above the first pixel row (buffer row row0 + 1).
  double* S[kTypes];
  sums(row0, S);
  AnchorRow(in, row0, S);
  sums(row0 + 1, S);
  AnchorRow(in, row0 + 1, S);

  HWY_ALIGN double lane_out[16];
  int64_t masks[kRcmgPairs];
  for (int k = 0; k < kRcmgPairs; ++k) masks[k] = static_cast<int64_t>(pairs[k].mask);
  for (uint32_t row = row0; row < row1; ++row) {
    const uint32_t Y = row + 1;
    sums(Y + 1, S);
    AnchorRow(in, Y + 1, S);
    // Per pair: the sums row it reads and the column shift of its anchor.
    const double* src[kRcmgPairs];
    for (int k = 0; k < kRcmgPairs; ++k) {
      double* R[kTypes];
      sums(Y + pairs[k].dy, R);
      src[k] = R[pairs[k].type] + 1 + pairs[k].dx;  // + col gives anchor column X + dx
    }
    double* const dst_row = out + static_cast<size_t>(row) * W;
    for (uint32_t col = 0; col < W; col += static_cast<uint32_t>(L)) {
      const auto g = hn::Sqrt(RobustMaximum(src, col, masks));
      double* dst = dst_row + col;
      if (col + L <= W) {
        hn::StoreU(g, d, dst);
      } else {
        hn::Store(g, d, lane_out);
        std::memcpy(dst, lane_out, sizeof(double) * (W - col));
      }
    }
    FoldRange(dst_row, W, min_value, max_value);
  }
}

// Image rows per run at least: each run of rows sums two anchor rows more
// than it uses. Runs shrink towards the end down to kSmallRun rows (two
// rows in 64 repeated).
constexpr size_t kMinRowsPerPart = 4;
constexpr size_t kSmallRun = 64;

// The gradients of every pixel into out (W*H doubles, row-major), their
// range into min_value and max_value. False when the rings cannot be had.
bool RcmgGradients(const rcmg_detail::SampleView& in, double* out, unsigned threads,
                   double& min_value, double& max_value) {
  const uint32_t W = in.width, H = in.height;
  const DD d;
  const size_t L = hn::Lanes(d);
  rcmg_detail::PairGeometry pairs[kRcmgPairs];
  rcmg_detail::pair_geometry(pairs);
  // Runs of rows taken by the threads as they come free: the cores of a
  // shared machine differ in speed from moment to moment, and a thread
  // slowed down would hold up all the others at the end of equal parts.
  const std::vector<size_t> runs = guided_bounds(H, threads, kMinRowsPerPart, kSmallRun);
  const unsigned workers = chunk_workers(threads, runs);
  // Ring of three anchor rows, twelve displacement rows each, with room for
  // the last vector's lanes, per worker (each run sums its own rows into it
  // from the start). Its lanes past the sums are read by the last vector of
  // a row (their gradients are dropped): zero-filled.
  const size_t ring_len = 3 * kTypes * (W + 2 + 2 * L);
  kep::base::LargeArray<double> rings(
      static_cast<double*>(std::calloc(ring_len * workers, sizeof(double))));
  if (!rings) return false;
  // The least and greatest gradients: the same whatever runs a worker took.
  std::vector<double> part_min(workers, DBL_MAX), part_max(workers, 0.0);
  parallel_chunks_by_worker(threads, runs, [&](unsigned w, size_t row0, size_t row1) {
    GradientRows(in, static_cast<uint32_t>(row0), static_cast<uint32_t>(row1), pairs,
                 rings.get() + ring_len * w, out, part_min[w], part_max[w]);
  });
  min_value = DBL_MAX;
  max_value = 0.0;
  for (unsigned i = 0; i < workers; ++i) {
    if (part_min[i] < min_value) min_value = part_min[i];
    if (part_max[i] > max_value) max_value = part_max[i];
  }
  return true;
}

bool Rcmg(const rcmg_detail::SampleView& in, uint8_t* result, unsigned threads) {
  const uint32_t W = in.width, H = in.height;
  const size_t count = size_t{W} * H;
  if (count == 0) return true;
  // Every gradient is written before it is read: no zero-fill.
  kep::base::LargeArray<double> plane = kep::base::large_array<double>(count, false);
  if (!plane) return false;
  double* const out = plane.get();
  double min_value = DBL_MAX, max_value = 0.0;
  if (!RcmgGradients(in, out, threads, min_value, max_value)) return false;
  if (max_value == min_value) {
    std::memset(result, 0, count);
    return true;
  }
  parallel_for(threads, count, kMinRowsPerPart * W, [&](size_t begin, size_t end) {
    StretchBytes(out + begin, result + begin, end - begin, min_value, max_value);
  });
  return true;
}

bool RcmgBordered(const double* in, uint8_t* result, uint32_t width, uint32_t height,
                  uint32_t bands, unsigned threads) {
  const size_t B = size_t{width} + 2;
  // The fast code does not read the frame; one that is not all zeros (the
  // caller broke the contract) is read as it is, by the literal computation.
  if (!rcmg_frame_is_zero(in, width, height, bands))
    return computeRCMG(in, result, width, height, bands);
  return Rcmg(rcmg_detail::SampleView{in + B + 1, B, B * (height + 2), width, height, bands},
              result, threads);
}

bool RcmgPlanar(const double* in, uint8_t* result, uint32_t width, uint32_t height,
                uint32_t bands, unsigned threads) {
  return Rcmg(rcmg_detail::SampleView{in, width, size_t{width} * height, width, height, bands},
              result, threads);
}

bool RcmgPlanarGradients(const double* in, double* out, uint32_t width, uint32_t height,
                         uint32_t bands, unsigned threads) {
  if (size_t{width} * height == 0) return true;
  double min_value, max_value;
  return RcmgGradients(
      rcmg_detail::SampleView{in, width, size_t{width} * height, width, height, bands}, out,
      threads, min_value, max_value);
}

const GradientKernels kGradientKernels = {kernel_name_of_target<HWY_TARGET>(), &RcmgBordered,
                                          &RcmgPlanar, &RcmgPlanarGradients};

}  // namespace HWY_NAMESPACE

KEP_KERNELS_OF_THIS_TARGET(GradientKernels, HWY_NAMESPACE::kGradientKernels);

}  // namespace kep
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kep {
namespace {

// The literal path runs on the caller's thread only.
bool RcmgLiteral(const double* in, uint8_t* result, uint32_t width, uint32_t height,
                 uint32_t bands, unsigned /*threads*/) {
  return computeRCMG(in, result, width, height, bands);
}
bool RcmgLiteralPlanar(const double* in, uint8_t* result, uint32_t width, uint32_t height,
                       uint32_t bands, unsigned /*threads*/) {
  return computeRCMG_planar(in, result, width, height, bands);
}
bool RcmgLiteralGradients(const double* in, double* out, uint32_t width, uint32_t height,
                          uint32_t bands, unsigned /*threads*/) {
  return rcmg_gradients_planar(in, out, width, height, bands);
}
const GradientKernels kLiteralGradient = {"literal", &RcmgLiteral, &RcmgLiteralPlanar,
                                          &RcmgLiteralGradients};

const KernelTable<GradientKernels>& gradient_table() {
  static const KernelTable<GradientKernels> table = make_kernel_table(&kLiteralGradient);
  return table;
}

}  // namespace

bool computeRCMG(const Execution& execution, const double* in, uint8_t* result, uint32_t width,
                 uint32_t height, uint32_t bands) {
  return kernel_entry(gradient_table(), Kernel::kGradient, execution)
      .bordered(in, result, width, height, bands, execution.threads);
}

bool computeRCMG_planar(const Execution& execution, const double* in, uint8_t* result,
                        uint32_t width, uint32_t height, uint32_t bands) {
  return kernel_entry(gradient_table(), Kernel::kGradient, execution)
      .planar(in, result, width, height, bands, execution.threads);
}

bool computeRCMG_gradients(const Execution& execution, const double* in, double* out,
                           uint32_t width, uint32_t height, uint32_t bands) {
  return kernel_entry(gradient_table(), Kernel::kGradient, execution)
      .gradients(in, out, width, height, bands, execution.threads);
}

}  // namespace kep
#endif  // HWY_ONCE
