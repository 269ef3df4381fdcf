#include "preview_writer.h"

#include <cpl_conv.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "gdal_support.h"
#include "kep_host_lib.h"
#include "output_paths.h"

namespace kep_host {
namespace {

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

// The 2%-98% range of the finite values, from at most about a million of them.
Stretch percentile_stretch(std::vector<double> values) {
  Stretch s;
  values.erase(
      std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
      values.end());
  if (values.empty()) return s;
  const std::size_t low_rank = values.size() * 2 / 100;
  const std::size_t high_rank = std::min(values.size() - 1, values.size() * 98 / 100);
  std::nth_element(values.begin(), values.begin() + low_rank, values.end());
  s.lo = values[low_rank];
  std::nth_element(values.begin(), values.begin() + high_rank, values.end());
  s.hi = values[high_rank];
  if (!(s.hi > s.lo)) {
    const auto [min, max] = std::minmax_element(values.begin(), values.end());
    s.lo = *min;
    s.hi = *max;
  }
  return s;
}

}  // namespace

void write_preview(const std::string& path, image_struct* image, const uint32_t* labels,
                   const std::vector<uint32_t>& display_bands) {
  const uint32_t W = get_image_width(image);
  const uint32_t H = get_image_height(image);
  const uint32_t bands = get_image_bands(image);
  const std::size_t N = std::size_t{W} * H;
  const double* data = get_image_data(image);
  const bool pv = get_image_data_type(image) == PV;
  auto sample = [&](uint32_t b, std::size_t rowmajor) {
    return pv ? data[rowmajor * bands + b] : data[b * N + rowmajor];
  };

  std::vector<uint32_t> chosen = display_bands;
  if (chosen.size() != 3 && chosen.size() != 1) chosen = {0};
  for (uint32_t b : chosen)
    if (b >= bands) chosen = {0};
  const uint32_t shown = static_cast<uint32_t>(chosen.size());
  const std::size_t step = std::max<std::size_t>(1, N / 1000000);
  std::vector<uint8_t> rgb(N * 3);
  for (uint32_t i = 0; i < shown; ++i) {
    const uint32_t b = chosen[i];
    std::vector<double> values;
    values.reserve(N / step + 1);
    for (std::size_t p = 0; p < N; p += step) values.push_back(sample(b, p));
    const Stretch stretch = percentile_stretch(std::move(values));
    for (std::size_t p = 0; p < N; ++p) {
      const uint8_t v = stretch(sample(b, p));
      if (shown == 3) {
        rgb[i * N + p] = v;
      } else {
        rgb[p] = rgb[N + p] = rgb[2 * N + p] = v;
      }
    }
  }
  // A pixel lies on a boundary when its right or lower neighbour belongs to
  // another region.
  for (uint32_t r = 0; r < H; ++r) {
    for (uint32_t c = 0; c < W; ++c) {
      const uint32_t label = labels[r + std::size_t{H} * c];
      const bool edge = (c + 1 < W && labels[r + std::size_t{H} * (c + 1)] != label) ||
                        (r + 1 < H && labels[r + 1 + std::size_t{H} * c] != label);
      if (edge) {
        const std::size_t p = std::size_t{r} * W + c;
        rgb[p] = 255;
        rgb[N + p] = 0;
        rgb[2 * N + p] = 0;
      }
    }
  }

  TemporaryOutput temp(path, "the preview");
  // Everything the picture holds goes into the file itself, never into an
  // .aux.xml beside the temporary name.
  CPLConfigOptionSetter no_side_files("GDAL_PAM_ENABLED", "NO", false);
  GdalErrorCollector errors(true);
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDriver* png = GetGDALDriverManager()->GetDriverByName("PNG");
  if (!mem || !png)
    throw Failure("cannot write the preview " + path + ": GDAL lacks the PNG driver");
  DatasetPtr source(
      mem->Create("", static_cast<int>(W), static_cast<int>(H), 3, GDT_Byte, nullptr));
  if (!source ||
      source->RasterIO(GF_Write, 0, 0, static_cast<int>(W), static_cast<int>(H), rgb.data(),
                       static_cast<int>(W), static_cast<int>(H), GDT_Byte, 3, nullptr, 1,
                       static_cast<GSpacing>(W), static_cast<GSpacing>(N), nullptr) != CE_None)
    throw Failure("cannot write the preview " + path + ": " + errors.message("out of memory"));
  {
    DatasetPtr out(
        png->CreateCopy(temp.temp().c_str(), source.get(), FALSE, nullptr, nullptr, nullptr));
    if (!out)
      throw Failure("cannot write the preview " + path + ": " +
                    errors.message("the PNG driver failed"));
  }
  if (errors.failed())
    throw Failure("cannot write the preview " + path + ": " + errors.message(""));
  temp.commit();
}

}  // namespace kep_host
