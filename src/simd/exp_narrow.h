// The exact fast exponential as a kernel of its own, on the run's path.
#pragma once

#include <cstddef>

#include "base/execution.h"

namespace kep {

// y[i] = (float)exp((double)x[i]) for i < n: the literal call on the
// literal path, else the target's fast exponential with its literal
// fallback (exp_narrow-inl.h). Throws MissingKernel when the path has none.
void exp_narrow(const Execution& execution, const float* x, float* y, std::size_t n);

}  // namespace kep
