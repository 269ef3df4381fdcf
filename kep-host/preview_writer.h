// The preview kep-host writes beside the plug-in's files: the picture
// stretched for display with the region boundaries drawn over it, placed on
// the ground by a world file and an .aux.xml when the source is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "global_data.h"
#include "output_paths.h"
#include "georeference.h"

namespace kep_host {

// Writes image (either layout) as a PNG: the three display_bands (0-based
// bands of image) as red, green, blue, or one as grey, each stretched from
// its 2nd to its 98th percentile of the valid pixels (by GDAL's histogram;
// min-max when that range is one bucket), with the boundaries between
// regions in red. labels holds W*H labels in column-major order (r + H*c).
// With a mask (valid[r*W + c] == 0: masked; empty: none) masked pixels are
// grey and transparent (an alpha band), and their samples in image are
// overwritten (NaN) to keep them out of the stretch: call it once the
// plug-in is done with image. georeference, when there is one, goes into
// PATH.aux.xml (with the projection) and the world file STEM.wld. The
// bands are stretched and the PNG compressed on up to `threads` threads.
// The file joins set, which puts it in place. Throws Failure naming path.
void write_preview(OutputSet& set, const std::string& path, image_struct* image, const uint32_t* labels,
                   const std::vector<uint32_t>& display_bands, const std::vector<uint8_t>& valid,
                   const Georeference& georeference, unsigned threads = 1);

}  // namespace kep_host
