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

  // Calls write(row, geometry) for every row of the table in order, on the
  // calling thread, the geometry write's to keep. The geometries of a wave
  // of rows are made on the other threads while the wave before is written.
  void each(const std::function<void(std::size_t, std::unique_ptr<OGRGeometry>)>& write) const;

  // The MultiPolygon of row.
  std::unique_ptr<OGRGeometry> polygon(std::size_t row) const;

 private:
  RegionRings rings_;
  std::array<double, 6> transform_{0, 1, 0, 0, 0, 1};
  unsigned threads_;
};

}  // namespace kep_host
