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

// Quick shift on the run's path, the one composition of the two passes:
// the six parameter lines to the host's sink when send_parameters, then the
// densities into E, then each pixel's parent into map and/or parents (either
// may be null, as for quickshift_link) and its gap into gaps. Beyond 2^24
// pixels a float parent map is no longer exact: parents holds them as ints.
// The literal quickshift of quickshift_cpu.h is this on the literal path.
void quickshift(const Execution& execution, const image_t& im, float sigma, float tau, float* map,
                int32_t* parents, float* gaps, float* E, bool send_parameters = true);

// Densities as the literal quickshift_density, on up to execution.threads
// threads (each pixel's sum in the literal order on any number). The fast
// pass takes its kernel terms by table for one plane of at most 256
// distinct values (a gradient image), by the exponential otherwise.
void quickshift_density(const Execution& execution, const image_t& im, float sigma, int R,
                        float* E);

// Parents and gaps as the literal quickshift_link, on up to execution.threads
// threads.
void quickshift_link(const Execution& execution, const image_t& im, int tR, float tau2,
                     const float* E, float* map, int32_t* parents, float* gaps);

}  // namespace kep
