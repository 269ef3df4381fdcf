#include "region_polygons.h"

#include <utility>
#include <vector>

#include "base/parallel_for.h"

namespace kep_host {
namespace {

// Rows of one wave: made together, written together.
constexpr std::size_t kWaveRows = 16384;

}  // namespace

RegionPolygons::RegionPolygons(const uint32_t* labels, uint32_t width, uint32_t height,
                               const Georeference& georeference, const RegionTable& table,
                               unsigned threads)
    : rings_(trace_regions(labels, width, height, table.labels, threads)),
      threads_(std::max(threads, 1u)) {
  if (georeference.has_geotransform) transform_ = georeference.geotransform;
}

std::unique_ptr<OGRGeometry> RegionPolygons::polygon(std::size_t row) const {
  const auto& t = transform_;
  thread_local std::vector<OGRRawPoint> points;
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
  const std::size_t rows = rings_.polygon_begin.size() - 1;
  if (threads_ == 1) {
    for (std::size_t row = 0; row < rows; ++row) write(row, polygon(row));
    return;
  }
  const auto make = [&](std::size_t wave, unsigned threads,
                        std::vector<std::unique_ptr<OGRGeometry>>& out) {
    const std::size_t begin = wave * kWaveRows, end = std::min(rows, begin + kWaveRows);
    out.resize(end > begin ? end - begin : 0);
    kep::parallel_for(threads, out.size(), 256, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) out[i] = polygon(begin + i);
    });
  };
  std::vector<std::unique_ptr<OGRGeometry>> ready, next;
  make(0, threads_, ready);
  for (std::size_t wave = 0; wave * kWaveRows < rows; ++wave) {
    // The next wave is made while this one is written, here, on this thread.
    kep::run_parts(2, [&](unsigned part) {
      if (part == 1) {
        make(wave + 1, std::max(threads_ - 1, 1u), next);
        return;
      }
      for (std::size_t i = 0; i < ready.size(); ++i)
        write(wave * kWaveRows + i, std::move(ready[i]));
    });
    std::swap(ready, next);
  }
}

}  // namespace kep_host
