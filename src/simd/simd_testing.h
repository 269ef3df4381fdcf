// For tests and benchmarks only: what a build holds of the target list, and
// the exact fast exponential as a kernel of its own on a chosen path.
#pragma once

#include <cstddef>

#include "base/execution.h"
#include "simd/simd_target.h"

namespace kep {

// True when the target's code is in this build (the literal path always is).
bool simd_target_compiled(SimdTarget target);

// y[i] = (float)exp((double)x[i]) for i < n: the literal call on the
// literal path, else the target's fast exponential with its literal
// fallback (exp_narrow-inl.h). Returns the name of the code that ran
// ("literal" or the target's). Throws MissingKernel when the path has none.
const char* exp_narrow(const Execution& execution, const float* x, float* y, std::size_t n);

}  // namespace kep
