// Density terms by look-ups from memory, per Highway target and portable:
// the table's terms, the packed column forms, and the loops that read a
// term as two dependent loads (the pair's class, then the class's entry in
// the row of the spatial step). Every entry was made by the literal
// operations and this target's exact exponential, so a look-up gives the
// bits the literal loop computes. Rows outside the image hold the sentinel
// level, whose terms are +0.0: the offsets a pixel's window does not reach
// add +0.0 (no change to its non-negative sum) and store +0.0. Each pixel
// adds its terms with the offset ascending, the order density_pairs-inl.h
// keeps. Included by the other density_table*-inl.h files, inside
// density_fast.cpp's per-target code.

#if defined(KEP_QUICKSHIFT_DENSITY_TABLE_LOOKUP_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KEP_QUICKSHIFT_DENSITY_TABLE_LOOKUP_INL_H_
#undef KEP_QUICKSHIFT_DENSITY_TABLE_LOOKUP_INL_H_
#else
#define KEP_QUICKSHIFT_DENSITY_TABLE_LOOKUP_INL_H_
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <hwy/highway.h>

#include "quickshift/density_pairs-inl.h"
#include "quickshift/padded_columns.h"
#include "quickshift/quickshift_common.h"

HWY_BEFORE_NAMESPACE();
namespace kep {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace {

// Packed columns, for planes of more levels than the register tables hold:
// a column entry keeps its look-up form in the bits of kLookupMask, the low
// set's pair form (the register tables' index, below 256 for a pair) from
// bit kLowShift, and bit 30 (kNotLow) when the pixel's level is not in the
// low set.
constexpr int kLowShift = 20;
constexpr int32_t kLookupMask = (int32_t{1} << kLowShift) - 1;
constexpr int32_t kNotLow = int32_t{1} << 30;

// The table and the padded level columns of the current pair.
struct TableTerms {
  const int32_t* la;         // padded column of level * (M+1), pixels
  const int32_t* lb;         // padded column of levels, neighbours
  const uint16_t* classes;   // (M+1)^2 classes of the level pairs
  const float* table;        // one row of `nclass` terms per distinct spatial step
  const int32_t* step_row;   // (R2+1)*(2*R1+1): table row of (dj2, dj1)
  int nclass;                // row length: the classes, then the sentinel's +0.0
  // Register form (AVX-512, AVX2; small tables): the class table padded
  // with zeros to class_vectors vectors (RegisterTables); null for look-ups
  // from memory.
  const uint16_t* class_regs;
  int class_vectors;
  int term_vectors;          // 1, 2 or 4 vectors of the row
  // Packed columns: the register form of the low set (its classes, rows and
  // row pointers rowp[2*R1 + 1 ...]), for the pixels and neighbours that lie
  // in it (LowColumn); null otherwise.
  const TableTerms* low = nullptr;

  void set_columns(const int32_t* a, const int32_t* b) {
    la = a;
    lb = b;
  }
};

// The offsets of one block of TableColumn: their table rows stay in the
// second-level cache while every group of rows takes them.
inline int TableBlock(const TableTerms& terms) {
  constexpr size_t kBlockBytes = size_t{96} << 10;
  return static_cast<int>(std::max<size_t>(16, kBlockBytes / (sizeof(float) * terms.nclass)));
}

// The entries of a table row that its vector j holds, of `lanes` floats.
inline unsigned RowLanes(const TableTerms& terms, int j, int lanes) {
  return static_cast<unsigned>(std::min(lanes, std::max(0, terms.nclass - lanes * j)));
}

// Eight pixel rows i..i+7 of one column against the rows of a neighbour
// column, offsets lo..hi (rowp[dj1 + R1] the table row of offset dj1): each
// pixel adds its terms with the offset ascending; kStore also keeps every
// term in the buffer rows for the other column of the pair. Rows outside the
// image hold the sentinel level, whose terms are +0.0, so the offsets a
// pixel's window does not reach add +0.0 (no change to its non-negative sum)
// and store +0.0. Two groups of four lanes by scalar look-ups: a look-up is
// two dependent loads, which the processor overlaps across the eight pixels
// better than vector gathers.
template <bool kStore>
HWY_INLINE void TableRows8(const float* const* rowp, const uint16_t* cls, const int32_t* la,
                           const int32_t* lb, float* e, float* tb, size_t S, int R1, int i, int lo,
                           int hi) {
#if HWY_TARGET != HWY_SCALAR && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const hn::FixedTag<float, 4> d4;
  const hn::FixedTag<int32_t, 4> d4i;
  const hn::FixedTag<uint64_t, 2> d2u;
  auto acc0 = hn::LoadU(d4, e + i), acc1 = hn::LoadU(d4, e + i + 4);
  const auto base0 = hn::LoadU(d4i, la + i), base1 = hn::LoadU(d4i, la + i + 4);
  for (int dj1 = lo; dj1 <= hi; ++dj1) {
    const float* rp = rowp[dj1 + R1];
    // Pair indices by one vector add, read out two to a 64-bit word (the
    // lower lane in the low half).
    const auto s0 = hn::Add(base0, hn::LoadU(d4i, lb + i + dj1));
    const auto s1 = hn::Add(base1, hn::LoadU(d4i, lb + i + 4 + dj1));
    const auto w0 = hn::BitCast(d2u, s0);
    const auto w1 = hn::BitCast(d2u, s1);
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
    if (kStore) {
      float* const tp = tb + static_cast<size_t>(dj1 + R1) * S + i;
      hn::StoreU(F, d4, tp);
      hn::StoreU(G, d4, tp + 4);
    }
    acc0 = hn::Add(acc0, F);
    acc1 = hn::Add(acc1, G);
  }
  hn::StoreU(acc0, d4, e + i);
  hn::StoreU(acc1, d4, e + i + 4);
#else
  for (int l = 0; l < 8; ++l) {
    const uint32_t b = static_cast<uint32_t>(la[i + l]);
    float acc = e[i + l];
    for (int dj1 = lo; dj1 <= hi; ++dj1) {
      const float F = rowp[dj1 + R1][cls[b + static_cast<uint32_t>(lb[i + l + dj1])]];
      if (kStore) tb[static_cast<size_t>(dj1 + R1) * S + i + l] = F;
      acc += F;
    }
    e[i + l] = acc;
  }
#endif
}

// Pixel rows i0..i1-1 (eight at a time, the last eight cut at N1) by
// look-ups from memory, offsets lo..hi where they reach the image.
template <bool kStore>
HWY_INLINE void LookupRange(const float* const* rowp, const uint16_t* cls, const int32_t* la,
                            const int32_t* lb, float* e, float* tb, size_t S, int R1, int N1,
                            int i0, int i1, int lo, int hi) {
  const int end = std::min(i1, N1);
  for (int i = i0; i < end; i += 8) {
    const int ilo = std::max(lo, -(i + 7)), ihi = std::min(hi, N1 - 1 - i);
    if (ilo <= ihi) TableRows8<kStore>(rowp, cls, la, lb, e, tb, S, R1, i, ilo, ihi);
  }
}

// DiagonalStore by look-ups from memory: scalar loads as the other columns
// take them (faster than vector gathers); the entries whose neighbour lies
// outside the image are left as they are.
HWY_INLINE void LookupDiagonal(const DensityFrame& f, const TableTerms& terms) {
  const int R1 = f.R1, N1 = f.N1;
  const size_t S = static_cast<size_t>(f.layout.stride);
  const int pad = f.layout.pad;
  const uint16_t* const cls = terms.classes;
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

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace kep
HWY_AFTER_NAMESPACE();

#endif  // KEP_QUICKSHIFT_DENSITY_TABLE_LOOKUP_INL_H_
