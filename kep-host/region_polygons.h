// The regions as polygons: their rings traced on several threads
// (region_tracer.h), each region one MultiPolygon of its 4-connected pieces
// in the georeference's coordinates (pixel coordinates when there is none).
#pragma once

#include <ogr_geometry.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "georeference.h"
#include "region_stats.h"
#include "region_tracer.h"

namespace kep_host {

class RegionPolygons {
 public:
  // Traces the W*H column-major labels (masked pixels kNoDataLabel are left
  // out) for the rows of table on up to `threads` threads (0: one). Throws
  // Failure.
  RegionPolygons(const uint32_t* labels, uint32_t width, uint32_t height,
                 const Georeference& georeference, const RegionTable& table, unsigned threads);

  // Calls write(row, geometry) for every row of the table in order, each
  // geometry made just before it is handed over, write's to keep. (Made on
  // other threads, the geometries would be freed across malloc's arenas,
  // slower than making them here: 0.5 µs a region, a tenth of what GDAL's
  // writers take.)
  void each(const std::function<void(std::size_t, std::unique_ptr<OGRGeometry>)>& write) const;

  // The MultiPolygon of row (one thread at a time: it reuses one buffer).
  std::unique_ptr<OGRGeometry> polygon(std::size_t row) const;

 private:
  RegionRings rings_;
  std::array<double, 6> transform_{0, 1, 0, 0, 0, 1};
  mutable std::vector<OGRRawPoint> points_;  // one ring's, reused
};

}  // namespace kep_host
