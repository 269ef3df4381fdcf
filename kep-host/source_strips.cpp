#include "source_strips.h"

#include <gdal_priv.h>

#include <algorithm>

#include "failures.h"

namespace kep_host {
namespace {

constexpr std::size_t kStripBytes = std::size_t{32} << 20;

}  // namespace

uint32_t SourceStrips::rows_for(const RasterImage& raster) {
  const std::size_t row_bytes =
      std::size_t{raster.width} * 8 * (raster.palette_expanded ? 1 : raster.bands.size());
  return static_cast<uint32_t>(std::clamp<std::size_t>(kStripBytes / row_bytes, 1, raster.height));
}

SourceStrips::SourceStrips(const RasterImage& raster, const std::string& input,
                           const InputTrust& trust, const std::string& purpose)
    : raster_(raster),
      fail_("cannot read " + raster.gdal_name + " again for " + purpose + ": "),
      errors_(true),
      confinement_(input, trust),
      band_map_(raster.bands.begin(), raster.bands.end()) {
  const std::string& path = raster.gdal_name;
  dataset_.reset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  if (!dataset_ || dataset_->GetRasterXSize() != static_cast<int>(raster.source_width) ||
      dataset_->GetRasterYSize() != static_cast<int>(raster.source_height))
    throw Failure(fail_ + (confinement_.refusal().empty() ? errors_.message("it has changed")
                                                          : confinement_.refusal()));
  palette_ = raster.palette_expanded ? dataset_->GetRasterBand(1)->GetColorTable() : nullptr;
  if (raster.palette_expanded && !palette_) throw Failure(fail_ + "its palette is gone");
  strip_rows_ = rows_for(raster);
  samples_.resize(std::size_t{raster.width} * strip_rows_ * raster.bands.size());
  indices_.resize(palette_ ? std::size_t{raster.width} * strip_rows_ : 0);
}

const double* SourceStrips::read(uint32_t row0, uint32_t rows) {
  // The rows of the window the reader took.
  const int W = static_cast<int>(raster_.width), y0 = static_cast<int>(raster_.y_offset + row0);
  const int x0 = static_cast<int>(raster_.x_offset);
  const int n = static_cast<int>(rows);
  const std::size_t B = raster_.bands.size();
  const std::size_t count = std::size_t{raster_.width} * rows;
  CPLErr status;
  if (!palette_) {
    status = dataset_->RasterIO(GF_Read, x0, y0, W, n, samples_.data(), W, n, GDT_Float64,
                                static_cast<int>(B), band_map_.data(), 0, 0,
                                static_cast<GSpacing>(count * 8), nullptr);
  } else {
    status = dataset_->GetRasterBand(1)->RasterIO(GF_Read, x0, y0, W, n, indices_.data(), W, n,
                                                  GDT_Int32, 0, 0, nullptr);
    for (std::size_t k = 0; k < B; ++k)
      for (std::size_t i = 0; i < count; ++i) {
        const GDALColorEntry* entry = palette_->GetColorEntry(indices_[i]);
        const uint32_t channel = raster_.bands[k];
        samples_[k * count + i] = !entry         ? 0
                                  : channel == 1 ? entry->c1
                                  : channel == 2 ? entry->c2
                                                 : entry->c3;
      }
  }
  if (status != CE_None) throw Failure(fail_ + errors_.message("GDAL reported a read error"));
  return samples_.data();
}

}  // namespace kep_host
