// kep-host vectors: the polygons and statistics of a labels raster that
// kep-host (or kep.segment_scene) wrote, made as a run makes its own.
#pragma once

#include "options.h"

namespace kep_host {

// Returns the process exit status or throws Failure (UsageError for a file
// that is not a labels raster or does not match the input).
int run_vectors_command(const VectorsOptions& options);

}  // namespace kep_host
