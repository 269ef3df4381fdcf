#include "strip_preview.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "base/parallel_for.h"
#include "base/sample_scale.h"
#include "failures.h"
#include "gdal_support.h"
#include "png_writer.h"
#include "preview_parts.h"
#include "source_strips.h"

namespace kep_host {
namespace {

// The source's rows are read about this many bytes of samples at a time.
constexpr std::size_t kStripBytes = std::size_t{4} << 20;

// The source's strips as the plug-in's preview sees them: every band scaled
// to 0..1, masked samples NaN; with the labels of each strip and the row
// below it, whose NoData labels tell the masked pixels.
class ScaledStrips {
 public:
  ScaledStrips(const RasterImage& raster, LabelRows& labels, const SampleScale& scale,
               const std::string& input, const InputTrust& trust)
      : raster_(raster),
        labels_(labels),
        scale_{scale.lo, scale.hi},
        errors_(true),
        confinement_(input, trust),
        reader_(raster, confinement_, errors_, "the preview", false),
        rows_(strip_rows(raster, kStripBytes)),
        samples_(std::size_t{rows_} * raster.width * raster.bands.size()),
        strip_labels_((std::size_t{rows_} + 1) * raster.width),
        valid_(masked() ? strip_labels_.size() : 0) {}

  uint32_t rows() const { return rows_; }
  // Whether some pixel of the scene is masked.
  bool masked() const { return raster_.valid_pixels < uint64_t{raster_.width} * raster_.height; }

  // Reads rows [y0, y0 + n), n at most rows(), and the labels of those and
  // the row below (when there is one).
  void read(uint32_t y0, uint32_t n) {
    const std::size_t count = std::size_t{n} * raster_.width;
    reader_.read(y0, n, samples_.data(), count);
    kep::base::scale_detail::scale(samples_.data(), samples_.data(), 0,
                                   count * raster_.bands.size(), scale_);
    const uint32_t label_rows = std::min(n + 1, raster_.height - y0);
    labels_.read(y0, label_rows, strip_labels_.data());
    if (!masked()) return;
    const uint64_t nodata = labels_.wide() ? kNoDataLabel64 : uint64_t{kep::base::kNoDataLabel};
    for (std::size_t p = 0; p < std::size_t{label_rows} * raster_.width; ++p)
      valid_[p] = strip_labels_[p] != nodata;
    for (std::size_t k = 0; k < raster_.bands.size(); ++k)
      for (std::size_t p = 0; p < count; ++p)
        if (!valid_[p]) samples_[k * count + p] = std::numeric_limits<double>::quiet_NaN();
  }
  // Band b's samples of the strip read last, n rows of width.
  double* band(uint32_t b, uint32_t n) {
    return samples_.data() + std::size_t{b} * n * raster_.width;
  }
  // The labels of the strip read last and the row below, row-major.
  const uint64_t* labels() const { return strip_labels_.data(); }
  // Their validity, row-major; null without a mask.
  const uint8_t* valid() const { return valid_.empty() ? nullptr : valid_.data(); }

 private:
  const RasterImage& raster_;
  LabelRows& labels_;
  kep::base::scale_detail::Range scale_;
  GdalErrorCollector errors_;
  InputConfinement confinement_;
  SourceReader reader_;
  uint32_t rows_;
  std::vector<double> samples_;
  std::vector<uint64_t> strip_labels_;
  std::vector<uint8_t> valid_;
};

// Each shown band's stretch, as percentile_stretch takes it over the whole
// band: its extremes (GDAL's, skipping NaN) over every strip, then GDAL's
// histograms of the strips over them, summed.
std::vector<Stretch> strip_stretches(ScaledStrips& strips, const RasterImage& raster,
                                     const std::vector<uint32_t>& chosen, const std::string& fail) {
  const std::size_t shown = chosen.size();
  const uint32_t W = raster.width, H = raster.height;
  std::vector<std::array<double, 2>> minmax(
      shown, {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
  std::vector<bool> any(shown, false);
  for (uint32_t y0 = 0; y0 < H; y0 += strips.rows()) {
    const uint32_t n = std::min(strips.rows(), H - y0);
    strips.read(y0, n);
    for (std::size_t i = 0; i < shown; ++i) {
      const DatasetPtr band = band_over(strips.band(chosen[i], n), W, n, 1, fail);
      double part[2] = {0, 0};
      GdalErrorCollector quiet(true);  // a strip of NaN only has no minimum
      if (band->GetRasterBand(1)->ComputeRasterMinMax(FALSE, part) != CE_None) continue;
      minmax[i][0] = any[i] ? std::min(minmax[i][0], part[0]) : part[0];
      minmax[i][1] = any[i] ? std::max(minmax[i][1], part[1]) : part[1];
      any[i] = true;
    }
  }
  std::vector<Stretch> stretches(shown);
  std::vector<std::vector<GUIntBig>> histograms(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (!any[i]) continue;  // no finite value: the empty stretch
    if (!stretches_by_histogram(minmax[i].data()))
      stretches[i].lo = stretches[i].hi = minmax[i][0];
    else
      histograms[i].assign(kPreviewBuckets, 0);
  }
  std::vector<GUIntBig> part(kPreviewBuckets);
  for (uint32_t y0 = 0; y0 < H; y0 += strips.rows()) {
    const uint32_t n = std::min(strips.rows(), H - y0);
    strips.read(y0, n);
    for (std::size_t i = 0; i < shown; ++i) {
      if (histograms[i].empty()) continue;
      const DatasetPtr band = band_over(strips.band(chosen[i], n), W, n, 1, fail);
      band_histogram(band->GetRasterBand(1), minmax[i].data(), part.data());
      for (int k = 0; k < kPreviewBuckets; ++k) histograms[i][k] += part[k];
    }
  }
  for (std::size_t i = 0; i < shown; ++i)
    if (!histograms[i].empty()) stretches[i] = stretch_of(minmax[i].data(), histograms[i].data());
  return stretches;
}

// Draws the picture of the preview into the PNG at picture, a strip at a
// time: the shown bands stretched, the mask, the boundaries.
void draw_picture(const std::string& picture, const RasterImage& raster, LabelRows& labels,
                  const SampleScale& scale, const std::string& input, const InputTrust& trust,
                  unsigned threads, const std::string& fail) {
  const uint32_t W = raster.width, H = raster.height;
  const std::vector<uint32_t> chosen =
      shown_bands(raster.display_bands, static_cast<uint32_t>(raster.bands.size()));
  const uint32_t shown = static_cast<uint32_t>(chosen.size());
  // GDAL's block cache would otherwise keep the strips' bands.
  ScopedCacheMax cache(GIntBig{16} << 20);
  ScaledStrips strips(raster, labels, scale, input, trust);
  const std::vector<Stretch> stretches = strip_stretches(strips, raster, chosen, fail);
  const int out_bands = strips.masked() ? 4 : 3;
  PngStripWriter png(picture, W, H, out_bands, kPreviewZlibLevel, threads);
  const uint32_t rows = strips.rows();
  std::vector<uint8_t> rgba(static_cast<std::size_t>(out_bands) * rows * W);
  for (uint32_t y0 = 0; y0 < H; y0 += rows) {
    const uint32_t n = std::min(rows, H - y0);
    // The strip with its labels and the row below it, for the boundaries.
    strips.read(y0, n);
    const std::size_t first = std::size_t{y0} * W;
    kep::parallel_for(threads, n, 16, [&](std::size_t r0, std::size_t r1) {
      draw_rows(
          W, H, y0 + r0, y0 + r1, shown, strips.valid(), rgba.data(), std::size_t{n} * W,
          [&](uint32_t i, std::size_t p) {
            return stretches[i](strips.band(chosen[i], n)[p - first]);
          },
          [&](std::size_t r, std::size_t c) { return strips.labels()[(r - y0) * W + c]; }, y0);
    });
    png.write_rows(rgba.data(), n);
  }
  png.finish();
}

}  // namespace

void write_strip_preview(OutputSet& set, const std::string& path, const RasterImage& raster,
                         LabelRows& labels, const SampleScale& scale, const std::string& input,
                         const InputTrust& trust, unsigned threads) {
  const std::string fail = "cannot write the preview " + path + ": ";
  TemporaryOutput& temp = add_preview(set, path);
  // The source is read confined as it was first read; the confinement ends
  // before the side files are written.
  draw_picture(temp.temp(), raster, labels, scale, input, trust, threads, fail);
  place_preview(temp.temp(), raster.georeference, fail);
}

}  // namespace kep_host
