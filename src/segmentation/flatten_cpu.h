// Forest flattening and the mean-value image, the literal code (flatten_fast.h
// has each on a chosen path). Per-pixel arrays are indexed by p = r + N1*c;
// labels are root pixel indices.
#pragma once

#include "quickshift/quickshift_common.h"

// Flat label map of a parent map of size pixels: every pixel gets the index
// of its tree's root, by in-place pointer jumping (the literal code). The
// result is malloc'ed; the caller frees it. Throws std::bad_alloc when it
// cannot be allocated.
int* map_to_flatmap(float* map, unsigned int size);

namespace kep {
// Replaces, in place, every entry of a forest of size parent indices by the
// index of its tree's root, by the literal pointer jumping (passes until
// nothing changes).
void flatten_forest(int* flatmap, unsigned int size);

// The mean-value image of imseg without its notice: sets *roots to the
// number of roots and *nonzero_regions to the number of labels that hold a
// pixel (equal for a flattened forest). The caller frees the result's
// feature array. Throws std::bad_alloc on allocation failure.
image_t mean_value_image(image_t im, const int* flatmap, int* roots, int* nonzero_regions);

// The notices of imseg for a mean-value image of `roots` roots and
// `nonzero_regions` labels that hold a pixel, on standard output.
void print_region_counts(int roots, int nonzero_regions);
}  // namespace kep

// Mean-value image: every pixel carries, plane by plane, the single-precision
// mean of its region. Prints "Roots: %d\n" on standard output. The caller
// frees the result's feature array. Throws std::bad_alloc on allocation
// failure.
image_t imseg(image_t im, int* flatmap);
