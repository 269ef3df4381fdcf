// The fast passes of quick shift on an explicitly named instruction-set
// target. The dispatch points of quickshift_cpu.h call these with the active
// target; tests and benchmarks call them for every supported one. Results are
// bit for bit those of the literal passes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quickshift_common.h"
#include "simd/simd_target.h"

namespace kep {

// How the fast density pass gets its kernel terms: kAuto takes tables when
// the features are one plane of at most 256 distinct values (a gradient
// image) and the exponential otherwise; kExponential always evaluates it.
enum class DensityMethod { kAuto, kExponential };

// Densities as quickshift_density_literal; kLiteral runs the literal pass.
// The target must be supported (simd_target_supported).
void quickshift_density_on(SimdTarget target, const image_t& im, float sigma, int R, float* E,
                           DensityMethod method = DensityMethod::kAuto);

// Parents and gaps as quickshift_link_literal.
void quickshift_link_on(SimdTarget target, const image_t& im, int tR, float tau2, const float* E,
                        float* map, int32_t* parents, float* gaps);

// y[i] = (float)exp((double)x[i]) for i < n, by the target's fast
// exponential (with its literal fallback); kLiteral makes the literal call.
void exp_narrow_on(SimdTarget target, const float* x, float* y, std::size_t n);

}  // namespace kep
