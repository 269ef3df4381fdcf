// Parts of the input through kep-host as gdal_translate users expect them:
// a window in pixels (--srcwin) or in georeferenced coordinates (--projwin)
// segments as a gdal_translate copy of that window does, clipped to the
// raster with a warning, refused outside it; nodata values given on the
// command line; a band named twice; a geotransform that places nothing.
#include <gdal_utils.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli_support.h"

namespace kep_cli_test {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
const Georef kUtm{{500000, 10, 0, 4500000, 0, -10}, "EPSG:32630"};
// West and south of the origin: every corner of a window is negative.
const Georef kWestern{{-10.5, 0.25, 0, -20.0, 0, -0.25}, "EPSG:4326"};
const Georef kRotated{{500000, 10, 1, 4500000, 1, -10}, "EPSG:32630"};

struct DatasetCloser {
  void operator()(GDALDataset* d) const {
    if (d) GDALClose(GDALDataset::ToHandle(d));
  }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// A three-band UInt16 picture of regions, placed by georef if given.
void make_scene(const std::string& path, const Georef* georef) {
  write_raster(path, "GTiff", kWidth, kHeight, 3, GDT_UInt16, blocky_pattern(4000), georef);
}

// A paletted picture of four colours in blocks, placed by georef.
void make_paletted_scene(const std::string& path, const Georef* georef) {
  const Pattern index = [](int, int r, int c) { return (r / 6 * 5 + c / 8) % 4; };
  write_raster(path, "GTiff", kWidth, kHeight, 1, GDT_Byte, index, georef, {},
               {{250, 20, 20, 255}, {20, 20, 250, 255}, {30, 200, 40, 255}, {240, 240, 10, 255}});
}

// The picture of make_scene placed by four ground control points instead of
// a geotransform (an unrectified scene).
void make_gcp_scene(const std::string& path, const Georef*) {
  make_scene(path, nullptr);
  DatasetPtr scene(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
  ASSERT_TRUE(scene);
  GDAL_GCP points[4] = {};
  const double corners[4][4] = {{0, 0, -3.5, 40.25}, {64, 0, -3.25, 40.3},
                                {0, 48, -3.45, 40.0}, {64, 48, -3.2, 40.05}};
  char id[] = "", info[] = "";
  for (int i = 0; i < 4; ++i)
    points[i] = {id, info, corners[i][0], corners[i][1], corners[i][2], corners[i][3], 0};
  OGRSpatialReference wgs84;
  wgs84.importFromEPSG(4326);
  ASSERT_EQ(scene->SetGCPs(4, points, &wgs84), CE_None);
}

// The ground control points of a raster: pixel, line, x, y of each.
std::vector<std::array<double, 4>> gcps_of(const std::string& path) {
  DatasetPtr raster(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
  std::vector<std::array<double, 4>> points;
  for (int i = 0; raster && i < raster->GetGCPCount(); ++i) {
    const GDAL_GCP& p = raster->GetGCPs()[i];
    points.push_back({p.dfGCPPixel, p.dfGCPLine, p.dfGCPX, p.dfGCPY});
  }
  return points;
}

// A copy of source cut by gdal_translate's own library with args.
void translate(const std::string& source, const std::string& target,
               const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  GDALTranslateOptions* options = GDALTranslateOptionsNew(argv.data(), nullptr);
  ASSERT_TRUE(options);
  DatasetPtr in(GDALDataset::Open(source.c_str(), GDAL_OF_RASTER));
  ASSERT_TRUE(in);
  int failed = 0;
  GDALDatasetH out =
      GDALTranslate(target.c_str(), GDALDataset::ToHandle(in.get()), options, &failed);
  GDALTranslateOptionsFree(options);
  ASSERT_TRUE(out && !failed);
  GDALClose(out);
}

// Every feature of a vector file as its fields and geometry, in WKT, a line each.
std::string features_text(const std::string& path) {
  DatasetPtr file(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
  if (!file || file->GetLayerCount() != 1) return "(unreadable " + path + ")";
  std::string text;
  OGRLayer* layer = file->GetLayer(0);
  while (std::unique_ptr<OGRFeature> feature{layer->GetNextFeature()}) {
    for (int f = 0; f < feature->GetFieldCount(); ++f)
      text += std::string(feature->GetFieldAsString(f)) + " ";
    if (const OGRGeometry* geometry = feature->GetGeometryRef()) text += geometry->exportToWkt();
    text += "\n";
  }
  return text;
}

// What a run with the real plug-in wrote: labels (with their geotransform),
// the plug-in's label file, polygons and statistics.
struct Segmented {
  Raster labels;
  std::vector<std::array<double, 4>> gcps;  // of the labels raster
  std::string label_text, polygons, stats;
};

Segmented segment(const TempDir& dir, const std::string& image, const std::string& work,
                  const std::vector<std::string>& extra, std::string* err = nullptr,
                  std::string* out = nullptr) {
  std::vector<std::string> args = {"run", image, "--workdir", work, "--sigma", "2", "--tau", "3",
                                   "--no-preview", "--polygons", work + ".gpkg",
                                   "--stats", work + ".csv", "--plugin-files"};
  args.insert(args.end(), extra.begin(), extra.end());
  const HostResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  if (err) *err = result.err;
  if (out) *out = result.out;
  return {read_raster(dir / (work + "/labels.tif")), gcps_of(dir / (work + "/labels.tif")),
          read_text(dir / (work + "/plugins/output/segmentacion.txt")),
          features_text(dir / (work + ".gpkg")), read_text(dir / (work + ".csv"))};
}

struct WindowCase {
  const char* name;
  const Georef* georef;
  std::vector<std::string> args;        // kep-host's window
  std::vector<std::string> translated;  // gdal_translate's, for the same pixels
  const char* warning;                  // expected on standard error, or null: none
  void (*make)(const std::string& path, const Georef* georef) = make_scene;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

const WindowCase kWindowCases[] = {
    {"srcwin", &kUtm, {"--srcwin", "5", "7", "40", "30"}, {"-srcwin", "5", "7", "40", "30"},
     nullptr},
    // As Python's kep.files passes srcwin=(5, 7, 40, 30).
    {"srcwin_as_one_value", &kUtm, {"--srcwin", "5,7,40,30", "--tau", "3"},
     {"-srcwin", "5", "7", "40", "30"}, nullptr},
    {"srcwin_of_a_paletted_raster", &kUtm, {"--srcwin", "9", "4", "30", "25"},
     {"-srcwin", "9", "4", "30", "25"}, nullptr, make_paletted_scene},
    {"srcwin_of_a_raster_placed_by_gcps", nullptr, {"--srcwin", "10", "6", "33", "29"},
     {"-srcwin", "10", "6", "33", "29"}, nullptr, make_gcp_scene},
    {"srcwin_one_row", &kUtm, {"--srcwin", "3", "47", "20", "1"}, {"-srcwin", "3", "47", "20", "1"},
     nullptr},
    // The corner 3.7 and 2.2 m into pixel (5, 7), the size 40.49 x 30.4 pixels.
    {"projwin_off_the_pixel_grid", &kUtm,
     {"--projwin", "500053.7", "4499927.8", "500458.6", "4499623.8"},
     {"-projwin", "500053.7", "4499927.8", "500458.6", "4499623.8"}, nullptr},
    // A corner within a thousandth of a pixel of the next is taken as on it.
    {"projwin_a_thousandth_short_of_a_pixel", &kUtm,
     {"--projwin", "500049.995", "4499930.005", "500449.995", "4499630.005"},
     {"-projwin", "500049.995", "4499930.005", "500449.995", "4499630.005"}, nullptr},
    {"projwin_negative_coordinates", &kWestern, {"--projwin", "-9.1", "-21.3", "-3.6", "-27.9"},
     {"-projwin", "-9.1", "-21.3", "-3.6", "-27.9"}, nullptr},
    // Beyond the raster there is nothing to segment: the window is cut to it.
    {"srcwin_clipped_at_the_top_left", &kUtm, {"--srcwin", "-3", "-5", "20", "30"},
     {"-srcwin", "0", "0", "17", "25"}, "--srcwin -3 -5 20 30 reaches beyond scene.tif "
                                        "(64 x 48 pixels): segmenting --srcwin 0 0 17 25"},
    {"srcwin_clipped_at_the_bottom_right", &kUtm, {"--srcwin", "50", "40", "30", "30"},
     {"-srcwin", "50", "40", "14", "8"}, "segmenting --srcwin 50 40 14 8"},
    {"projwin_clipped", &kUtm, {"--projwin", "500400", "4500100", "501000", "4499700"},
     {"-srcwin", "40", "0", "24", "30"}, "(--srcwin 40 -10 60 40) reaches beyond scene.tif"},
};

class WindowTest : public ::testing::TestWithParam<WindowCase> {};

// The window segments as gdal_translate's copy of it: the same labels,
// indices within the window, and outputs placed on the same ground.
TEST_P(WindowTest, SegmentsAsAGdalTranslateCopy) {
  const WindowCase& test = GetParam();
  TempDir dir;
  test.make(dir / "scene.tif", test.georef);
  translate(dir / "scene.tif", dir / "cut.tif", test.translated);
  std::string err, out;
  const Segmented window = segment(dir, "scene.tif", "w", test.args, &err, &out);
  const Segmented copy = segment(dir, "cut.tif", "c", {});
  if (test.warning)
    EXPECT_NE(err.find(test.warning), std::string::npos) << err;
  else
    EXPECT_EQ(err.find("warning"), std::string::npos) << err;

  ASSERT_GT(copy.labels.width, 0);
  const std::string size = std::to_string(copy.labels.width) + " x " +
                           std::to_string(copy.labels.height) + " pixels (window at ";
  EXPECT_NE(out.find("scene.tif: " + size), std::string::npos) << out;
  EXPECT_EQ(window.labels.width, copy.labels.width);
  EXPECT_EQ(window.labels.height, copy.labels.height);
  EXPECT_EQ(labels_of(window.labels), labels_of(copy.labels));
  EXPECT_FALSE(window.label_text.empty());
  EXPECT_EQ(window.label_text, copy.label_text);
  EXPECT_EQ(window.labels.has_transform, test.georef != nullptr);
  EXPECT_EQ(window.labels.has_transform, copy.labels.has_transform);
  EXPECT_EQ(window.labels.transform, copy.labels.transform);
  EXPECT_EQ(window.gcps.empty(), test.make != make_gcp_scene);
  EXPECT_EQ(window.gcps, copy.gcps);
  EXPECT_EQ(window.polygons, copy.polygons);
  EXPECT_EQ(window.stats, copy.stats);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowTest, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  const Georef* georef;  // of scene.tif; null: none
  std::vector<std::string> args;
  int status;
  const char* message;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase kRefusedCases[] = {
    {"srcwin_right_of_the_raster", &kUtm, {"--srcwin", "64", "0", "5", "5"}, 2,
     "--srcwin 64 0 5 5 lies outside scene.tif (64 x 48 pixels)"},
    {"srcwin_ending_at_the_left_edge", &kUtm, {"--srcwin", "-10", "0", "10", "5"}, 2,
     "--srcwin -10 0 10 5 lies outside scene.tif"},
    {"srcwin_below_the_raster", &kUtm, {"--srcwin", "0", "48", "5", "5"}, 2, "lies outside"},
    {"srcwin_empty", &kUtm, {"--srcwin", "0", "0", "0", "5"}, 2,
     "--srcwin 0 0 0 5 is empty: XSIZE and YSIZE must be 1 pixel or more"},
    {"srcwin_negative_size", &kUtm, {"--srcwin", "9", "9", "5", "-5"}, 2, "is empty"},
    {"srcwin_fraction", &kUtm, {"--srcwin", "0.5", "0", "5", "5"}, 2,
     "--srcwin takes whole numbers of pixels, not '0.5 0 5 5'"},
    {"srcwin_three_numbers", &kUtm, {"--srcwin", "1", "2", "3"}, 2,
     "--srcwin needs four numbers: XOFF YOFF XSIZE YSIZE"},
    {"srcwin_not_a_number", &kUtm, {"--srcwin", "1", "2", "3", "x"}, 2,
     "--srcwin takes four numbers, XOFF YOFF XSIZE YSIZE, not '1 2 3 x'"},
    {"projwin_corners_swapped", &kUtm, {"--projwin", "500400", "4499600", "500100", "4499900"},
     2, "is empty in scene.tif: it spans -30 x -30 pixels"},
    {"projwin_under_half_a_pixel", &kUtm, {"--projwin", "500100", "4499900", "500104", "4499800"},
     2, "is empty in scene.tif: it spans 0 x 10 pixels"},
    {"projwin_outside", &kUtm, {"--projwin", "400000", "4499900", "400100", "4499800"}, 2,
     "lies outside scene.tif"},
    {"projwin_without_georeference", nullptr, {"--projwin", "1", "10", "10", "1"}, 2,
     "--projwin needs a georeferenced raster, and scene.tif has no geotransform"},
    {"projwin_rotated", &kRotated, {"--projwin", "500100", "4499900", "500200", "4499800"}, 2,
     "--projwin needs a north-up raster, and scene.tif has a rotated geotransform"},
    {"srcwin_and_projwin", &kUtm,
     {"--srcwin", "0", "0", "5", "5", "--projwin", "500100", "4499900", "500200", "4499800"}, 2,
     "--srcwin and --projwin contradict each other"},
    {"nodata_not_a_number", &kUtm, {"--nodata", "0 zero"}, 2,
     "--nodata: 'zero' in '0 zero' is not a number"},
    {"nodata_empty", &kUtm, {"--nodata", " "}, 2, "--nodata needs a value"},
    {"nodata_without_mask", &kUtm, {"--nodata", "0", "--no-mask"}, 2,
     "--nodata and --no-mask contradict each other"},
    {"nodata_count_unlike_the_bands", &kUtm, {"--nodata", "0 0"}, 1,
     "--nodata gives 2 values, and scene.tif has 3 bands to read"},
    {"nodata_count_unlike_the_bands_named", &kUtm, {"--nodata", "0 0 0", "--bands", "2,3"}, 1,
     "--nodata gives 3 values, and scene.tif has 2 bands to read"},
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Refused with the reason before a working directory is made.
TEST_P(RefusedTest, SaysWhyAndMakesNothing) {
  const RefusedCase& test = GetParam();
  TempDir dir;
  make_scene(dir / "scene.tif", test.georef);
  std::vector<std::string> args = {"run", "scene.tif", "--plugin", KEP_FAKE_PLUGIN_PATH,
                                   "--workdir", "w"};
  args.insert(args.end(), test.args.begin(), test.args.end());
  const HostResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, test.status) << result.err;
  EXPECT_NE(result.err.find(test.message), std::string::npos) << result.err;
  EXPECT_FALSE(exists(dir / "w"));
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only run takes a window: batch's images differ in extent.
TEST(WindowInBatch, IsAnUnknownOption) {
  TempDir dir;
  make_scene(dir / "scene.tif", &kUtm);
  const HostResult result =
      run_host({"batch", "scene.tif", "--out", "o", "--srcwin", "0", "0", "5", "5"}, dir.path());
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("unknown option --srcwin"), std::string::npos) << result.err;
}

// batch hands --nodata, a list with a negative value, to each of its runs.
TEST(NodataInBatch, ReachesEveryRun) {
  TempDir dir;
  // A frame of -1 in the first band, of -2 in the second, a pixel wide.
  const Pattern framed = [](int b, int r, int c) {
    const bool frame = r == 0 || c == 0 || r == kHeight - 1 || c == kWidth - 1;
    return frame ? -1.0 - b : blocky_pattern(4000)(b, r, c);
  };
  write_raster(dir / "a.tif", "GTiff", kWidth, kHeight, 2, GDT_Int16, framed);
  write_raster(dir / "b.tif", "GTiff", kWidth, kHeight, 2, GDT_Int16, framed);
  const HostResult result =
      run_host({"batch", "a.tif", "b.tif", "--out", "o", "--plugin", KEP_FAKE_PLUGIN_PATH,
                "--nodata", "-1 -2", "-q"},
               dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string valid = std::to_string((kWidth - 2) * (kHeight - 2));
  for (const char* image : {"a", "b"}) {
    const std::string run = read_text(dir / ("o/" + std::string(image) + "/result.json"));
    EXPECT_NE(run.find("\"valid_pixels\": " + valid), std::string::npos) << run;
    EXPECT_NE(run.find("\"mask\": \"nodata\""), std::string::npos) << run;
  }
}

// A band named twice is used twice, and a nodata value the band cannot
// hold masks nothing, each with a warning that -q silences.
TEST(ReadWarnings, SaidUnlessQuiet) {
  struct Case {
    std::vector<std::string> args;
    const char* warning;  // null: none
    int bands;
  };
  const Case cases[] = {
      {{"--bands", "1,2,1"}, "--bands names band 1 more than once", 3},
      {{"--bands", "3,1-3,1"}, "--bands names bands 3, 1 more than once", 5},
      {{"--bands", "1,2,1", "-q"}, nullptr, 3},
      {{"--bands", "3,1,2"}, nullptr, 3},
      {{"--nodata", "70000"}, "--nodata 70000 cannot occur in band 1 of scene.tif (UInt16)", 3},
      {{"--nodata", "0 0.5 0"}, "--nodata 0.5 cannot occur in band 2 of scene.tif (UInt16)", 3},
      {{"--nodata", "-1", "--bands", "3"}, "--nodata -1 cannot occur in band 3", 1},
      {{"--nodata", "nan"}, "--nodata nan cannot occur in band 1", 3},
      {{"--nodata", "nan", "-q"}, nullptr, 3},
      {{"--nodata", "65535"}, nullptr, 3},
  };
  TempDir dir;
  make_scene(dir / "scene.tif", &kUtm);
  for (const Case& test : cases) {
    std::vector<std::string> args = {"run", "scene.tif", "--plugin", KEP_FAKE_PLUGIN_PATH,
                                     "--workdir", "w", "--json"};
    args.insert(args.end(), test.args.begin(), test.args.end());
    const HostResult result = run_host(args, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("\"bands\": " + std::to_string(test.bands)), std::string::npos)
        << result.out;
    if (test.warning)
      EXPECT_NE(result.err.find(test.warning), std::string::npos) << result.err;
    else
      for (const char* absent : {"more than once", "cannot occur"})
        EXPECT_EQ(result.err.find(absent), std::string::npos) << result.err;
  }
}

// A VRT over an unplaced picture that gives it the geotransform text.
void make_placed_vrt(const TempDir& dir, const std::string& name, const std::string& transform) {
  write_raster(dir / "plain.tif", "GTiff", kWidth, kHeight, 1, GDT_Byte, blocky_pattern(250));
  std::ofstream(dir / name) << "<VRTDataset rasterXSize=\"" << kWidth << "\" rasterYSize=\""
                            << kHeight << "\">\n  <SRS>EPSG:32630</SRS>\n  <GeoTransform>"
                            << transform
                            << "</GeoTransform>\n  <VRTRasterBand dataType=\"Byte\" band=\"1\">\n"
                               "    <SimpleSource><SourceFilename relativeToVRT=\"1\">plain.tif"
                               "</SourceFilename><SourceBand>1</SourceBand></SimpleSource>\n"
                               "  </VRTRasterBand>\n</VRTDataset>\n";
}

// A geotransform that maps every pixel onto a point or a line is no
// georeference: the polygons stay in pixels instead of collapsing, the
// labels and the table carry no placement, and --projwin is refused.
TEST(DegenerateGeotransform, IsTakenAsNone) {
  const char* const transforms[] = {"0, 0, 0, 0, 0, 0", "100, 1, 2, 200, 0.5, 1"};
  for (const char* transform : transforms) {
    SCOPED_TRACE(transform);
    TempDir dir;
    make_placed_vrt(dir, "scene.vrt", transform);
    std::string err;
    const Segmented result = segment(dir, "scene.vrt", "w", {}, &err);
    EXPECT_NE(err.find("warning: scene.vrt has a degenerate geotransform"), std::string::npos)
        << err;
    EXPECT_FALSE(result.labels.has_transform);
    EXPECT_TRUE(result.labels.wkt.empty()) << result.labels.wkt;
    EXPECT_EQ(result.stats.find("area"), std::string::npos) << result.stats;

    DatasetPtr polygons(GDALDataset::Open((dir / "w.gpkg").c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(polygons);
    OGREnvelope all;
    OGRLayer* layer = polygons->GetLayer(0);
    while (std::unique_ptr<OGRFeature> feature{layer->GetNextFeature()}) {
      OGREnvelope box;
      feature->GetGeometryRef()->getEnvelope(&box);
      all.Merge(box);
    }
    EXPECT_EQ(all.MinX, 0);
    EXPECT_EQ(all.MaxX, kWidth);
    EXPECT_EQ(all.MinY, 0);
    EXPECT_EQ(all.MaxY, kHeight);

    const HostResult projwin = run_host({"run", "scene.vrt", "--plugin", KEP_FAKE_PLUGIN_PATH,
                                         "--workdir", "p", "--projwin", "1", "10", "10", "1"},
                                        dir.path());
    EXPECT_EQ(projwin.status, 2);
    EXPECT_NE(projwin.err.find("has no geotransform"), std::string::npos) << projwin.err;
  }
}

}  // namespace
}  // namespace kep_cli_test
