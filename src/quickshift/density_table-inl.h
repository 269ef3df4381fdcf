// Density terms by table, per Highway target, for one plane of at most 256
// distinct values (every gradient image): each (spatial step, level-pair
// class) entry is made by the literal operations and this target's exact
// exponential, so a look-up gives the bits the loop would compute. The
// levels, classes and rows come from density_levels.h, compiled once. Small
// tables live in vector registers (AVX-512, AVX2); a plane of more levels
// keeps its most frequent ones there (the low set, MixedColumn).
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

#include "base/parallel_for.h"
#include "quickshift/density_levels.h"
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
// low set. In the sum of a pixel's and a neighbour's entries (taken
// unsigned) bits 30 and 31 (kPairNotLow) are both clear exactly when both
// levels are in it.
constexpr int kLowShift = 20;
constexpr int32_t kLookupMask = (int32_t{1} << kLowShift) - 1;
constexpr int32_t kNotLow = int32_t{1} << 30;
constexpr int32_t kPairNotLow = static_cast<int32_t>(0xC0000000u);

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
  // in it (MixedColumn); null otherwise.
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

// Eight pixel rows i..i+7 of one column against the rows of a neighbour
// column, offsets lo..hi (rowp[dj1 + R1] the table row of offset dj1): each
// pixel adds its terms with the offset ascending; kStore also keeps every
// term in the buffer rows for the other column of the pair. Rows outside the
// image hold the sentinel level, whose terms are +0.0, so the offsets a
// pixel's window does not reach add +0.0 (no change to its non-negative sum)
// and store +0.0. Two groups of four lanes by scalar look-ups: a look-up is
// two dependent loads, which the processor overlaps across the eight pixels
// better than vector gathers.
template <bool kStore, bool kPacked = false>
HWY_INLINE void TableRows8(const float* const* rowp, const uint16_t* cls, const int32_t* la,
                           const int32_t* lb, float* e, float* tb, size_t S, int R1, int i, int lo,
                           int hi) {
#if HWY_TARGET != HWY_SCALAR && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const hn::FixedTag<float, 4> d4;
  const hn::FixedTag<int32_t, 4> d4i;
  const hn::FixedTag<uint64_t, 2> d2u;
  auto acc0 = hn::LoadU(d4, e + i), acc1 = hn::LoadU(d4, e + i + 4);
  const auto base0 = hn::LoadU(d4i, la + i), base1 = hn::LoadU(d4i, la + i + 4);
  const auto lookup = hn::Set(d4i, kPacked ? kLookupMask : -1);
  for (int dj1 = lo; dj1 <= hi; ++dj1) {
    const float* rp = rowp[dj1 + R1];
    // Pair indices by one vector add, read out two to a 64-bit word (the
    // lower lane in the low half).
    auto s0 = hn::Add(base0, hn::LoadU(d4i, lb + i + dj1));
    auto s1 = hn::Add(base1, hn::LoadU(d4i, lb + i + 4 + dj1));
    if (kPacked) {
      s0 = hn::And(s0, lookup);
      s1 = hn::And(s1, lookup);
    }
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
  const uint32_t lookup = kPacked ? kLookupMask : ~0u;
  for (int l = 0; l < 8; ++l) {
    const uint32_t b = static_cast<uint32_t>(la[i + l]);
    float acc = e[i + l];
    for (int dj1 = lo; dj1 <= hi; ++dj1) {
      const float F = rowp[dj1 + R1][cls[(b + static_cast<uint32_t>(lb[i + l + dj1])) & lookup]];
      if (kStore) tb[static_cast<size_t>(dj1 + R1) * S + i + l] = F;
      acc += F;
    }
    e[i + l] = acc;
  }
#endif
}

// Pixel rows i0..i1-1 (eight at a time, the last eight cut at N1) by
// look-ups from memory, offsets lo..hi where they reach the image.
template <bool kStore, bool kPacked>
HWY_INLINE void LookupRange(const float* const* rowp, const uint16_t* cls, const int32_t* la,
                            const int32_t* lb, float* e, float* tb, size_t S, int R1, int N1,
                            int i0, int i1, int lo, int hi) {
  const int end = std::min(i1, N1);
  for (int i = i0; i < end; i += 8) {
    const int ilo = std::max(lo, -(i + 7)), ihi = std::min(hi, N1 - 1 - i);
    if (ilo <= ihi) TableRows8<kStore, kPacked>(rowp, cls, la, lb, e, tb, S, R1, i, ilo, ihi);
  }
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

// The look-ups from memory that packed columns fall back to.
struct Lookups {
  const float* const* rowp;  // table rows by offset
  const uint16_t* classes;
};

// The lanes `outside` of F looked up from memory instead, from their pair
// index sums.
HWY_INLINE RV LookUpLanes(RV F, RVI sum, hn::Mask<RDI> outside, const float* rp,
                          const uint16_t* classes) {
  const RDI di;
  alignas(64) int32_t lanes[hn::MaxLanes(di)];
  uint8_t bytes[8] = {};
  hn::Store(sum, di, lanes);
  hn::StoreMaskBits(di, outside, bytes);
  uint64_t bits;
  std::memcpy(&bits, bytes, sizeof bits);
  // Each lane by a broadcast into it alone (no store and reload of F).
  auto r = F.raw;
#if HWY_TARGET == HWY_AVX3
  for (; bits; bits &= bits - 1) {
    const int l = __builtin_ctzll(bits);
    r = _mm512_mask_broadcastss_ps(r, static_cast<__mmask16>(1u << l),
                                   _mm_set_ss(rp[classes[lanes[l] & kLookupMask]]));
  }
#else
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (; bits; bits &= bits - 1) {
    const int l = __builtin_ctzll(bits);
    const __m256 one = _mm256_castsi256_ps(_mm256_cmpeq_epi32(lane, _mm256_set1_epi32(l)));
    r = _mm256_blendv_ps(r, _mm256_set1_ps(rp[classes[lanes[l] & kLookupMask]]), one);
  }
#endif
  return RV{r};
}

// TableColumn by permutes: kGroups vectors of pixel rows from row i share
// each table row loaded; the offsets of d0..d1 that reach the image for any
// of their rows ascending, each pixel's terms added in that order (offsets
// past a vector's reach add and store +0.0, the sentinel's terms). kPacked:
// the index is the low set's pair form of packed columns; kPatched: with
// the lanes whose pair is not in the low set looked up from memory
// (`lookups`) at each offset.
template <bool kStore, int kGroups, class Tables, bool kPacked = false, bool kPatched = false>
HWY_INLINE void RegisterRows(const Tables& tables, const float* const* rowp, const int32_t* la,
                             const int32_t* lb, float* e, float* tb, size_t S, int R1, int N1,
                             int i, int d0, int d1, const Lookups* lookups = nullptr) {
  const RD d;
  const RDI di;
  const hn::RebindToUnsigned<RDI> du;
  const int L = static_cast<int>(hn::Lanes(d));
  Tables regs = tables;
  const int lo = std::max(d0, -(i + L * kGroups - 1)), hi = std::min(d1, N1 - 1 - i);
  RV acc[kGroups];
  RVI base[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    acc[g] = hn::LoadU(d, e + i + L * g);
    base[g] = hn::LoadU(di, la + i + L * g);
  }
  for (int dj1 = lo; dj1 <= hi; ++dj1) {
    regs.load_row(rowp[dj1 + R1]);
    for (int g = 0; g < kGroups; ++g) {
      const RVI sum = hn::Add(base[g], hn::LoadU(di, lb + i + L * g + dj1));
      RV F = regs.term(kPacked ? hn::BitCast(di, hn::ShiftRight<kLowShift>(hn::BitCast(du, sum)))
                               : sum);
      if (kPatched) {
        const auto outside = hn::Ne(hn::And(sum, hn::Set(di, kPairNotLow)), hn::Zero(di));
        if (!hn::AllFalse(di, outside))
          F = LookUpLanes(F, sum, outside, lookups->rowp[dj1 + R1], lookups->classes);
      }
      if (kStore) hn::StoreU(F, d, tb + static_cast<size_t>(dj1 + R1) * S + i + L * g);
      acc[g] = hn::Add(acc[g], F);
    }
  }
  for (int g = 0; g < kGroups; ++g) hn::StoreU(acc[g], d, e + i + L * g);
}

// RegisterRows for packed columns where some pixels or neighbours lie
// outside the low set. Out of line, so that the loop without look-ups
// keeps its registers.
template <bool kStore, int kGroups, class Tables>
HWY_NOINLINE void PatchedRows(const Tables& tables, const float* const* lowp,
                              const Lookups& lookups, const int32_t* la, const int32_t* lb,
                              float* e, float* tb, size_t S, int R1, int N1, int i, int d0,
                              int d1) {
  RegisterRows<kStore, kGroups, Tables, true, true>(tables, lowp, la, lb, e, tb, S, R1, N1, i, d0,
                                                    d1, &lookups);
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
  for (; i + L < N1; i += 2 * L)
    RegisterRows<kStore, 2>(regs, rowp, la, lb, e, tb, S, R1, N1, i, -R1, R1);
  if (i < N1) RegisterRows<kStore, 1>(regs, rowp, la, lb, e, tb, S, R1, N1, i, -R1, R1);
}

// The pixels of the vector of rows from i of the packed column la outside
// the low set (rows outside the image hold the sentinel, which is in it).
HWY_INLINE size_t NotLowPixels(const int32_t* la, int i) {
  const RDI di;
  return hn::CountTrue(di, hn::TestBit(hn::LoadU(di, la + i), hn::Set(di, kNotLow)));
}

// A vector with at most this many pixels outside the low set takes the
// register tables, those pixels' lanes looked up from memory at every offset.
constexpr size_t kPatchedPixels = 3;

// What the rows of one MixedColumn call share.
template <class Tables>
struct MixedRows {
  const Tables* regs;
  const float* const* lowp;  // the low set's rows by offset
  Lookups lookups;           // the table's rows by offset and its classes
  const int32_t* la;
  const int32_t* lb;
  const int32_t* next;  // first neighbour row from each row on outside the low set
  float* e;
  float* tb;
  size_t S;
  int R1, N1;
};

// Rows i..i+rows-1 by look-ups from memory, offsets lo..hi; out of line.
template <bool kStore, class Tables>
HWY_NOINLINE void LookupRows(const MixedRows<Tables>& m, int i, int rows, int lo, int hi) {
  LookupRange<kStore, true>(m.lookups.rowp, m.lookups.classes, m.la, m.lb, m.e, m.tb, m.S, m.R1,
                            m.N1, i, i + rows, lo, hi);
}

// The rows of neighbours from k to end (not included) outside the low set.
inline int NotLowRows(const int32_t* next, int k, int end) {
  int count = 0;
  for (int r = next[k]; r < end; r = next[r + 1]) ++count;
  return count;
}

// kGroups vectors of rows from i, their pixels all in the low set, offsets
// d0..d1: the runs of offsets whose neighbour rows all lie in it too by the
// register tables; the others by them too with the lanes outside it looked
// up from memory (PatchedRows) when those are few, else by look-ups alone.
template <bool kStore, int kGroups, class Tables>
HWY_INLINE void LowRuns(const MixedRows<Tables>& m, int i, int d0, int d1) {
  const int G = kGroups * static_cast<int>(hn::Lanes(RD()));
  const int lo = std::max(d0, -(i + G - 1)), hi = std::min(d1, m.N1 - 1 - i);
  const int32_t* const next = m.next;
  for (int dj = lo; dj <= hi;) {
    const int r = next[i + dj];
    int last;
    if (r >= i + dj + G) {
      // Neighbour rows from i+dj on all in the low set until row r.
      last = std::min(hi, r - G - i);
      RegisterRows<kStore, kGroups, Tables, true>(*m.regs, m.lowp, m.la, m.lb, m.e, m.tb, m.S, m.R1,
                                                  m.N1, i, dj, last);
    } else {
      // The offsets whose neighbour rows hold row r, and those of the rows
      // outside after it while their offsets touch (one call for them all).
      last = r - i;
      while (last < hi && next[i + last + 1] < i + last + 1 + G) last = next[i + last + 1] - i;
      last = std::min(last, hi);
      // A neighbour row outside the low set is one lane of a vector at about
      // G offsets: few such rows for the run's offsets, few look-ups.
      if (2 * NotLowRows(next, i + dj, i + last + G) <= last - dj + 1)
        PatchedRows<kStore, kGroups>(*m.regs, m.lowp, m.lookups, m.la, m.lb, m.e, m.tb, m.S, m.R1,
                                     m.N1, i, dj, last);
      else
        LookupRows<kStore>(m, i, G, dj, last);
    }
    dj = last + 1;
  }
}

// TableColumn for packed columns: a vector of pixel rows all in the low set
// takes the runs of offsets whose neighbours are too by its register tables
// (rowp[2*R1 + 1 ...], their row pointers); one with at most kPatchedPixels
// pixels outside it takes them with those lanes looked up from memory; the
// rest goes by look-ups from memory. All keep each pixel's offsets
// ascending. On a photograph's gradient most pixels take one of a few low
// levels (its smooth regions): at sigma 6 on 512 x 512 three quarters of
// the terms came from registers, and the density took 0.6 of the time by
// look-ups alone.
template <bool kStore, int kC, int kT>
HWY_NOINLINE void MixedColumn(const DensityFrame& f, const TableTerms& terms,
                              const float* const* rowp, float* ea) {
  using Tables = RegisterTables<kC, kT>;
  const int R1 = f.R1, N1 = f.N1;
  const int pad = f.layout.pad;
  const int L = static_cast<int>(hn::Lanes(RD()));
  const Tables regs(*terms.low);
  MixedRows<Tables> m;
  m.regs = &regs;
  m.lowp = rowp + 2 * R1 + 1;
  m.lookups = Lookups{rowp, terms.classes};
  m.S = static_cast<size_t>(f.layout.stride);
  m.la = terms.la + pad;
  m.lb = terms.lb + pad;
  m.next = terms.lb + m.S + pad;
  m.e = ea + pad;
  m.tb = kStore ? f.tbuf + pad : nullptr;
  m.R1 = R1;
  m.N1 = N1;
  const int block = TableBlock(terms);
  for (int d0 = -R1; d0 <= R1; d0 += block) {
    const int d1 = std::min(R1, d0 + block - 1);
    for (int i = 0; i < N1; i += 2 * L) {
      const size_t out0 = NotLowPixels(m.la, i);
      const size_t out1 = i + L < N1 ? NotLowPixels(m.la, i + L) : 0;
      if (!out0 && !out1 && i + L < N1) {
        LowRuns<kStore, 2>(m, i, d0, d1);
        continue;
      }
      for (int h = 0; h < 2 && i + h * L < N1; ++h) {
        const int k = i + h * L;
        const size_t out = h ? out1 : out0;
        if (!out)
          LowRuns<kStore, 1>(m, k, d0, d1);
        else if (out <= kPatchedPixels)
          PatchedRows<kStore, 1>(regs, m.lowp, m.lookups, m.la, m.lb, m.e, m.tb, m.S, R1, N1, k,
                                 d0, d1);
        else
          LookupRows<kStore>(m, k, L, d0, d1);
      }
    }
  }
}

// DiagonalStore by permutes; the last vector's store masked to the pixels
// whose neighbour is in the image.
// kPacked: the low set's tables for the vectors whose pixels and neighbours
// all lie in it, look-ups from memory for the others.
template <int kC, int kT, bool kPacked = false>
HWY_NOINLINE void RegisterDiagonal(const DensityFrame& f, const TableTerms& terms) {
  const int R1 = f.R1, N1 = f.N1;
  const size_t S = static_cast<size_t>(f.layout.stride);
  const int pad = f.layout.pad;
  const RD d;
  const RDI di;
  const int L = static_cast<int>(hn::Lanes(d));
  const TableTerms& regs_terms = kPacked ? *terms.low : terms;
  RegisterTables<kC, kT> regs(regs_terms);
  const int32_t* const la = terms.la + pad;
  for (int o = 0; o <= R1; ++o) {
    const size_t row = static_cast<size_t>(terms.step_row[o + R1]);
    regs.load_row(regs_terms.table + row * regs_terms.nclass);
    const float* const rp = terms.table + row * terms.nclass;
    const int32_t* const lp = terms.lb + pad + o;
    float* const tp = f.tbuf + pad + static_cast<size_t>(o + R1) * S;
    const int hi = N1 - o;
    for (int i = 0; i < hi; i += L) {
      const RVI a = hn::LoadU(di, la + i), b = hn::LoadU(di, lp + i);
      RV F;
      if (!kPacked) {
        F = regs.term(hn::Add(a, b));
      } else if (hn::AllFalse(di, hn::TestBit(hn::Or(a, b), hn::Set(di, kNotLow)))) {
        F = regs.term(hn::ShiftRight<kLowShift>(hn::Add(a, b)));
      } else {
        const int end = std::min(L, hi - i);
        for (int l = 0; l < end; ++l)
          tp[i + l] = rp[terms.classes[(static_cast<uint32_t>(la[i + l]) +
                                        static_cast<uint32_t>(lp[i + l])) & kLookupMask]];
        continue;
      }
      if (i + L <= hi)
        hn::StoreU(F, d, tp + i);
      else
        hn::BlendedStore(F, hn::FirstN(d, static_cast<size_t>(hi - i)), d, tp + i);
    }
  }
}

// The register column of the form of the tables in registers: the plane's
// own, or its low set's (MixedColumn).
template <bool kStore>
void RegisterColumnOfForm(const DensityFrame& f, const TableTerms& terms, const float* const* rowp,
                          float* ea) {
  const TableTerms& regs = terms.low ? *terms.low : terms;
  switch (regs.class_vectors * 8 + regs.term_vectors) {
#define KEP_COLUMN_FORM_(kc, kt)                                       \
  case kc * 8 + kt:                                                    \
    return terms.low ? MixedColumn<kStore, kc, kt>(f, terms, rowp, ea) \
                     : RegisterColumn<kStore, kc, kt>(f, terms, rowp, ea);
    KEP_REGISTER_FORMS_(KEP_COLUMN_FORM_)
#undef KEP_COLUMN_FORM_
  }
}

void RegisterDiagonalOfForm(const DensityFrame& f, const TableTerms& terms) {
  const TableTerms& regs = terms.low ? *terms.low : terms;
  switch (regs.class_vectors * 8 + regs.term_vectors) {
#define KEP_DIAGONAL_FORM_(kc, kt)                              \
  case kc * 8 + kt:                                             \
    return terms.low ? RegisterDiagonal<kc, kt, true>(f, terms) \
                     : RegisterDiagonal<kc, kt>(f, terms);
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

// The low set must hold at least kLowShareOver / kLowShareOf of the pixels.
constexpr size_t kLowShareOver = 3, kLowShareOf = 4;

struct LowSet {
  TableTerms terms;
  std::vector<uint16_t> class_regs;
  std::vector<float> table;
};

// The low set of a plane of more levels than the register tables hold: its
// most frequent levels and the sentinel, as many as the tables take, with
// the classes of their pairs (the register tables' index code(u) * codes +
// code(v)) numbered in order of that index, and their table rows. The
// packed column forms of every level (and the sentinel, last) in form_a
// (pixels) and form_b (neighbours). False, with nothing changed, where no
// low set holding enough pixels fits.
bool MakeLowSet(const DensityLevels& levels, const float* table, LowSet& low,
                std::vector<int32_t>& form_a, std::vector<int32_t>& form_b) {
  int codes_max = 1;
  while ((codes_max + 1) * (codes_max + 1) <= kClassBounds[2]) ++codes_max;
  const std::vector<int> frequent = frequent_levels(levels, codes_max - 1);
  const int M = levels.M, M1 = M + 1, C1 = levels.row_length();
  size_t in_set = 0;
  for (const int u : frequent) in_set += levels.pixels[u];
  for (int n = static_cast<int>(frequent.size()); n >= 1; --n) {
    // Where the low set holds fewer pixels, most vectors would take the
    // look-ups anyway, and the checks cost more than the registers save.
    if (in_set < levels.level_of.size() / kLowShareOf * kLowShareOver) return false;
    in_set -= levels.pixels[frequent[n - 1]];
    const int codes = n + 1;
    std::vector<int> level_of_code(frequent.begin(), frequent.begin() + n);
    level_of_code.push_back(M);
    std::vector<int> local(static_cast<size_t>(C1), -1), global;
    std::vector<uint16_t> cls(static_cast<size_t>(codes) * codes);
    for (int a = 0; a < codes; ++a)
      for (int b = 0; b < codes; ++b) {
        const int g = levels.classes[static_cast<size_t>(level_of_code[a]) * M1 + level_of_code[b]];
        if (local[g] < 0) {
          local[g] = static_cast<int>(global.size());
          global.push_back(g);
        }
        cls[static_cast<size_t>(a) * codes + b] = static_cast<uint16_t>(local[g]);
      }
    const int C = static_cast<int>(global.size());
    int class_vectors = 0, term_vectors = 0;
    RegisterForm(codes, C, class_vectors, term_vectors);
    if (!class_vectors) continue;
    low.class_regs.assign(static_cast<size_t>(kClassLanes) * class_vectors, 0);
    std::copy(cls.begin(), cls.end(), low.class_regs.begin());
    low.table.resize(levels.rows() * static_cast<size_t>(C));
    for (size_t r = 0; r < levels.rows(); ++r)
      for (int c = 0; c < C; ++c) low.table[r * C + c] = table[r * C1 + global[c]];
    low.terms = TableTerms{};
    low.terms.table = low.table.data();
    low.terms.nclass = C;
    low.terms.class_regs = low.class_regs.data();
    low.terms.class_vectors = class_vectors;
    low.terms.term_vectors = term_vectors;
    for (int u = 0; u <= M; ++u) {
      form_a[u] = (form_a[u] & kLookupMask) | kNotLow;
      form_b[u] = (form_b[u] & kLookupMask) | kNotLow;
    }
    for (int a = 0; a < codes; ++a) {
      const int u = level_of_code[a];
      form_a[u] = (form_a[u] & kLookupMask) | (a * codes) << kLowShift;
      form_b[u] = (form_b[u] & kLookupMask) | a << kLowShift;
    }
    return true;
  }
  return false;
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
  if (terms.class_regs || terms.low) return RegisterColumnOfForm<kStore>(f, terms, rowp, ea);
#endif
  const int R1 = f.R1, N1 = f.N1;
  const size_t S = static_cast<size_t>(f.layout.stride);
  const int pad = f.layout.pad;
  float* const tb = kStore ? f.tbuf + pad : nullptr;
  const int block = TableBlock(terms);
  for (int d0 = -R1; d0 <= R1; d0 += block)
    LookupRange<kStore, false>(rowp, terms.classes, terms.la + pad, terms.lb + pad, ea + pad, tb, S,
                               R1, N1, 0, N1, d0, std::min(R1, d0 + block - 1));
}

// Pair of distinct columns a < b = a + dj2 by table: adds the terms to column
// a (ea) and stores them in the buffer for column b.
void PairTerms(const DensityFrame& f, const TableTerms& terms, float* ea, int dj2) {
  const int R1 = f.R1;
  const int32_t* const rows = terms.step_row + static_cast<size_t>(dj2) * (2 * R1 + 1);
  const float** const rowp = f.rowp;
  for (int k = 0; k <= 2 * R1; ++k)
    rowp[k] = terms.table + static_cast<size_t>(rows[k]) * terms.nclass;
  if (terms.low)
    for (int k = 0; k <= 2 * R1; ++k)
      rowp[2 * R1 + 1 + k] = terms.low->table + static_cast<size_t>(rows[k]) * terms.low->nclass;
  TableColumn<true>(f, terms, rowp, ea);
}

// The pair (b, b), first half, by table look-ups: scalar loads as the other
// columns take them (faster than vector gathers). Entries whose neighbour
// lies outside the image are not written: they hold +0.0, as the pairs of
// distinct columns leave them.
void DiagonalStore(const DensityFrame& f, const TableTerms& terms) {
#ifdef KEP_REGISTER_TABLES_
  if (terms.class_regs || terms.low) return RegisterDiagonalOfForm(f, terms);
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

// A column's rows in a packed or plain form: form[level] for each. (Out of
// the caller's lambdas, whose captured sizes the int stores could alias.)
void LoadForm(const uint8_t* levels, const int32_t* form, int rows, int32_t* out) {
  for (int r = 0; r < rows; ++r) out[r] = form[levels[r]];
}

// After a packed neighbour column of S entries, S more: for each row, the
// first row from it on whose level is not in the low set (rows outside the
// image are), relative to the column's first row pad.
void NextNotLow(int32_t* column, int S, int pad) {
  int32_t* const next = column + S;
  int32_t first = INT32_MAX / 2;
  for (int k = S - 1; k >= 0; --k) {
    if (column[k] & kNotLow) first = k - pad;
    next[k] = first;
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
  // neighbour column the level; rows outside the image the sentinel's. With
  // a low set both are packed (kLowShift).
  std::vector<int32_t> form_a(static_cast<size_t>(M1)), form_b(static_cast<size_t>(M1));
  for (int u = 0; u <= M; ++u) {
    form_a[u] = u * M1;
    form_b[u] = u;
  }
  bool mixed = false;  // a low set: the neighbour columns hold their next rows outside it
  auto load_scaled = [&](int col, int32_t* dst) {
    LoadForm(levels.level_of.data() + static_cast<size_t>(N1) * col, form_a.data(), N1, dst + pad);
  };
  auto load_plain = [&](int col, int32_t* dst) {
    LoadForm(levels.level_of.data() + static_cast<size_t>(N1) * col, form_b.data(), N1, dst + pad);
    if (mixed) NextNotLow(dst, static_cast<int>(S), pad);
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
#ifdef KEP_REGISTER_TABLES_
    LowSet low;
    if (registers && !terms.class_regs &&
        MakeLowSet(levels, table.data(), low, form_a, form_b)) {
      terms.low = &low.terms;
      mixed = true;
    }
#endif
    // The diagonal pair takes its pixels from a third column in the pixel
    // form. Mixed: the neighbour columns hold their next rows outside the low
    // set after them.
    DensityPairs(im, R, terms, f, mixed ? 2 * S : S, true, form_a[M], form_b[M], load_scaled,
                 load_plain, E, threads);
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
