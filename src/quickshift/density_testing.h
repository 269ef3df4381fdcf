// For tests and benchmarks only: the fast density pass made to take a given
// form of its kernel terms, so that each form can be checked against the
// literal pass and timed on inputs where a run would not take it.
#pragma once

#include "base/execution.h"
#include "quickshift/quickshift_common.h"

namespace kep {

// How the fast density pass gets its kernel terms: kAuto as a run does
// (tables when the features are one plane of at most 256 distinct values, a
// gradient image, and the exponential otherwise); kExponential always
// evaluates it; kTablesPerColumnStep takes the tables' form for windows too
// wide for one table (rows made for each column step) wherever tables
// apply; kTablesFromMemory takes the tables as kAuto does but reads every
// term from memory, never from small tables held in vector registers (the
// loop of the targets without them). The literal path has one way.
enum class DensityMethod { kAuto, kExponential, kTablesPerColumnStep, kTablesFromMemory };

// quickshift_density (quickshift_fast.h) by the given method.
void quickshift_density(const Execution& execution, const image_t& im, float sigma, int R,
                        float* E, DensityMethod method);

}  // namespace kep
