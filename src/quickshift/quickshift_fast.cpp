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
void ExpNarrowArray(const float* x, float* y, size_t n);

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
  void set_column_step(int /*dj2*/) {}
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

// Terms by table, for one plane whose values take at most 256 distinct
// floats (levels). The term depends only on the spatial step s and on
// q = fl(fl(u - v)^2) of the two levels; each (s, q) entry was made by the
// literal operations, so a look-up gives the bits the loop would compute.
struct TableTerms {
  using D = hn::ScalableTag<float>;
  int pad;
  const int32_t* la;       // padded column of level * M, pixels
  const int32_t* lb;       // padded column of levels, neighbours
  const int32_t* classes;  // M*M (+1) uint16 classes of q for the level pairs, read as 32 bits
  const uint16_t* classes16;  // the same classes
  const float* table;      // one row of `nclass` terms per distinct spatial step
  const int32_t* step_row; // (R2+1)*(2*R1+1): table row of (dj2, dj1)
  int nclass;
  int R1;
  const int32_t* rows_of_step;  // step_row for the current dj2

  void set_columns(const int32_t* a, const int32_t* b) {
    la = a;
    lb = b;
  }
  void set_column_step(int dj2) { rows_of_step = step_row + static_cast<size_t>(dj2) * (2 * R1 + 1); }
  HWY_INLINE hn::Vec<D> operator()(int i0, int dj1, int /*dj2*/) const {
    const D df;
    const hn::RebindToSigned<D> di;
    const auto pair = hn::Add(hn::LoadU(di, la + pad + i0), hn::LoadU(di, lb + pad + i0 + dj1));
    // 16-bit classes keep the table small enough for the second-level cache;
    // a 32-bit read at byte offset 2*pair holds the class in its low half.
    const auto cls = hn::And(hn::GatherOffset(di, classes, hn::ShiftLeft<1>(pair)),
                             hn::Set(di, 0xFFFF));
    const float* row = table + static_cast<size_t>(rows_of_step[dj1 + R1]) * nclass;
    return hn::GatherIndex(df, row, cls);
  }
  HWY_INLINE void Two(int i0, int dj1, int dj2, hn::Vec<D>& F0, hn::Vec<D>& F1) const {
    F0 = (*this)(i0, dj1, dj2);
    F1 = (*this)(i0, dj1 + 1, dj2);
  }
};

struct DensityFrame {
  int N1, R1;
  ColumnLayout layout;
  float* tbuf;  // 2*R1 + 1 padded rows, row R1 + o for row offset o
  const float** rowp = nullptr;  // table path: 2*R1 + 1 row pointers, scratch
};

template <class Terms, bool kMasked>
HWY_INLINE hn::Vec<typename Terms::D> MaskedTerm(const DensityFrame& f, const Terms& terms, int i0,
                                                 int dj1, int dj2,
                                                 hn::Vec<hn::RebindToSigned<typename Terms::D>> rows) {
  using D = typename Terms::D;
  const D d;
  const hn::RebindToSigned<D> di;
  auto F = terms(i0, dj1, dj2);
  if (kMasked) {
    const auto j = hn::Add(rows, hn::Set(di, dj1));
    const auto n1 = hn::Set(di, f.N1);
    const auto valid =
        hn::And(hn::Lt(rows, n1), hn::And(hn::Gt(j, hn::Set(di, -1)), hn::Lt(j, n1)));
    F = hn::IfThenElseZero(hn::RebindMask(d, valid), F);
  }
  return F;
}

// Pair of distinct columns a < b = a + dj2: adds the terms to column a (ea)
// and stores them in the buffer for column b.
template <class Terms>
void PairTerms(const DensityFrame& f, const Terms& terms, float* ea, int dj2) {
  using D = typename Terms::D;
  const D d;
  const hn::RebindToSigned<D> di;
  const int L = static_cast<int>(hn::Lanes(d));
  const int R1 = f.R1;
  for (int i0 = 0; i0 < f.N1; i0 += L) {
    const bool full = i0 + L <= f.N1;
    const int lo = full ? std::max(-R1, -i0) : R1 + 1;
    const int hi = full ? std::min(R1, f.N1 - L - i0) : R1;
    const auto rows = hn::Iota(di, i0);
    auto acc = hn::LoadU(d, ea + f.layout.pad + i0);
    float* t = f.tbuf + f.layout.pad + i0;
    int dj1 = -R1;
    for (; dj1 < lo; ++dj1) {
      const auto F = MaskedTerm<Terms, true>(f, terms, i0, dj1, dj2, rows);
      acc = hn::Add(acc, F);
      hn::StoreU(F, d, t + static_cast<size_t>(dj1 + R1) * f.layout.stride);
    }
    // Two offsets per step where no lane is masked; the additions still go
    // into acc one after the other, in offset order.
    for (; dj1 + 1 <= hi; dj1 += 2) {
      hn::Vec<D> F0, F1;
      terms.Two(i0, dj1, dj2, F0, F1);
      acc = hn::Add(hn::Add(acc, F0), F1);
      hn::StoreU(F0, d, t + static_cast<size_t>(dj1 + R1) * f.layout.stride);
      hn::StoreU(F1, d, t + static_cast<size_t>(dj1 + 1 + R1) * f.layout.stride);
    }
    for (; dj1 <= hi; ++dj1) {
      const auto F = MaskedTerm<Terms, false>(f, terms, i0, dj1, dj2, rows);
      acc = hn::Add(acc, F);
      hn::StoreU(F, d, t + static_cast<size_t>(dj1 + R1) * f.layout.stride);
    }
    for (; dj1 <= R1; ++dj1) {
      const auto F = MaskedTerm<Terms, true>(f, terms, i0, dj1, dj2, rows);
      acc = hn::Add(acc, F);
      hn::StoreU(F, d, t + static_cast<size_t>(dj1 + R1) * f.layout.stride);
    }
    hn::StoreU(acc, d, ea + f.layout.pad + i0);
  }
}

// The table terms of a pair of distinct columns, four pixels at a time by
// scalar loads: a look-up costs two dependent loads, which the processor
// overlaps across four pixels better than two vector gathers. Each pixel
// adds its terms with the offset ascending, as the vector form; pairs with the
// neighbour outside the image are skipped (their buffer entries stay +0.0,
// as they never change from pair to pair).
void PairTerms(const DensityFrame& f, const TableTerms& terms, float* ea, int dj2) {
  const int R1 = f.R1, N1 = f.N1;
  const size_t S = static_cast<size_t>(f.layout.stride);
  const int pad = f.layout.pad;
  const int32_t* const rows = terms.step_row + static_cast<size_t>(dj2) * (2 * R1 + 1);
  const uint16_t* const cls = terms.classes16;
  const int32_t* const la = terms.la + pad;
  const int32_t* const lb = terms.lb + pad;
  float* const e = ea + pad;
  float* const tb = f.tbuf + pad;
  auto row = [&](int dj1) { return terms.table + static_cast<size_t>(rows[dj1 + R1]) * terms.nclass; };
  // The table row of each offset, by dj1 + R1.
  const float** const rowp = f.rowp;
  for (int k = 0; k <= 2 * R1; ++k) rowp[k] = row(k - R1);
  int i = 0;
  while (i < N1) {
#if HWY_TARGET != HWY_SCALAR && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (i >= R1 && i + 7 + R1 <= N1 - 1) {
      // Eight pixels as two groups of four below, sharing the offset loop.
      const hn::FixedTag<float, 4> d4;
      const hn::FixedTag<int32_t, 4> d4i;
      const hn::FixedTag<uint64_t, 2> d2u;
      auto acc0 = hn::LoadU(d4, e + i), acc1 = hn::LoadU(d4, e + i + 4);
      const auto base0 = hn::LoadU(d4i, la + i), base1 = hn::LoadU(d4i, la + i + 4);
      for (int dj1 = -R1; dj1 <= R1; ++dj1) {
        const float* rp = rowp[dj1 + R1];
        const auto w0 = hn::BitCast(d2u, hn::Add(base0, hn::LoadU(d4i, lb + i + dj1)));
        const auto w1 = hn::BitCast(d2u, hn::Add(base1, hn::LoadU(d4i, lb + i + 4 + dj1)));
        const uint64_t p01 = hn::GetLane(w0), p23 = hn::ExtractLane(w0, 1);
        const uint64_t p45 = hn::GetLane(w1), p67 = hn::ExtractLane(w1, 1);
        auto F = hn::Set(d4, rp[cls[static_cast<uint32_t>(p01)]]);
        auto G = hn::Set(d4, rp[cls[static_cast<uint32_t>(p45)]]);
        F = hn::InsertLane(F, 1, rp[cls[p01 >> 32]]);
        G = hn::InsertLane(G, 1, rp[cls[p45 >> 32]]);
        F = hn::InsertLane(F, 2, rp[cls[static_cast<uint32_t>(p23)]]);
        G = hn::InsertLane(G, 2, rp[cls[static_cast<uint32_t>(p67)]]);
        F = hn::InsertLane(F, 3, rp[cls[p23 >> 32]]);
        G = hn::InsertLane(G, 3, rp[cls[p67 >> 32]]);
        float* const tp = tb + static_cast<size_t>(dj1 + R1) * S + i;
        hn::StoreU(F, d4, tp);
        hn::StoreU(G, d4, tp + 4);
        acc0 = hn::Add(acc0, F);
        acc1 = hn::Add(acc1, G);
      }
      hn::StoreU(acc0, d4, e + i);
      hn::StoreU(acc1, d4, e + i + 4);
      i += 8;
      continue;
    }
    if (i >= R1 && i + 3 + R1 <= N1 - 1) {
      // Four pixels in the lanes of a 128-bit vector: the pair indices by
      // one vector add, read out two to a 64-bit word (lane 0 in the low
      // half); the four terms go
      // into one vector, stored once and added lane by lane (each lane's
      // sum in the same order as the scalar chain).
      const hn::FixedTag<float, 4> d4;
      const hn::FixedTag<int32_t, 4> d4i;
      const hn::FixedTag<uint64_t, 2> d2u;
      auto acc = hn::LoadU(d4, e + i);
      const auto base = hn::LoadU(d4i, la + i);
      for (int dj1 = -R1; dj1 <= R1; ++dj1) {
        const float* rp = rowp[dj1 + R1];
        const auto w = hn::BitCast(d2u, hn::Add(base, hn::LoadU(d4i, lb + i + dj1)));
        const uint64_t p01 = hn::GetLane(w), p23 = hn::ExtractLane(w, 1);
        auto F = hn::Set(d4, rp[cls[static_cast<uint32_t>(p01)]]);
        F = hn::InsertLane(F, 1, rp[cls[p01 >> 32]]);
        F = hn::InsertLane(F, 2, rp[cls[static_cast<uint32_t>(p23)]]);
        F = hn::InsertLane(F, 3, rp[cls[p23 >> 32]]);
        hn::StoreU(F, d4, tb + static_cast<size_t>(dj1 + R1) * S + i);
        acc = hn::Add(acc, F);
      }
      hn::StoreU(acc, d4, e + i);
      i += 4;
    } else
#endif
    if (i >= R1 && i + 3 + R1 <= N1 - 1) {
      float a0 = e[i], a1 = e[i + 1], a2 = e[i + 2], a3 = e[i + 3];
      const int32_t b0 = la[i], b1 = la[i + 1], b2 = la[i + 2], b3 = la[i + 3];
      for (int dj1 = -R1; dj1 <= R1; ++dj1) {
        const float* rp = row(dj1);
        const int32_t* lp = lb + i + dj1;
        const float F0 = rp[cls[b0 + lp[0]]];
        const float F1 = rp[cls[b1 + lp[1]]];
        const float F2 = rp[cls[b2 + lp[2]]];
        const float F3 = rp[cls[b3 + lp[3]]];
        float* tp = tb + static_cast<size_t>(dj1 + R1) * S + i;
        tp[0] = F0;
        tp[1] = F1;
        tp[2] = F2;
        tp[3] = F3;
        a0 += F0;
        a1 += F1;
        a2 += F2;
        a3 += F3;
      }
      e[i] = a0;
      e[i + 1] = a1;
      e[i + 2] = a2;
      e[i + 3] = a3;
      i += 4;
    } else {
      const int lo = std::max(-R1, -i), hi = std::min(R1, N1 - 1 - i);
      float acc = e[i];
      const int32_t b = la[i];
      for (int dj1 = lo; dj1 <= hi; ++dj1) {
        const float F = row(dj1)[cls[b + lb[i + dj1]]];
        tb[static_cast<size_t>(dj1 + R1) * S + i] = F;
        acc += F;
      }
      e[i] = acc;
      ++i;
    }
  }
}

// Column b's share of the pair: T(i1, j1) for i1 = j1 - R1, ..., j1 + R1.
void PairColumnB(const DensityFrame& f, float* eb) {
  const hn::ScalableTag<float> d;
  const int L = static_cast<int>(hn::Lanes(d));
  const int R1 = f.R1;
  const ptrdiff_t step = f.layout.stride - 1;  // one row offset down the diagonal
  int j0 = 0;
  // Four vectors of rows at a time: four independent chains of additions
  // instead of one waiting on each add's latency; each lane's order is kept.
  for (; j0 + 3 * L < f.N1; j0 += 4 * L) {
    float* const e = eb + f.layout.pad + j0;
    auto a0 = hn::LoadU(d, e), a1 = hn::LoadU(d, e + L), a2 = hn::LoadU(d, e + 2 * L),
         a3 = hn::LoadU(d, e + 3 * L);
    const float* t = f.tbuf + f.layout.pad + j0 + static_cast<ptrdiff_t>(2 * R1) * f.layout.stride - R1;
    for (int o = -R1; o <= R1; ++o, t -= step) {
      a0 = hn::Add(a0, hn::LoadU(d, t));
      a1 = hn::Add(a1, hn::LoadU(d, t + L));
      a2 = hn::Add(a2, hn::LoadU(d, t + 2 * L));
      a3 = hn::Add(a3, hn::LoadU(d, t + 3 * L));
    }
    hn::StoreU(a0, d, e);
    hn::StoreU(a1, d, e + L);
    hn::StoreU(a2, d, e + 2 * L);
    hn::StoreU(a3, d, e + 3 * L);
  }
  for (; j0 < f.N1; j0 += L) {
    auto acc = hn::LoadU(d, eb + f.layout.pad + j0);
    const float* t = f.tbuf + f.layout.pad + j0;
    for (int o = -R1; o <= R1; ++o)
      acc = hn::Add(acc, hn::LoadU(d, t + static_cast<ptrdiff_t>(R1 - o) * f.layout.stride + o));
    hn::StoreU(acc, d, eb + f.layout.pad + j0);
  }
}

// The pair (b, b), first half: the terms of row offsets 0..R1 once each,
// into the buffer.
template <class Terms>
void DiagonalStore(const DensityFrame& f, const Terms& terms) {
  using D = typename Terms::D;
  const D d;
  const hn::RebindToSigned<D> di;
  const int L = static_cast<int>(hn::Lanes(d));
  const int R1 = f.R1;
  for (int i0 = 0; i0 < f.N1; i0 += L) {
    const bool full = i0 + L <= f.N1;
    const int hi = full ? std::min(R1, f.N1 - L - i0) : -1;
    const auto rows = hn::Iota(di, i0);
    float* t = f.tbuf + f.layout.pad + i0;
    int o = 0;
    for (; o <= hi; ++o)
      hn::StoreU(MaskedTerm<Terms, false>(f, terms, i0, o, 0, rows), d,
                 t + static_cast<size_t>(o + R1) * f.layout.stride);
    for (; o <= R1; ++o)
      hn::StoreU(MaskedTerm<Terms, true>(f, terms, i0, o, 0, rows), d,
                 t + static_cast<size_t>(o + R1) * f.layout.stride);
  }
}

// The same by table look-ups, by scalar loads as the pairs of distinct
// columns take them (faster than vector gathers). Entries whose neighbour
// lies outside the image are not written: they hold +0.0, as for those pairs.
void DiagonalStore(const DensityFrame& f, const TableTerms& terms) {
  const int R1 = f.R1, N1 = f.N1;
  const size_t S = static_cast<size_t>(f.layout.stride);
  const int pad = f.layout.pad;
  const uint16_t* const cls = terms.classes16;
  const int32_t* const la = terms.la + pad;
  for (int o = 0; o <= R1; ++o) {
    const float* const rp = terms.table + static_cast<size_t>(terms.step_row[o + R1]) * terms.nclass;
    const int32_t* const lp = terms.lb + pad + o;
    float* const tp = f.tbuf + pad + static_cast<size_t>(o + R1) * S;
    const int hi = N1 - o;  // pixels whose neighbour o rows down is in the image
    int i = 0;
#if HWY_TARGET != HWY_SCALAR && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const hn::FixedTag<float, 4> d4;
    const hn::FixedTag<int32_t, 4> d4i;
    const hn::FixedTag<uint64_t, 2> d2u;
    for (; i + 4 <= hi; i += 4) {
      const auto w = hn::BitCast(d2u, hn::Add(hn::LoadU(d4i, la + i), hn::LoadU(d4i, lp + i)));
      const uint64_t p01 = hn::GetLane(w), p23 = hn::ExtractLane(w, 1);
      auto F = hn::Set(d4, rp[cls[static_cast<uint32_t>(p01)]]);
      F = hn::InsertLane(F, 1, rp[cls[p01 >> 32]]);
      F = hn::InsertLane(F, 2, rp[cls[static_cast<uint32_t>(p23)]]);
      F = hn::InsertLane(F, 3, rp[cls[p23 >> 32]]);
      hn::StoreU(F, d4, tp + i);
    }
#endif
    for (; i < hi; ++i) tp[i] = rp[cls[la[i] + lp[i]]];
  }
}

// The pair (b, b), second half: every row adds offsets -R1..R1, the negative
// ones read back from the rows above.
template <class Terms>
void DiagonalTerms(const DensityFrame& f, const Terms& terms, float* eb) {
  DiagonalStore(f, terms);
  const int R1 = f.R1;
  const hn::ScalableTag<float> dw;
  const int W = static_cast<int>(hn::Lanes(dw));
  for (int i0 = 0; i0 < f.N1; i0 += W) {
    auto acc = hn::LoadU(dw, eb + f.layout.pad + i0);
    const float* t = f.tbuf + f.layout.pad + i0;
    for (int o = -R1; o < 0; ++o)
      acc = hn::Add(acc, hn::LoadU(dw, t + static_cast<ptrdiff_t>(R1 - o) * f.layout.stride + o));
    for (int o = 0; o <= R1; ++o)
      acc = hn::Add(acc, hn::LoadU(dw, t + static_cast<ptrdiff_t>(R1 + o) * f.layout.stride));
    hn::StoreU(acc, dw, eb + f.layout.pad + i0);
  }
}

// Runs the pairs in order of b, then of a. load_a(col, dst) fills a padded
// column of the kernel's inputs in the pixel form, load_b in the neighbour
// form; the diagonal pair reads the pixel form from cd (which may be cb
// itself when the two forms are one).
template <class Terms, class Column, class LoadA, class LoadB>
void DensityPairs(const image_t& im, int R, Terms& terms, const DensityFrame& f, Column* ca,
                  Column* cb, Column* cd, const LoadA& load_a, const LoadB& load_b, float* E) {
  const int N1 = im.N1, N2 = im.N2;
  const int R2 = std::min(R, N2 - 1);
  const size_t S = static_cast<size_t>(f.layout.stride);
  std::vector<float> ea(S, 0.0f), eb(S, 0.0f);
  float* const pa_e = ea.data() + f.layout.pad;
  float* const pb_e = eb.data() + f.layout.pad;
  std::fill(E, E + static_cast<size_t>(N1) * N2, 0.0f);
  for (int b = 0; b < N2; ++b) {
    load_b(b, cb);
    if (cd != cb) load_a(b, cd);
    std::memcpy(pb_e, E + static_cast<size_t>(N1) * b, sizeof(float) * N1);
    for (int a = std::max(0, b - R2); a < b; ++a) {
      load_a(a, ca);
      std::memcpy(pa_e, E + static_cast<size_t>(N1) * a, sizeof(float) * N1);
      terms.set_columns(ca, cb);
      terms.set_column_step(b - a);
      PairTerms(f, terms, ea.data(), b - a);
      std::memcpy(E + static_cast<size_t>(N1) * a, pa_e, sizeof(float) * N1);
      PairColumnB(f, eb.data());
    }
    terms.set_columns(cd, cb);
    terms.set_column_step(0);
    DiagonalTerms(f, terms, eb.data());
    std::memcpy(E + static_cast<size_t>(N1) * b, pb_e, sizeof(float) * N1);
  }
}

// The distinct values of a plane, when there are at most 256: levels[] and
// each pixel's level index. False when there are more.
bool FindLevels(const float* I, size_t n, std::vector<uint32_t>& levels,
                std::vector<uint8_t>& level_of) {
  constexpr uint32_t kSlots = 1024;  // open addressing, load <= 1/4
  constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  std::vector<uint32_t> key(kSlots, 0), slot_level(kSlots, kEmpty);
  levels.clear();
  level_of.resize(n);
  uint32_t last_bits = 0, last_level = kEmpty;
  for (size_t p = 0; p < n; ++p) {
    uint32_t bits;
    std::memcpy(&bits, I + p, sizeof bits);
    if (bits == last_bits && last_level != kEmpty) {
      level_of[p] = static_cast<uint8_t>(last_level);
      continue;
    }
    uint32_t h = (bits * 2654435761u) >> 22;
    while (slot_level[h] != kEmpty && key[h] != bits) h = (h + 1) & (kSlots - 1);
    if (slot_level[h] == kEmpty) {
      if (levels.size() == 256) return false;
      key[h] = bits;
      slot_level[h] = static_cast<uint32_t>(levels.size());
      levels.push_back(bits);
    }
    last_bits = bits;
    last_level = slot_level[h];
    level_of[p] = static_cast<uint8_t>(last_level);
  }
  return true;
}

float FloatOf(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Density by tables (one plane of few levels). Returns false, untouched,
// when the plane has more than 256 distinct values.
bool DensityByTable(const image_t& im, float sigma, int R, float* E) {
  const int N1 = im.N1, N2 = im.N2;
  const size_t n = static_cast<size_t>(N1) * N2;
  std::vector<uint32_t> levels;
  std::vector<uint8_t> level_of;
  if (!FindLevels(im.I, n, levels, level_of)) return false;
  const int M = static_cast<int>(levels.size());
  {
    // Levels renumbered in ascending value: the frequent levels of an image
    // (those of its smooth regions) then lie close together, so the class
    // and term look-ups of neighbouring pixels share cache lines. Only the
    // numbering changes; every term is the same float.
    auto order_key = [](uint32_t bits) { return bits & 0x80000000u ? ~bits : bits | 0x80000000u; };
    std::vector<int> by_value(M);
    for (int u = 0; u < M; ++u) by_value[u] = u;
    std::sort(by_value.begin(), by_value.end(),
              [&](int x, int y) { return order_key(levels[x]) < order_key(levels[y]); });
    std::vector<uint32_t> sorted(M);
    uint8_t renumber[256] = {};
    for (int r = 0; r < M; ++r) {
      sorted[r] = levels[by_value[r]];
      renumber[by_value[r]] = static_cast<uint8_t>(r);
    }
    levels.swap(sorted);
    for (size_t p = 0; p < n; ++p) level_of[p] = renumber[level_of[p]];
  }
  const int R1 = std::min(R, N1 - 1), R2 = std::min(R, N2 - 1);
  const float den = (sigma + sigma) * sigma;

  // Classes: the distinct bit patterns of q = fl(fl(u - v) * fl(u - v)),
  // q computed exactly as the loop does for the pair.
  std::vector<float> qs;
  std::vector<uint16_t> classes(static_cast<size_t>(M) * M + 2, 0);
  {
    // Open addressing on the bits of q, grown as classes come; q(u, v) is
    // q(v, u) bit for bit.
    size_t slots = 2048;
    std::vector<uint32_t> key(slots);
    std::vector<int32_t> id(slots, -1);
    auto bits_of = [](float q) {
      uint32_t b;
      std::memcpy(&b, &q, sizeof b);
      return b;
    };
    auto find = [&](uint32_t bits) {
      size_t h = (bits * 2654435761u) & (slots - 1);
      while (id[h] >= 0 && key[h] != bits) h = (h + 1) & (slots - 1);
      return h;
    };
    for (int u = 0; u < M; ++u)
      for (int v = u; v < M; ++v) {
        const float d = FloatOf(levels[u]) - FloatOf(levels[v]);
        const float q = d * d;
        const uint32_t bits = bits_of(q);
        size_t h = find(bits);
        if (id[h] < 0) {
          if (2 * (qs.size() + 1) > slots) {
            slots *= 2;
            key.assign(slots, 0);
            id.assign(slots, -1);
            for (size_t c = 0; c < qs.size(); ++c) {
              const size_t g = find(bits_of(qs[c]));
              key[g] = bits_of(qs[c]);
              id[g] = static_cast<int32_t>(c);
            }
            h = find(bits);
          }
          key[h] = bits;
          id[h] = static_cast<int32_t>(qs.size());
          qs.push_back(q);
        }
        classes[static_cast<size_t>(u) * M + v] = static_cast<uint16_t>(id[h]);
        classes[static_cast<size_t>(v) * M + u] = static_cast<uint16_t>(id[h]);
      }
  }
  const int C = static_cast<int>(qs.size());

  // Rows: one per distinct spatial step s = dj1^2 + dj2^2 of the window.
  const int steps_per_column = 2 * R1 + 1;
  std::vector<int32_t> step_row(static_cast<size_t>(R2 + 1) * steps_per_column);
  std::vector<int32_t> row_of_s(static_cast<size_t>(R1) * R1 + static_cast<size_t>(R2) * R2 + 1, -1);
  std::vector<int32_t> s_of_row;
  for (int dj2 = 0; dj2 <= R2; ++dj2)
    for (int dj1 = -R1; dj1 <= R1; ++dj1) {
      const int sq = dj1 * dj1 + dj2 * dj2;
      if (row_of_s[sq] < 0) {
        row_of_s[sq] = static_cast<int32_t>(s_of_row.size());
        s_of_row.push_back(sq);
      }
      step_row[static_cast<size_t>(dj2) * steps_per_column + dj1 + R1] = row_of_s[sq];
    }
  // The table grows with the window, not with the image: it may take at
  // most 512 KiB, or 6 bytes a pixel, so that a run's memory stays within a
  // small margin of its per-pixel arrays. Wider windows on small images take
  // the exponential path.
  const size_t table_bytes = s_of_row.size() * static_cast<size_t>(C) * sizeof(float);
  if (table_bytes > std::max<size_t>(size_t{512} << 10, 6 * n)) return false;
  // table[row][c] = (float)exp((double)(-(0 + (float)s + q_c) / den)), by the
  // exact exponential of this target.
  std::vector<float> table(s_of_row.size() * static_cast<size_t>(C));
  {
    std::vector<float> x(C);
    for (size_t r = 0; r < s_of_row.size(); ++r) {
      for (int c = 0; c < C; ++c) {
        float dist = 0;
        dist += static_cast<float>(s_of_row[r]);
        dist += qs[c];
        x[c] = -dist / den;
      }
      ExpNarrowArray(x.data(), table.data() + r * C, C);
    }
  }

  const hn::ScalableTag<float> dw;
  const int W = static_cast<int>(hn::Lanes(dw));
  DensityFrame f;
  f.N1 = N1;
  f.R1 = R1;
  f.layout = column_layout(N1, R1, W);
  const size_t S = static_cast<size_t>(f.layout.stride);
  std::vector<float> tbuf(S * (2 * R1 + 1), 0.0f);
  f.tbuf = tbuf.data();
  std::vector<const float*> rowp(2 * R1 + 1);
  f.rowp = rowp.data();
  std::vector<int32_t> ca(S, 0), cb(S, 0);

  TableTerms terms;
  terms.pad = f.layout.pad;
  terms.classes = reinterpret_cast<const int32_t*>(classes.data());
  terms.classes16 = classes.data();
  terms.table = table.data();
  terms.step_row = step_row.data();
  terms.nclass = C;
  terms.R1 = R1;
  terms.rows_of_step = step_row.data();
  terms.la = terms.lb = ca.data();

  // The pixel column holds level * M (the row of the class table), the
  // neighbour column the level; the diagonal pair takes its pixels from a
  // third column in the pixel form.
  std::vector<int32_t> cd(S, 0);
  const int pad = f.layout.pad;
  auto load_scaled = [&](int col, int32_t* dst) {
    const uint8_t* lv = level_of.data() + static_cast<size_t>(N1) * col;
    for (int r = 0; r < N1; ++r) dst[pad + r] = static_cast<int32_t>(lv[r]) * M;
  };
  auto load_plain = [&](int col, int32_t* dst) {
    const uint8_t* lv = level_of.data() + static_cast<size_t>(N1) * col;
    for (int r = 0; r < N1; ++r) dst[pad + r] = lv[r];
  };

  DensityPairs(im, R, terms, f, ca.data(), cb.data(), cd.data(), load_scaled, load_plain, E);
  return true;
}

// Divides every window sum by the product of its two extents.
void DivideByWindow(const image_t& im, int R, float* E) {
  const int N1 = im.N1, N2 = im.N2;
  for (int i2 = 0; i2 < N2; ++i2) {
    const int e2 = std::min(i2 + R, N2 - 1) - std::max(i2 - R, 0);
    for (int i1 = 0; i1 < N1; ++i1) {
      const int e1 = std::min(i1 + R, N1 - 1) - std::max(i1 - R, 0);
      float& e = E[i1 + static_cast<size_t>(N1) * i2];
      e = e / static_cast<float>(e1 * e2);
    }
  }
}

}  // namespace

// by_table: 1 = tables when the plane allows, 0 = never (the exponential
// path alone, for tests and the benchmark's comparison).
void DensityWith(const image_t& im, float sigma, int R, float* E, bool by_table) {
  const int N1 = im.N1, N2 = im.N2, K = im.K;
  if (N1 <= 0 || N2 <= 0) return;
  if (R <= 0 || K < 0) {
    // A window of the pixel alone or none: nothing to share.
    quickshift_density_literal(im, sigma, R, E);
    return;
  }
  if (by_table && K == 1 && DensityByTable(im, sigma, R, E)) {
    DivideByWindow(im, R, E);
    return;
  }
  const int R1 = std::min(R, N1 - 1);
  DensityFrame f;
  f.N1 = N1;
  f.R1 = R1;
  // Padding for the widest vector: the column-b and diagonal sums run on
  // full float vectors.
  f.layout = column_layout(N1, R1, static_cast<int>(hn::Lanes(hn::ScalableTag<float>())));
  const size_t S = static_cast<size_t>(f.layout.stride);
  std::vector<float> tbuf(S * (2 * R1 + 1), 0.0f);
  f.tbuf = tbuf.data();
  std::vector<float> fa(S * std::max(K, 1), 0.0f), fb(S * std::max(K, 1), 0.0f);
  ExpTerms terms;
  terms.K = K;
  terms.stride = f.layout.stride;
  terms.pad = f.layout.pad;
  terms.den = (sigma + sigma) * sigma;
  terms.fa = terms.fb = fa.data();
  const ColumnLayout layout = f.layout;
  auto load = [&](int col, float* dst) { load_features(im, col, layout, dst); };
  DensityPairs(im, R, terms, f, fa.data(), fb.data(), fb.data(), load, load, E);
  DivideByWindow(im, R, E);
}

void Density(const image_t& im, float sigma, int R, float* E) { DensityWith(im, sigma, R, E, true); }
void DensityByExp(const image_t& im, float sigma, int R, float* E) {
  DensityWith(im, sigma, R, E, false);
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
  // Full float vectors: no double arithmetic here.
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  using VF = hn::Vec<decltype(df)>;
  using VI = hn::Vec<decltype(di)>;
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
        store_link(p, N1, static_cast<float>(i1 + best_1[l]), static_cast<float>(i2 + best_2[l]),
                   best_d[l], map, parents, gaps);
      }
    }
  }
}

// ---------------------------------------------------------------- exponential

void ExpNarrowArray(const float* x, float* y, size_t n) {
  const DF df;
  const size_t L = hn::Lanes(df);
  size_t i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    hn::Vec<DF> y0, y1;
    ExpNarrow2(df, hn::LoadU(df, x + i), hn::LoadU(df, x + i + L), y0, y1);
    hn::StoreU(y0, df, y + i);
    hn::StoreU(y1, df, y + i + L);
  }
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
  void (*density_by_exp)(const image_t&, float, int, float*);
  void (*link)(const image_t&, int, float, const float*, float*, int32_t*, float*);
  void (*exp_narrow)(const float*, float*, size_t);
};

#define KEP_QUICKSHIFT_KERNELS(ns) \
  QuickshiftKernels { &ns::Density, &ns::DensityByExp, &ns::Link, &ns::ExpNarrowArray }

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

void quickshift_density_on(SimdTarget target, const image_t& im, float sigma, int R, float* E,
                           DensityMethod method) {
  const QuickshiftKernels* k = kernels(target);
  if (!k) quickshift_density_literal(im, sigma, R, E);
  else if (method == DensityMethod::kExponential) k->density_by_exp(im, sigma, R, E);
  else k->density(im, sigma, R, E);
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
