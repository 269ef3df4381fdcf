// The labels raster kep-host writes beside the plug-in's files.
#pragma once

#include <cstdint>
#include <string>

#include "raster_reader.h"

namespace kep_host {

// Writes the W*H labels (column-major r + H*c) as a UInt32 GeoTIFF in the
// picture's own order (row r, column c), with the source's georeference.
// Throws Failure naming path.
void write_labels(const std::string& path, const uint32_t* labels, uint32_t width, uint32_t height,
                  const Georeference& georeference);

}  // namespace kep_host
