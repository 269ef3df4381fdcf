// The regions as polygons: GDAL's polygonize of the label raster, the
// pieces of each label dissolved into one (multi)polygon.
#pragma once

#include <ogr_geometry.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "georeference.h"
#include "region_stats.h"

namespace kep_host {

// One MultiPolygon per row of table, in the georeference's coordinates
// (pixel coordinates when there is none), from the W*H column-major labels
// (masked pixels kNoDataLabel are left out). Throws Failure.
std::vector<std::unique_ptr<OGRGeometry>> region_polygons(const uint32_t* labels, uint32_t width,
                                                          uint32_t height,
                                                          const Georeference& georeference,
                                                          const RegionTable& table);

}  // namespace kep_host
