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

// How the fast density pass gets its kernel terms: kAuto takes tables when
// the features are one plane of at most 256 distinct values (a gradient
// image) and the exponential otherwise; kExponential always evaluates it;
// kTablesPerColumnStep takes the tables' form for windows too wide for one
// table (rows made for each column step) wherever tables apply;
// kTablesFromMemory takes the tables as kAuto does but reads every term from
// memory, never from small tables held in vector registers (the loop of the
// targets without them). The literal path has one way.
enum class DensityMethod { kAuto, kExponential, kTablesPerColumnStep, kTablesFromMemory };

// Densities as quickshift_density_literal, on up to execution.threads
// threads (each pixel's sum in the literal order on any number).
void quickshift_density(const Execution& execution, const image_t& im, float sigma, int R,
                        float* E, DensityMethod method = DensityMethod::kAuto);

// Parents and gaps as quickshift_link_literal, on up to execution.threads
// threads.
void quickshift_link(const Execution& execution, const image_t& im, int tR, float tau2,
                     const float* E, float* map, int32_t* parents, float* gaps);

}  // namespace kep
