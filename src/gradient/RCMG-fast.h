// The robust colour morphological gradient on the run's path: the literal
// computation (compute_rcmg_literal) or the fast one of the chosen target,
// with the same contract and result bytes. Throws MissingKernel when the
// path has no gradient kernel.
#pragma once

#include <cstdint>

#include "pipeline/execution.h"

namespace kep {

bool compute_rcmg(const Execution& execution, const double* in, uint8_t* result, uint32_t width,
                  uint32_t height, uint32_t bands);

}  // namespace kep
