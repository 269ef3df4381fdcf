// The ground area of a raster's pixels in square metres, from its
// geotransform and CRS: in a projected (or local) CRS every pixel's area in
// the CRS's units times the square of its unit in metres; in a geographic
// CRS the geodesic area on the CRS's ellipsoid of the pixel's four corners
// (PROJ's geod_polygonarea), which changes from row to row (and, in a
// rotated grid, along the row: then it is computed for every pixel, some
// 2 microseconds each).
#pragma once

#include <geodesic.h>

#include <array>
#include <cstdint>
#include <vector>

#include "georeference.h"

namespace kep_host {

class PixelAreas {
 public:
  enum class Kind {
    kNone,      // no geotransform, no CRS, or a CRS without a unit of length or angle
    kConstant,  // projected: one area for every pixel
    kByRow,     // geographic, north up: one area per row
    kByPixel,   // geographic, rotated: one area per pixel
  };

  // The areas of the pixels of a raster `height` rows high placed by
  // georeference.
  PixelAreas(const Georeference& georeference, uint32_t height);

  Kind kind() const { return kind_; }
  // Kind::kConstant: the area of every pixel.
  double constant() const { return constant_; }
  // The area of pixel (row, column), for the geographic kinds.
  double at(uint32_t row, uint32_t column) const {
    return kind_ == Kind::kByRow ? rows_[row] : geodesic(row, column);
  }

 private:
  double geodesic(uint32_t row, uint32_t column) const;

  Kind kind_ = Kind::kNone;
  double constant_ = 0;
  std::vector<double> rows_;
  std::array<double, 6> transform_{};  // to degrees of longitude and latitude
  geod_geodesic ellipsoid_{};
};

}  // namespace kep_host
