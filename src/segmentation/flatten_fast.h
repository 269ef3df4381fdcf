// Forest flattening and the mean-value image on the run's path, the same
// names as the literal code of flatten_cpu.h with an Execution first.
#pragma once

#include "base/execution.h"
#include "quickshift/quickshift_common.h"

namespace kep {

// Flattening on the run's path: the literal code on the literal path, the
// fast one (flatten_fast.cpp, on up to execution.threads threads, the same result
// on every forest) on every target.
void flatten_forest(const Execution& execution, int* flatmap, unsigned int size);
int* map_to_flatmap(const Execution& execution, float* map, unsigned int size);

// The mean-value image on the run's path: the literal code on the literal
// path, the fast one on every target (flatten_fast.cpp, on up to
// execution.threads threads, the same bits on any number).
image_t mean_value_image(const Execution& execution, image_t im, const int* flatmap, int* roots,
                         int* nonzero_regions);

}  // namespace kep
