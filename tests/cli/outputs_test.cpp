// What kep-host writes beside the plug-in's files: formats by name or
// extension, the labels' metadata and NoData, the preview's georeference
// and mask, the regions' polygons and statistics, names that would destroy
// data refused, GDAL's general options.
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <nlohmann/json.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli_support.h"
#include "gdal_support.h"
#include "labels_writer.h"
#include "outputs.h"
#include "raster_reader.h"

namespace kep_cli_test {
namespace {

const Georef kUtm{{500000, 10, 0, 4000000, 0, -10}, "EPSG:32630"};

std::string usage_reason(const HostResult& result) {
  const std::size_t colon = result.err.rfind("kep-host run: ");
  return colon == std::string::npos ? result.err : result.err.substr(colon);
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;  // after "run scene.tif --workdir w"
  const char* message;
};

const RefusedCase kRefusedCases[] = {
    {"labels_as_jpeg", {"--labels", "l.jpg"}, "the JPEG format cannot hold UInt32 values"},
    {"labels_as_geopackage", {"--labels", "l.gpkg"}, "the GPKG format cannot hold UInt32"},
    {"labels_extension_unknown", {"--labels", "l.abc"}, "no raster format GDAL writes has the extension .abc"},
    {"labels_format_unknown", {"-of", "NoSuchFormat"}, "GDAL has no raster writer called 'NoSuchFormat'"},
    {"labels_format_not_raster", {"-of", "GeoJSON"}, "GDAL has no raster writer called 'GeoJSON'"},
    // A VRT of the labels would point at kep-host's memory; MEM writes no file.
    {"labels_as_vrt", {"--labels", "l.vrt"}, "no raster format GDAL writes has the extension .vrt"},
    {"labels_format_vrt", {"-of", "VRT"}, "--labels-format: the VRT format writes no file that holds the data"},
    {"labels_format_in_memory", {"-of", "MEM"}, "the MEM format writes no file"},
    {"polygons_format_in_memory", {"--polygons", "r.x", "--polygons-format", "Memory"}, "the Memory format writes no file"},
    {"creation_option_without_value", {"-co", "COMPRESS"}, "-co takes NAME=VALUE, not 'COMPRESS'"},
    {"preview_not_png", {"--preview", "p.jpg"}, "the preview is a PNG picture"},
    {"polygons_extension_unknown", {"--polygons", "r.abc"}, "no vector format GDAL writes has the extension .abc"},
    {"polygons_format_unknown", {"--polygons", "r", "--polygons-format", "GTiff"}, "GDAL has no vector writer called 'GTiff'"},
    {"stats_named_as_another_format", {"--stats", "s.gpkg"}, "s.gpkg: the table is written as CSV unless --stats-format names another format, and .gpkg names a GPKG file; give --stats-format GPKG"},
    {"stats_format_without_stats", {"--stats-format", "GPKG"}, "--stats-format needs --stats FILE"},
    {"stats_format_unknown", {"--stats", "s.csv", "--stats-format", "NoSuchFormat"}, "GDAL has no vector writer called 'NoSuchFormat'"},
    // Found by writing a few pixels' worth with the format, once the image is
    // read and before it is segmented.
    {"stats_format_that_needs_a_crs", {"--stats", "s.txt", "--stats-format", "Geoconcept"}, "cannot write the statistics s.txt: SRS is mandatory of creating a Geoconcept Layer. (found before the run: the Geoconcept format, a table without geometry)"},
    {"labels_jpeg_compression_on_uint32", {"-co", "COMPRESS=JPEG"}, "cannot write the labels w/labels.tif: JPEGSetupEncode"},
    {"cog_jpeg_compression_on_uint32", {"-of", "COG", "--labels", "c.tif", "-co", "COMPRESS=JPEG"}, "cannot write the labels c.tif: JPEGSetupEncode:BitsPerSample 16 not allowed for JPEG (found before the run: the COG format with -co COMPRESS=JPEG, UInt32 labels)"},
    {"cog_webp_compression_on_one_band", {"-of", "COG", "-co", "COMPRESS=WEBP"}, "WebPSetupEncode"},
    {"creation_option_unknown", {"-co", "COMPRES=LZW"}, "-co: driver GTiff does not support creation option COMPRES"},
    {"creation_option_value_unknown", {"-of", "COG", "-co", "COMPRESS=FOO"}, "-co: 'FOO' is an unexpected value for COMPRESS creation option"},
    // GDAL's own overviews of 32-bit labels go through single precision.
    {"cog_overviews_by_gdal", {"-of", "COG", "-co", "OVERVIEWS=IGNORE_EXISTING"}, "-co OVERVIEWS=IGNORE_EXISTING: GDAL would compute the labels' overviews through single precision"},
    {"cog_overviews_averaged", {"-of", "COG", "-co", "OVERVIEW_RESAMPLING=AVERAGE"}, "-co OVERVIEW_RESAMPLING=AVERAGE: the labels' overviews are taken by nearest label"},
    {"cog_reprojected", {"-of", "COG", "-co", "TILING_SCHEME=GoogleMapsCompatible"}, "kep-host does not reproject the labels"},
    {"labels_directory_missing", {"--labels", "nowhere/l.tif"}, "--labels nowhere/l.tif: the directory nowhere does not exist"},
    {"polygons_directory_missing", {"--polygons", "nowhere/deeper/p.gpkg"}, "--polygons nowhere/deeper/p.gpkg: the directory nowhere/deeper does not exist"},
    {"stats_in_a_folder_of_the_workdir", {"--stats", "w/sub/s.csv"}, "--stats w/sub/s.csv: the directory w/sub does not exist"},
    {"labels_over_the_input", {"--labels", "scene.tif"}, "--labels scene.tif names the input image"},
    {"labels_over_the_input_by_another_path", {"--labels", "./w/../scene.tif"}, "names the input image"},
    {"labels_over_a_hard_link_to_the_input", {"--labels", "link.tif"}, "names the input image"},
    {"polygons_over_the_input", {"--polygons", "scene.tif", "--polygons-format", "GPKG"}, "--polygons scene.tif names the input image"},
    {"preview_and_labels_alike", {"--preview", "x.png", "--labels", "x.png", "-of", "GTiff"}, "--labels x.png and --preview x.png name the same file"},
    {"polygons_and_stats_alike", {"--polygons", "r.csv", "--stats", "r.csv"}, "--stats r.csv and --polygons r.csv name the same file"},
    {"labels_over_the_previews_world_file", {"--labels", "w/preview.wld", "-of", "GTiff"}, "name the same file"},
    {"labels_in_the_plugins_directory", {"--labels", "w/plugins/output/l.tif"}, "lies in w/plugins/output"},
    {"stats_over_the_label_dump", {"--stats", "w/plugins/output/segmentacion.txt", }, "lies in w/plugins/output"},
    {"labels_over_the_workdir_lock", {"--labels", "w/kep-host.lock", "-of", "GTiff"}, "--labels w/kep-host.lock names the working directory's lock file"},
};

class RefusedOutputTest : public ::testing::TestWithParam<RefusedCase> {};

// Refused before anything is read or written: exit 2, the reason, no file.
TEST_P(RefusedOutputTest, ExitTwoAndNothingWritten) {
  const RefusedCase& test = GetParam();
  TempDir dir;
  write_raster(dir / "scene.tif", "GTiff", 40, 30, 3, GDT_Byte, blocky_pattern(255), &kUtm);
  const std::string before = read_text(dir / "scene.tif");
  ASSERT_EQ(::link((dir / "scene.tif").c_str(), (dir / "link.tif").c_str()), 0);
  std::vector<std::string> args = {"run", "scene.tif", "--workdir", "w", "-q"};
  args.insert(args.end(), test.args.begin(), test.args.end());
  const HostResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(usage_reason(result).find(test.message), std::string::npos) << result.err;
  EXPECT_FALSE(exists(dir / "w/plugins/output/segmentacion.txt"));
  EXPECT_FALSE(exists(dir / "w/labels.tif"));
  EXPECT_EQ(read_text(dir / "scene.tif"), before);
  EXPECT_FALSE(exists(dir / "nowhere"));
  EXPECT_FALSE(exists(dir / "c.tif"));
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Names, RefusedOutputTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A VRT of one 40 x 30 band of source (named relative to the VRT).
std::string vrt_of(const std::string& source) {
  return "<VRTDataset rasterXSize=\"40\" rasterYSize=\"30\"><VRTRasterBand dataType=\"Byte\" "
         "band=\"1\"><SimpleSource><SourceFilename relativeToVRT=\"1\">" + source +
         "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>\n";
}

// A GeoTIFF with its mask beside it in FILE.msk.
void tiff_with_mask_file(const std::string& path) {
  write_raster(path, "GTiff", 40, 30, 1, GDT_Byte, blocky_pattern(255));
  CPLSetConfigOption("GDAL_TIFF_INTERNAL_MASK", "NO");
  GDALDataset* dataset = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE);
  ASSERT_NE(dataset, nullptr);
  ASSERT_EQ(dataset->CreateMaskBand(GMF_PER_DATASET), CE_None);
  GDALClose(GDALDataset::ToHandle(dataset));
  CPLSetConfigOption("GDAL_TIFF_INTERNAL_MASK", nullptr);
}

struct InputFileCase {
  const char* name;
  std::function<void(const TempDir&)> make;  // makes the input and the files it uses
  std::vector<std::string> args;             // after "run", with --workdir w
  const char* file;                          // the input's file that the run would overwrite
  const char* message;
};

const InputFileCase kInputFileCases[] = {
    {"envi_cubes_data_file_named_by_its_header",
     [](const TempDir& d) { write_raster(d / "cube.img", "ENVI", 40, 30, 3, GDT_Byte, blocky_pattern(255)); },
     {"cube.hdr", "--labels", "cube.img"}, "cube.img",
     "--labels cube.img is a file of the input cube.hdr, which it would overwrite"},
    {"labels_header_over_the_cubes_header",
     [](const TempDir& d) { write_raster(d / "cube.img", "ENVI", 40, 30, 3, GDT_Byte, blocky_pattern(255)); },
     {"cube.img", "--labels", "cube.bil", "-of", "ENVI"}, "cube.hdr",
     "--labels cube.hdr is a file of the input cube.img"},
    {"vrts_source",
     [](const TempDir& d) {
       write_raster(d / "src.tif", "GTiff", 40, 30, 1, GDT_Byte, blocky_pattern(255));
       write_text(d / "input.vrt", vrt_of("src.tif"));
     },
     {"input.vrt", "--labels", "src.tif"}, "src.tif", "--labels src.tif is a file of the input input.vrt"},
    {"source_of_a_vrt_the_vrt_uses",
     [](const TempDir& d) {
       write_raster(d / "src.tif", "GTiff", 40, 30, 1, GDT_Byte, blocky_pattern(255));
       write_text(d / "inner.vrt", vrt_of("src.tif"));
       write_text(d / "input.vrt", vrt_of("inner.vrt"));
     },
     {"input.vrt", "--polygons", "./src.tif", "--polygons-format", "GPKG"}, "src.tif",
     "--polygons ./src.tif names src.tif, a file of the input input.vrt"},
    {"mask_file",
     [](const TempDir& d) { tiff_with_mask_file(d / "k.tif"); },
     {"k.tif", "--labels", "k.tif.msk", "-of", "GTiff"}, "k.tif.msk",
     "--labels k.tif.msk is a file of the input k.tif"},
    {"mask_file_of_a_vrts_source",
     [](const TempDir& d) {
       tiff_with_mask_file(d / "k.tif");
       write_text(d / "input.vrt", vrt_of("k.tif"));
     },
     {"input.vrt", "--polygons", "k.tif.msk", "--polygons-format", "GPKG"}, "k.tif.msk",
     "--polygons k.tif.msk is a file of the input input.vrt"},
    {"archive_the_input_lies_in",
     [](const TempDir& d) {
       write_raster("/vsizip/" + (d / "a.zip") + "/x.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
     },
     {"/vsizip/a.zip/x.png", "--labels", "a.zip", "-of", "GTiff"}, "a.zip",
     "--labels a.zip is a file of the input /vsizip/a.zip/x.png"},
};

void PrintTo(const InputFileCase& c, std::ostream* os) { *os << c.name; }

class InputFileTest : public ::testing::TestWithParam<InputFileCase> {};

// An output over any file GDAL reads for the input is refused once the input
// is open, before a pixel is read: exit 2, the reason, the file unchanged.
TEST_P(InputFileTest, RefusedAndTheFileKept) {
  const InputFileCase& test = GetParam();
  TempDir dir;
  test.make(dir);
  const std::string before = read_text(dir / test.file);
  ASSERT_FALSE(before.empty());
  std::vector<std::string> args = {"run"};
  args.insert(args.end(), test.args.begin(), test.args.end());
  args.insert(args.end(), {"--workdir", "w", "-q"});
  const HostResult result = run_host(args, dir.path());
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(usage_reason(result).find(test.message), std::string::npos) << result.err;
  EXPECT_EQ(read_text(dir / test.file), before);
  EXPECT_FALSE(exists(dir / "w/plugins/output/segmentacion.txt"));
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputFileTest, ::testing::ValuesIn(kInputFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets the nodata value of every band of a GeoTIFF.
void set_nodata(const std::string& path, double value) {
  GDALAllRegister();
  GDALDataset* dataset = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE);
  ASSERT_NE(dataset, nullptr);
  for (int b = 1; b <= dataset->GetRasterCount(); ++b)
    dataset->GetRasterBand(b)->SetNoDataValue(value);
  GDALClose(GDALDataset::ToHandle(dataset));
}

// Opens a file with GDAL (raster or vector).
struct Closer {
  void operator()(GDALDataset* d) const {
    if (d) GDALClose(GDALDataset::ToHandle(d));
  }
};
using Dataset = std::unique_ptr<GDALDataset, Closer>;
Dataset open(const std::string& path, unsigned flags = GDAL_OF_RASTER) {
  GDALAllRegister();
  return Dataset(GDALDataset::Open(path.c_str(), flags | GDAL_OF_READONLY));
}

struct LabelsFormatCase {
  const char* name;
  std::vector<std::string> args;
  const char* file;
  const char* layout;      // IMAGE_STRUCTURE LAYOUT, "" when none
  const char* compression;
  int overviews;
};

const LabelsFormatCase kLabelsFormatCases[] = {
    {"default_geotiff", {}, "w/labels.tif", "", "LZW", 0},
    {"cog_with_overviews", {"-of", "COG", "--labels", "c.tif", "-co", "BLOCKSIZE=128"}, "c.tif", "COG", "LZW", 1},
    {"geotiff_deflate_tiled", {"--labels", "d.tif", "-co", "COMPRESS=DEFLATE", "-co", "TILED=YES"}, "d.tif", "", "DEFLATE", 0},
    {"named_format_any_extension", {"--labels-format", "GTiff", "--labels", "l.dat"}, "l.dat", "", "LZW", 0},
    {"erdas_imagine_by_extension", {"--labels", "l.img"}, "l.img", "", "", 0},
};

class LabelsFormatTest : public ::testing::TestWithParam<LabelsFormatCase> {};

// Every format holds the same labels, with NoData, the run's metadata and
// the georeference; COG reads back as a COG with overviews.
TEST_P(LabelsFormatTest, SameLabelsWithMetadataAndNoData) {
  const LabelsFormatCase& test = GetParam();
  TempDir dir;
  write_raster(dir / "scene.tif", "GTiff", 300, 200, 3, GDT_Byte, blocky_pattern(255), &kUtm);
  std::vector<std::string> args = {"run", "scene.tif", "--workdir", "w", "--sigma", "2",
                                   "--tau", "3", "--no-preview", "-q"};
  ASSERT_EQ(run_host(args, dir.path()).status, 0);
  ASSERT_EQ(::rename((dir / "w/labels.tif").c_str(), (dir / "plain.tif").c_str()), 0);
  args.insert(args.end(), test.args.begin(), test.args.end());
  const HostResult result = run_host(args, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;

  EXPECT_EQ(labels_of(read_raster(dir / test.file)), labels_of(read_raster(dir / "plain.tif")));
  const Dataset labels = open(dir / test.file);
  ASSERT_TRUE(labels);
  GDALRasterBand* band = labels->GetRasterBand(1);
  EXPECT_EQ(band->GetRasterDataType(), GDT_UInt32);
  int has_nodata = 0;
  EXPECT_EQ(band->GetNoDataValue(&has_nodata), 4294967295.0);
  EXPECT_TRUE(has_nodata);
  const std::map<std::string, std::string> expected = {
      {"KEP_SIGMA", "2"}, {"KEP_TAU", "3"}, {"KEP_PLUGIN_VERSION", "1.0"}};
  for (const auto& [key, value] : expected) {
    const char* item = labels->GetMetadataItem(key.c_str());
    ASSERT_NE(item, nullptr) << key;
    EXPECT_EQ(std::string(item), value) << key;
  }
  const char* simd = labels->GetMetadataItem("KEP_SIMD");
  ASSERT_NE(simd, nullptr);
  EXPECT_NE(std::string(simd), "");
  double transform[6];
  ASSERT_EQ(labels->GetGeoTransform(transform), CE_None);
  EXPECT_EQ(transform[1], 10);
  if (*test.layout) {
    const char* layout = labels->GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE");
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(std::string(layout), test.layout);
  }
  if (*test.compression) {
    const char* compression = labels->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    ASSERT_NE(compression, nullptr);
    EXPECT_EQ(std::string(compression), test.compression);
  }
  EXPECT_EQ(band->GetOverviewCount() > 0, test.overviews > 0);
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, LabelsFormatTest, ::testing::ValuesIn(kLabelsFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A format that keeps NoData as another value (EHdr writes 4.2949673e+09)
// would turn the masked pixels into a label: with masked pixels the run is
// refused before the plug-in runs, naming it, and leaves no file; with none,
// nothing is lost.
TEST(LabelsFormat, OneThatLosesTheNoDataValueIsRefusedWhenPixelsAreMasked) {
  TempDir dir;
  write_raster(dir / "scene.tif", "GTiff", 40, 30, 1, GDT_Byte,
               [](int, int r, int c) { return r < 2 ? 0.0 : 10 + (c / 7) * 40; });
  set_nodata(dir / "scene.tif", 0);
  const std::vector<std::string> args = {"run", "scene.tif", "--workdir", "w", "--labels",
                                         "l.bil", "--no-preview", "--sigma", "2", "--tau", "3",
                                         "-q"};
  const HostResult masked = run_host(args, dir.path());
  EXPECT_EQ(masked.status, 2) << masked.err;
  EXPECT_NE(masked.err.find("cannot write the labels l.bil: the EHdr format does not keep the "
                            "NoData value 4294967295 of the masked pixels (it reads back as "
                            "4294967300)"),
            std::string::npos)
      << masked.err;
  EXPECT_FALSE(exists(dir / "l.bil"));
  EXPECT_FALSE(exists(dir / "w/plugins/output/RCMG.pgm"));
  std::vector<std::string> unmasked = args;
  unmasked.push_back("--no-mask");
  const HostResult all = run_host(unmasked, dir.path());
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(exists(dir / "l.bil"));
}

// A georeferenced input's preview lies in place: its .aux.xml holds the
// geotransform and projection, its world file the geotransform; an input
// without georeference gets neither, and stale ones go.
TEST(Preview, GeoreferencedWhenTheInputIs) {
  TempDir dir;
  write_raster(dir / "utm.tif", "GTiff", 40, 30, 3, GDT_Byte, blocky_pattern(255), &kUtm);
  write_raster(dir / "plain.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  ASSERT_EQ(run_host({"run", "utm.tif", "--preview", "p.png", "--no-labels", "-q"}, dir.path())
                .status,
            0);
  ASSERT_TRUE(exists(dir / "p.wld"));
  ASSERT_TRUE(exists(dir / "p.png.aux.xml"));
  {
    const Dataset preview = open(dir / "p.png");
    ASSERT_TRUE(preview);
    double transform[6];
    ASSERT_EQ(preview->GetGeoTransform(transform), CE_None);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(transform[i], kUtm.transform[i]) << i;
    OGRSpatialReference expected;
    expected.SetFromUserInput(kUtm.srs.c_str());
    ASSERT_NE(preview->GetSpatialRef(), nullptr);
    EXPECT_TRUE(preview->GetSpatialRef()->IsSame(&expected));
  }
  ASSERT_EQ(run_host({"run", "plain.png", "--preview", "p.png", "--no-labels", "-q"}, dir.path())
                .status,
            0);
  EXPECT_FALSE(exists(dir / "p.wld"));
  EXPECT_FALSE(exists(dir / "p.png.aux.xml"));
  const Dataset preview = open(dir / "p.png");
  double transform[6];
  EXPECT_NE(preview->GetGeoTransform(transform), CE_None);
}

// An input placed by ground control points instead of a geotransform (an
// unrectified scene) passes them, with their CRS, to the labels and the
// preview's .aux.xml, so that gdalwarp can put either on the map.
TEST(Georeference, GroundControlPointsReachLabelsAndPreview) {
  TempDir dir;
  write_raster(dir / "scene.tif", "GTiff", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  OGRSpatialReference utm;
  utm.SetFromUserInput(kUtm.srs.c_str());
  {
    const Dataset scene(GDALDataset::Open((dir / "scene.tif").c_str(), GDAL_OF_UPDATE));
    ASSERT_TRUE(scene);
    GDAL_GCP points[3] = {};
    const double where[3][4] = {{0, 0, 500000, 4000000}, {40, 0, 500400, 4000010},
                                {0, 30, 499990, 3999700}};
    for (int i = 0; i < 3; ++i)
      points[i] = {const_cast<char*>("p"), const_cast<char*>(""), where[i][0], where[i][1],
                   where[i][2], where[i][3], 0};
    ASSERT_EQ(scene->SetGCPs(3, points, &utm), CE_None);
  }
  const HostResult result = run_host({"run", "scene.tif", "--workdir", "w", "--preview", "p.png",
                                      "--sigma", "2", "--tau", "3", "-q"},
                                     dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(exists(dir / "p.wld"));
  for (const char* name : {"w/labels.tif", "p.png"}) {
    const Dataset placed = open(dir / name);
    ASSERT_TRUE(placed) << name;
    double transform[6];
    EXPECT_NE(placed->GetGeoTransform(transform), CE_None) << name;
    ASSERT_EQ(placed->GetGCPCount(), 3) << name;
    EXPECT_EQ(placed->GetGCPs()[1].dfGCPPixel, 40) << name;
    EXPECT_EQ(placed->GetGCPs()[1].dfGCPX, 500400) << name;
    EXPECT_EQ(placed->GetGCPs()[2].dfGCPY, 3999700) << name;
    ASSERT_NE(placed->GetGCPSpatialRef(), nullptr) << name;
    EXPECT_TRUE(placed->GetGCPSpatialRef()->IsSame(&utm)) << name;
  }
}

// A long but valid file name stays writable: the temporary name does not
// lengthen it.
TEST(OutputNames, LongestFileNamesWork) {
  TempDir dir;
  write_raster(dir / "scene.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  const std::string stem(250, 'n');
  const HostResult result =
      run_host({"run", "scene.png", "--labels", stem + ".tif", "--preview", stem + ".png",
                "--stats", stem + ".csv", "-q"},
               dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* extension : {".tif", ".png", ".csv"})
    EXPECT_TRUE(exists(dir / (stem + extension))) << extension;
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
}

// --formats lists GDAL's drivers; --config and --debug reach GDAL, before or
// after the command.
TEST(GdalGeneralOptions, TakenAsGdalsUtilitiesTakeThem) {
  TempDir dir;
  write_raster(dir / "scene.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  const HostResult formats = run_host({"--formats"}, dir.path());
  EXPECT_EQ(formats.status, 0);
  EXPECT_NE(formats.out.find("GTiff -raster"), std::string::npos) << formats.out;
  const HostResult config = run_host(
      {"--config", "GDAL_CACHEMAX", "77", "run", "scene.png", "--debug", "ON", "-q"}, dir.path());
  EXPECT_EQ(config.status, 0) << config.err;
  EXPECT_NE(config.err.find("GDAL_CACHEMAX = 77"), std::string::npos) << config.err;
  const HostResult missing = run_host({"run", "scene.png", "--config", "ONLY_KEY"}, dir.path());
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("--config needs KEY VALUE"), std::string::npos) << missing.err;
}

struct PluginFilesCase {
  const char* name;
  std::vector<std::string> args;  // after "run scene.tif --workdir w"
  bool kept;                      // the plug-in's files in w/plugins/output
};

const PluginFilesCase kPluginFilesCases[] = {
    {"nothing_named", {}, true},
    {"default_labels_in_another_format", {"-of", "COG"}, true},
    {"pictures_left_out", {"--no-preview", "--no-labels"}, true},
    {"labels_named", {"--labels", "l.tif"}, false},
    {"preview_named", {"--preview", "p.png"}, false},
    {"polygons_named", {"--polygons", "p.gpkg"}, false},
    {"stats_named", {"--stats", "s.csv"}, false},
    {"named_and_asked_for", {"--stats", "s.csv", "--plugin-files"}, true},
    {"nothing_named_none_asked_for", {"--no-plugin-files"}, false},
};
void PrintTo(const PluginFilesCase& c, std::ostream* os) { *os << c.name; }

class PluginFilesTest : public ::testing::TestWithParam<PluginFilesCase> {};

// The plug-in's files stay when no output file is named or when asked for;
// the JSON lists exactly the files the run left (the earlier run's plug-in
// files, which this run does not replace, go as the rest of its set).
TEST_P(PluginFilesTest, KeptAsAskedAndListedAsKept) {
  const PluginFilesCase& test = GetParam();
  TempDir dir;
  write_raster(dir / "scene.tif", "GTiff", 40, 30, 3, GDT_Byte, blocky_pattern(255), &kUtm);
  std::vector<std::string> args = {"run", "scene.tif", "--workdir", "w", "--sigma", "2", "-q"};
  ASSERT_EQ(run_host(args, dir.path()).status, 0);
  ASSERT_TRUE(exists(dir / "w/plugins/output/segmentacion.txt"));
  args.insert(args.end(), test.args.begin(), test.args.end());
  args.push_back("--json");
  const HostResult result = run_host(args, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json outputs = nlohmann::json::parse(result.out)["outputs"];
  for (const char* name : {"RCMG.pgm", "segmentacion.txt", "lineasKEP.pgm", "RCMG-cpu.pnm"})
    EXPECT_EQ(exists(dir / (std::string("w/plugins/output/") + name)), test.kept) << name;
  for (const char* kind : {"gradient", "labels_text", "boundaries", "mean_image"})
    EXPECT_EQ(outputs.contains(kind), test.kept) << kind;
  // Every file listed is there; in w, every file there is listed (side
  // files go with their file: the preview's world file and .aux.xml).
  std::set<std::string> listed_in_w;
  for (const auto& [kind, value] : outputs.items()) {
    const std::string path =
        std::filesystem::relative(value.get<std::string>(), dir.path()).string();
    if (kind == "workdir") continue;
    EXPECT_TRUE(exists(dir / path)) << path;
    if (path.rfind("w/", 0) == 0) listed_in_w.insert(path);
  }
  std::set<std::string> in_w;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "w"))
    if (entry.is_regular_file() && entry.path().filename() != "kep-host.lock" &&
        entry.path().extension() != ".wld" && entry.path().extension() != ".xml")
      in_w.insert("w/" + std::filesystem::relative(entry.path(), dir / "w").string());
  EXPECT_EQ(listed_in_w, in_w);
}

// A fresh working directory whose run keeps none of the plug-in's files
// gets no empty plugins/output either.
TEST(PluginFiles, NotKeptInAFreshWorkdirLeaveNoFolder) {
  TempDir dir;
  write_raster(dir / "scene.tif", "GTiff", 40, 30, 3, GDT_Byte, blocky_pattern(255), &kUtm);
  const HostResult result =
      run_host({"run", "scene.tif", "--workdir", "w", "--labels", "w/l.tif", "-q"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(exists(dir / "w/l.tif"));
  EXPECT_FALSE(exists(dir / "w/plugins"));
}

INSTANTIATE_TEST_SUITE_P(Runs, PluginFilesTest, ::testing::ValuesIn(kPluginFilesCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct StatsFormatCase {
  const char* name;
  std::vector<std::string> args;  // after "run scene.tif --workdir w"
  const char* file;
  const char* driver;  // the driver GDAL opens the file with
};

const StatsFormatCase kStatsFormatCases[] = {
    {"csv", {"--stats", "s.csv"}, "s.csv", "CSV"},
    // .txt is Geoconcept's extension too, which needs a CRS a table lacks.
    {"text_file", {"--stats", "s.txt"}, "s.txt", "CSV"},
    {"no_extension", {"--stats", "s"}, "s", "CSV"},
    {"extension_of_no_format", {"--stats", "s.table"}, "s.table", "CSV"},
    {"geopackage_when_named", {"--stats", "s.gpkg", "--stats-format", "GPKG"}, "s.gpkg", "GPKG"},
    {"spreadsheet_when_named", {"--stats", "s.ods", "--stats-format", "ODS"}, "s.ods", "ODS"},
};
void PrintTo(const StatsFormatCase& c, std::ostream* os) { *os << c.name; }

class StatsFormatTest : public ::testing::TestWithParam<StatsFormatCase> {};

// The table is one file, CSV unless another format is named, with a row
// per region.
TEST_P(StatsFormatTest, OneFileInTheFormatAskedForWithARowPerRegion) {
  const StatsFormatCase& test = GetParam();
  TempDir dir;
  write_raster(dir / "scene.tif", "GTiff", 40, 30, 3, GDT_Byte, blocky_pattern(255), &kUtm);
  std::vector<std::string> args = {"run", "scene.tif", "--workdir", "w", "--sigma", "2",
                                   "--json", "-q"};
  args.insert(args.end(), test.args.begin(), test.args.end());
  const HostResult result = run_host(args, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(std::filesystem::is_regular_file(dir / test.file));
  // Opened as what it is, whatever its name says.
  const std::string name = std::string(test.driver) == "CSV" ? "CSV:" + (dir / test.file)
                                                              : dir / test.file;
  const Dataset table = open(name, GDAL_OF_VECTOR);
  ASSERT_TRUE(table);
  EXPECT_EQ(std::string(table->GetDriver()->GetDescription()), test.driver);
  ASSERT_EQ(table->GetLayerCount(), 1);
  EXPECT_EQ(table->GetLayer(0)->GetFeatureCount(),
            nlohmann::json::parse(result.out)["regions"].get<GIntBig>());
  EXPECT_EQ(table->GetLayer(0)->GetLayerDefn()->GetGeomFieldCount(), 0);
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Tables, StatsFormatTest, ::testing::ValuesIn(kStatsFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The README's one command: a UTM GeoTIFF with a nodata frame to labels with
// NoData exactly on the frame, and a GeoPackage and a CSV of its regions
// whose features are the labels of the valid pixels, covering them once.
TEST(NodataScene, ToRegionsWithStatisticsInOneCommand) {
  TempDir dir;
  constexpr int kW = 60, kH = 40;
  const Pattern scene = [](int b, int r, int c) {
    return r < 3 || c < 8 ? 0.0 : 100 + (c / 13) * 300 + (r / 9) * 150 * (b + 1) + (r * c) % 7;
  };
  write_raster(dir / "scene.tif", "GTiff", kW, kH, 3, GDT_UInt16, scene, &kUtm);
  set_nodata(dir / "scene.tif", 0);
  const HostResult result =
      run_host({"run", "scene.tif", "--workdir", "w", "--polygons", "regions.gpkg", "--stats",
                "regions.csv", "--sigma", "2", "--tau", "3", "-q"},
               dir.path());
  ASSERT_EQ(result.status, 0) << result.err;

  const Raster labels = read_raster(dir / "w/labels.tif");
  std::map<uint32_t, std::pair<int, double>> regions;  // label: pixels, sum of band 1
  int valid = 0;
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      const bool masked = scene(0, r, c) == 0;
      const double label = labels.at(0, r, c);
      EXPECT_EQ(label == 4294967295.0, masked) << r << " " << c;
      if (masked) continue;
      ++valid;
      auto& region = regions[static_cast<uint32_t>(label)];
      ++region.first;
      region.second += scene(0, r, c);
    }
  ASSERT_GT(regions.size(), 1u);
  for (const char* file : {"regions.gpkg", "regions.csv"}) {
    SCOPED_TRACE(file);
    const Dataset table = open(dir / file, GDAL_OF_VECTOR);
    ASSERT_TRUE(table);
    OGRLayer* layer = table->GetLayer(0);
    EXPECT_EQ(layer->GetFeatureCount(), static_cast<GIntBig>(regions.size()));
    double area = 0, geometry_area = 0;
    long pixels = 0;
    while (std::unique_ptr<OGRFeature> feature{layer->GetNextFeature()}) {
      const auto found = regions.find(static_cast<uint32_t>(feature->GetFieldAsInteger64("label")));
      ASSERT_NE(found, regions.end());
      EXPECT_EQ(feature->GetFieldAsInteger64("pixels"), found->second.first);
      EXPECT_NEAR(feature->GetFieldAsDouble("b1_mean"), found->second.second / found->second.first,
                  1e-9);
      pixels += feature->GetFieldAsInteger64("pixels");
      area += feature->GetFieldAsDouble("area");
      if (const OGRGeometry* g = feature->GetGeometryRef())
        geometry_area += g->toMultiPolygon()->get_Area();
    }
    EXPECT_EQ(pixels, valid);
    EXPECT_NEAR(area, valid * 100.0, 1e-6);
    if (std::string(file) == "regions.csv") {
      EXPECT_EQ(read_text(dir / file).find('"'), std::string::npos) << "numbers quoted as text";
    }
    if (std::string(file) == "regions.gpkg") {
      EXPECT_NEAR(geometry_area, valid * 100.0, 1e-6);
    }
  }
}

// A small masked raster whose statistics are worked out by hand. Picture
// (row, column), labels as letters, X masked:
//   A A B B       band 1:  1  2  3  4     band 2: 2 2 4 4
//   A A B B                5  6  7  8             2 2 4 4
//   C C A X                9 10 11  0             8 8 8 0   (0: nodata)
// A (label 0) is in two pieces, (2,2) touching the rest at a corner only.
// B is label 6, C label 2 (the column-major index r + 3c of a pixel in it).
//   A: band 1 {1,2,5,6,11}: mean 5, population variance 62/5;
//      band 2 {2,2,2,2,8}: mean 3.2, variance 28.8/5 = 5.76 (std 2.4)
//   B: band 1 {3,4,7,8}: mean 5.5, variance 17/4;  band 2: mean 4, std 0
//   C: band 1 {9,10}: mean 9.5, std 0.5;           band 2: mean 8, std 0
// Pixels are 10 x 10 map units: areas 500, 400, 200; 1100 in all.
class MaskedOutputs : public ::testing::Test {
 protected:
  static constexpr uint32_t kW = 4, kH = 3;
  void SetUp() override {
    const double band1[kH][kW] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 0}};
    const double band2[kH][kW] = {{2, 2, 4, 4}, {2, 2, 4, 4}, {8, 8, 8, 0}};
    write_raster(dir_ / "small.tif", "GTiff", kW, kH, 2, GDT_Float32,
                 [&](int b, int r, int c) { return b == 0 ? band1[r][c] : band2[r][c]; }, &kUtm);
    set_nodata(dir_ / "small.tif", 0);
    const char picture[kH][kW + 1] = {"AABB", "AABB", "CCAX"};
    const std::map<char, uint32_t> label = {{'A', 0}, {'B', 6}, {'C', 2}, {'X', 11}};
    labels_.resize(kW * kH);
    for (uint32_t r = 0; r < kH; ++r)
      for (uint32_t c = 0; c < kW; ++c) labels_[r + kH * c] = label.at(picture[r][c]);
    kep_host::initialise_gdal();
    raster_ = kep_host::read_raster(dir_ / "small.tif", {}, true);
    std::vector<uint8_t> valid(kW * kH, 1);
    valid[2 * kW + 3] = 0;
    ASSERT_EQ(raster_.valid, valid);
    // The plug-in rescales the host image in place: the statistics must
    // come from the file, not from it.
    double* data = get_image_data(raster_.image.get());
    for (std::size_t i = 0; i < std::size_t{kW} * kH * 2; ++i) data[i] = data[i] / 12;
  }

  void write(kep_host::OutputPlan plan) {
    plan.input = dir_ / "small.tif";
    kep_host::OutputSet set;
    kep_host::mask_labels(labels_.data(), kW, kH, raster_.valid);
    kep_host::ColumnMajorLabels rows(labels_.data(), kW, kH);
    kep_host::write_outputs(set, plan, raster_, {rows, labels_.data(), true, std::nullopt},
                            {"6", "2", "1.0", "avx2"});
    set.commit();
  }

  TempDir dir_;
  std::vector<uint32_t> labels_;
  kep_host::RasterImage raster_;
};

TEST_F(MaskedOutputs, LabelsNoDataAndTransparentPreviewExactlyOnMaskedPixels) {
  kep_host::OutputPlan plan;
  plan.labels.path = dir_ / "labels.tif";
  plan.labels.format = "GTiff";
  plan.preview = dir_ / "preview.png";
  write(plan);
  const Raster labels = read_raster(dir_ / "labels.tif");
  const Raster preview = read_raster(dir_ / "preview.png");
  ASSERT_EQ(preview.bands, 4);
  for (uint32_t r = 0; r < kH; ++r)
    for (uint32_t c = 0; c < kW; ++c) {
      const bool masked = r == 2 && c == 3;
      EXPECT_EQ(labels.at(0, r, c), masked ? 4294967295.0 : labels_[r + kH * c]) << r << c;
      EXPECT_EQ(preview.at(3, r, c), masked ? 0 : 255) << r << c;
    }
}

// Over valid pixels only: a masked sample far outside the valid range does
// not squeeze the stretch (band 1's valid values 1..11 span the bytes).
TEST_F(MaskedOutputs, PreviewStretchIgnoresMaskedSamples) {
  double* data = get_image_data(raster_.image.get());
  data[2 * kW + 3] = 1e9;  // band 1 at the masked pixel (2,3)
  kep_host::OutputPlan plan;
  plan.preview = dir_ / "preview.png";
  raster_.display_bands = {0};
  // Labels all alike: no boundary drawn over the grey levels.
  std::fill(labels_.begin(), labels_.end(), 0);
  write(plan);
  const Raster preview = read_raster(dir_ / "preview.png");
  EXPECT_EQ(preview.at(0, 0, 0), 0);    // 1, below the 2nd percentile
  EXPECT_EQ(preview.at(0, 2, 2), 255);  // 11, the top
  EXPECT_GT(preview.at(0, 1, 1), 100);  // 6, mid-way
  EXPECT_LT(preview.at(0, 1, 1), 155);
}

struct Expected {
  uint32_t label;
  int pixels;
  double area;
  double mean1, std1, mean2, std2;
  int parts;
};
const Expected kRegions[] = {
    {0, 5, 500, 5, std::sqrt(62.0 / 5), 3.2, 2.4, 2},
    {2, 2, 200, 9.5, 0.5, 8, 0, 1},
    {6, 4, 400, 5.5, std::sqrt(17.0 / 4), 4, 0, 1},
};

void expect_region_fields(OGRFeature& feature, const Expected& want) {
  EXPECT_EQ(feature.GetFieldAsInteger64("pixels"), want.pixels);
  EXPECT_NEAR(feature.GetFieldAsDouble("area"), want.area, 1e-9);
  // Metres: the same area in square metres.
  EXPECT_NEAR(feature.GetFieldAsDouble("area_m2"), want.area, 1e-9);
  EXPECT_NEAR(feature.GetFieldAsDouble("b1_mean"), want.mean1, 1e-12);
  EXPECT_NEAR(feature.GetFieldAsDouble("b1_std"), want.std1, 1e-12);
  EXPECT_NEAR(feature.GetFieldAsDouble("b2_mean"), want.mean2, 1e-12);
  EXPECT_NEAR(feature.GetFieldAsDouble("b2_std"), want.std2, 1e-12);
}

TEST_F(MaskedOutputs, PolygonsOneFeaturePerLabelWithStatisticsWorkedByHand) {
  kep_host::OutputPlan plan;
  plan.polygons = dir_ / "regions.gpkg";
  plan.polygons_format = "GPKG";
  plan.stats = dir_ / "regions.csv";
  plan.stats_format = "CSV";
  write(plan);
  for (const char* file : {"regions.gpkg", "regions.csv"}) {
    SCOPED_TRACE(file);
    const Dataset table = open(dir_ / file, GDAL_OF_VECTOR);
    ASSERT_TRUE(table);
    OGRLayer* layer = table->GetLayer(0);
    ASSERT_EQ(layer->GetFeatureCount(), 3);
    const bool polygons = std::string(file) == "regions.gpkg";
    if (polygons) {
      OGRSpatialReference utm;
      utm.SetFromUserInput(kUtm.srs.c_str());
      ASSERT_NE(layer->GetSpatialRef(), nullptr);
      EXPECT_TRUE(layer->GetSpatialRef()->IsSame(&utm));
    }
    double total_area = 0;
    std::size_t k = 0;
    layer->ResetReading();
    while (std::unique_ptr<OGRFeature> feature{layer->GetNextFeature()}) {
      ASSERT_LT(k, std::size(kRegions));
      const Expected& want = kRegions[k++];
      EXPECT_EQ(feature->GetFieldAsInteger64("label"), want.label);
      expect_region_fields(*feature, want);
      if (!polygons) continue;
      const OGRGeometry* geometry = feature->GetGeometryRef();
      ASSERT_NE(geometry, nullptr);
      ASSERT_EQ(wkbFlatten(geometry->getGeometryType()), wkbMultiPolygon);
      EXPECT_EQ(geometry->toMultiPolygon()->getNumGeometries(), want.parts);
      EXPECT_NEAR(geometry->toMultiPolygon()->get_Area(), want.area, 1e-6);
      total_area += geometry->toMultiPolygon()->get_Area();
      OGREnvelope box;
      geometry->getEnvelope(&box);
      EXPECT_GE(box.MinX, 500000);
      EXPECT_LE(box.MaxY, 4000000);
    }
    EXPECT_EQ(k, std::size(kRegions));
    if (polygons) {
      EXPECT_NEAR(total_area, 1100, 1e-6);
    }
  }
  EXPECT_EQ(read_text(dir_ / "regions.csvt"), "Integer,Integer,Real,Real,Real,Real,Real,Real\n");
}

// Band 1 stored as 2 x - 1 of its physical values (scale 2, offset -1):
// its means and deviations come out in physical units, x' = 2 x - 1 (mean
// 2 m - 1, deviation 2 s); band 2, without either, as it is.
TEST_F(MaskedOutputs, StatisticsInPhysicalUnitsOfTheBandsScaleAndOffset) {
  {
    GDALDataset* dataset =
        GDALDataset::Open((dir_ / "small.tif").c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE);
    ASSERT_NE(dataset, nullptr);
    dataset->GetRasterBand(1)->SetScale(2);
    dataset->GetRasterBand(1)->SetOffset(-1);
    GDALClose(GDALDataset::ToHandle(dataset));
  }
  kep_host::OutputPlan plan;
  plan.stats = dir_ / "regions.csv";
  plan.stats_format = "CSV";
  write(plan);
  const Dataset table = open(dir_ / "regions.csv", GDAL_OF_VECTOR);
  ASSERT_TRUE(table);
  OGRLayer* layer = table->GetLayer(0);
  std::size_t k = 0;
  while (std::unique_ptr<OGRFeature> feature{layer->GetNextFeature()}) {
    ASSERT_LT(k, std::size(kRegions));
    Expected want = kRegions[k++];
    want.mean1 = 2 * want.mean1 - 1;
    want.std1 *= 2;
    expect_region_fields(*feature, want);
  }
  EXPECT_EQ(k, std::size(kRegions));
}

}  // namespace
}  // namespace kep_cli_test
