// GDAL's mask of the input through kep-host: a nodata value (NaN included),
// an alpha band, a mask band, nodata values given with --nodata, in the
// whole raster or a window of it. The plug-in is handed every pixel, the masked
// ones set to their band's mean of the valid samples, so that a masked area
// is flat and the min-max stretch spans the valid samples only; an alpha band
// is not segmented unless --bands names it; --no-mask hands the file as it is.
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"

namespace kep_cli_test {
namespace {

constexpr int kWidth = 30;
constexpr int kHeight = 20;

bool in_frame(int r, int c) { return r < 4 || r >= kHeight - 4 || c < 4 || c >= kWidth - 4; }

struct DatasetCloser {
  void operator()(GDALDataset* d) const {
    if (d) GDALClose(GDALDataset::ToHandle(d));
  }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// What a band of a made file holds and how the file says which pixels count.
struct MadeBand {
  std::function<double(int r, int c)> sample;
  std::optional<double> nodata = std::nullopt;
  bool alpha = false;  // the band is marked alpha
};

// Writes the bands with driver (through MEM for drivers that only copy), with
// a per-dataset mask band where mask says so.
void make_file(const std::string& path, const char* driver, GDALDataType type,
               const std::vector<MadeBand>& bands,
               const std::function<bool(int r, int c)>& mask = nullptr) {
  GDALAllRegister();
  const bool direct = std::string(driver) == "GTiff";
  GDALDriver* maker = GetGDALDriverManager()->GetDriverByName(direct ? driver : "MEM");
  DatasetPtr dataset(maker->Create(direct ? path.c_str() : "", kWidth, kHeight,
                                   static_cast<int>(bands.size()), type, nullptr));
  ASSERT_TRUE(dataset);
  const std::array<double, 6> transform = {500000, 10, 0, 4500000, 0, -10};
  dataset->SetGeoTransform(const_cast<double*>(transform.data()));
  OGRSpatialReference utm;
  utm.importFromEPSG(32630);
  dataset->SetSpatialRef(&utm);
  std::vector<double> row(kWidth);
  for (std::size_t b = 0; b < bands.size(); ++b) {
    GDALRasterBand* band = dataset->GetRasterBand(static_cast<int>(b) + 1);
    if (bands[b].nodata) band->SetNoDataValue(*bands[b].nodata);
    if (bands[b].alpha) band->SetColorInterpretation(GCI_AlphaBand);
    for (int r = 0; r < kHeight; ++r) {
      for (int c = 0; c < kWidth; ++c) row[c] = bands[b].sample(r, c);
      ASSERT_EQ(band->RasterIO(GF_Write, 0, r, kWidth, 1, row.data(), kWidth, 1, GDT_Float64, 0,
                               0, nullptr),
                CE_None);
    }
  }
  if (mask) {
    ASSERT_EQ(dataset->CreateMaskBand(GMF_PER_DATASET), CE_None);
    GDALRasterBand* band = dataset->GetRasterBand(1)->GetMaskBand();
    for (int r = 0; r < kHeight; ++r) {
      for (int c = 0; c < kWidth; ++c) row[c] = mask(r, c) ? 255 : 0;
      ASSERT_EQ(band->RasterIO(GF_Write, 0, r, kWidth, 1, row.data(), kWidth, 1, GDT_Float64, 0,
                               0, nullptr),
                CE_None);
    }
  }
  if (!direct) {
    DatasetPtr copy(GetGDALDriverManager()->GetDriverByName(driver)->CreateCopy(
        path.c_str(), dataset.get(), FALSE, nullptr, nullptr, nullptr));
    ASSERT_TRUE(copy);
  }
}

// A band of the blocky picture inside, value outside the frame; the
// picture's samples are whole numbers, or floats when scale is 1 (so that
// every file type holds them exactly).
std::function<double(int, int)> framed(int band, double scale, double outside) {
  const Pattern pattern = blocky_pattern(scale);
  return [=](int r, int c) {
    if (in_frame(r, c)) return outside;
    const double v = pattern(band, r, c);
    return scale == 1 ? static_cast<double>(static_cast<float>(v)) : std::round(v);
  };
}

struct MaskCase {
  const char* name;
  const char* file;
  std::function<void(const std::string&)> make;
  std::vector<std::string> args;
  // The samples handed over as data (before masking) and which pixels are
  // valid; every pixel when valid is null.
  std::vector<std::function<double(int, int)>> data;
  std::function<bool(int, int)> valid;
  // The part of the file handed over: column, row, width, height.
  std::array<int, 4> window = {0, 0, kWidth, kHeight};
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

bool outside_frame(int r, int c) { return !in_frame(r, c); }

const double kNan = std::nan("");
const double kTenth = 0.1;  // not a float: a Float32 band's nodata is compared as a float

// sample, but value at row 9, column 12 (a valid pixel).
std::function<double(int, int)> with_spot(std::function<double(int, int)> sample, double value) {
  return [=](int r, int c) { return r == 9 && c == 12 ? value : sample(r, c); };
}
bool outside_frame_and_spot(int r, int c) { return !in_frame(r, c) && !(r == 9 && c == 12); }

std::vector<MaskCase> mask_cases() {
  const auto utm = [](const std::string& path) {
    make_file(path, "GTiff", GDT_Int16,
              {{framed(0, 1000, -9999), -9999.0}, {framed(1, 1000, -9999), -9999.0}});
  };
  const auto rgba = [](const std::string& path) {
    make_file(path, "PNG", GDT_Byte,
              {{framed(0, 250, 9)}, {framed(1, 250, 9)}, {framed(2, 250, 9)},
               {[](int r, int c) { return in_frame(r, c) ? 0.0 : 255.0; }, std::nullopt, true}});
  };
  const auto alpha = [](int r, int c) { return in_frame(r, c) ? 0.0 : 255.0; };
  // No nodata tag; frames of -1 and -2, and a -1 inside the second band.
  const auto band0 = framed(0, 1000, -1), band1 = with_spot(framed(1, 1000, -2), -1);
  const auto untagged = [=](const std::string& path) {
    make_file(path, "GTiff", GDT_Int16, {{band0}, {band1}});
  };
  const auto masked_band = [](const std::string& path) {
    make_file(path, "GTiff", GDT_UInt16,
              {{framed(0, 4000, 77)}, {framed(1, 4000, 77)}, {framed(2, 4000, 77)}},
              [](int r, int c) { return !in_frame(r, c) && !(r == 9 && c == 12); });
  };
  return {
      {"utm_geotiff_with_a_nodata_frame", "scene.tif", utm, {},
       {framed(0, 1000, -9999), framed(1, 1000, -9999)}, outside_frame},
      {"nan_nodata", "scene.tif",
       [](const std::string& path) {
         make_file(path, "GTiff", GDT_Float32, {{framed(0, 1, kNan), kNan}});
       },
       {}, {framed(0, 1, kNan)}, outside_frame},
      {"float32_nodata_compared_as_a_float", "scene.tif",
       [](const std::string& path) {
         make_file(path, "GTiff", GDT_Float32,
                   {{framed(0, 1, static_cast<float>(kTenth)), kTenth}});
       },
       {}, {framed(0, 1, static_cast<float>(kTenth))}, outside_frame},
      {"rgba_png", "picture.png", rgba, {},
       {framed(0, 250, 9), framed(1, 250, 9), framed(2, 250, 9)}, outside_frame},
      {"rgba_png_pixel_interleaved", "picture.png", rgba, {"--layout", "pv"},
       {framed(0, 250, 9), framed(1, 250, 9), framed(2, 250, 9)}, outside_frame},
      {"rgba_png_alpha_named_by_bands", "picture.png", rgba, {"--bands", "4,1"},
       {alpha, framed(0, 250, 9)}, outside_frame},
      {"mask_band", "scene.tif", masked_band, {},
       {framed(0, 4000, 77), framed(1, 4000, 77), framed(2, 4000, 77)}, outside_frame_and_spot},
      {"nodata_given_for_every_band", "scene.tif",
       [](const std::string& path) {
         make_file(path, "GTiff", GDT_Int16, {{framed(0, 1000, -9999)}, {framed(1, 1000, -9999)}});
       },
       {"--nodata", "-9999"}, {framed(0, 1000, -9999), framed(1, 1000, -9999)}, outside_frame},
      // The file's -1 no longer counts: the spot of -1 is data.
      {"nodata_given_replaces_the_files", "scene.tif",
       [](const std::string& path) {
         make_file(path, "GTiff", GDT_Int16, {{with_spot(framed(0, 1000, -9999), -1), -1.0}});
       },
       {"--nodata", "-9999"}, {with_spot(framed(0, 1000, -9999), -1)}, outside_frame},
      {"nodata_given_per_band", "scene.tif", untagged, {"--nodata", "-1 -2"}, {band0, band1},
       outside_frame},
      {"nodata_given_per_band_named", "scene.tif", untagged,
       {"--bands", "2,1", "--nodata", "-2,-1"}, {band1, band0}, outside_frame},
      {"nodata_given_as_nan", "scene.tif",
       [](const std::string& path) {
         make_file(path, "GTiff", GDT_Float32, {{framed(0, 1, kNan)}});
       },
       {"--nodata", "nan"}, {framed(0, 1, kNan)}, outside_frame},
      // The mask band still masks the frame; the value masks the spot.
      {"nodata_given_beside_a_mask_band", "scene.tif",
       [](const std::string& path) {
         make_file(path, "GTiff", GDT_UInt16,
                   {{with_spot(framed(0, 4000, 77), 5000)}, {framed(1, 4000, 77)}},
                   outside_frame);
       },
       {"--nodata", "5000"}, {with_spot(framed(0, 4000, 77), 5000), framed(1, 4000, 77)},
       outside_frame_and_spot},
      {"nodata_in_a_window", "scene.tif", utm, {"--srcwin", "2", "3", "20", "12"},
       {framed(0, 1000, -9999), framed(1, 1000, -9999)}, outside_frame, {2, 3, 20, 12}},
      {"nodata_in_a_window_pixel_interleaved", "scene.tif", utm,
       {"--srcwin", "2", "3", "20", "12", "--layout", "pv"},
       {framed(0, 1000, -9999), framed(1, 1000, -9999)}, outside_frame, {2, 3, 20, 12}},
      {"mask_band_in_a_window", "scene.tif", masked_band, {"--srcwin", "7", "1", "22", "17"},
       {framed(0, 4000, 77), framed(1, 4000, 77), framed(2, 4000, 77)}, outside_frame_and_spot,
       {7, 1, 22, 17}},
      {"no_mask_hands_the_nodata_frame_over", "scene.tif", utm, {"--no-mask"},
       {framed(0, 1000, -9999), framed(1, 1000, -9999)}, nullptr},
      {"no_mask_segments_the_alpha_band", "picture.png", rgba, {"--no-mask"},
       {framed(0, 250, 9), framed(1, 250, 9), framed(2, 250, 9), alpha}, nullptr},
  };
}

// What the fake plug-in was handed: size, layout and samples.
struct Handed {
  int width = 0, height = 0, bands = 0, layout = -1;
  std::vector<double> samples;
  double at(int b, int r, int c) const {
    const std::size_t p = static_cast<std::size_t>(r) * width + c;
    return layout == 0 ? samples[p * bands + b]
                       : samples[static_cast<std::size_t>(b) * width * height + p];
  }
};

Handed read_handed(const std::string& path) {
  std::ifstream in(path);
  Handed handed;
  std::string line, word;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    fields >> word;
    if (word == "size") fields >> handed.width >> handed.height >> handed.bands;
    if (word == "layout") {
      fields >> handed.layout;
      break;
    }
  }
  for (std::string value; in >> value;) handed.samples.push_back(std::strtod(value.c_str(), nullptr));
  return handed;
}

class MaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, MaskedSamplesAreTheBandsValidMean) {
  const MaskCase& test = GetParam();
  TempDir dir;
  test.make(dir / test.file);
  std::vector<std::string> args = {"run", test.file, "--plugin", KEP_FAKE_PLUGIN_PATH,
                                   "--workdir", "w", "--no-preview", "--no-labels", "-q"};
  args.insert(args.end(), test.args.begin(), test.args.end());
  const HostResult result = run_host(args, dir.path(), {{{"KEP_FAKE_RECORD", dir / "fake-run.txt"}}});
  ASSERT_EQ(result.status, 0) << result.err;
  const Handed handed = read_handed(dir / "fake-run.txt");
  const auto [x0, y0, width, height] = test.window;
  ASSERT_EQ(handed.width, width);
  ASSERT_EQ(handed.height, height);
  ASSERT_EQ(handed.bands, static_cast<int>(test.data.size()));
  ASSERT_EQ(handed.samples.size(), std::size_t(width) * height * test.data.size());
  for (int b = 0; b < handed.bands; ++b) {
    double sum = 0;
    int count = 0;
    for (int r = y0; r < y0 + height; ++r)
      for (int c = x0; c < x0 + width; ++c)
        if (!test.valid || test.valid(r, c)) {
          sum += test.data[b](r, c);
          ++count;
        }
    const double mean = sum / count;
    int wrong = 0;
    for (int r = y0; r < y0 + height; ++r)
      for (int c = x0; c < x0 + width; ++c) {
        const bool valid = !test.valid || test.valid(r, c);
        const double expected = valid ? test.data[b](r, c) : mean;
        const double got = handed.at(b, r - y0, c - x0);
        if (!(got == expected || (valid && std::isnan(expected) && std::isnan(got)))) ++wrong;
      }
    EXPECT_EQ(wrong, 0) << "band " << b << " (valid mean " << mean << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, MaskTest, ::testing::ValuesIn(mask_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// With the real plug-in: a -9999 nodata frame leaves the segmentation as if
// the frame held the valid samples' mean. The valid area's mean is 1000
// exactly (a ring of 1000 around four blocks, 1300 and 700 twice each), so
// the reference is the same picture with a frame of 1000 and no nodata.
// Without the mask the -9999 drives the stretch and the labels differ.
TEST(MaskWithThePlugin, NodataFrameSegmentsAsTheValidMean) {
  TempDir dir;
  auto picture = [](double outside) {
    return [outside](int r, int c) {
      if (in_frame(r, c)) return outside;
      const int vr = r - 4, vc = c - 4;
      const int h = kHeight - 8, w = kWidth - 8;  // the valid area, its ring 3 wide
      if (vr < 3 || vr >= h - 3 || vc < 3 || vc >= w - 3) return 1000.0;
      const bool top = vr - 3 < (h - 6) / 2, left = vc - 3 < (w - 6) / 2;
      return top == left ? 1300.0 : 700.0;
    };
  };
  make_file(dir / "framed.tif", "GTiff", GDT_Int16, {{picture(-9999), -9999.0}});
  make_file(dir / "reference.tif", "GTiff", GDT_Int16, {{picture(1000)}});
  auto labels = [&](const std::string& file, const std::string& work, bool mask) {
    std::vector<std::string> args = {"run", file, "--workdir", work, "--sigma", "2", "--tau", "3",
                                     "--no-preview", "--no-labels", "-q"};
    if (!mask) args.push_back("--no-mask");
    const HostResult result = run_host(args, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    return read_text(dir / (work + "/plugins/output/segmentacion.txt"));
  };
  const std::string reference = labels("reference.tif", "r", true);
  ASSERT_FALSE(reference.empty());
  EXPECT_EQ(labels("framed.tif", "f", true), reference);
  EXPECT_NE(labels("framed.tif", "n", false), reference);
}

}  // namespace
}  // namespace kep_cli_test
