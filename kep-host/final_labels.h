// The labels kep-host writes, from the plug-in's: masked pixels set to
// NoData, with --min-size the flat areas joined and the regions below it
// merged (src/regions/), the regions numbered in raster order with
// --relabel. The preview, the labels raster, the polygons and the statistics
// are all made from these; the plug-in's own files stay as it wrote them.
#pragma once

#include <cstdint>
#include <string>

#include "base/execution.h"
#include "input_guard.h"
#include "raster_reader.h"

namespace kep_host {

struct LabelSteps {
  uint32_t min_size = 0;  // --min-size: merge the regions below it (0 or 1: none)
  bool relabel = false;   // --relabel: number the regions 1, 2, ... in raster order
  bool any() const { return min_size > 1 || relabel; }
};

// Applies steps (some: steps.any()) to the plug-in's W*H column-major labels
// (checked to be pixel indices), the merge reading the input's own samples
// again (input and trust as for reading it) when some two regions touch,
// on execution's path and threads. Returns the number of regions. Throws
// Failure naming the file.
uint64_t finish_labels(uint32_t* labels, const RasterImage& raster, const LabelSteps& steps,
                       const std::string& input, const InputTrust& trust,
                       const kep::Execution& execution);

}  // namespace kep_host
