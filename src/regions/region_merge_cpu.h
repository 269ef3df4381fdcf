// The minimum region size and the dense labels, the literal code
// (region_merge_fast.h has each on a chosen path). Labels are column-major
// (p = r + H*c), each a pixel index below W*H or kNoRegion.
//
// First the flat areas: a region is flat when all its pixels have the same
// samples in every band (a NaN sample makes it not flat). Flat regions that
// touch at the same samples, directly or through a chain of such regions,
// become one region with the label of the largest of them (the lower label
// among equals), so a constant area is one region whatever the sizes quick
// shift left in it. Its pixel count is theirs, and its sums (below) are
// theirs added in label order to the first's.
//
// Then the merge: while some region of fewer than min_size pixels has a
// 4-connected neighbour region, the smallest such region (the lower label
// among equals) joins the neighbour whose mean is nearest to its own (the
// lower label among equals), and the two become one region with the label
// of the one it joined. A region's mean is, band by band, its sum of samples
// over its pixel count: the sums start as each region's samples added in
// raster order, and a merge adds the joining region's sums to those of the
// region it joins. The distance between means is the sum over the bands, in
// band order, of the squared difference (a NaN distance counts as infinite).
// A region without a neighbour (all round it masked or the image's edge)
// never gets one and stays as it is. Masked pixels never merge. Both steps
// run only for a min_size above 1. A merge never makes two touching flat
// regions of the same samples (a region that takes in another is flat only
// if both were, at the same samples, and then they had been joined first).
#pragma once

#include <cstdint>

#include "regions/regions_common.h"

namespace kep {

// Joins the flat areas of labels and then merges the regions below min_size
// pixels as described above, in place; samples are the image's samples, read
// once in raster order, and only when min_size is above 1 and some two
// regions touch. Returns the number of regions left. Throws what
// samples.read throws, std::bad_alloc.
uint32_t merge_small_regions(uint32_t* labels, uint32_t width, uint32_t height,
                             const SampleRows& samples, uint32_t min_size);

// Numbers the regions 1, 2, ... in raster order (row-major order of first
// appearance), in place; kNoRegion stays. Returns the number of regions.
// Throws std::bad_alloc.
uint32_t relabel_in_raster_order(uint32_t* labels, uint32_t width, uint32_t height);

}  // namespace kep
