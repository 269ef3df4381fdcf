// The input's own samples read again from its file, a strip of rows at a
// time: the plug-in rescales the host image in place, so what is computed
// from the original samples after the run (the region statistics, the merge
// of small regions) reads them here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gdal_support.h"
#include "input_guard.h"
#include "raster_reader.h"

class GDALColorTable;

namespace kep_host {

// The source's selected bands read again (the window the reader took), as
// the plug-in was given them or, physical, in physical units: each band's
// samples times its scale plus its offset (GDAL's GetScale, GetOffset); a
// paletted band's colours as they are.
class SourceReader {
 public:
  // Opens raster's file, confined and its errors collected by the caller's
  // confinement and errors (which outlive it); purpose names the use in
  // messages. Throws Failure "cannot read FILE again for PURPOSE: ..." when
  // it cannot be read as it was.
  SourceReader(const RasterImage& raster, const InputConfinement& confinement,
               const GdalErrorCollector& errors, std::string purpose, bool physical);

  // Band k's samples of the image's rows [y0, y0 + rows) (the source's
  // from the window's corner on), row-major, at out + k * band_stride.
  // Throws Failure as above.
  void read(uint32_t y0, uint32_t rows, double* out, std::size_t band_stride);

 private:
  std::string failure() const;

  const RasterImage& raster_;
  const GdalErrorCollector& errors_;
  std::string purpose_;
  DatasetPtr dataset_;
  GDALColorTable* palette_ = nullptr;
  std::vector<int> band_map_;
  std::vector<double> scale_, offset_;  // physical only
  std::vector<int32_t> indices_;
};

// The rows of a strip of rows of doubles of every band in about strip_bytes
// (at least one).
uint32_t strip_rows(const RasterImage& raster, std::size_t strip_bytes);

}  // namespace kep_host
