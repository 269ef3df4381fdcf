// Density terms by table, per Highway target, for one plane of at most 256
// distinct values (every gradient image): each (spatial step, level-pair
// class) entry is made by the literal operations and this target's exact
// exponential, so a look-up gives the bits the loop would compute. The
// levels, classes and rows come from density_levels.h, compiled once.
// Included inside density_fast.cpp's per-target code, after
// density_pairs-inl.h and exp_narrow-inl.h.

#if defined(KEP_QUICKSHIFT_DENSITY_TABLE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KEP_QUICKSHIFT_DENSITY_TABLE_INL_H_
#undef KEP_QUICKSHIFT_DENSITY_TABLE_INL_H_
#else
#define KEP_QUICKSHIFT_DENSITY_TABLE_INL_H_
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <hwy/highway.h>

#include "parallel/parallel_for.h"
#include "quickshift/density_levels.h"
#include "quickshift/padded_columns.h"
#include "quickshift/quickshift_common.h"

HWY_BEFORE_NAMESPACE();
namespace kep {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace {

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

  void set_columns(const int32_t* a, const int32_t* b) {
    la = a;
    lb = b;
  }
};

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
    const int32_t b = la[i + l];
    float acc = e[i + l];
    for (int dj1 = lo; dj1 <= hi; ++dj1) {
      const float F = rowp[dj1 + R1][cls[b + lb[i + l + dj1]]];
      if (kStore) tb[static_cast<size_t>(dj1 + R1) * S + i + l] = F;
      acc += F;
    }
    e[i + l] = acc;
  }
#endif
}

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2
#define KEP_REGISTER_TABLES_ 1
// Small tables held in vector registers: a term's two look-ups are permutes,
// a vector of pixels at once. A pair index sits in the low byte of its 32-bit
// lane, zeros above; entry 0 of the class table (the pair of level 0 with
// itself) is class 0, so the byte or 16-bit permute leaves the lane holding
// the class alone.
using RD = hn::ScalableTag<float>;
using RDI = hn::RebindToSigned<RD>;
using RV = hn::Vec<RD>;
using RVI = hn::Vec<RDI>;

// The entries of a table row that its vector j holds, of `lanes` floats.
inline unsigned RowLanes(const TableTerms& terms, int j, int lanes) {
  return static_cast<unsigned>(std::min(lanes, std::max(0, terms.nclass - lanes * j)));
}

#if HWY_TARGET == HWY_AVX3
// AVX-512: class tables of up to 64, 128, 256 entries in kC = 2, 4, 8
// vectors of 32 uint16; rows of up to 16, 32, 64 entries in kT = 1, 2, 4.
#define KEP_REGISTER_FORMS_(X) X(2, 1) X(2, 2) X(2, 4) X(4, 1) X(4, 2) X(4, 4) X(8, 1) X(8, 2) X(8, 4)
constexpr int kClassLanes = 32;
constexpr int kClassBounds[3] = {64, 128, 256};

template <int kC, int kT>
struct RegisterTables {
  __m512i c[kC];
  __mmask16 row_mask[kT];
  __m512 t[kT];

  explicit RegisterTables(const TableTerms& terms) {
    for (int j = 0; j < kC; ++j) c[j] = _mm512_loadu_si512(terms.class_regs + 32 * j);
    for (int j = 0; j < kT; ++j) row_mask[j] = static_cast<__mmask16>((1u << RowLanes(terms, j, 16)) - 1);
  }
  // The row's vectors hold its nclass floats alone: the lanes past its end
  // are not read.
  HWY_INLINE void load_row(const float* rp) {
    for (int j = 0; j < kT; ++j) t[j] = _mm512_maskz_loadu_ps(row_mask[j], rp + 16 * j);
  }
  HWY_INLINE __m512i class_of(__m512i idx) const {
    const __m512i r0 = _mm512_permutex2var_epi16(c[0], idx, c[1]);
    if (kC == 2) return r0;
    const __mmask32 bit6 = _mm512_test_epi16_mask(idx, _mm512_set1_epi16(64));
    const __m512i lo = _mm512_mask_blend_epi16(bit6, r0, _mm512_permutex2var_epi16(c[2], idx, c[3]));
    if (kC == 4) return lo;
    const __m512i hi = _mm512_mask_blend_epi16(bit6, _mm512_permutex2var_epi16(c[4], idx, c[5]),
                                               _mm512_permutex2var_epi16(c[6], idx, c[7]));
    return _mm512_mask_blend_epi16(_mm512_test_epi16_mask(idx, _mm512_set1_epi16(128)), lo, hi);
  }
  // The terms of a vector of pair indices from the row loaded last.
  HWY_INLINE RV term(RVI idx) const {
    const __m512i k = class_of(idx.raw);
    if (kT == 1) return RV{_mm512_permutexvar_ps(k, t[0])};
    const __m512 r0 = _mm512_permutex2var_ps(t[0], k, t[1]);
    if (kT == 2) return RV{r0};
    return RV{_mm512_mask_blend_ps(_mm512_test_epi32_mask(k, _mm512_set1_epi32(32)), r0,
                                   _mm512_permutex2var_ps(t[2], k, t[3]))};
  }
};
#else
// AVX2: class tables of up to 16, 32, 64 entries in kC = 1, 2, 4 byte
// shuffles of 16 entries; rows of up to 8, 16, 32 entries in kT = 1, 2, 4.
// A blend takes the high bit of each byte (or lane), where a shift puts the
// index bit that chooses.
#define KEP_REGISTER_FORMS_(X) X(1, 1) X(1, 2) X(1, 4) X(2, 1) X(2, 2) X(2, 4) X(4, 1) X(4, 2) X(4, 4)
constexpr int kClassLanes = 16;
constexpr int kClassBounds[3] = {16, 32, 64};

template <int kC, int kT>
struct RegisterTables {
  __m256i c[kC];
  __m256i row_mask[kT];
  __m256 t[kT];

  explicit RegisterTables(const TableTerms& terms) {
    for (int j = 0; j < kC; ++j) {
      const uint16_t* const p = terms.class_regs + 16 * j;
      const __m128i bytes = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)));
      c[j] = _mm256_broadcastsi128_si256(bytes);
    }
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int j = 0; j < kT; ++j)
      row_mask[j] = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(RowLanes(terms, j, 8))), lane);
  }
  HWY_INLINE void load_row(const float* rp) {
    for (int j = 0; j < kT; ++j) t[j] = _mm256_maskload_ps(rp + 8 * j, row_mask[j]);
  }
  HWY_INLINE __m256i class_of(__m256i idx) const {
    const __m256i r0 = _mm256_shuffle_epi8(c[0], idx);
    if (kC == 1) return r0;
    const __m256i bit4 = _mm256_slli_epi16(idx, 3);
    const __m256i lo = _mm256_blendv_epi8(r0, _mm256_shuffle_epi8(c[1], idx), bit4);
    if (kC == 2) return lo;
    const __m256i hi = _mm256_blendv_epi8(_mm256_shuffle_epi8(c[2], idx),
                                          _mm256_shuffle_epi8(c[3], idx), bit4);
    return _mm256_blendv_epi8(lo, hi, _mm256_slli_epi16(idx, 2));
  }
  HWY_INLINE RV term(RVI idx) const {
    const __m256i k = class_of(idx.raw);
    const __m256 r0 = _mm256_permutevar8x32_ps(t[0], k);
    if (kT == 1) return RV{r0};
    const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(k, 28));
    const __m256 lo = _mm256_blendv_ps(r0, _mm256_permutevar8x32_ps(t[1], k), bit3);
    if (kT == 2) return RV{lo};
    const __m256 hi = _mm256_blendv_ps(_mm256_permutevar8x32_ps(t[2], k),
                                       _mm256_permutevar8x32_ps(t[3], k), bit3);
    return RV{_mm256_blendv_ps(lo, hi, _mm256_castsi256_ps(_mm256_slli_epi32(k, 27)))};
  }
};
#endif

// TableColumn by permutes: kGroups vectors of pixel rows from row i share
// each table row loaded; the offsets that reach the image for any of their
// rows ascending, each pixel's terms added in that order (offsets past a
// vector's reach add and store +0.0, the sentinel's terms).
template <bool kStore, int kGroups, class Tables>
HWY_INLINE void RegisterRows(const Tables& tables, const float* const* rowp, const int32_t* la,
                             const int32_t* lb, float* e, float* tb, size_t S, int R1, int N1,
                             int i) {
  const RD d;
  const RDI di;
  const int L = static_cast<int>(hn::Lanes(d));
  Tables regs = tables;
  const int lo = std::max(-R1, -(i + L * kGroups - 1)), hi = std::min(R1, N1 - 1 - i);
  RV acc[kGroups];
  RVI base[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    acc[g] = hn::LoadU(d, e + i + L * g);
    base[g] = hn::LoadU(di, la + i + L * g);
  }
  for (int dj1 = lo; dj1 <= hi; ++dj1) {
    regs.load_row(rowp[dj1 + R1]);
    for (int g = 0; g < kGroups; ++g) {
      const RV F = regs.term(hn::Add(base[g], hn::LoadU(di, lb + i + L * g + dj1)));
      if (kStore) hn::StoreU(F, d, tb + static_cast<size_t>(dj1 + R1) * S + i + L * g);
      acc[g] = hn::Add(acc[g], F);
    }
  }
  for (int g = 0; g < kGroups; ++g) hn::StoreU(acc[g], d, e + i + L * g);
}

template <bool kStore, int kC, int kT>
HWY_NOINLINE void RegisterColumn(const DensityFrame& f, const TableTerms& terms,
                                 const float* const* rowp, float* ea) {
  const int R1 = f.R1, N1 = f.N1;
  const size_t S = static_cast<size_t>(f.layout.stride);
  const int pad = f.layout.pad;
  const int L = static_cast<int>(hn::Lanes(RD()));
  const RegisterTables<kC, kT> regs(terms);
  const int32_t* const la = terms.la + pad;
  const int32_t* const lb = terms.lb + pad;
  float* const e = ea + pad;
  float* const tb = kStore ? f.tbuf + pad : nullptr;
  int i = 0;
  for (; i + L < N1; i += 2 * L) RegisterRows<kStore, 2>(regs, rowp, la, lb, e, tb, S, R1, N1, i);
  if (i < N1) RegisterRows<kStore, 1>(regs, rowp, la, lb, e, tb, S, R1, N1, i);
}

// DiagonalStore by permutes; the last vector's store masked to the pixels
// whose neighbour is in the image.
template <int kC, int kT>
HWY_NOINLINE void RegisterDiagonal(const DensityFrame& f, const TableTerms& terms) {
  const int R1 = f.R1, N1 = f.N1;
  const size_t S = static_cast<size_t>(f.layout.stride);
  const int pad = f.layout.pad;
  const RD d;
  const RDI di;
  const int L = static_cast<int>(hn::Lanes(d));
  RegisterTables<kC, kT> regs(terms);
  const int32_t* const la = terms.la + pad;
  for (int o = 0; o <= R1; ++o) {
    regs.load_row(terms.table + static_cast<size_t>(terms.step_row[o + R1]) * terms.nclass);
    const int32_t* const lp = terms.lb + pad + o;
    float* const tp = f.tbuf + pad + static_cast<size_t>(o + R1) * S;
    const int hi = N1 - o;
    for (int i = 0; i < hi; i += L) {
      const RV F = regs.term(hn::Add(hn::LoadU(di, la + i), hn::LoadU(di, lp + i)));
      if (i + L <= hi)
        hn::StoreU(F, d, tp + i);
      else
        hn::BlendedStore(F, hn::FirstN(d, static_cast<size_t>(hi - i)), d, tp + i);
    }
  }
}

template <bool kStore>
void RegisterColumnOfForm(const DensityFrame& f, const TableTerms& terms, const float* const* rowp,
                          float* ea) {
  switch (terms.class_vectors * 8 + terms.term_vectors) {
#define KEP_COLUMN_FORM_(kc, kt) \
  case kc * 8 + kt:              \
    return RegisterColumn<kStore, kc, kt>(f, terms, rowp, ea);
    KEP_REGISTER_FORMS_(KEP_COLUMN_FORM_)
#undef KEP_COLUMN_FORM_
  }
}

void RegisterDiagonalOfForm(const DensityFrame& f, const TableTerms& terms) {
  switch (terms.class_vectors * 8 + terms.term_vectors) {
#define KEP_DIAGONAL_FORM_(kc, kt) \
  case kc * 8 + kt:                \
    return RegisterDiagonal<kc, kt>(f, terms);
    KEP_REGISTER_FORMS_(KEP_DIAGONAL_FORM_)
#undef KEP_DIAGONAL_FORM_
  }
}
#undef KEP_REGISTER_FORMS_

// The register form for a plane of M levels and C1 row entries, when its
// tables fit: the class table's vectors (0: they do not) and the row's.
void RegisterForm(int M1, int C1, int& class_vectors, int& term_vectors) {
  const int pairs = M1 * M1;
  const int row_lanes = static_cast<int>(hn::Lanes(RD()));
  class_vectors = 0;
  for (int k = 0; k < 3 && !class_vectors; ++k)
    if (pairs <= kClassBounds[k]) class_vectors = kClassBounds[k] / kClassLanes;
  term_vectors = C1 <= row_lanes ? 1 : C1 <= 2 * row_lanes ? 2 : 4;
  if (C1 > 4 * row_lanes) class_vectors = 0;
}
#endif  // HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2

// The table terms of pixel column la against neighbour column lb into the
// pixels' padded sums ea and (kStore) the buffer, eight pixel rows at a
// time; each group runs the offsets that reach the image for any of its
// rows. The offsets go in blocks whose table rows stay in the second-level
// cache while every group takes them; each pixel still adds its terms with
// the offset ascending. Kept out of line: inlined into the pair loop, its
// inner loop loses registers to the caller's state.
template <bool kStore>
HWY_NOINLINE void TableColumn(const DensityFrame& f, const TableTerms& terms, const float* const* rowp,
                 float* ea) {
#ifdef KEP_REGISTER_TABLES_
  if (terms.class_regs) return RegisterColumnOfForm<kStore>(f, terms, rowp, ea);
#endif
  const int R1 = f.R1, N1 = f.N1;
  const size_t S = static_cast<size_t>(f.layout.stride);
  const int pad = f.layout.pad;
  float* const tb = kStore ? f.tbuf + pad : nullptr;
  constexpr size_t kBlockBytes = size_t{96} << 10;
  const int block =
      static_cast<int>(std::max<size_t>(16, kBlockBytes / (sizeof(float) * terms.nclass)));
  for (int d0 = -R1; d0 <= R1; d0 += block) {
    const int d1 = std::min(R1, d0 + block - 1);
    for (int i = 0; i < N1; i += 8) {
      const int lo = std::max(d0, -(i + 7)), hi = std::min(d1, N1 - 1 - i);
      if (lo > hi) continue;
      TableRows8<kStore>(rowp, terms.classes, terms.la + pad, terms.lb + pad, ea + pad, tb, S, R1,
                         i, lo, hi);
    }
  }
}

// Pair of distinct columns a < b = a + dj2 by table: adds the terms to column
// a (ea) and stores them in the buffer for column b.
void PairTerms(const DensityFrame& f, const TableTerms& terms, float* ea, int dj2) {
  const int R1 = f.R1;
  const int32_t* const rows = terms.step_row + static_cast<size_t>(dj2) * (2 * R1 + 1);
  const float** const rowp = f.rowp;
  for (int k = 0; k <= 2 * R1; ++k)
    rowp[k] = terms.table + static_cast<size_t>(rows[k]) * terms.nclass;
  TableColumn<true>(f, terms, rowp, ea);
}

// The pair (b, b), first half, by table look-ups: scalar loads as the other
// columns take them (faster than vector gathers). Entries whose neighbour
// lies outside the image are not written: they hold +0.0, as the pairs of
// distinct columns leave them.
void DiagonalStore(const DensityFrame& f, const TableTerms& terms) {
#ifdef KEP_REGISTER_TABLES_
  if (terms.class_regs) return RegisterDiagonalOfForm(f, terms);
#endif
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

// The window sums of every pixel by table (not yet divided by the window
// sizes); N1, N2 and R positive. Returns false, with E untouched, when the
// plane has more than 256 distinct values or no table fits its allowance.
// registers: small tables may be held in vector registers where the target
// has them (otherwise every term is read from memory).
bool DensitySumsByTable(const image_t& im, float sigma, int R, float* E, bool per_column_step,
                        bool registers, unsigned threads) {
  const int N1 = im.N1, N2 = im.N2;
  const size_t n = static_cast<size_t>(N1) * N2;
  const int R1 = std::min(R, N1 - 1), R2 = std::min(R, N2 - 1);
  DensityLevels levels;
  if (!density_levels(im.I, n, levels, threads)) return false;
  const TableRows form = density_table_rows(levels, n, R1, R2, per_column_step);
  if (form == TableRows::kNone) return false;
  const int M = levels.M, M1 = M + 1;
  const int C = levels.classes_count();
  const int C1 = levels.row_length();
  const float den = (sigma + sigma) * sigma;

  const hn::ScalableTag<float> dw;
  // Padding for the widest vector and for the look-ups' eight-row groups.
  const int W = std::max(static_cast<int>(hn::Lanes(dw)), 8);
  DensityFrame f;
  f.N1 = N1;
  f.R1 = R1;
  f.tbuf = nullptr;
  f.layout = column_layout(N1, R1, W);
  const size_t S = static_cast<size_t>(f.layout.stride);
  const int pad = f.layout.pad;

  TableTerms terms;
  terms.classes = levels.classes.data();
  terms.table = nullptr;
  terms.step_row = levels.step_row.data();
  terms.nclass = C1;
  terms.la = terms.lb = nullptr;
  terms.class_regs = nullptr;
  terms.class_vectors = terms.term_vectors = 0;
#ifdef KEP_REGISTER_TABLES_
  std::vector<uint16_t> class_regs;
  if (registers) RegisterForm(M1, C1, terms.class_vectors, terms.term_vectors);
  if (terms.class_vectors) {
    class_regs.assign(static_cast<size_t>(kClassLanes) * terms.class_vectors, 0);
    std::copy(levels.classes.begin(), levels.classes.end(), class_regs.begin());
    terms.class_regs = class_regs.data();
  }
#else
  (void)registers;
#endif

  // The pixel column holds level * (M+1) (the row of the class table), the
  // neighbour column the level; rows outside the image the sentinel's.
  auto load_scaled = [&](int col, int32_t* dst) {
    const uint8_t* lv = levels.level_of.data() + static_cast<size_t>(N1) * col;
    for (int r = 0; r < N1; ++r) dst[pad + r] = static_cast<int32_t>(lv[r]) * M1;
  };
  auto load_plain = [&](int col, int32_t* dst) {
    const uint8_t* lv = levels.level_of.data() + static_cast<size_t>(N1) * col;
    for (int r = 0; r < N1; ++r) dst[pad + r] = lv[r];
  };
  // A table row of step s: (float)exp((double)(-(0 + (float)s + q_c) / den))
  // for every class c by the exact exponential of this target, then +0.0.
  auto make_row = [&](int32_t s, float* out, float* x) {
    density_table_arguments(levels, s, den, x);
    ExpNarrowArray(x, out, C);
    out[C] = 0.0f;
  };

  if (form == TableRows::kWhole) {
    std::vector<float> table(levels.rows() * static_cast<size_t>(C1));
    parallel_for(threads, levels.rows(), 16, [&](size_t r0, size_t r1) {
      std::vector<float> x(C);
      for (size_t r = r0; r < r1; ++r)
        make_row(levels.row_step[r], table.data() + r * C1, x.data());
    });
    terms.table = table.data();
    // The diagonal pair takes its pixels from a third column in the pixel form.
    DensityPairs(im, R, terms, f, S, true, M * M1, M, load_scaled, load_plain, E, threads);
    return true;
  }

  const size_t row_floats = static_cast<size_t>(R1 + 1) * C1;
  std::vector<float> rows[2] = {std::vector<float>(row_floats), std::vector<float>(row_floats)};
  const unsigned parts = part_count(static_cast<size_t>(N2), threads, 1);
  struct Scratch {
    std::vector<int32_t> ca, cb;
    std::vector<float> e, x;
    std::vector<const float*> rowp;
  };
  std::vector<Scratch> scratch(parts);
  for (Scratch& s : scratch) {
    s.ca.assign(S, M * M1);
    s.cb.assign(S, M);
    s.e.assign(S, 0.0f);
    s.x.resize(C);
    s.rowp.resize(2 * R1 + 1);
  }
  for (int k = 0; k <= 2 * R2 + 1; ++k) {
    const int make = k <= 2 * R2 ? k - R2 : 0;  // step whose rows this round makes
    const int add = k - 1 - R2;                 // step whose terms it adds
    float* const made = rows[k % 2].data();
    const float* const ready = rows[(k + 1) % 2].data();
    parallel_parts(parts, static_cast<size_t>(N2), 1, [&](unsigned part, size_t c0, size_t c1) {
      Scratch& s = scratch[part];
      if (k == 0)
        std::fill(E + static_cast<size_t>(N1) * c0, E + static_cast<size_t>(N1) * c1, 0.0f);
      if (k <= 2 * R2) {
        const size_t a0 = part_begin(static_cast<size_t>(R1) + 1, parts, part);
        const size_t a1 = part_begin(static_cast<size_t>(R1) + 1, parts, part + 1);
        for (size_t a = a0; a < a1; ++a)
          make_row(static_cast<int32_t>(a * a) + make * make, made + a * C1, s.x.data());
      }
      if (k == 0) return;
      for (int dj1 = -R1; dj1 <= R1; ++dj1)
        s.rowp[dj1 + R1] = ready + static_cast<size_t>(std::abs(dj1)) * C1;
      TableTerms t = terms;
      t.la = s.ca.data();
      t.lb = s.cb.data();
      const int lo = std::max(static_cast<int>(c0), -add);
      const int hi = std::min(static_cast<int>(c1), N2 - add);
      for (int c = lo; c < hi; ++c) {
        load_scaled(c, s.ca.data());
        load_plain(c + add, s.cb.data());
        float* const Ec = E + static_cast<size_t>(N1) * c;
        std::memcpy(s.e.data() + pad, Ec, sizeof(float) * N1);
        TableColumn<false>(f, t, s.rowp.data(), s.e.data());
        std::memcpy(Ec, s.e.data() + pad, sizeof(float) * N1);
      }
    });
  }
  return true;
}

#undef KEP_REGISTER_TABLES_

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace kep
HWY_AFTER_NAMESPACE();

#endif  // KEP_QUICKSHIFT_DENSITY_TABLE_INL_H_
