#include "region_polygons.h"

#include <vector>

#include "little_endian.h"

namespace kep_host {

RegionPolygons::RegionPolygons(const uint32_t* labels, uint32_t width, uint32_t height,
                               const Georeference& georeference, const RegionTable& table,
                               unsigned threads)
    : rings_(trace_regions(labels, width, height, table.labels, threads)) {
  if (georeference.has_geotransform) transform_ = georeference.geotransform;
}

OGRRawPoint RegionPolygons::point(const RingSpan& ring, std::size_t i) const {
  return point(ring.data[(ring.start + i) % ring.count]);
}

OGRRawPoint RegionPolygons::point(const RingVertex& v) const {
  const auto& t = transform_;
  // The pixel corner through the geotransform, as GDAL's polygonize puts it.
  const double x = v.x, y = v.y;
  return {t[0] + x * t[1] + y * t[2], t[3] + x * t[4] + y * t[5]};
}

std::unique_ptr<OGRGeometry> RegionPolygons::polygon(std::size_t row) const {
  std::vector<OGRRawPoint>& points = points_;
  auto regions = std::make_unique<OGRMultiPolygon>();
  for (std::size_t j = rings_.polygon_begin[row]; j < rings_.polygon_begin[row + 1]; ++j) {
    auto polygon = std::make_unique<OGRPolygon>();
    for (std::size_t k = rings_.ring_begin[j]; k < rings_.ring_begin[j + 1]; ++k) {
      const RingSpan& span = rings_.rings[k];
      points.resize(span.count + 1);
      for (std::size_t i = 0; i <= span.count; ++i) points[i] = point(span, i);
      auto ring = std::make_unique<OGRLinearRing>();
      ring->setPoints(static_cast<int>(points.size()), points.data());
      polygon->addRingDirectly(ring.release());
    }
    regions->addGeometryDirectly(polygon.release());
  }
  return regions;
}

namespace {

// A WKB geometry's head at out: little-endian, its type, its count of parts.
unsigned char* put_head(unsigned char* out, uint32_t type, std::size_t parts) {
  *out = 1;
  put_le(out + 1, type, 4);
  put_le(out + 5, parts, 4);
  return out + 9;
}

}  // namespace

void RegionPolygons::wkb(std::size_t row, std::vector<unsigned char>& out, OGREnvelope& box) const {
  box = OGREnvelope();
  const std::size_t j0 = rings_.polygon_begin[row], j1 = rings_.polygon_begin[row + 1];
  // Its size first, so that out grows once.
  std::size_t bytes = 9 + 9 * (j1 - j0);
  for (std::size_t k = rings_.ring_begin[j0]; k < rings_.ring_begin[j1]; ++k)
    bytes += 4 + 16 * (rings_.rings[k].count + 1);
  const std::size_t at = out.size();
  out.resize(at + bytes);
  unsigned char* o = put_head(out.data() + at, wkbMultiPolygon, j1 - j0);
  for (std::size_t j = j0; j < j1; ++j) {
    o = put_head(o, wkbPolygon, rings_.ring_begin[j + 1] - rings_.ring_begin[j]);
    for (std::size_t k = rings_.ring_begin[j]; k < rings_.ring_begin[j + 1]; ++k) {
      const RingSpan& span = rings_.rings[k];
      put_le(o, span.count + 1, 4);
      o += 4;
      // From data[start] round to data[start - 1], and back to data[start].
      const auto put = [&](const RingVertex& v) {
        const OGRRawPoint p = point(v);
        put_le(o, p.x);
        put_le(o + 8, p.y);
        o += 16;
        box.Merge(p.x, p.y);
      };
      for (std::size_t i = span.start; i < span.count; ++i) put(span.data[i]);
      for (std::size_t i = 0; i <= span.start; ++i) put(span.data[i]);
    }
  }
}

}  // namespace kep_host
