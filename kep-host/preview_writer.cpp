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

namespace kep_host {
namespace {

constexpr int kBuckets = 65536;
constexpr uint8_t kMaskedGrey = 128;

// Maps band values to bytes: lo..hi to 0..255, clamped; non-finite to 0.
struct Stretch {
  double lo = 0, hi = 0;
  uint8_t operator()(double v) const {
    if (!std::isfinite(v)) return 0;
    if (!(hi > lo)) return 128;
    const double t = (v - lo) / (hi - lo) * 255.0;
    return static_cast<uint8_t>(std::clamp(std::lround(t), 0L, 255L));
  }
};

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
  if (!(minmax[1] > minmax[0]) || !std::isfinite(minmax[0]) || !std::isfinite(minmax[1])) {
    s.lo = s.hi = minmax[0];
    return s;
  }
  std::vector<GUIntBig> histogram(kBuckets);
  if (band->GetHistogram(minmax[0], minmax[1], kBuckets, histogram.data(), TRUE, FALSE, nullptr,
                         nullptr) != CE_None)
    throw Failure("GDAL could not take the histogram of the preview's band");
  GUIntBig total = 0;
  for (GUIntBig count : histogram) total += count;
  const GUIntBig low_rank = total * 2 / 100;
  const GUIntBig high_rank = std::min(total - 1, total * 98 / 100);
  int low = -1, high = -1;
  GUIntBig seen = 0;
  for (int k = 0; k < kBuckets && high < 0; ++k) {
    seen += histogram[k];
    if (low < 0 && seen > low_rank) low = k;
    if (seen > high_rank) high = k;
  }
  const double width = (minmax[1] - minmax[0]) / kBuckets;
  if (low == high) {
    s.lo = minmax[0];
    s.hi = minmax[1];
  } else {
    s.lo = minmax[0] + low * width;
    s.hi = high + 1 == kBuckets ? minmax[1] : minmax[0] + (high + 1) * width;
  }
  return s;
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

  std::vector<uint32_t> chosen = display_bands;
  if (chosen.size() != 3 && chosen.size() != 1) chosen = {0};
  for (uint32_t b : chosen)
    if (b >= bands) chosen = {0};
  const uint32_t shown = static_cast<uint32_t>(chosen.size());
  const std::string fail = "cannot write the preview " + path + ": ";

  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  if (!mem) throw Failure(fail + "GDAL lacks the MEM driver");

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
  kep::run_parts(parts, [&](unsigned part) {
    for (uint32_t i = part; i < shown; i += parts) {
      GdalErrorCollector errors(true);
      double* first = pv ? data + chosen[i] : data + std::size_t{chosen[i]} * N;
      if (masked)
        for (std::size_t p = 0; p < N; ++p)
          if (!valid[p]) first[p * pixel_step] = std::numeric_limits<double>::quiet_NaN();
      DatasetPtr samples(mem->Create("", static_cast<int>(W), static_cast<int>(H), 0, GDT_Float64,
                                     nullptr));
      if (!samples) throw Failure(fail + "out of memory");
      const std::string items[] = {data_pointer_option(first),
                                   "PIXELOFFSET=" + std::to_string(8 * pixel_step),
                                   "LINEOFFSET=" + std::to_string(8 * pixel_step * W)};
      const char* options[] = {items[0].c_str(), items[1].c_str(), items[2].c_str(), nullptr};
      if (samples->AddBand(GDT_Float64, const_cast<char**>(options)) != CE_None)
        throw Failure(fail + errors.message("GDAL cannot wrap the image"));
      GDALRasterBand* band = samples->GetRasterBand(1);
      band->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());
      stretches[i] = percentile_stretch(band);
    }
  });
  // The picture's bytes by rows over the threads: each row's pixels, then
  // its boundaries (a valid pixel whose right or lower neighbour is a valid
  // pixel of another region).
  auto is_valid = [&](std::size_t r, std::size_t c) { return !masked || valid[r * W + c]; };
  kep::parallel_for(threads, H, 16, [&](std::size_t r0, std::size_t r1) {
    for (uint32_t i = 0; i < shown; ++i) {
      const double* first = pv ? data + chosen[i] : data + std::size_t{chosen[i]} * N;
      for (std::size_t p = r0 * W; p < r1 * W; ++p) {
        const uint8_t v = masked && !valid[p] ? kMaskedGrey : stretches[i](first[p * pixel_step]);
        if (shown == 3) {
          rgba[i * N + p] = v;
        } else {
          rgba[p] = rgba[N + p] = rgba[2 * N + p] = v;
        }
      }
    }
    if (masked)
      for (std::size_t p = r0 * W; p < r1 * W; ++p) rgba[3 * N + p] = valid[p] ? 255 : 0;
    for (std::size_t r = r0; r < r1; ++r) {
      for (uint32_t c = 0; c < W; ++c) {
        if (!is_valid(r, c)) continue;
        const uint32_t label = labels[r + std::size_t{H} * c];
        const bool edge =
            (c + 1 < W && is_valid(r, c + 1) && labels[r + std::size_t{H} * (c + 1)] != label) ||
            (r + 1 < H && is_valid(r + 1, c) && labels[r + 1 + std::size_t{H} * c] != label);
        if (edge) {
          const std::size_t p = r * W + c;
          rgba[p] = 255;
          rgba[N + p] = 0;
          rgba[2 * N + p] = 0;
        }
      }
    }
  });

  const std::filesystem::path target(path);
  TemporaryOutput& temp = set.add(
      path, "the preview", {target.filename().string() + ".aux.xml", target.stem().string() + ".wld"});
  // zlib level 1: on a 5 MP photograph a fifth of the time of GDAL's
  // default level 6 for a quarter more bytes, a fair trade for a preview;
  // the rows compressed on every thread.
  write_png(temp.temp(), rgba.data(), W, H, out_bands, 1, threads);
  if (georeference.has_geotransform || !georeference.gcps.empty()) {
    // What PNG cannot hold goes into PATH.aux.xml (geotransform or ground
    // control points, and CRS), which GDAL writes for a file it only reads,
    // and a geotransform into the world file too.
    std::array<double, 6> transform = georeference.geotransform;
    GdalErrorCollector errors(true);
    if (georeference.has_geotransform &&
        !GDALWriteWorldFile(temp.temp().c_str(), "wld", transform.data()))
      throw Failure(fail + errors.message("GDAL could not write the world file"));
    CPLConfigOptionSetter side_file("GDAL_PAM_ENABLED", "YES", false);
    {
      DatasetPtr placed(GDALDataset::Open(temp.temp().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
      if (!placed) throw Failure(fail + errors.message("GDAL cannot read the picture back"));
      Georeference picture = georeference;
      picture.area_or_point.clear();  // metadata of the source file, not of a picture
      set_georeference(*placed, picture);
    }
    if (errors.failed()) throw Failure(fail + errors.message(""));
  }
}

}  // namespace kep_host
