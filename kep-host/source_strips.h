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

// raster's file, open again (confined as for reading it) for its strips.
class SourceStrips {
 public:
  // input and trust: the name raster was read from and its confinement.
  // purpose names the use in messages. Throws Failure "cannot read FILE
  // again for PURPOSE: ...".
  SourceStrips(const RasterImage& raster, const std::string& input, const InputTrust& trust,
               const std::string& purpose);

  // The rows of raster's strips: about 32 MiB of samples, at least one row.
  static uint32_t rows_for(const RasterImage& raster);
  uint32_t strip_rows() const { return strip_rows_; }

  // Rows [row0, row0 + rows) (rows at most strip_rows()) of the selected
  // bands as doubles, band k, row row0 + y, column c at
  // [k * rows * W + y * W + c] (a palette's colours as the reader expands
  // them); valid until the next call. Throws Failure as above.
  const double* read(uint32_t row0, uint32_t rows);

 private:
  const RasterImage& raster_;
  std::string fail_;
  GdalErrorCollector errors_;
  InputConfinement confinement_;
  DatasetPtr dataset_;
  GDALColorTable* palette_ = nullptr;
  uint32_t strip_rows_ = 1;
  std::vector<double> samples_;
  std::vector<int32_t> indices_;
  std::vector<int> band_map_;
};

}  // namespace kep_host
