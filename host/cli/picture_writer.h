// The pictures kep-host writes beside the plug-in's own files: a preview PNG
// with the region boundaries and the label array as a GeoTIFF. Both are
// written under a temporary name and renamed once complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "global_data.h"
#include "raster_reader.h"

namespace kep_host {

// Throws Failure unless a picture can be created at path: its directory
// exists and path is not a directory. Checked before the run, to fail early.
void check_output_path(const std::string& path, const char* what);

// Writes image (either layout) as an RGB PNG, each band stretched from its
// 2nd to 98th percentile (min-max when that range is empty): the three
// display_bands (0-based bands of image) as red, green, blue, or one as grey,
// with the boundaries between regions in red. labels holds W*H labels in
// column-major order (r + H*c). Throws Failure naming path.
void write_preview(const std::string& path, image_struct* image, const uint32_t* labels,
                   const std::vector<uint32_t>& display_bands);

// Writes the W*H labels (column-major r + H*c) as a UInt32 GeoTIFF in the
// picture's own order (row r, column c), with the source's georeference.
// Throws Failure naming path.
void write_labels(const std::string& path, const uint32_t* labels, uint32_t width, uint32_t height,
                  const Georeference& georeference);

}  // namespace kep_host
