// The part of a raster a run reads: the whole of it, or the window --srcwin
// or --projwin names (with gdal_translate's meaning), clipped to the raster.
#pragma once

#include <cstdint>
#include <string>

#include "georeference.h"
#include "options.h"

namespace kep_host {

// width x height pixels of the source from column x_offset, row y_offset.
struct RasterWindow {
  uint32_t x_offset = 0, y_offset = 0, width = 0, height = 0;
};

// The window options choose in the width x height raster at path, placed by
// georeference: the whole raster when they name none; one reaching beyond
// the raster clipped to it, with a warning unless quiet. Throws UsageError
// for a window outside the raster or empty, and for --projwin on a raster
// without a north-up geotransform.
RasterWindow choose_window(const std::string& path, const ReadOptions& options, uint32_t width,
                           uint32_t height, const Georeference& georeference, bool quiet);

// georeference for the window alone: the geotransform's origin at its upper
// left corner, the ground control points' pixels and lines counted from it.
Georeference window_georeference(const Georeference& georeference, const RasterWindow& window);

}  // namespace kep_host
