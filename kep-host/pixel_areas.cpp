#include "pixel_areas.h"

#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>

namespace kep_host {

PixelAreas::PixelAreas(const Georeference& georeference, uint32_t height) {
  if (!georeference.has_geotransform || georeference.projection_wkt.empty()) return;
  OGRSpatialReference srs;
  if (srs.importFromWkt(georeference.projection_wkt.c_str()) != OGRERR_NONE) return;
  const auto& t = georeference.geotransform;
  if (srs.IsGeographic()) {
    // The geotransform's x is the longitude, y the latitude (GDAL's order
    // for rasters), in the CRS's angular unit.
    const double degrees = srs.GetAngularUnits() * 180 / M_PI;
    if (!(degrees > 0) || !std::isfinite(degrees)) return;
    for (int i = 0; i < 6; ++i) transform_[i] = t[i] * degrees;
    const double inverse_flattening = srs.GetInvFlattening();
    geod_init(&ellipsoid_, srs.GetSemiMajor(),
              inverse_flattening == 0 ? 0 : 1 / inverse_flattening);
    if (t[2] == 0 && t[4] == 0) {
      // North up: the pixels of a row differ by longitude only.
      rows_.resize(height);
      for (uint32_t r = 0; r < height; ++r) rows_[r] = geodesic(r, 0);
      kind_ = Kind::kByRow;
    } else {
      kind_ = Kind::kByPixel;
    }
  } else if (srs.IsProjected() || srs.IsLocal()) {
    const double metres = srs.GetLinearUnits();
    if (!(metres > 0) || !std::isfinite(metres)) return;
    kind_ = Kind::kConstant;
    constant_ = std::fabs(t[1] * t[5] - t[2] * t[4]) * metres * metres;
  }
}

double PixelAreas::geodesic(uint32_t row, uint32_t column) const {
  const auto& t = transform_;
  double lats[4], lons[4];
  const double xs[4] = {0, 1, 1, 0}, ys[4] = {0, 0, 1, 1};
  for (int i = 0; i < 4; ++i) {
    const double x = column + xs[i], y = row + ys[i];
    lons[i] = t[0] + x * t[1] + y * t[2];
    // Beyond a pole there is no ground: the part of a pixel there has no area.
    lats[i] = std::clamp(t[3] + x * t[4] + y * t[5], -90.0, 90.0);
  }
  double area = 0;
  geod_polygonarea(&ellipsoid_, lats, lons, 4, &area, nullptr);
  return std::fabs(area);
}

}  // namespace kep_host
