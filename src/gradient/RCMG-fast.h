// The robust colour morphological gradient on an explicitly named
// instruction-set target; same contract and result bytes as
// compute_rcmg_literal. compute_rcmg calls it with the active target.
#pragma once

#include <cstdint>

#include "simd/simd_target.h"

namespace kep {

bool compute_rcmg_on(SimdTarget target, const double* in, uint8_t* result, uint32_t width,
                     uint32_t height, uint32_t bands);

}  // namespace kep
