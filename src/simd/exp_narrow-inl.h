// (float)exp((double)x) for a vector of floats, bit for bit what the literal
// expression gives, per Highway target. Included inside HWY_NAMESPACE code.
//
// How it stays exact: the exponential is evaluated in double precision as
// 2^n * p(r), x = n*ln2 + r, |r| <= ln2/2, p the Taylor polynomial of degree
// 10. Its relative error is below 2^-41 (truncation r^11/11! * e^r < 2^-41.5
// plus some 2^-50 of rounding), while the C library's exp is within one
// double ulp. Rounding to float looks only at the 29 low bits of the double;
// the two results round alike unless the fast one lies within 2^14 double
// ulps of a float rounding boundary (low bits 0x10000000). A vector with such
// a lane, or with a lane whose float result would be subnormal, a NaN input
// or x > 0, takes the literal call. Below ln(2^-150) the result is +0 either
// way. The test
// exp_narrow_exhaustive_test runs every float from -0 down to -inf through it.

#if defined(KEP_SIMD_EXP_NARROW_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KEP_SIMD_EXP_NARROW_INL_H_
#undef KEP_SIMD_EXP_NARROW_INL_H_
#else
#define KEP_SIMD_EXP_NARROW_INL_H_
#endif

#include <cmath>
#include <cstdint>
#include <cstring>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace kep {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Inputs at or above this have a normal float result (ln 2^-126 = -87.3365).
constexpr float kExpNormalFloor = -87.33f;
// Inputs below this have a result under 2^-150, which rounds to +0 (ln 2^-150 = -103.972).
constexpr float kExpZeroCeiling = -103.98f;
// Half-width, in double ulps, of the band round a float rounding boundary
// where the fast value cannot decide.
constexpr int64_t kExpUncertainUlps = int64_t{1} << 14;

// The literal result for every lane of x.
HWY_NOINLINE inline void ExpNarrowLiteralLanes(const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] = static_cast<float>(std::exp(static_cast<double>(x[i])));
}

// The fast value of every lane; *undecided is set when some lane must take
// the literal call instead (see ExpNarrowFix). DF: float lanes, as many as a
// full double vector holds.
template <class DF>
HWY_INLINE hn::Vec<DF> ExpNarrowCore(DF df, hn::Vec<DF> x, bool* undecided) {
  const hn::Rebind<double, DF> dd;
  const hn::RebindToSigned<decltype(dd)> di;
  using VD = hn::Vec<decltype(dd)>;

  // Below ln(2^-150) every result is +0: the input is raised to -104, whose
  // exponential (6.8e-46, well under 2^-150) still rounds to +0. NaN inputs
  // are caught by the range test below.
  const VD xd = hn::Max(hn::PromoteTo(dd, x), hn::Set(dd, -104.0));
  // n = round(x / ln2) by the 1.5*2^52 shift; its low bits hold n as an integer.
  const VD shift = hn::Set(dd, 6755399441055744.0);
  const VD t = hn::Add(hn::Mul(xd, hn::Set(dd, 1.4426950408889634)), shift);
  const VD n = hn::Sub(t, shift);
  // ln2 split so that n * kLn2Hi is exact for |n| < 2^20 and x - n*kLn2Hi is
  // exact (Sterbenz) over the fast range.
  const VD r = hn::Sub(hn::Sub(xd, hn::Mul(n, hn::Set(dd, 6.93147180369123816490e-01))),
                       hn::Mul(n, hn::Set(dd, 1.90821492927058770002e-10)));
  // Estrin's scheme: the same polynomial in a short dependency chain.
  const VD r2 = hn::Mul(r, r);
  const VD r4 = hn::Mul(r2, r2);
  const VD r8 = hn::Mul(r4, r4);
  const VD a01 = hn::Add(hn::Set(dd, 1.0), r);
  const VD a23 = hn::Add(hn::Set(dd, 1.0 / 2.0), hn::Mul(r, hn::Set(dd, 1.0 / 6.0)));
  const VD a45 = hn::Add(hn::Set(dd, 1.0 / 24.0), hn::Mul(r, hn::Set(dd, 1.0 / 120.0)));
  const VD a67 = hn::Add(hn::Set(dd, 1.0 / 720.0), hn::Mul(r, hn::Set(dd, 1.0 / 5040.0)));
  const VD a89 = hn::Add(hn::Set(dd, 1.0 / 40320.0), hn::Mul(r, hn::Set(dd, 1.0 / 362880.0)));
  const VD b0 = hn::Add(a01, hn::Mul(r2, a23));
  const VD b1 = hn::Add(a45, hn::Mul(r2, a67));
  const VD b2 = hn::Add(a89, hn::Mul(r2, hn::Set(dd, 1.0 / 3628800.0)));
  const VD p = hn::Add(hn::Add(b0, hn::Mul(r4, b1)), hn::Mul(r8, b2));
  // p * 2^n by adding n to the exponent field.
  const auto n_int = hn::Sub(hn::BitCast(di, t), hn::BitCast(di, shift));
  const auto bits = hn::Add(hn::BitCast(di, p), hn::ShiftLeft<52>(n_int));

  // Undecided: the value lies near a float rounding boundary, or the input is
  // outside [-87.33, 0] (subnormal results, x > 0, NaN) without being below
  // the zero ceiling.
  const auto low = hn::And(bits, hn::Set(di, int64_t{0x1FFFFFFF}));
  const auto near_boundary =
      hn::And(hn::Gt(low, hn::Set(di, (int64_t{1} << 28) - kExpUncertainUlps)),
              hn::Lt(low, hn::Set(di, (int64_t{1} << 28) + kExpUncertainUlps)));
  const auto in_fast = hn::And(hn::Ge(x, hn::Set(df, kExpNormalFloor)), hn::Le(x, hn::Zero(df)));
  const auto outside = hn::AndNot(hn::Or(in_fast, hn::Lt(x, hn::Set(df, kExpZeroCeiling))),
                                  hn::FirstN(df, hn::Lanes(df)));
  *undecided = !hn::AllFalse(di, near_boundary) || !hn::AllFalse(df, outside);
  return hn::DemoteTo(df, hn::BitCast(dd, bits));
}

// The lanes ExpNarrowCore could not decide, by the literal call. A lane near
// a boundary that lies outside the fast range, or the other way round, is
// simply recomputed: the literal call is always right.
template <class DF>
HWY_NOINLINE hn::Vec<DF> ExpNarrowFix(DF df, hn::Vec<DF> x) {
  constexpr size_t kMax = 16;  // lanes of the widest double vector, and more
  HWY_ALIGN float xs[kMax];
  HWY_ALIGN float ys[kMax];
  hn::Store(x, df, xs);
  ExpNarrowLiteralLanes(xs, ys, hn::Lanes(df));
  return hn::Load(df, ys);
}

template <class DF>
HWY_INLINE hn::Vec<DF> ExpNarrow(DF df, hn::Vec<DF> x) {
  bool undecided;
  const hn::Vec<DF> y = ExpNarrowCore(df, x, &undecided);
  return HWY_UNLIKELY(undecided) ? ExpNarrowFix(df, x) : y;
}

// Two vectors at once: independent work side by side for the scheduler.
template <class DF>
HWY_INLINE void ExpNarrow2(DF df, hn::Vec<DF> x0, hn::Vec<DF> x1, hn::Vec<DF>& y0,
                           hn::Vec<DF>& y1) {
  bool u0, u1;
  y0 = ExpNarrowCore(df, x0, &u0);
  y1 = ExpNarrowCore(df, x1, &u1);
  if (HWY_UNLIKELY(u0)) y0 = ExpNarrowFix(df, x0);
  if (HWY_UNLIKELY(u1)) y1 = ExpNarrowFix(df, x1);
}

// y[i] = (float)exp((double)x[i]) for i < n: two vectors at a time, then
// one, then the last lanes through a zero-padded vector.
inline void ExpNarrowArray(const float* x, float* y, size_t n) {
  const hn::Rebind<float, hn::ScalableTag<double>> df;
  const size_t L = hn::Lanes(df);
  size_t i = 0;
  for (; i + 2 * L <= n; i += 2 * L) {
    hn::Vec<decltype(df)> y0, y1;
    ExpNarrow2(df, hn::LoadU(df, x + i), hn::LoadU(df, x + i + L), y0, y1);
    hn::StoreU(y0, df, y + i);
    hn::StoreU(y1, df, y + i + L);
  }
  for (; i + L <= n; i += L) hn::StoreU(ExpNarrow(df, hn::LoadU(df, x + i)), df, y + i);
  if (i < n) {
    HWY_ALIGN float xs[16] = {};
    HWY_ALIGN float ys[16];
    std::memcpy(xs, x + i, sizeof(float) * (n - i));
    hn::Store(ExpNarrow(df, hn::Load(df, xs)), df, ys);
    std::memcpy(y + i, ys, sizeof(float) * (n - i));
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace kep
HWY_AFTER_NAMESPACE();

#endif  // KEP_SIMD_EXP_NARROW_INL_H_
