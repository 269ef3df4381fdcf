// The fast density pass, compiled once per Highway target, and its kernel
// table. The column-pair machinery (density_pairs-inl.h) takes its terms by
// table for one plane of few levels (density_table-inl.h) and by the exact
// exponential otherwise (density_exp-inl.h); both give every pixel the
// literal sum, bit for bit.

#include "simd/simd_config.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "quickshift/density_fast.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "simd/exp_narrow-inl.h"
#include "quickshift/density_pairs-inl.h"
#include "quickshift/density_exp-inl.h"
#include "quickshift/density_table-inl.h"

#include "quickshift/density_testing.h"
#include "quickshift/quickshift_cpu.h"
#include "quickshift/quickshift_fast.h"
#include "simd/kernel_table.h"

#ifndef KEP_QUICKSHIFT_DENSITY_FAST_ONCE_
#define KEP_QUICKSHIFT_DENSITY_FAST_ONCE_
namespace kep {

// The entry of a path in the density's kernel table, on up to `threads`
// threads.
struct DensityKernels {
  const char* name;  // the code's: "literal" or its target's
  void (*density)(const image_t& im, float sigma, int R, float* E, DensityMethod method,
                  unsigned threads);
};

}  // namespace kep
#endif

HWY_BEFORE_NAMESPACE();
namespace kep {
namespace HWY_NAMESPACE {
namespace {

void Density(const image_t& im, float sigma, int R, float* E, DensityMethod method,
             unsigned threads) {
  const int N1 = im.N1, N2 = im.N2, K = im.K;
  if (N1 <= 0 || N2 <= 0) return;
  if (R <= 0 || K < 0) {
    // A window of the pixel alone or none: nothing to share.
    quickshift_density(im, sigma, R, E);
    return;
  }
  const bool tables = method != DensityMethod::kExponential && K == 1 &&
                      DensitySumsByTable(im, sigma, R, E,
                                         method == DensityMethod::kTablesPerColumnStep,
                                         method != DensityMethod::kTablesFromMemory, threads);
  if (!tables) DensitySumsByExp(im, sigma, R, E, threads);
  DivideByWindow(im, R, E, threads);
}

const DensityKernels kDensityKernels = {kernel_name_of_target<HWY_TARGET>(), &Density};

}  // namespace
}  // namespace HWY_NAMESPACE

KEP_KERNELS_OF_THIS_TARGET(DensityKernels, HWY_NAMESPACE::kDensityKernels);

}  // namespace kep
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kep {
namespace {

void DensityLiteral(const image_t& im, float sigma, int R, float* E, DensityMethod, unsigned) {
  quickshift_density(im, sigma, R, E);
}
const DensityKernels kLiteralDensity = {"literal", &DensityLiteral};

}  // namespace

void quickshift_density(const Execution& execution, const image_t& im, float sigma, int R,
                        float* E, DensityMethod method) {
  static const KernelTable<DensityKernels> table = make_kernel_table(&kLiteralDensity);
  kernel_entry(table, Kernel::kDensity, execution)
      .density(im, sigma, R, E, method, execution.threads);
}

void quickshift_density(const Execution& execution, const image_t& im, float sigma, int R,
                        float* E) {
  quickshift_density(execution, im, sigma, R, E, DensityMethod::kAuto);
}

}  // namespace kep
#endif  // HWY_ONCE
