// Quick shift on the run's path (Execution::simd): the literal passes of
// quickshift_cpu.h or the fast ones of the chosen target, with the same
// contracts, messages and result bits. Each pass takes the entry of its
// kernel table (density_fast.cpp, link_fast.cpp) and throws MissingKernel
// when the path has none.
#pragma once

#include <cstdint>

#include "base/execution.h"
#include "quickshift/quickshift_common.h"

namespace kep {

// quickshift and quickshift_int of quickshift_cpu.h on the run's path.
void quickshift(const Execution& execution, const image_t& im, float sigma, float tau, float* map,
                float* gaps, float* E);
void quickshift_int(const Execution& execution, const image_t& im, float sigma, float tau,
                    int32_t* parents, float* gaps, float* E);

// Densities as quickshift_density_literal, on up to execution.threads
// threads (each pixel's sum in the literal order on any number). The fast
// pass takes its kernel terms by table for one plane of at most 256
// distinct values (a gradient image), by the exponential otherwise.
void quickshift_density(const Execution& execution, const image_t& im, float sigma, int R,
                        float* E);

// Parents and gaps as quickshift_link_literal, on up to execution.threads
// threads.
void quickshift_link(const Execution& execution, const image_t& im, int tR, float tau2,
                     const float* E, float* map, int32_t* parents, float* gaps);

}  // namespace kep
