// The fast linking pass, compiled once per Highway target, and its kernel
// table. One vector lane is one pixel, consecutive rows of a column; every
// window position is visited in the literal scan order and a lane takes it
// under the literal conditions.

#include "simd/simd_config.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "quickshift/link_fast.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/parallel_for.h"
#include "quickshift/padded_columns.h"
#include "quickshift/quickshift_cpu.h"
#include "quickshift/quickshift_fast.h"
#include "simd/kernel_table.h"

#ifndef KEP_QUICKSHIFT_LINK_FAST_ONCE_
#define KEP_QUICKSHIFT_LINK_FAST_ONCE_
namespace kep {

// The entry of a path in the linking's kernel table.
struct LinkKernels {
  const char* name;  // the code's: "literal" or its target's
  void (*link)(const image_t& im, int tR, float tau2, const float* E, float* map,
               int32_t* parents, float* gaps, unsigned threads);
};

}  // namespace kep
#endif

HWY_BEFORE_NAMESPACE();
namespace kep {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace {

// The links of the vector of pixels from row i0 of column i2 (store_link
// for each): their nearest candidates d_best at row and column steps b1,
// b2 (0, 0 for a root). Whole vectors at once: the parent and the map by
// the literal int and float operations, the gap's square root in double
// precision, narrowed.
template <class VF, class VI>
HWY_INLINE void StoreLinks(int i0, int i2, int N1, VF d_best, VI b1, VI b2, float* map,
                           int32_t* parents, float* gaps) {
  const hn::DFromV<VF> df;
  const hn::RebindToSigned<decltype(df)> di;
  const int L = static_cast<int>(hn::Lanes(df));
  if (HWY_TARGET == HWY_SCALAR || i0 + L > N1) {
    HWY_ALIGN float best_d[hn::MaxLanes(df)];
    HWY_ALIGN int32_t best_1[hn::MaxLanes(di)];
    HWY_ALIGN int32_t best_2[hn::MaxLanes(di)];
    hn::Store(d_best, df, best_d);
    hn::Store(b1, di, best_1);
    hn::Store(b2, di, best_2);
    for (int l = 0; l < std::min(L, N1 - i0); ++l) {
      const int i1 = i0 + l;
      store_link(i1 + N1 * i2, N1, static_cast<float>(i1 + best_1[l]),
                 static_cast<float>(i2 + best_2[l]), best_d[l], map, parents, gaps);
    }
    return;
  }
#if HWY_TARGET != HWY_SCALAR
  const size_t p0 = static_cast<size_t>(i0) + static_cast<size_t>(N1) * i2;
  const VI p = hn::Iota(di, static_cast<int32_t>(p0));
  const VI j1 = hn::Add(hn::Iota(di, i0), b1);
  const VI j2 = hn::Add(hn::Set(di, i2), b2);
  auto linked = hn::Ne(hn::Or(b1, b2), hn::Zero(di));
  if (parents) hn::StoreU(hn::Add(hn::Mul(hn::Set(di, N1), j2), j1), di, parents + p0);
  if (map) {
    const VF m = hn::Add(hn::Mul(hn::Set(df, static_cast<float>(N1)), hn::ConvertTo(df, j2)),
                         hn::ConvertTo(df, j1));
    hn::StoreU(m, df, map + p0);
    if (!parents) linked = hn::RebindMask(di, hn::Ne(m, hn::ConvertTo(df, p)));
  }
  // The square root of each linked lane in double precision, narrowed.
  const hn::Repartition<double, decltype(df)> dd;
  const hn::Half<decltype(df)> dh;
  const auto root = [&](auto half) { return hn::DemoteTo(dh, hn::Sqrt(hn::PromoteTo(dd, half))); };
  const VF roots =
      hn::Combine(df, root(hn::UpperHalf(dh, d_best)), root(hn::LowerHalf(dh, d_best)));
  hn::StoreU(hn::IfThenElse(hn::RebindMask(df, linked), roots, d_best), df, gaps + p0);
#endif
}

// One vector of pixels' search: the nearest candidate so far (d_best, at
// row and column steps b1, b2) over the window positions visited in the
// literal order. Lanes past the last row compute what no one stores.
template <class VF, class VI>
struct Nearest {
  VF E0, d_best;
  VI b1, b2;

  HWY_INLINE void start(const float* own_E) {
    const hn::DFromV<VF> df;
    E0 = hn::LoadU(df, own_E);
    d_best = hn::Set(df, FLT_MAX);
    b1 = b2 = hn::Zero(hn::DFromV<VI>());
  }
  // The position at steps dj1, dj2: E and the K planes (S apart) of the
  // pixels at own_E and of the candidates at cand_E.
  HWY_INLINE void visit(const float* own_E, const float* cand_E, size_t S, int K, VF spatial,
                        VF tau2, int dj1, int dj2) {
    const hn::DFromV<VF> df;
    const hn::DFromV<VI> di;
    const auto cand = hn::Gt(hn::LoadU(df, cand_E), E0);
    // Few planes: the distance costs less than a mispredicted skip.
    if (K > 4 && hn::AllFalse(df, cand)) return;
    VF D = spatial;
    for (int k = 1; k <= K; ++k) {
      const VF d = hn::Sub(hn::LoadU(df, own_E + S * k), hn::LoadU(df, cand_E + S * k));
      D = hn::Add(D, hn::Mul(d, d));
    }
    const auto take = hn::And(cand, hn::And(hn::Le(D, tau2), hn::Lt(D, d_best)));
    d_best = hn::IfThenElse(take, D, d_best);
    const auto take_i = hn::RebindMask(di, take);
    b1 = hn::IfThenElse(take_i, hn::Set(di, dj1), b1);
    b2 = hn::IfThenElse(take_i, hn::Set(di, dj2), b2);
  }
};

// The links of the pixels of columns [c0, c1), with a ring of columns of
// its own: each pixel's search reads only E and the features.
void LinkColumns(const image_t& im, int tR, float tau2, const float* E, float* map,
                 int32_t* parents, float* gaps, int c0, int c1) {
  const int N1 = im.N1, N2 = im.N2, K = im.K;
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
  // E is -inf on the rows outside the image: no density is greater than it,
  // so no lane takes a row there (a NaN E0 takes none either).
  const int slots = std::min(2 * T2 + 1, N2);
  const size_t slot_size = S * static_cast<size_t>(K + 1);
  std::vector<float> ring(slot_size * slots, 0.0f);
  for (int k = 0; k < slots; ++k) std::fill_n(ring.data() + slot_size * k, S, -INFINITY);
  auto slot = [&](int col) { return ring.data() + slot_size * static_cast<size_t>(col % slots); };
  int loaded = std::max(c0 - T2, 0);  // columns up to `loaded` have been placed in the ring

  const VF tau2_v = hn::Set(df, tau2);

  for (int i2 = c0; i2 < c1; ++i2) {
    const int j2min = std::max(i2 - T2, 0), j2max = std::min(i2 + T2, N2 - 1);
    for (; loaded <= j2max; ++loaded) {
      float* s = slot(loaded);
      std::memcpy(s + layout.pad, E + static_cast<size_t>(N1) * loaded, sizeof(float) * N1);
      load_features(im, loaded, layout, s + S);
    }
    const float* own = slot(i2);
    // Two vectors of rows at a time: each lane's nearest candidate so far
    // is a chain through the whole window, and two chains overlap.
    for (int i0 = 0; i0 < N1; i0 += 2 * L) {
      Nearest<VF, VI> n[2];
      for (int g = 0; g < 2; ++g) n[g].start(own + layout.pad + i0 + g * L);
      for (int j2 = j2min; j2 <= j2max; ++j2) {
        const float* col = slot(j2);
        const int dj2 = j2 - i2;
        for (int dj1 = -T1; dj1 <= T1; ++dj1) {
          // The spatial step alone past tau2: the joint distance, no less,
          // is never taken.
          const float s = static_cast<float>(dj1 * dj1 + dj2 * dj2);
          if (s > tau2) continue;
          const VF spatial = hn::Set(df, s);
          const int r = layout.pad + i0;
          n[0].visit(own + r, col + r + dj1, S, K, spatial, tau2_v, dj1, dj2);
          n[1].visit(own + r + L, col + r + L + dj1, S, K, spatial, tau2_v, dj1, dj2);
        }
      }
      for (int g = 0; g < 2 && i0 + g * L < N1; ++g)
        StoreLinks(i0 + g * L, i2, N1, n[g].d_best, n[g].b1, n[g].b2, map, parents, gaps);
    }
  }
}

void Link(const image_t& im, int tR, float tau2, const float* E, float* map, int32_t* parents,
          float* gaps, unsigned threads) {
  const int N1 = im.N1, N2 = im.N2, K = im.K;
  if (N1 <= 0 || N2 <= 0) return;
  if (tR <= 0 || K < 0) {
    quickshift_link(im, tR, tau2, E, map, parents, gaps);
    return;
  }
  // A chunk loads its 2 * T2 columns of margin once: chunks of at least 16
  // columns keep that small. Columns differ in cost with the content (flat
  // regions link sooner), so the threads take the chunks as they come free,
  // the chunks shrinking towards the end down to 64 columns.
  parallel_chunks(threads, guided_bounds(static_cast<size_t>(N2), threads, 16, 64),
                  [&](size_t c0, size_t c1) {
                    LinkColumns(im, tR, tau2, E, map, parents, gaps, static_cast<int>(c0),
                                static_cast<int>(c1));
                  });
}

const LinkKernels kLinkKernels = {kernel_name_of_target<HWY_TARGET>(), &Link};

}  // namespace
}  // namespace HWY_NAMESPACE

KEP_KERNELS_OF_THIS_TARGET(LinkKernels, HWY_NAMESPACE::kLinkKernels);

}  // namespace kep
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kep {
namespace {

void LinkLiteral(const image_t& im, int tR, float tau2, const float* E, float* map,
                 int32_t* parents, float* gaps, unsigned) {
  quickshift_link(im, tR, tau2, E, map, parents, gaps);
}
const LinkKernels kLiteralLink = {"literal", &LinkLiteral};

}  // namespace

void quickshift_link(const Execution& execution, const image_t& im, int tR, float tau2,
                     const float* E, float* map, int32_t* parents, float* gaps) {
  static const KernelTable<LinkKernels> table = make_kernel_table(&kLiteralLink);
  kernel_entry(table, Kernel::kLink, execution)
      .link(im, tR, tau2, E, map, parents, gaps, execution.threads);
}

}  // namespace kep
#endif  // HWY_ONCE
