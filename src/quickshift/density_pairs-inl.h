// The column-pair machinery of the fast density pass, per Highway target:
// the pairs of columns in the order that keeps every pixel's literal sum,
// for any way of getting the kernel terms (density_exp-inl.h,
// density_table-inl.h). Included inside density_fast.cpp's per-target code.
//
// One vector lane is one pixel: consecutive rows of a column. The kernel
// term of a pixel pair is symmetric (fl(a - b) = -fl(b - a), so the squared
// joint distance and its exponential are the same bits both ways), so it is
// computed once and added to both pixels. Column pairs (a, b),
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
// A Terms type reads the padded columns set_columns(pixels, neighbours)
// names and gives the terms of lanes rows i0.. against their neighbours dj1
// rows and dj2 columns away (operator(), and Two for offsets dj1 and
// dj1 + 1), or has PairTerms and DiagonalStore overloads of its own.

#if defined(KEP_QUICKSHIFT_DENSITY_PAIRS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KEP_QUICKSHIFT_DENSITY_PAIRS_INL_H_
#undef KEP_QUICKSHIFT_DENSITY_PAIRS_INL_H_
#else
#define KEP_QUICKSHIFT_DENSITY_PAIRS_INL_H_
#endif

#include <algorithm>
#include <cstring>
#include <vector>

#include <hwy/highway.h>

#include "base/parallel_for.h"
#include "quickshift/padded_columns.h"
#include "quickshift/quickshift_common.h"

HWY_BEFORE_NAMESPACE();
namespace kep {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace {

using DD = hn::ScalableTag<double>;
using DF = hn::Rebind<float, DD>;  // float lanes, as many as one double vector holds
using VF = hn::Vec<DF>;

struct DensityFrame {
  int N1, R1;
  // The pixel rows [row0, row1) a pair call takes: all N1 rows, or a block
  // of them starting at a multiple of kPairRowBlock.
  int row0, row1;
  ColumnLayout layout;
  float* tbuf;  // 2*R1 + 1 padded rows, row R1 + o for row offset o
  // Table path: 2*R1 + 1 row pointers, and as many for the low set, scratch.
  const float** rowp = nullptr;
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
  for (int i0 = f.row0; i0 < f.row1; i0 += L) {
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

// Column b's share of the pair for its rows [j_begin, j_end): T(i1, j1) for
// i1 = j1 - R1, ..., j1 + R1. Past the last row (j_end = N1) the last vector
// runs into the padding; elsewhere j_end - j_begin is a multiple of the lanes.
void PairColumnB(const DensityFrame& f, float* eb, int j_begin, int j_end) {
  const hn::ScalableTag<float> d;
  const int L = static_cast<int>(hn::Lanes(d));
  const int R1 = f.R1;
  const ptrdiff_t step = f.layout.stride - 1;  // one row offset down the diagonal
  int j0 = j_begin;
  // Four vectors of rows at a time: four independent chains of additions
  // instead of one waiting on each add's latency; each lane's order is kept.
  for (; j0 + 3 * L < j_end; j0 += 4 * L) {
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
  for (; j0 < j_end; j0 += L) {
    auto acc = hn::LoadU(d, eb + f.layout.pad + j0);
    const float* t = f.tbuf + f.layout.pad + j0;
    for (int o = -R1; o <= R1; ++o)
      acc = hn::Add(acc, hn::LoadU(d, t + static_cast<ptrdiff_t>(R1 - o) * f.layout.stride + o));
    hn::StoreU(acc, d, eb + f.layout.pad + j0);
  }
}

// Rows of pixels a pair takes at a time (a multiple of every kernel's group
// of rows): the pair buffer's entries of a block, written by PairTerms and
// read back by PairColumnB, stay in the first-level cache in between. Whole
// columns of 512 rows at sigma 3 took a buffer larger than that cache; by
// blocks the density there took 0.95 of the time (128 rows; 192 and 256
// gained less).
constexpr int kPairRowBlock = 128;

// The rows column b's share lags behind the block of pixel rows: a whole
// number of vectors, at least R1, so that each of its rows has the terms of
// every pixel row within R1 of it.
int PairRowLag(int R1) {
  const int L = static_cast<int>(hn::Lanes(hn::ScalableTag<float>()));
  return (R1 + L - 1) / L * L;
}

// Pair of distinct columns a < b = a + dj2: PairTerms and (own_b) column b's
// share, by blocks of pixel rows while the lag leaves a block room, else
// over the whole columns.
template <class Terms>
void PairByRowBlocks(DensityFrame f, const Terms& terms, float* ea, float* eb, int dj2,
                     bool own_b) {
  const int lag = PairRowLag(f.R1);
  const int block = 2 * lag <= kPairRowBlock ? kPairRowBlock : f.N1;
  for (int r0 = 0; r0 < f.N1; r0 += block) {
    f.row0 = r0;
    f.row1 = std::min(f.N1, r0 + block);
    PairTerms(f, terms, ea, dj2);
    if (own_b) PairColumnB(f, eb, std::max(0, r0 - lag), f.row1 == f.N1 ? f.N1 : f.row1 - lag);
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

// The bytes a part's ring of pixel columns may take; past them the ring
// holds one column, loaded afresh for each pair.
constexpr size_t kPixelRingBytes = size_t{64} << 10;

// The padded columns of one part of the work: the kernel's inputs for the
// pixels (a ring of the columns a of the pairs of b, each loaded once while
// it is in reach, with their padded sums), the neighbours (b) and the
// diagonal pair's pixels (d, which is b itself when the two forms are one),
// the pair buffer, the table's row pointers and the sums of b. Rows outside
// the image hold outside_a in the pixel form and outside_b in the neighbour
// form. The sums of the part's own columns [c0, c1) of E stay in the ring
// while their column does: read from E as it enters, written back as it
// leaves (store_sums), not copied in and out for every pair.
template <class Column>
struct PairColumns {
  size_t column_size;
  int slots;
  ColumnLayout layout;
  int N1, c0, c1;
  float* E;
  std::vector<Column> ring, b, d;
  std::vector<int> ring_column;  // the column each slot holds, -1 for none
  std::vector<float> ring_sums, tbuf, eb;
  std::vector<const float*> rowp;
  PairColumns(const DensityFrame& f, size_t column_size, int R2, bool separate_d, Column outside_a,
              Column outside_b, float* E, int c0, int c1)
      : column_size(column_size),
        slots(static_cast<size_t>(R2) * column_size * sizeof(Column) <= kPixelRingBytes
                  ? std::max(R2, 1)
                  : 1),
        layout(f.layout),
        N1(f.N1),
        c0(c0),
        c1(c1),
        E(E),
        ring(static_cast<size_t>(slots) * column_size, outside_a),
        b(column_size, outside_b),
        d(separate_d ? column_size : 0, outside_a),
        ring_column(static_cast<size_t>(slots), -1),
        ring_sums(static_cast<size_t>(slots) * f.layout.stride, 0.0f),
        tbuf(static_cast<size_t>(f.layout.stride) * (2 * f.R1 + 1), 0.0f),
        eb(f.layout.stride, 0.0f),
        rowp(2 * (2 * f.R1 + 1)) {}
  Column* diagonal() { return d.empty() ? b.data() : d.data(); }
  bool owns(int col) const { return col >= c0 && col < c1; }
  float* sums_of_slot(size_t slot) { return ring_sums.data() + slot * layout.stride; }
  // Column col in the pixel form, loaded by load_a unless its slot holds it,
  // and its padded sums into sums (from E for an own column; the sums of
  // other columns are dropped).
  template <class LoadA>
  Column* pixels(int col, const LoadA& load_a, float*& sums) {
    const size_t slot = static_cast<size_t>(col % slots);
    Column* const c = ring.data() + slot * column_size;
    sums = sums_of_slot(slot);
    if (ring_column[slot] != col) {
      store_sums(slot);
      load_a(col, c);
      ring_column[slot] = col;
      if (owns(col))
        std::memcpy(sums + layout.pad, E + static_cast<size_t>(N1) * col, sizeof(float) * N1);
    }
    return c;
  }
  // Writes the sums of the own column in slot (if any) back to E.
  void store_sums(size_t slot) {
    const int col = ring_column[slot];
    if (col >= 0 && owns(col))
      std::memcpy(E + static_cast<size_t>(N1) * col, sums_of_slot(slot) + layout.pad,
                  sizeof(float) * N1);
  }
  void store_all_sums() {
    for (size_t slot = 0; slot < static_cast<size_t>(slots); ++slot) store_sums(slot);
  }
};

// Runs the pairs in order of b, then of a, for the columns [c0, c1) of E
// that cols owns, which it writes and no other: c0 is range.first(), c1 the
// first column range.take() refuses (each column is zeroed as it is taken;
// until then cols.c1 is N2, every column of a pair being below the range's
// end). load_a(col, dst) fills a padded column of the kernel's inputs in the
// pixel form, load_b in the neighbour form. The pairs reaching past c1 are
// taken too, for their share in the part's own columns alone: a column's
// terms are then all added here, in its literal order, whichever part holds
// the columns next to it, and wherever the range is cut. A column's sums go
// from E into the ring only once all its terms as column b are in E, and
// back before the end.
template <class Terms, class Column, class LoadA, class LoadB>
void DensityPairsOfColumns(const image_t& im, int R, Terms terms, DensityFrame f,
                           PairColumns<Column>& cols, const LoadA& load_a, const LoadB& load_b,
                           StealableRange& range) {
  const int N1 = im.N1, N2 = im.N2;
  const int R2 = std::min(R, N2 - 1);
  const int c0 = cols.c0;
  float* const E = cols.E;
  f.tbuf = cols.tbuf.data();
  f.rowp = cols.rowp.data();
  Column* const cb = cols.b.data();
  Column* const cd = cols.diagonal();
  float* const pb_e = cols.eb.data() + f.layout.pad;
  auto column = [&](int b, bool own_b) {
    load_b(b, cb);
    if (own_b) {
      if (cd != cb) load_a(b, cd);
      std::memcpy(pb_e, E + static_cast<size_t>(N1) * b, sizeof(float) * N1);
    }
    const int a_begin = own_b ? std::max(0, b - R2) : std::max(c0, b - R2);
    const int a_end = own_b ? b : cols.c1;
    for (int a = a_begin; a < a_end; ++a) {
      float* ea;
      Column* const ca = cols.pixels(a, load_a, ea);
      terms.set_columns(ca, cb);
      PairByRowBlocks(f, terms, ea, cols.eb.data(), b - a, own_b);
    }
    if (own_b) {
      terms.set_columns(cd, cb);
      DiagonalTerms(f, terms, cols.eb.data());
      std::memcpy(E + static_cast<size_t>(N1) * b, pb_e, sizeof(float) * N1);
    }
  };
  int b = c0;
  for (; range.take(static_cast<size_t>(b)); ++b) {
    std::fill_n(E + static_cast<size_t>(N1) * b, N1, 0.0f);
    column(b, true);
  }
  cols.c1 = b;
  for (const int b_end = std::min(N2, b + R2); b < b_end; ++b) column(b, false);
  cols.store_all_sums();
}

// All columns, over up to `threads` workers that each start on an equal
// share (at least max(R2, 8) columns) and, once done, take half of what is
// left of the fullest share (parallel_stealing), down to max(R2 / 4, 2)
// columns. A cut repeats column a's share of the pairs that cross it: about
// R2 / 2 columns' work, done by both sides, so a theft leaves the victim
// and the thief equal halves. Columns differ in cost with the image's
// content, and a worker may run on a core other work slows down: the
// shares end together with one cut per worker and per theft, where chunks
// taken in turn, each a share of what was left, cut the columns about
// three times as often (47 chunks on 15 threads and 5000 columns) and
// still left the workers that took the first, largest chunks to finish
// alone. Thefts down to R2 columns left the last workers ending about 45
// ms apart on 15 threads (20 megapixels, R 18); down to a quarter of that,
// about 16 ms, with the cuts' repeated work run by workers otherwise idle.
template <class Terms, class Column, class LoadA, class LoadB>
void DensityPairs(const image_t& im, int R, const Terms& terms, const DensityFrame& f,
                  size_t column_size, bool separate_d, Column outside_a, Column outside_b,
                  const LoadA& load_a, const LoadB& load_b, float* E, unsigned threads) {
  const int R2 = std::min(R, im.N2 - 1);
  const size_t least = static_cast<size_t>(std::max(R2, 8));
  const size_t theft = static_cast<size_t>(std::max(R2 / 4, 2));
  parallel_stealing(threads, static_cast<size_t>(im.N2), least, theft, [&](StealableRange& range) {
    PairColumns<Column> cols(f, column_size, R2, separate_d, outside_a, outside_b, E,
                             static_cast<int>(range.first()), im.N2);
    DensityPairsOfColumns(im, R, terms, f, cols, load_a, load_b, range);
  });
}

// Divides every window sum by the product of its two extents.
void DivideByWindow(const image_t& im, int R, float* E, unsigned threads) {
  const int N1 = im.N1, N2 = im.N2;
  parallel_for(threads, static_cast<size_t>(N2), 16, [&](size_t c0, size_t c1) {
    for (int i2 = static_cast<int>(c0); i2 < static_cast<int>(c1); ++i2) {
      const int e2 = std::min(i2 + R, N2 - 1) - std::max(i2 - R, 0);
      for (int i1 = 0; i1 < N1; ++i1) {
        const int e1 = std::min(i1 + R, N1 - 1) - std::max(i1 - R, 0);
        float& e = E[i1 + static_cast<size_t>(N1) * i2];
        e = e / static_cast<float>(e1 * e2);
      }
    }
  });
}

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace kep
HWY_AFTER_NAMESPACE();

#endif  // KEP_QUICKSHIFT_DENSITY_PAIRS_INL_H_
