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
#include <vector>

#include <hwy/highway.h>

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
  const int32_t* la;         // padded column of level * M, pixels
  const int32_t* lb;         // padded column of levels, neighbours
  const uint16_t* classes;   // M*M classes of the level pairs
  const float* table;        // one row of `nclass` terms per distinct spatial step
  const int32_t* step_row;   // (R2+1)*(2*R1+1): table row of (dj2, dj1)
  int nclass;

  void set_columns(const int32_t* a, const int32_t* b) {
    la = a;
    lb = b;
  }
};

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
  const uint16_t* const cls = terms.classes;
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

// columns take them (faster than vector gathers). Entries whose neighbour
// lies outside the image are not written: they hold +0.0, as for those pairs.
void DiagonalStore(const DensityFrame& f, const TableTerms& terms) {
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
// plane has more than 256 distinct values or the table would be too large.
bool DensitySumsByTable(const image_t& im, float sigma, int R, float* E) {
  const int N1 = im.N1, N2 = im.N2;
  const int R1 = std::min(R, N1 - 1), R2 = std::min(R, N2 - 1);
  DensityLevels levels;
  if (!density_levels(im.I, N1, N2, R1, R2, levels)) return false;
  const int M = levels.M;
  const int C = levels.classes_count();
  const float den = (sigma + sigma) * sigma;
  // table[row][c] = (float)exp((double)(-(0 + (float)s + q_c) / den)), by the
  // exact exponential of this target.
  std::vector<float> table(levels.rows() * static_cast<size_t>(C));
  {
    std::vector<float> x(C);
    for (size_t r = 0; r < levels.rows(); ++r) {
      density_table_arguments(levels, r, den, x.data());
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
  terms.classes = levels.classes.data();
  terms.table = table.data();
  terms.step_row = levels.step_row.data();
  terms.nclass = C;
  terms.la = terms.lb = ca.data();

  // The pixel column holds level * M (the row of the class table), the
  // neighbour column the level; the diagonal pair takes its pixels from a
  // third column in the pixel form.
  std::vector<int32_t> cd(S, 0);
  const int pad = f.layout.pad;
  auto load_scaled = [&](int col, int32_t* dst) {
    const uint8_t* lv = levels.level_of.data() + static_cast<size_t>(N1) * col;
    for (int r = 0; r < N1; ++r) dst[pad + r] = static_cast<int32_t>(lv[r]) * M;
  };
  auto load_plain = [&](int col, int32_t* dst) {
    const uint8_t* lv = levels.level_of.data() + static_cast<size_t>(N1) * col;
    for (int r = 0; r < N1; ++r) dst[pad + r] = lv[r];
  };

  DensityPairs(im, R, terms, f, ca.data(), cb.data(), cd.data(), load_scaled, load_plain, E);
  return true;
}

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace kep
HWY_AFTER_NAMESPACE();

#endif  // KEP_QUICKSHIFT_DENSITY_TABLE_INL_H_
