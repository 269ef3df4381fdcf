// The preview kep-host writes beside the plug-in's files: the picture
// stretched for display with the region boundaries drawn over it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "global_data.h"

namespace kep_host {

// Writes image (either layout) as an RGB PNG, each band stretched from its
// 2nd to 98th percentile (min-max when that range is empty): the three
// display_bands (0-based bands of image) as red, green, blue, or one as grey,
// with the boundaries between regions in red. labels holds W*H labels in
// column-major order (r + H*c). Throws Failure naming path.
void write_preview(const std::string& path, image_struct* image, const uint32_t* labels,
                   const std::vector<uint32_t>& display_bands);

}  // namespace kep_host
