// The register tables of the density's table terms on AVX-512 (HWY_AVX3),
// and the only raw AVX-512 intrinsics in src/: a term's two look-ups
// are 16-bit permutes over the class table and float permutes over the row
// of the spatial step, a vector of pixels at once. A permute reads the entry
// a look-up from memory reads: a pair index sits in the low byte of its
// 32-bit lane, zeros above; entry 0 of the class table (the pair of level 0
// with itself) is class 0, so the permute leaves the lane holding the class
// alone. The portable code over these tables, which includes this file, is
// density_table_registers-inl.h.

#if defined(KEP_QUICKSHIFT_DENSITY_TABLE_AVX512_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KEP_QUICKSHIFT_DENSITY_TABLE_AVX512_INL_H_
#undef KEP_QUICKSHIFT_DENSITY_TABLE_AVX512_INL_H_
#else
#define KEP_QUICKSHIFT_DENSITY_TABLE_AVX512_INL_H_
#endif

#include <cstdint>

#include <hwy/highway.h>

#include "quickshift/density_table_lookup-inl.h"

#if HWY_TARGET == HWY_AVX3
HWY_BEFORE_NAMESPACE();
namespace kep {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace {

// The vectors of pixels the register tables take: one 32-bit lane a pixel.
using RD = hn::ScalableTag<float>;
using RDI = hn::RebindToSigned<RD>;
using RV = hn::Vec<RD>;
using RVI = hn::Vec<RDI>;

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
  // The terms of a vector of classes (in the low bits of each lane) from the
  // row loaded last.
  HWY_INLINE RV terms_of(__m512i k) const {
    if (kT == 1) return RV{_mm512_permutexvar_ps(k, t[0])};
    const __m512 r0 = _mm512_permutex2var_ps(t[0], k, t[1]);
    if (kT == 2) return RV{r0};
    return RV{_mm512_mask_blend_ps(_mm512_test_epi32_mask(k, _mm512_set1_epi32(32)), r0,
                                   _mm512_permutex2var_ps(t[2], k, t[3]))};
  }
  // The terms of a vector of pair indices from the row loaded last.
  HWY_INLINE RV term(RVI idx) const { return terms_of(class_of(idx.raw)); }
  // The terms of two vectors of pair indices below 2^16: their classes
  // found at once, the indices of idx0 in the low and those of idx1 in the
  // high 16-bit halves of the lanes.
  HWY_INLINE void term2(RVI idx0, RVI idx1, RV& F0, RV& F1) const {
    const __m512i k = class_of(_mm512_or_si512(idx0.raw, _mm512_slli_epi32(idx1.raw, 16)));
    F0 = terms_of(k);
    F1 = terms_of(_mm512_srli_epi32(k, 16));
  }
};

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace kep
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET == HWY_AVX3

#endif  // KEP_QUICKSHIFT_DENSITY_TABLE_AVX512_INL_H_
