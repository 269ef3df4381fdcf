// Density terms by table, per Highway target, for one plane of at most 256
// distinct values (every gradient image): each (spatial step, level-pair
// class) entry is made by the literal operations and this target's exact
// exponential, so a term by table has the bits the loop would compute. The
// driver: it makes the tables, chooses for each column pair between the
// register tables (density_table_registers-inl.h, AVX-512 and AVX2) and the
// look-ups from memory (density_table_lookup-inl.h), and runs the pairs. The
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

#include "base/parallel_for.h"
#include "quickshift/density_levels.h"
#include "quickshift/density_pairs-inl.h"
#include "quickshift/density_table_lookup-inl.h"
#include "quickshift/density_table_registers-inl.h"
#include "quickshift/padded_columns.h"
#include "quickshift/quickshift_common.h"

HWY_BEFORE_NAMESPACE();
namespace kep {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace {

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
    LookupRange<kStore>(rowp, terms.classes, terms.la + pad, terms.lb + pad, ea + pad, tb, S,
                               R1, N1, f.row0, f.row1, d0, std::min(R1, d0 + block - 1));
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

// The pair (b, b), first half, by table: by the register tables where the
// target holds them, else by look-ups from memory. Entries whose neighbour
// lies outside the image are not written: they hold +0.0, as the pairs of
// distinct columns leave them.
void DiagonalStore(const DensityFrame& f, const TableTerms& terms) {
#ifdef KEP_REGISTER_TABLES_
  if (terms.class_regs || terms.low) return RegisterDiagonalOfForm(f, terms);
#endif
  LookupDiagonal(f, terms);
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
  const TableRows form = per_column_step ? column_step_table_rows(levels, n, R1)
                                         : density_table_rows(levels, n, R1, R2);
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
  f.row0 = 0;
  f.row1 = N1;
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

