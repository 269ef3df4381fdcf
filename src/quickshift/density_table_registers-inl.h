// Density terms from tables held in vector registers, per Highway target,
// portable over the target's register tables: the column and diagonal loops
// over them, and the low set, the most frequent levels of a plane of more
// levels than the registers hold (MixedColumn), with the lanes outside it
// looked up from memory. Each register form is a copy of the table the
// look-ups read, so every term has the bits of a look-up; each pixel still
// adds its terms with the offset ascending, offsets past its window adding
// and storing +0.0 (the sentinel's terms).
//
// The raw intrinsics are in one file per instruction set:
// density_table_avx512-inl.h (HWY_AVX3) and density_table_avx2-inl.h
// (HWY_AVX2). Each gives its vector types RD, RDI, RV, RVI, its register
// forms (KEP_REGISTER_FORMS_, kClassLanes, kClassBounds), RegisterTables
// (built from a TableTerms; load_row, then term of a vector of pair indices)
// and LookUpLanes. Other targets have none of this; the driver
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

// The look-ups from memory that packed columns fall back to.
struct Lookups {
  const float* const* rowp;  // table rows by offset
  const uint16_t* classes;
};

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
  int i = f.row0;
  for (; i + L < f.row1; i += 2 * L)
    RegisterRows<kStore, 2>(regs, rowp, la, lb, e, tb, S, R1, N1, i, -R1, R1);
  if (i < f.row1) RegisterRows<kStore, 1>(regs, rowp, la, lb, e, tb, S, R1, N1, i, -R1, R1);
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
    for (int i = f.row0; i < f.row1; i += 2 * L) {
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

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace kep
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2

#endif  // KEP_QUICKSHIFT_DENSITY_TABLE_REGISTERS_INL_H_
