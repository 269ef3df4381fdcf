// The regions as polygons: their rings traced on several threads
// (region_tracer.h), each region one MultiPolygon of its 4-connected pieces
// in the georeference's coordinates (pixel coordinates when there is none).
#pragma once

#include <ogr_geometry.h>

#include <array>
#include <cstddef>
#include <cstdint>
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

  // The MultiPolygon of row (one thread at a time: it reuses one buffer).
  std::unique_ptr<OGRGeometry> polygon(std::size_t row) const;

  // The same MultiPolygon as ISO WKB, little-endian, appended to out, and
  // its bounds in box. Any number of threads at a time.
  void wkb(std::size_t row, std::vector<unsigned char>& out, OGREnvelope& box) const;

  std::size_t size() const { return rings_.polygon_begin.size() - 1; }

 private:
  // Vertex i of ring, counted from its start, through the geotransform.
  OGRRawPoint point(const RingSpan& ring, std::size_t i) const;
  // The pixel corner v through the geotransform.
  OGRRawPoint point(const RingVertex& v) const;

  RegionRings rings_;
  std::array<double, 6> transform_{0, 1, 0, 0, 0, 1};
  mutable std::vector<OGRRawPoint> points_;  // one ring's, reused
};

}  // namespace kep_host
