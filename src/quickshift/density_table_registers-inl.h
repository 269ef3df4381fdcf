// Density terms from tables held in vector registers, per Highway target,
// portable over the target's register tables: the column and diagonal loops
// over them, and the low set, the most frequent levels of a plane of more
// levels than the registers hold (LowColumn), with the pairs outside it
// looked up from memory. Each register form is a copy of the table the
// look-ups read, so every term has the bits of a look-up; each pixel still
// adds its terms with the offset ascending, offsets past its window adding
// and storing +0.0 (the sentinel's terms).
//
// The raw intrinsics are in one file per instruction set:
// density_table_avx512-inl.h (HWY_AVX3) and density_table_avx2-inl.h
// (HWY_AVX2). Each gives its vector types RD, RDI, RV, RVI, its register
// forms (KEP_REGISTER_FORMS_, kClassLanes, kClassBounds) and RegisterTables
// (built from a TableTerms; load_row, then term of a vector of pair indices,
// or term2 of two). Other targets have none of this; the driver
// (density_table-inl.h) asks KEP_REGISTER_TABLES_, defined here for the
// targets that have it.

#if defined(KEP_QUICKSHIFT_DENSITY_TABLE_REGISTERS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KEP_QUICKSHIFT_DENSITY_TABLE_REGISTERS_INL_H_
#undef KEP_QUICKSHIFT_DENSITY_TABLE_REGISTERS_INL_H_
#else
#define KEP_QUICKSHIFT_DENSITY_TABLE_REGISTERS_INL_H_
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <hwy/highway.h>

#include "quickshift/density_levels.h"
#include "quickshift/density_pairs-inl.h"
#include "quickshift/density_table_avx2-inl.h"
#include "quickshift/density_table_avx512-inl.h"
#include "quickshift/density_table_lookup-inl.h"

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2
#define KEP_REGISTER_TABLES_ 1
HWY_BEFORE_NAMESPACE();
namespace kep {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace {

// TableColumn by permutes: kGroups vectors of pixel rows from row i share
// each table row loaded; the offsets of d0..d1 that reach the image for any
// of their rows ascending, each pixel's terms added in that order (offsets
// past a vector's reach add and store +0.0, the sentinel's terms).
template <bool kStore, int kGroups, class Tables>
HWY_INLINE void RegisterRows(const Tables& tables, const float* const* rowp, const int32_t* la,
                             const int32_t* lb, float* e, float* tb, size_t S, int R1, int N1,
                             int i, int d0, int d1) {
  const RD d;
  const RDI di;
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
  int i = f.row0;
  for (; i + L < f.row1; i += 2 * L)
    RegisterRows<kStore, 2>(regs, rowp, la, lb, e, tb, S, R1, N1, i, -R1, R1);
  if (i < f.row1) RegisterRows<kStore, 1>(regs, rowp, la, lb, e, tb, S, R1, N1, i, -R1, R1);
}

// The lanes of the vector of rows from i of the packed column la whose
// pixel is outside the low set, as bits (lane l in bit l).
HWY_INLINE uint64_t NotLowBits(const int32_t* la, int i) {
  const RDI di;
  uint8_t bytes[8] = {};
  hn::StoreMaskBits(di, hn::TestBit(hn::LoadU(di, la + i), hn::Set(di, kNotLow)), bytes);
  uint64_t bits;
  std::memcpy(&bits, bytes, sizeof bits);
  return bits;
}

// The low set's register terms of kGroups vectors of packed pixel rows from
// i, offsets d0..d1 that reach the image for any of their rows, into the
// pair buffer; the lanes whose pair is not in the low set get some term of
// it, overwritten by PatchNotLow. kGroups 1, 2 or 4: the classes of two
// vectors at a time by one set of permutes (term2), four vectors sharing
// each table row loaded.
template <int kGroups, class Tables>
HWY_INLINE void LowTerms(const Tables& tables, const float* const* lowp, const int32_t* la,
                         const int32_t* lb, float* tb, size_t S, int R1, int N1, int i, int d0,
                         int d1) {
  const RD d;
  const RDI di;
  const hn::RebindToUnsigned<RDI> du;
  const int L = static_cast<int>(hn::Lanes(d));
  Tables regs = tables;
  const int lo = std::max(d0, -(i + L * kGroups - 1)), hi = std::min(d1, N1 - 1 - i);
  RVI base[kGroups];
  for (int g = 0; g < kGroups; ++g) base[g] = hn::LoadU(di, la + i + L * g);
  auto index = [&](int g, int dj1) {
    const RVI sum = hn::Add(base[g], hn::LoadU(di, lb + i + L * g + dj1));
    return hn::BitCast(di, hn::ShiftRight<kLowShift>(hn::BitCast(du, sum)));
  };
  for (int dj1 = lo; dj1 <= hi; ++dj1) {
    regs.load_row(lowp[dj1 + R1]);
    float* const t = tb + static_cast<size_t>(dj1 + R1) * S + i;
    if (kGroups == 1) {
      hn::StoreU(regs.term(index(0, dj1)), d, t);
      continue;
    }
    for (int g = 0; g < kGroups; g += 2) {
      RV F0, F1;
      regs.term2(index(g, dj1), index(g + 1, dj1), F0, F1);
      hn::StoreU(F0, d, t + L * g);
      hn::StoreU(F1, d, t + L * (g + 1));
    }
  }
}

// The pixels' sums of kGroups vectors of rows from i: the pair buffer's
// terms of the offsets that reach the image for any of their rows,
// ascending. Entries LowTerms did not write for this pair have their
// neighbour outside the image and hold +0.0, which leaves a sum unchanged.
template <int kGroups>
HWY_INLINE void AddBufferTerms(const float* tb, float* e, size_t S, int R1, int N1, int i, int d0,
                               int d1) {
  const RD d;
  const int L = static_cast<int>(hn::Lanes(d));
  const int lo = std::max(d0, -(i + L * kGroups - 1)), hi = std::min(d1, N1 - 1 - i);
  RV acc[kGroups];
  for (int g = 0; g < kGroups; ++g) acc[g] = hn::LoadU(d, e + i + L * g);
  for (int dj1 = lo; dj1 <= hi; ++dj1) {
    const float* const t = tb + static_cast<size_t>(dj1 + R1) * S + i;
    for (int g = 0; g < kGroups; ++g) acc[g] = hn::Add(acc[g], hn::LoadU(d, t + L * g));
  }
  for (int g = 0; g < kGroups; ++g) hn::StoreU(acc[g], d, e + i + L * g);
}

// The pair buffer's entries of pixel rows [row0, row1) and offsets d0..d1
// whose pixel or neighbour (in the image) is not in the low set, looked up
// from memory: rowp the table rows by offset, next the neighbour column's
// next rows outside the low set. An entry whose pixel and neighbour both lie
// outside it is written twice, with the same bits.
HWY_INLINE void PatchNotLow(const float* const* rowp, const uint16_t* classes, const int32_t* la,
                            const int32_t* lb, const int32_t* next, float* tb, size_t S, int R1,
                            int N1, int row0, int row1, int d0, int d1) {
  const RDI di;
  const int L = static_cast<int>(hn::Lanes(di));
  row1 = std::min(row1, N1);
  const float* const* const rp = rowp + R1;
  auto term = [&](int i, int dj1, uint32_t b) {
    tb[static_cast<size_t>(dj1 + R1) * S + i] =
        rp[dj1][classes[(static_cast<uint32_t>(la[i]) + b) & kLookupMask]];
  };
  // Pixel rows outside the low set, found a vector at a time.
  for (int i0 = row0; i0 < row1; i0 += L) {
    uint64_t bits = row1 - i0 >= L ? ~uint64_t{0} : (uint64_t{1} << (row1 - i0)) - 1;
    bits &= NotLowBits(la, i0);
    for (; bits; bits &= bits - 1) {
      const int i = i0 + static_cast<int>(__builtin_ctzll(bits));
      const int hi = std::min(d1, N1 - 1 - i);
      for (int dj1 = std::max(d0, -i); dj1 <= hi; ++dj1)
        term(i, dj1, static_cast<uint32_t>(lb[i + dj1]));
    }
  }
  // Neighbour rows outside it, along the column's chain of next rows.
  const int j_end = std::min(N1, row1 + d1);
  for (int j = next[std::max(0, row0 + d0)]; j < j_end; j = next[j + 1]) {
    const uint32_t b = static_cast<uint32_t>(lb[j]);
    const int lo = std::max(d0, j - (row1 - 1)), hi = std::min(d1, j - row0);
    for (int dj1 = lo; dj1 <= hi; ++dj1) term(j - dj1, dj1, b);
  }
}

// TableColumn<true> for packed columns: every term by the low set's
// register tables into the pair buffer, the entries whose pair is not in
// the low set then looked up from memory, and each pixel's sums added from
// the buffer with the offset ascending.
template <int kC, int kT>
HWY_NOINLINE void LowColumn(const DensityFrame& f, const TableTerms& terms,
                            const float* const* rowp, float* ea) {
  using Tables = RegisterTables<kC, kT>;
  const int R1 = f.R1, N1 = f.N1;
  const int pad = f.layout.pad;
  const int L = static_cast<int>(hn::Lanes(RD()));
  const Tables regs(*terms.low);
  const float* const* lowp = rowp + 2 * R1 + 1;
  const size_t S = static_cast<size_t>(f.layout.stride);
  const int32_t* const la = terms.la + pad;
  const int32_t* const lb = terms.lb + pad;
  const int32_t* const next = terms.lb + S + pad;
  float* const e = ea + pad;
  float* const tb = f.tbuf + pad;
  const int block = TableBlock(terms);
  for (int d0 = -R1; d0 <= R1; d0 += block) {
    const int d1 = std::min(R1, d0 + block - 1);
    int i = f.row0;
    for (; i + 3 * L < f.row1; i += 4 * L) LowTerms<4>(regs, lowp, la, lb, tb, S, R1, N1, i, d0, d1);
    for (; i + L < f.row1; i += 2 * L) LowTerms<2>(regs, lowp, la, lb, tb, S, R1, N1, i, d0, d1);
    if (i < f.row1) LowTerms<1>(regs, lowp, la, lb, tb, S, R1, N1, i, d0, d1);
    PatchNotLow(rowp, terms.classes, la, lb, next, tb, S, R1, N1, f.row0, f.row1, d0, d1);
    // Four vectors at a time: four chains of additions in flight.
    for (i = f.row0; i + 3 * L < f.row1; i += 4 * L) AddBufferTerms<4>(tb, e, S, R1, N1, i, d0, d1);
    for (; i + L < f.row1; i += 2 * L) AddBufferTerms<2>(tb, e, S, R1, N1, i, d0, d1);
    if (i < f.row1) AddBufferTerms<1>(tb, e, S, R1, N1, i, d0, d1);
  }
}

// DiagonalStore by permutes; the last vector's store masked to the pixels
// whose neighbour is in the image. kPacked: every term by the low set's
// tables, then the entries whose pair is not in it looked up from memory
// (PatchNotLow, over the table rows of offsets 0..R1 in f.rowp).
template <int kC, int kT, bool kPacked = false>
HWY_NOINLINE void RegisterDiagonal(const DensityFrame& f, const TableTerms& terms) {
  const int R1 = f.R1, N1 = f.N1;
  const size_t S = static_cast<size_t>(f.layout.stride);
  const int pad = f.layout.pad;
  const RD d;
  const RDI di;
  const hn::RebindToUnsigned<RDI> du;
  const int L = static_cast<int>(hn::Lanes(d));
  const TableTerms& regs_terms = kPacked ? *terms.low : terms;
  RegisterTables<kC, kT> regs(regs_terms);
  const int32_t* const la = terms.la + pad;
  for (int o = 0; o <= R1; ++o) {
    const size_t row = static_cast<size_t>(terms.step_row[o + R1]);
    regs.load_row(regs_terms.table + row * regs_terms.nclass);
    if (kPacked) f.rowp[o + R1] = terms.table + row * terms.nclass;
    const int32_t* const lp = terms.lb + pad + o;
    float* const tp = f.tbuf + pad + static_cast<size_t>(o + R1) * S;
    const int hi = N1 - o;
    for (int i = 0; i < hi; i += L) {
      const RVI sum = hn::Add(hn::LoadU(di, la + i), hn::LoadU(di, lp + i));
      const RV F = regs.term(
          kPacked ? hn::BitCast(di, hn::ShiftRight<kLowShift>(hn::BitCast(du, sum))) : sum);
      if (i + L <= hi)
        hn::StoreU(F, d, tp + i);
      else
        hn::BlendedStore(F, hn::FirstN(d, static_cast<size_t>(hi - i)), d, tp + i);
    }
  }
  if (kPacked)
    PatchNotLow(f.rowp, terms.classes, la, terms.lb + pad, terms.lb + S + pad, f.tbuf + pad, S,
                R1, N1, 0, N1, 0, R1);
}

// The register column of the form of the tables in registers: the plane's
// own, or its low set's (LowColumn; the low set is made for the whole
// table alone, whose pairs store their terms).
template <bool kStore>
void RegisterColumnOfForm(const DensityFrame& f, const TableTerms& terms, const float* const* rowp,
                          float* ea) {
  const TableTerms& regs = terms.low ? *terms.low : terms;
  switch (regs.class_vectors * 8 + regs.term_vectors) {
#define KEP_COLUMN_FORM_(kc, kt)                             \
  case kc * 8 + kt:                                          \
    if constexpr (kStore)                                    \
      if (terms.low) return LowColumn<kc, kt>(f, terms, rowp, ea); \
    return RegisterColumn<kStore, kc, kt>(f, terms, rowp, ea);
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

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace kep
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2

#endif  // KEP_QUICKSHIFT_DENSITY_TABLE_REGISTERS_INL_H_
