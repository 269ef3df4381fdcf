// kep-host vectors: the polygons and statistics of a labels raster written
// by an earlier run are those the run itself writes with --polygons and
// --stats, for the sample, a masked georeferenced scene, a window of some
// bands, and 64-bit labels; a file that is not a labels raster, one of
// another size, a missing one or an output naming the labels exit 2.
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli_support.h"

namespace kep_cli_test {
namespace {

namespace fs = std::filesystem;

// What a vector layer holds: its CRS, field definitions and, per feature,
// its id, fields and geometry as ISO WKB, one line each.
std::vector<std::string> layer_content(const std::string& path) {
  std::unique_ptr<GDALDataset> dataset(
      GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
  if (!dataset) return {"cannot open " + path};
  OGRLayer* layer = dataset->GetLayer(0);
  std::vector<std::string> lines;
  const OGRSpatialReference* srs = layer->GetSpatialRef();
  char* wkt = nullptr;
  if (srs) srs->exportToWkt(&wkt);
  lines.push_back(wkt ? wkt : "no CRS");
  CPLFree(wkt);
  OGRFeatureDefn* definition = layer->GetLayerDefn();
  for (int i = 0; i < definition->GetFieldCount(); ++i)
    lines.push_back(std::string(definition->GetFieldDefn(i)->GetNameRef()) + " " +
                    OGRFieldDefn::GetFieldTypeName(definition->GetFieldDefn(i)->GetType()));
  while (std::unique_ptr<OGRFeature> feature{layer->GetNextFeature()}) {
    std::string line = std::to_string(feature->GetFID());
    for (int i = 0; i < feature->GetFieldCount(); ++i)
      line += std::string("|") + feature->GetFieldAsString(i);
    if (const OGRGeometry* geometry = feature->GetGeometryRef()) {
      std::vector<unsigned char> wkb(geometry->WkbSize());
      geometry->exportToWkb(wkbNDR, wkb.data(), wkbVariantIso);
      line += "|" + std::string(wkb.begin(), wkb.end());
    }
    lines.push_back(line);
  }
  return lines;
}

struct VectorsCase {
  const char* name;
  bool sample;                    // the shipped sample, else a masked georeferenced GeoTIFF
  std::vector<std::string> read;  // the image's bands and window, given to both
  std::vector<std::string> run;   // the run's own options
  bool wide = false;              // 64-bit labels (a tiled run made to write them)
};

void PrintTo(const VectorsCase& c, std::ostream* os) { *os << c.name; }

const std::vector<VectorsCase>& vectors_cases() {
  static const std::vector<VectorsCase> cases = {
      {"sample", true, {}, {}},
      {"masked_georeferenced", false, {}, {"--nodata", "-9999", "--tau", "4"}},
      {"masked_by_tiles", false, {}, {"--nodata", "-9999", "--tile", "9"}},
      {"window_of_bands",
       false,
       {"--srcwin", "3", "2", "30", "25", "--bands", "3,1"},
       {"--sigma", "2"}},
      {"wide_labels", false, {}, {"--nodata", "-9999", "--tile", "16"}, true},
  };
  return cases;
}

// A masked, georeferenced scene: -9999 on two rows and a block.
void write_masked_scene(const std::string& path) {
  const Pattern blocky = blocky_pattern(200);
  const Georef georef{{500000, 10, 0, 4600000, 0, -10}, "EPSG:32630"};
  write_raster(
      path, "GTiff", 45, 31, 3, GDT_Float32,
      [&](int b, int r, int c) {
        return r < 2 || (r >= 10 && r < 20 && c >= 9 && c < 18) ? -9999.0 : blocky(b, r, c);
      },
      &georef);
}

class VectorsTest : public testing::TestWithParam<VectorsCase> {};

TEST_P(VectorsTest, GivesTheRunsPolygonsAndStatistics) {
  const VectorsCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> image;
  if (!c.sample) {
    write_masked_scene(dir / "scene.tif");
    image = {"scene.tif"};
  }
  HostSetting setting;
  if (c.wide) setting.env["KEP_HOST_WIDE_LABELS"] = "1";
  std::vector<std::string> run = {"run",     "--workdir", "work",     "--polygons", "run.gpkg",
                                  "--stats", "run.csv",   "--labels", "labels.tif", "-q"};
  run.insert(run.end(), image.begin(), image.end());
  run.insert(run.end(), c.read.begin(), c.read.end());
  run.insert(run.end(), c.run.begin(), c.run.end());
  const HostResult ran = run_host(run, dir.path(), setting);
  ASSERT_EQ(ran.status, 0) << ran.err;
  if (c.wide) {
    const Raster labels = read_raster(dir / "labels.tif");
    ASSERT_EQ(labels.type, GDT_UInt64);
  }

  std::vector<std::string> vectors = {"vectors",      "labels.tif", "--polygons",
                                      "vectors.gpkg", "--stats",    "vectors.csv",
                                      "--threads",    "3",          "-q"};
  if (!c.sample) vectors.insert(vectors.end(), {"--image", "scene.tif"});
  vectors.insert(vectors.end(), c.read.begin(), c.read.end());
  const HostResult made = run_host(vectors, dir.path());
  ASSERT_EQ(made.status, 0) << made.err;

  const std::string csv = read_text(dir / "run.csv");
  ASSERT_FALSE(csv.empty());
  EXPECT_TRUE(csv == read_text(dir / "vectors.csv")) << "the CSV differs";
  EXPECT_EQ(read_text(dir / "vectors.csvt"), read_text(dir / "run.csvt"));
  const std::vector<std::string> polygons = layer_content(dir / "run.gpkg");
  ASSERT_GT(polygons.size(), 3u);
  EXPECT_TRUE(polygons == layer_content(dir / "vectors.gpkg")) << "the polygons differ";
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Labels, VectorsTest, testing::ValuesIn(vectors_cases()),
                         [](const testing::TestParamInfo<VectorsCase>& info) {
                           return std::string(info.param.name);
                         });

// What vectors refuses, with exit 2 (1 for an image that cannot be read,
// as for run), a message naming the cause and no file written or changed.
TEST(VectorsRefusals, ExitTwoNamingTheCause) {
  TempDir dir;
  write_masked_scene(dir / "scene.tif");
  const HostResult ran =
      run_host({"run", "scene.tif", "--workdir", "work", "--nodata", "-9999", "-q"}, dir.path());
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string labels = read_text(dir / "work/labels.tif");
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
    int status = 2;
  };
  const std::vector<Refusal> refusals = {
      {{"work/preview.png", "--image", "scene.tif", "--stats", "s.csv"},
       "is not a labels raster: it has 4 band(s)"},
      {{"scene.tif", "--image", "scene.tif", "--stats", "s.csv"}, "is not a labels raster"},
      {{"work/labels.tif", "--stats", "s.csv"}, "are 45 x 31 pixels, the image"},
      {{"work/labels.tif", "--image", "scene.tif", "--srcwin", "0", "0", "20", "20", "--stats",
        "s.csv"},
       "read 20 x 20"},
      {{"missing.tif", "--image", "scene.tif", "--stats", "s.csv"},
       "the labels missing.tif do not exist"},
      {{"work/labels.tif", "--image", "missing.tif", "--stats", "s.csv"},
       "cannot read missing.tif",
       1},
      {{"work/labels.tif", "--image", "scene.tif", "--polygons", "work/labels.tif",
        "--polygons-format", "GPKG"},
       "names the labels raster, which it would overwrite"},
      {{"work/labels.tif", "--image", "scene.tif", "--stats", "scene.tif", "--stats-format", "CSV"},
       "scene.tif"},
      {{"work/labels.tif", "--image", "scene.tif"}, "nothing to write"},
      {{"work/labels.tif", "--image", "scene.tif", "--polygons-format", "GPKG", "--stats", "s.csv"},
       "kep-host vectors: --polygons-format needs --polygons FILE"},
  };
  for (const Refusal& refusal : refusals) {
    std::vector<std::string> args = {"vectors"};
    args.insert(args.end(), refusal.args.begin(), refusal.args.end());
    const HostResult result = run_host(args, dir.path());
    EXPECT_EQ(result.status, refusal.status) << refusal.message << "\n" << result.err;
    EXPECT_NE(result.err.find(refusal.message), std::string::npos) << result.err;
    EXPECT_FALSE(exists(dir / "s.csv")) << refusal.message;
  }
  EXPECT_TRUE(labels == read_text(dir / "work/labels.tif")) << "the labels changed";
}

}  // namespace
}  // namespace kep_cli_test
