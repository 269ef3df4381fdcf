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
#include <cstring>
#include <vector>

#include "parallel/parallel_for.h"
#include "quickshift/padded_columns.h"
#include "quickshift/quickshift_cpu.h"
#include "quickshift/quickshift_fast.h"
#include "simd/kernel_table.h"

#ifndef KEP_QUICKSHIFT_LINK_FAST_ONCE_
#define KEP_QUICKSHIFT_LINK_FAST_ONCE_
namespace kep {

// The entry of a path in the linking's kernel table.
struct LinkKernels {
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
  const int slots = std::min(2 * T2 + 1, N2);
  const size_t slot_size = S * static_cast<size_t>(K + 1);
  std::vector<float> ring(slot_size * slots, 0.0f);
  auto slot = [&](int col) { return ring.data() + slot_size * static_cast<size_t>(col % slots); };
  int loaded = std::max(c0 - T2, 0);  // columns up to `loaded` have been placed in the ring

  constexpr size_t kMax = 16;
  HWY_ALIGN float best_d[kMax];
  HWY_ALIGN int32_t best_1[kMax];
  HWY_ALIGN int32_t best_2[kMax];
  const VF tau2_v = hn::Set(df, tau2);
  const VI n1_v = hn::Set(di, N1);

  for (int i2 = c0; i2 < c1; ++i2) {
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

void Link(const image_t& im, int tR, float tau2, const float* E, float* map, int32_t* parents,
          float* gaps, unsigned threads) {
  record_target_run<HWY_TARGET>(Kernel::kLink);
  const int N1 = im.N1, N2 = im.N2, K = im.K;
  if (N1 <= 0 || N2 <= 0) return;
  if (tR <= 0 || K < 0) {
    quickshift_link_literal(im, tR, tau2, E, map, parents, gaps);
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

const LinkKernels kLinkKernels = {&Link};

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
  record_kernel_run(Kernel::kLink, "literal");
  quickshift_link_literal(im, tR, tau2, E, map, parents, gaps);
}
const LinkKernels kLiteralLink = {&LinkLiteral};

}  // namespace

void quickshift_link(const Execution& execution, const image_t& im, int tR, float tau2,
                     const float* E, float* map, int32_t* parents, float* gaps) {
  static const KernelTable<LinkKernels> table = make_kernel_table(&kLiteralLink);
  kernel_entry(table, Kernel::kLink, execution.simd)
      .link(im, tR, tau2, E, map, parents, gaps, execution.threads);
}

}  // namespace kep
#endif  // HWY_ONCE
