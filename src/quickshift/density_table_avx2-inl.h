// The register tables of the density's table terms on AVX2 (HWY_AVX2), and
// the only raw AVX2 intrinsics in src/: a term's two look-ups are byte
// shuffles over the class table and float permutes over the row of the
// spatial step, a vector of pixels at once. A shuffle reads the entry a
// look-up from memory reads: a pair index sits in the low byte of its 32-bit
// lane, zeros above; entry 0 of the class table (the pair of level 0 with
// itself) is class 0, so the shuffle leaves the lane holding the class
// alone. The portable code over these tables, which includes this file, is
// density_table_registers-inl.h.

#if defined(KEP_QUICKSHIFT_DENSITY_TABLE_AVX2_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KEP_QUICKSHIFT_DENSITY_TABLE_AVX2_INL_H_
#undef KEP_QUICKSHIFT_DENSITY_TABLE_AVX2_INL_H_
#else
#define KEP_QUICKSHIFT_DENSITY_TABLE_AVX2_INL_H_
#endif

#include <cstdint>

#include <hwy/highway.h>

#include "quickshift/density_table_lookup-inl.h"

#if HWY_TARGET == HWY_AVX2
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
  // The terms of two vectors of pair indices.
  HWY_INLINE void term2(RVI idx0, RVI idx1, RV& F0, RV& F1) const {
    F0 = term(idx0);
    F1 = term(idx1);
  }
};

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace kep
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET == HWY_AVX2

#endif  // KEP_QUICKSHIFT_DENSITY_TABLE_AVX2_INL_H_
