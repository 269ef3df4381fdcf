// The fast exponential over arrays, compiled once per Highway target, and
// its kernel table.

#include "simd/simd_config.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "simd/exp_narrow.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "simd/exp_narrow-inl.h"

#include <cmath>

#include "simd/simd_testing.h"
#include "simd/kernel_table.h"

#ifndef KEP_SIMD_EXP_NARROW_ONCE_
#define KEP_SIMD_EXP_NARROW_ONCE_
namespace kep {

// The entry of a path in the exponential's kernel table.
struct ExpKernels {
  const char* name;  // the code's: "literal" or its target's
  void (*exp_narrow)(const float* x, float* y, std::size_t n);
};

}  // namespace kep
#endif

HWY_BEFORE_NAMESPACE();
namespace kep {
namespace HWY_NAMESPACE {
namespace {

void ExpNarrowKernel(const float* x, float* y, std::size_t n) {
  ExpNarrowArray(x, y, n);
}

const ExpKernels kExpKernels = {kernel_name_of_target<HWY_TARGET>(), &ExpNarrowKernel};

}  // namespace
}  // namespace HWY_NAMESPACE

KEP_KERNELS_OF_THIS_TARGET(ExpKernels, HWY_NAMESPACE::kExpKernels);

}  // namespace kep
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kep {
namespace {

void ExpLiteral(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(std::exp(static_cast<double>(x[i])));
}
const ExpKernels kLiteralExp = {"literal", &ExpLiteral};

}  // namespace

const char* exp_narrow(const Execution& execution, const float* x, float* y, std::size_t n) {
  static const KernelTable<ExpKernels> table = make_kernel_table(&kLiteralExp);
  const ExpKernels& entry = table_entry(table, "exponential", execution.simd);
  entry.exp_narrow(x, y, n);
  return entry.name;
}

}  // namespace kep
#endif  // HWY_ONCE
