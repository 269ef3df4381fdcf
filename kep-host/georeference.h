// Where a picture lies on the ground: read from the source raster, given to
// every raster kep-host writes.
#pragma once

#include <array>
#include <string>
#include <vector>

class GDALDataset;

namespace kep_host {

struct GroundControlPoint {
  std::string id, info;
  double pixel = 0, line = 0, x = 0, y = 0, z = 0;
};

// Where the picture lies on the ground, as far as the source file says.
struct Georeference {
  bool has_geotransform = false;
  std::array<double, 6> geotransform{};
  std::string projection_wkt;  // empty: none
  std::string area_or_point;   // the GeoTIFF pixel-is-area/point flag, if set
  // The ground control points of a file placed by them (an unrectified
  // scene, which has no geotransform) and their CRS.
  std::vector<GroundControlPoint> gcps;
  std::string gcp_projection_wkt;
};

// The georeference of dataset: geotransform, CRS, area/point flag and ground
// control points, each as far as there is one.
Georeference read_georeference(GDALDataset& dataset);

// Whether a geotransform places the pixels on the ground: its determinant
// is finite and not zero (an all-zero one, or one of collinear axes, maps
// every pixel onto a line or a point).
bool places_pixels(const std::array<double, 6>& geotransform);

// Gives dataset the georeference: geotransform, CRS, area/point flag and
// ground control points, each as far as there is one.
void set_georeference(GDALDataset& dataset, const Georeference& georeference);

}  // namespace kep_host
