#include "region_polygons.h"

#include <vector>

namespace kep_host {

RegionPolygons::RegionPolygons(const uint32_t* labels, uint32_t width, uint32_t height,
                               const Georeference& georeference, const RegionTable& table,
                               unsigned threads)
    : rings_(trace_regions(labels, width, height, table.labels, threads)) {
  if (georeference.has_geotransform) transform_ = georeference.geotransform;
}

std::unique_ptr<OGRGeometry> RegionPolygons::polygon(std::size_t row) const {
  const auto& t = transform_;
  std::vector<OGRRawPoint>& points = points_;
  auto regions = std::make_unique<OGRMultiPolygon>();
  for (std::size_t j = rings_.polygon_begin[row]; j < rings_.polygon_begin[row + 1]; ++j) {
    auto polygon = std::make_unique<OGRPolygon>();
    for (std::size_t k = rings_.ring_begin[j]; k < rings_.ring_begin[j + 1]; ++k) {
      const RingSpan& span = rings_.rings[k];
      points.resize(span.count + 1);
      for (std::size_t i = 0; i <= span.count; ++i) {
        const RingVertex& v = span.data[(span.start + i) % span.count];
        // The pixel corner through the geotransform, as GDAL's polygonize puts it.
        const double x = v.x, y = v.y;
        points[i].x = t[0] + x * t[1] + y * t[2];
        points[i].y = t[3] + x * t[4] + y * t[5];
      }
      auto ring = std::make_unique<OGRLinearRing>();
      ring->setPoints(static_cast<int>(points.size()), points.data());
      polygon->addRingDirectly(ring.release());
    }
    regions->addGeometryDirectly(polygon.release());
  }
  return regions;
}

void RegionPolygons::each(
    const std::function<void(std::size_t, std::unique_ptr<OGRGeometry>)>& write) const {
  for (std::size_t row = 0; row + 1 < rings_.polygon_begin.size(); ++row) write(row, polygon(row));
}

}  // namespace kep_host
