// The minimum region size and the dense labels on the run's path, the same
// names as the literal code of region_merge_cpu.h with an Execution first.
#pragma once

#include <cstdint>

#include "base/execution.h"
#include "regions/regions_common.h"

namespace kep {

// The merge of region_merge_cpu.h on the run's path: the literal code on the
// literal path, the fast one (region_merge_fast.cpp, on up to
// execution.threads threads) on every target, with the same labels on any.
// Labels below W*H or kNoRegion: the fast one throws std::invalid_argument
// for another, before it changes any.
uint32_t merge_small_regions(const Execution& execution, uint32_t* labels, uint32_t width,
                             uint32_t height, const SampleRows& samples, uint32_t min_size);

// The numbering of region_merge_cpu.h on the run's path, as above (the fast
// one throws std::invalid_argument for a label that is no pixel's index).
uint32_t relabel_in_raster_order(const Execution& execution, uint32_t* labels, uint32_t width,
                                 uint32_t height);

}  // namespace kep
