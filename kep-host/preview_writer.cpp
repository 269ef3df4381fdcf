#include "preview_writer.h"

#include <cpl_conv.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "base/parallel_for.h"
#include "failures.h"
#include "gdal_support.h"
#include "output_paths.h"
#include "png_writer.h"
#include "preview_parts.h"

namespace kep_host {

uint8_t Stretch::operator()(double v) const {
  if (!std::isfinite(v)) return 0;
  if (!(hi > lo)) return 128;
  const double t = (v - lo) / (hi - lo) * 255.0;
  return static_cast<uint8_t>(std::clamp(std::lround(t), 0L, 255L));
}

bool stretches_by_histogram(const double minmax[2]) {
  return minmax[1] > minmax[0] && std::isfinite(minmax[0]) && std::isfinite(minmax[1]);
}

Stretch stretch_of(const double minmax[2], const GUIntBig* histogram) {
  Stretch s;
  GUIntBig total = 0;
  for (int k = 0; k < kPreviewBuckets; ++k) total += histogram[k];
  const GUIntBig low_rank = total * 2 / 100;
  const GUIntBig high_rank = std::min(total - 1, total * 98 / 100);
  int low = -1, high = -1;
  GUIntBig seen = 0;
  for (int k = 0; k < kPreviewBuckets && high < 0; ++k) {
    seen += histogram[k];
    if (low < 0 && seen > low_rank) low = k;
    if (seen > high_rank) high = k;
  }
  const double width = (minmax[1] - minmax[0]) / kPreviewBuckets;
  if (low == high) {
    s.lo = minmax[0];
    s.hi = minmax[1];
  } else {
    s.lo = minmax[0] + low * width;
    s.hi = high + 1 == kPreviewBuckets ? minmax[1] : minmax[0] + (high + 1) * width;
  }
  return s;
}

void band_histogram(GDALRasterBand* band, const double minmax[2], GUIntBig* histogram) {
  if (band->GetHistogram(minmax[0], minmax[1], kPreviewBuckets, histogram, TRUE, FALSE, nullptr,
                         nullptr) != CE_None)
    throw Failure("GDAL could not take the histogram of the preview's band");
}

DatasetPtr band_over(double* first, uint32_t W, uint32_t rows, std::size_t pixel_step,
                     const std::string& fail) {
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  if (!mem) throw Failure(fail + "GDAL lacks the MEM driver");
  GdalErrorCollector errors(true);
  DatasetPtr samples(
      mem->Create("", static_cast<int>(W), static_cast<int>(rows), 0, GDT_Float64, nullptr));
  if (!samples) throw Failure(fail + "out of memory");
  const std::string items[] = {data_pointer_option(first),
                               "PIXELOFFSET=" + std::to_string(8 * pixel_step),
                               "LINEOFFSET=" + std::to_string(8 * pixel_step * W)};
  const char* options[] = {items[0].c_str(), items[1].c_str(), items[2].c_str(), nullptr};
  if (samples->AddBand(GDT_Float64, const_cast<char**>(options)) != CE_None)
    throw Failure(fail + errors.message("GDAL cannot wrap the image"));
  samples->GetRasterBand(1)->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());
  return samples;
}

std::vector<uint32_t> shown_bands(const std::vector<uint32_t>& display_bands, uint32_t bands) {
  std::vector<uint32_t> chosen = display_bands;
  if (chosen.size() != 3 && chosen.size() != 1) chosen = {0};
  for (uint32_t b : chosen)
    if (b >= bands) chosen = {0};
  return chosen;
}

TemporaryOutput& add_preview(OutputSet& set, const std::string& path) {
  const std::filesystem::path target(path);
  return set.add(path, "the preview",
                 {target.filename().string() + ".aux.xml", target.stem().string() + ".wld"});
}

void place_preview(const std::string& picture, const Georeference& georeference,
                   const std::string& fail) {
  if (!georeference.has_geotransform && georeference.gcps.empty()) return;
  // What PNG cannot hold goes into PATH.aux.xml (geotransform or ground
  // control points, and CRS), which GDAL writes for a file it only reads,
  // and a geotransform into the world file too.
  std::array<double, 6> transform = georeference.geotransform;
  GdalErrorCollector errors(true);
  if (georeference.has_geotransform &&
      !GDALWriteWorldFile(picture.c_str(), "wld", transform.data()))
    throw Failure(fail + errors.message("GDAL could not write the world file"));
  CPLConfigOptionSetter side_file("GDAL_PAM_ENABLED", "YES", false);
  {
    DatasetPtr placed(GDALDataset::Open(picture.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!placed) throw Failure(fail + errors.message("GDAL cannot read the picture back"));
    Georeference shown = georeference;
    shown.area_or_point.clear();  // metadata of the source file, not of a picture
    set_georeference(*placed, shown);
  }
  if (errors.failed()) throw Failure(fail + errors.message(""));
}

namespace {

// The 2%-98% range of the band's values other than NaN (its NoData), from
// GDAL's histogram of 65536 buckets over its range: the low bucket's lower
// edge to the high bucket's upper edge. Min-max when both ranks fall in one
// bucket; an empty stretch (all 128) when no value is finite.
Stretch percentile_stretch(GDALRasterBand* band) {
  Stretch s;
  double minmax[2] = {0, 0};
  {
    GdalErrorCollector quiet(true);  // a band of NaN only has no minimum
    if (band->ComputeRasterMinMax(FALSE, minmax) != CE_None) return s;
  }
  if (!stretches_by_histogram(minmax)) {
    s.lo = s.hi = minmax[0];
    return s;
  }
  std::vector<GUIntBig> histogram(kPreviewBuckets);
  band_histogram(band, minmax, histogram.data());
  return stretch_of(minmax, histogram.data());
}

}  // namespace

void write_preview(OutputSet& set, const std::string& path, image_struct* image, const uint32_t* labels,
                   const std::vector<uint32_t>& display_bands, const std::vector<uint8_t>& valid,
                   const Georeference& georeference, unsigned threads) {
  const uint32_t W = get_image_width(image);
  const uint32_t H = get_image_height(image);
  const uint32_t bands = get_image_bands(image);
  const std::size_t N = std::size_t{W} * H;
  double* data = get_image_data(image);
  const bool pv = get_image_data_type(image) == PV;
  const bool masked = !valid.empty();
  const std::size_t pixel_step = pv ? bands : 1;

  const std::vector<uint32_t> chosen = shown_bands(display_bands, bands);
  const uint32_t shown = static_cast<uint32_t>(chosen.size());
  const std::string fail = "cannot write the preview " + path + ": ";

  const int out_bands = masked ? 4 : 3;
  std::vector<uint8_t> rgba(N * out_bands);
  // The histograms read the host image's bands line by line through GDAL's
  // block cache, which would otherwise keep a copy of every band shown.
  ScopedCacheMax cache(GIntBig{16} << 20);
  // Each shown band's stretch on a thread of its own, as a GDAL band over
  // the host image itself in a dataset of its own (a dataset is used by one
  // thread).
  std::vector<Stretch> stretches(shown);
  const unsigned parts = threads > 1 ? shown : 1;
  auto band_data = [&](uint32_t i) {
    return pv ? data + chosen[i] : data + std::size_t{chosen[i]} * N;
  };
  kep::run_parts(parts, [&](unsigned part) {
    for (uint32_t i = part; i < shown; i += parts) {
      double* first = band_data(i);
      if (masked)
        for (std::size_t p = 0; p < N; ++p)
          if (!valid[p]) first[p * pixel_step] = std::numeric_limits<double>::quiet_NaN();
      const DatasetPtr samples = band_over(first, W, H, pixel_step, fail);
      stretches[i] = percentile_stretch(samples->GetRasterBand(1));
    }
  });
  // The picture's bytes by rows over the threads.
  kep::parallel_for(threads, H, 16, [&](std::size_t r0, std::size_t r1) {
    draw_rows(
        W, H, r0, r1, shown, masked ? valid.data() : nullptr, rgba.data(), N,
        [&](uint32_t i, std::size_t p) { return stretches[i](band_data(i)[p * pixel_step]); },
        [&](std::size_t r, std::size_t c) { return labels[r + std::size_t{H} * c]; });
  });

  TemporaryOutput& temp = add_preview(set, path);
  // zlib level 1: on a 5 MP photograph a fifth of the time of GDAL's
  // default level 6 for a quarter more bytes, a fair trade for a preview;
  // the rows compressed on every thread.
  write_png(temp.temp(), rgba.data(), W, H, out_bands, kPreviewZlibLevel, threads);
  place_preview(temp.temp(), georeference, fail);
}

}  // namespace kep_host
