#include "preview_writer.h"

#include <cpl_conv.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "gdal_support.h"
#include "kep_host_lib.h"
#include "output_paths.h"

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

void write_preview(const std::string& path, image_struct* image, const uint32_t* labels,
                   const std::vector<uint32_t>& display_bands, const std::vector<uint8_t>& valid,
                   const Georeference& georeference) {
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

  GdalErrorCollector errors(true);
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDriver* png = GetGDALDriverManager()->GetDriverByName("PNG");
  if (!mem || !png) throw Failure(fail + "GDAL lacks the PNG driver");

  // The displayed bands as GDAL bands over the host image itself.
  DatasetPtr samples(mem->Create("", static_cast<int>(W), static_cast<int>(H), 0, GDT_Float64,
                                 nullptr));
  if (!samples) throw Failure(fail + "out of memory");
  for (uint32_t b : chosen) {
    double* first = pv ? data + b : data + std::size_t{b} * N;
    if (masked)
      for (std::size_t p = 0; p < N; ++p)
        if (!valid[p]) first[p * pixel_step] = std::numeric_limits<double>::quiet_NaN();
    const std::string items[] = {data_pointer_option(first),
                                 "PIXELOFFSET=" + std::to_string(8 * pixel_step),
                                 "LINEOFFSET=" + std::to_string(8 * pixel_step * W)};
    const char* options[] = {items[0].c_str(), items[1].c_str(), items[2].c_str(), nullptr};
    if (samples->AddBand(GDT_Float64, const_cast<char**>(options)) != CE_None)
      throw Failure(fail + errors.message("GDAL cannot wrap the image"));
    samples->GetRasterBand(samples->GetRasterCount())
        ->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());
  }

  const int out_bands = masked ? 4 : 3;
  std::vector<uint8_t> rgba(N * out_bands);
  // The histograms read the host image's bands line by line through GDAL's
  // block cache, which would otherwise keep a copy of every band shown.
  ScopedCacheMax cache(GIntBig{16} << 20);
  for (uint32_t i = 0; i < shown; ++i) {
    const Stretch stretch = percentile_stretch(samples->GetRasterBand(static_cast<int>(i) + 1));
    const double* first = pv ? data + chosen[i] : data + std::size_t{chosen[i]} * N;
    for (std::size_t p = 0; p < N; ++p) {
      const uint8_t v = masked && !valid[p] ? kMaskedGrey : stretch(first[p * pixel_step]);
      if (shown == 3) {
        rgba[i * N + p] = v;
      } else {
        rgba[p] = rgba[N + p] = rgba[2 * N + p] = v;
      }
    }
  }
  if (masked)
    for (std::size_t p = 0; p < N; ++p) rgba[3 * N + p] = valid[p] ? 255 : 0;
  // A valid pixel lies on a boundary when its right or lower neighbour is a
  // valid pixel of another region.
  auto is_valid = [&](std::size_t r, std::size_t c) { return !masked || valid[r * W + c]; };
  for (uint32_t r = 0; r < H; ++r) {
    for (uint32_t c = 0; c < W; ++c) {
      if (!is_valid(r, c)) continue;
      const uint32_t label = labels[r + std::size_t{H} * c];
      const bool edge =
          (c + 1 < W && is_valid(r, c + 1) && labels[r + std::size_t{H} * (c + 1)] != label) ||
          (r + 1 < H && is_valid(r + 1, c) && labels[r + 1 + std::size_t{H} * c] != label);
      if (edge) {
        const std::size_t p = std::size_t{r} * W + c;
        rgba[p] = 255;
        rgba[N + p] = 0;
        rgba[2 * N + p] = 0;
      }
    }
  }
  samples.reset();

  const std::filesystem::path target(path);
  TemporaryOutput temp(path, "the preview",
                       {target.filename().string() + ".aux.xml", target.stem().string() + ".wld"});
  // The picture's bands are the planes of rgba itself, not a copy.
  DatasetPtr picture(mem->Create("", static_cast<int>(W), static_cast<int>(H), 0, GDT_Byte,
                                 nullptr));
  if (!picture) throw Failure(fail + errors.message("out of memory"));
  for (int i = 0; i < out_bands; ++i) {
    const std::string item = data_pointer_option(rgba.data() + static_cast<std::size_t>(i) * N);
    const char* options[] = {item.c_str(), nullptr};
    if (picture->AddBand(GDT_Byte, const_cast<char**>(options)) != CE_None)
      throw Failure(fail + errors.message("GDAL cannot wrap the picture"));
  }
  if (masked) picture->GetRasterBand(4)->SetColorInterpretation(GCI_AlphaBand);
  const bool placed = georeference.has_geotransform;
  if (placed) {
    std::array<double, 6> transform = georeference.geotransform;
    picture->SetGeoTransform(transform.data());
    if (!georeference.projection_wkt.empty())
      picture->SetProjection(georeference.projection_wkt.c_str());
  }
  // What PNG cannot hold (the georeference) goes into PATH.aux.xml, and only
  // then: an .aux.xml for nothing would be clutter.
  CPLConfigOptionSetter side_file("GDAL_PAM_ENABLED", placed ? "YES" : "NO", false);
  // zlib level 1: on a 5 MP photograph a fifth of the time of GDAL's
  // default level 6 for a quarter more bytes, a fair trade for a preview.
  const char* options[] = {"ZLEVEL=1", placed ? "WORLDFILE=YES" : nullptr, nullptr};
  {
    DatasetPtr out(png->CreateCopy(temp.temp().c_str(), picture.get(), FALSE,
                                   const_cast<char**>(options), nullptr, nullptr));
    if (!out) throw Failure(fail + errors.message("the PNG driver failed"));
  }
  if (errors.failed()) throw Failure(fail + errors.message(""));
  temp.commit();
}

}  // namespace kep_host
