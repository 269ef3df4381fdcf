/*
 * Opens an image a second time and delivers it strip by strip as doubles, one band after another.
 * The constructor checks that the source still matches what raster describes and picks one of two
 * ways: bands read directly, with scale and offset if physical values are wanted, or palette
 * indices turned into colour channels. strip_rows gives a row count to read by. The raster and the
 * error collector are held by reference and must outlive the reader.
 */
#include "source_strips.h"

#include <gdal_priv.h>

#include <algorithm>
#include <utility>

#include "failures.h"

namespace kep_host {

SourceReader::SourceReader(const RasterImage& raster, const InputConfinement& confinement,
                           const GdalErrorCollector& errors, std::string purpose, bool physical)
    : raster_(raster),
      errors_(errors),
      purpose_(std::move(purpose)),
      band_map_(raster.bands.begin(), raster.bands.end()) {
  const std::string& path = raster.gdal_name;
  dataset_.reset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  // The sizes are compared because the offsets and widths in raster fit only the source they were
  // taken from. When confinement has a refusal, that is reported in place of GDAL's message.
  if (!dataset_ || dataset_->GetRasterXSize() != static_cast<int>(raster.source_width) ||
      dataset_->GetRasterYSize() != static_cast<int>(raster.source_height))
    throw Failure(failure() + (confinement.refusal().empty() ? errors.message("it has changed")
                                                             : confinement.refusal()));
  // The table belongs to the band, so the pointer holds only as long as dataset_ stays open.
  palette_ = raster.palette_expanded ? dataset_->GetRasterBand(1)->GetColorTable() : nullptr;
  if (raster.palette_expanded && !palette_) throw Failure(failure() + "its palette is gone");
  // scale_ and offset_ stay empty on this way out, and read then leaves the values as they are.
  if (palette_ || !physical) return;
  for (uint32_t band : raster.bands) {
    GDALRasterBand* source = dataset_->GetRasterBand(static_cast<int>(band));
    if (!source) throw Failure(failure() + errors.message("it has changed"));
    // GDAL gives 1 and 0 for a band that states no scale or offset.
    scale_.push_back(source->GetScale());
    offset_.push_back(source->GetOffset());
  }
}

// Band k starts at out + k * band_stride, so band_stride must be at least width * rows, and out
// must have room for all the bands.
void SourceReader::read(uint32_t y0, uint32_t rows, double* out, std::size_t band_stride) {
  const int W = static_cast<int>(raster_.width);
  const int x = static_cast<int>(raster_.x_offset);
  // y0 counts from the top of the window, not of the source: with y_offset 100, y0 64 reads from
  // source row 164.
  const int y = static_cast<int>(raster_.y_offset + y0);
  const std::size_t count = std::size_t{raster_.width} * rows;
  const std::size_t B = raster_.bands.size();
  CPLErr status;
  if (!palette_) {
    status = dataset_->RasterIO(GF_Read, x, y, W, static_cast<int>(rows), out, W,
                                static_cast<int>(rows), GDT_Float64, static_cast<int>(B),
                                band_map_.data(), 0, 0,
                                static_cast<GSpacing>(band_stride * sizeof(double)), nullptr);
    // Skipped after a failed read. With scale 0.5 and offset 10, a stored 200 becomes 110.
    for (std::size_t k = 0; k < scale_.size() && status == CE_None; ++k)
      // x * 1 + 0 is x but for -0, which stays as the file has it.
      if (scale_[k] != 1 || offset_[k] != 0)
        for (std::size_t i = 0; i < count; ++i)
          out[k * band_stride + i] = out[k * band_stride + i] * scale_[k] + offset_[k];
  } else {
    indices_.resize(count);
    status = dataset_->GetRasterBand(1)->RasterIO(GF_Read, x, y, W, static_cast<int>(rows),
                                                  indices_.data(), W, static_cast<int>(rows),
                                                  GDT_Int32, 0, 0, nullptr);
    for (std::size_t k = 0; k < B; ++k)
      for (std::size_t i = 0; i < count; ++i) {
        // An index beyond the palette gives no entry, and the pixel becomes 0 in each channel.
        const GDALColorEntry* entry = palette_->GetColorEntry(indices_[i]);
        // Here the numbers in bands choose colour channels, not bands of the file, which is read
        // from band 1 alone.
        const uint32_t channel = raster_.bands[k];
        out[k * band_stride + i] = !entry         ? 0
                                   : channel == 1 ? entry->c1
                                   : channel == 2 ? entry->c2
                                                  : entry->c3;
      }
  }
  if (status != CE_None) throw Failure(failure() + errors_.message("GDAL reported a read error"));
}

std::string SourceReader::failure() const {
  return "cannot read " + raster_.gdal_name + " again for " + purpose_ + ": ";
}

uint32_t strip_rows(const RasterImage& raster, std::size_t strip_bytes) {
  // Three bands 1000 pixels wide take 24000 bytes a row, so 1 MiB gives 43 rows. A row larger than
  // strip_bytes still gives 1, and the image's height is the upper limit, which must itself be at
  // least 1 for clamp.
  const std::size_t row_bytes = std::size_t{raster.width} * sizeof(double) * raster.bands.size();
  return static_cast<uint32_t>(
      std::clamp<std::size_t>(strip_bytes / std::max<std::size_t>(row_bytes, 1), 1, raster.height));
}

}  // namespace kep_host
