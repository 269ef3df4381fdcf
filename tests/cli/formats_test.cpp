// kep-host run with the real plug-in on rasters of many kinds: the labels
// GeoTIFF must be the plug-in's label array transposed into picture order,
// equal to what a host that calls the plug-in directly gets for the same
// samples, whichever layout is handed over.
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "host_services.h"
#include "image_store.h"
#include "plugin_loader.h"
#include "test_support.h"

namespace kep_cli_test {
namespace {

// The picture's size fixes other numbers in this file: the Palette test looks for the literal text
// "40 x 30 pixels", and its index pattern cuts the picture into cells of 8 columns by 6 rows.
// Change them together.
constexpr int kWidth = 40;
constexpr int kHeight = 30;  // not square, so a transposition cannot pass

// Segments the samples by calling the plug-in directly (no kep-host code):
// the column-major label array, element r + H*c.
std::vector<uint32_t> direct_labels(const Raster& raster, const std::string& sigma,
                                    const std::string& tau) {
  // Failures throw instead of using ASSERT, because ASSERT needs a function that returns void and
  // this one returns the labels. GoogleTest reports the exception as a failure of the calling
  // test.
  std::string error;
  auto plugin = host_loader::Plugin::open(KEP_PLUGIN_PATH, error);
  if (!plugin) throw std::runtime_error(error);
  // The image is always built as BV, one band after another, which is the order Raster::samples
  // has (sample b * N + p). A plain copy therefore fills it, and the same reference serves the bv
  // and the pv runs of kep-host.
  auto image = global_data::make_image(raster.width, raster.height, raster.bands, BV);
  std::copy(raster.samples.begin(), raster.samples.end(), get_image_data(image.get()));
  kep_test::ScopedWorkdir workdir;
  kep_test::MessageCapture quiet_sink;
  auto block = kep_test::parameter_block(sigma, tau);
  // Must start null: the plug-in hands its own array back through this pointer and may free what
  // it finds there first, as the fake plug-in does. Afterwards the array belongs to the caller,
  // who releases it with free, not delete.
  guint32* labels = nullptr;
  const guint32 status =
      plugin->api().run(image.get(), nullptr, nullptr, nullptr, &labels, block.data());
  if (status != 0 || !labels) throw std::runtime_error("direct run failed");
  std::vector<uint32_t> result(labels,
                               labels + static_cast<std::size_t>(raster.width) * raster.height);
  std::free(labels);
  return result;
}

// Checks workdir's labels.tif against the label text dump and the direct
// labels; every label names a pixel (column-major) that is its own root.
void expect_labels_match(const std::string& labels_tif, const std::string& workdir,
                         const std::vector<uint32_t>& direct, int width, int height) {
  // The ASSERTs below leave only this helper, not the test that called it, so the caller's later
  // checks still run after a failure here.
  const Raster labels = read_raster(labels_tif);
  ASSERT_EQ(labels.bands, 1);
  EXPECT_TRUE(labels.type == GDT_UInt32 || labels.type == GDT_Int32);
  ASSERT_EQ(labels.width, width);
  ASSERT_EQ(labels.height, height);
  const auto text = read_label_text(workdir + "/plugins/output/segmentacion.txt");
  ASSERT_EQ(text.size(), static_cast<std::size_t>(height));
  // Differences are counted and checked once at the end, so a wholly wrong raster gives one
  // failure with a total instead of up to two for each of the 1200 pixels.
  int mismatches = 0;
  for (int r = 0; r < height; ++r) {
    ASSERT_EQ(text[r].size(), static_cast<std::size_t>(width)) << "line " << r;
    for (int c = 0; c < width; ++c) {
      const double label = labels.at(0, r, c);
      mismatches += label != static_cast<double>(text[r][c]);
      // The direct array is column-major while the raster and the text are read by row and column.
      // With height 30, the pixel at row 2, column 3 is element 2 + 30 * 3 = 92.
      mismatches += label != static_cast<double>(direct[r + static_cast<std::size_t>(height) * c]);
      const uint32_t root = static_cast<uint32_t>(label);
      // Has to come before the lookup below, which turns the label into a row and a column: a
      // label of width * height or more would point outside the raster.
      ASSERT_LT(root, static_cast<uint32_t>(width * height));
      // Undoes the column-major index: label 92 with height 30 gives row 92 % 30 = 2 and column 92
      // / 30 = 3. That pixel must itself carry label 92, so each region is named after one of its
      // own pixels and no label leads on to another.
      EXPECT_EQ(labels.at(0, static_cast<int>(root % height), static_cast<int>(root / height)),
                label)
          << "row " << r << " column " << c;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// One raster to write and segment. The name becomes part of the test's name, so it must be unique
// in the table and hold only letters, digits and underscores.
struct FormatCase {
  const char* name;
  const char* driver;
  const char* file;
  GDALDataType type;
  int bands;
  double scale;                   // the pattern's full range; negative gives negative samples
  const char* open_as = nullptr;  // the name given to kep-host, if not file
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// Each row runs twice, once per layout. The table varies the driver, sample type, band count and
// value range; 4095 in a 16-bit file, for instance, leaves most of the type's range unused.
constexpr FormatCase kFormats[] = {
    {"png_rgb", "PNG", "picture.png", GDT_Byte, 3, 255},
    {"png_grey", "PNG", "picture.png", GDT_Byte, 1, 255},
    {"pnm_rgb", "PNM", "picture.ppm", GDT_Byte, 3, 255},
    {"jpeg_rgb", "JPEG", "picture.jpg", GDT_Byte, 3, 255},
    {"tiff_uint16_rgb", "GTiff", "picture.tif", GDT_UInt16, 3, 65535},
    {"tiff_uint16_grey", "GTiff", "picture.tif", GDT_UInt16, 1, 4095},
    {"tiff_float64_negative", "GTiff", "picture.tif", GDT_Float64, 2, -3.5},
    {"envi_float32_cube", "ENVI", "cube.img", GDT_Float32, 48, 0.01},
    {"envi_cube_by_header", "ENVI", "cube.img", GDT_Float32, 12, 1000.0, "cube.hdr"},
    // A dataset that is a directory.
    {"zarr_store", "Zarr", "store.zarr", GDT_UInt16, 1, 4095},
};

// The parameter is a tuple because Combine pairs every format with every layout.
class FormatTest : public ::testing::TestWithParam<std::tuple<FormatCase, const char*>> {};

TEST_P(FormatTest, LabelsAreThePluginsArrayInPictureOrder) {
  const auto [format, layout] = GetParam();
  TempDir dir;
  const std::string image = dir / format.file;
  write_raster(image, format.driver, kWidth, kHeight, format.bands, format.type,
               blocky_pattern(format.scale));

  // The raster is always written under file; open_as only changes the name on the command line. In
  // envi_cube_by_header the samples go to cube.img and kep-host is given cube.hdr.
  const std::string given = format.open_as ? dir / format.open_as : image;
  const HostResult result = run_host(
      {"run", given, "--sigma", "2", "--tau", "3", "--workdir", "work", "--layout", layout, "-q"},
      dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // -q: neither the sink's messages nor the plug-in's own notices.
  EXPECT_EQ(result.out.find("quickshift:"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("(INFO)"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("regions:"), std::string::npos) << result.out;
  const std::string work = dir / "work";
  for (const char* name : {"RCMG.pgm", "segmentacion.txt", "lineasKEP.pgm", "RCMG-cpu.pnm"})
    EXPECT_TRUE(exists(work + "/plugins/output/" + name)) << name;

  // The reference is computed from the file read back, not from the pattern: JPEG is lossy and
  // integer types round, so only the stored samples are what kep-host saw too.
  const Raster source = read_raster(image);
  ASSERT_EQ(source.bands, format.bands);
  // Sigma and tau must equal the --sigma and --tau given to kep-host above, or the two label
  // arrays are not comparable.
  const std::vector<uint32_t> direct = direct_labels(source, "2", "3");
  expect_labels_match(work + "/labels.tif", work, direct, kWidth, kHeight);

  // The preview: RGB, the picture's size, region boundaries in red.
  const Raster preview = read_raster(work + "/preview.png");
  ASSERT_EQ(preview.bands, 3);
  ASSERT_EQ(preview.width, kWidth);
  ASSERT_EQ(preview.height, kHeight);
  // A pixel whose right-hand neighbour has another label must be pure red. The last column has no
  // such neighbour, hence c + 1 < kWidth. Boundaries between rows are not looked at here.
  int boundary_pixels = 0;
  for (int r = 0; r < kHeight; ++r)
    for (int c = 0; c + 1 < kWidth; ++c)
      if (direct[r + kHeight * c] != direct[r + kHeight * (c + 1)]) {
        ++boundary_pixels;
        EXPECT_EQ(preview.at(0, r, c), 255);
        EXPECT_EQ(preview.at(1, r, c), 0);
        EXPECT_EQ(preview.at(2, r, c), 0);
      }
  // Without this, a picture segmented as a single region would pass the loop above without one
  // colour being checked.
  EXPECT_GT(boundary_pixels, 0) << "the pattern should give several regions";
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Rasters, FormatTest,
                         ::testing::Combine(::testing::ValuesIn(kFormats),
                                            ::testing::Values("bv", "pv")),
                         [](const auto& info) {
                           // Gives names such as png_rgb_bv and png_rgb_pv, so a failure shows
                           // both the format and the layout.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param);
                         });

// The labels GeoTIFF carries the source's geotransform and projection, and
// invents none for a picture that has none.
struct GeorefCase {
  // When georeferenced is false, georef is ignored and the raster is written without one.
  const char* name;
  const char* driver;
  const char* file;
  bool georeferenced;
  Georef georef;
};
void PrintTo(const GeorefCase& c, std::ostream* os) { *os << c.name; }

// Transforms are in GDAL's order: x origin, x step per column, x step per row, y origin, y step
// per column, y step per row. In utm_north_up, one column right and one row down from the origin
// is x 500010, y 3999990. The rotated case has non-zero cross terms, so swapping the two axes'
// terms would show.
const GeorefCase kGeorefCases[] = {
    {"utm_north_up",
     "GTiff",
     "scene.tif",
     true,
     {{500000.0, 10.0, 0.0, 4000000.0, 0.0, -10.0}, "EPSG:32630"}},
    {"rotated_geographic",
     "GTiff",
     "scene.tif",
     true,
     {{-3.75, 0.001, 0.0002, 40.5, 0.0003, -0.001}, "EPSG:4326"}},
    {"envi_map_info",
     "ENVI",
     "scene.img",
     true,
     {{300000.5, 30.0, 0.0, 5200000.25, 0.0, -30.0}, "EPSG:32633"}},
    // PNG holds neither: GDAL keeps them in scene.png.aux.xml beside it.
    {"png_side_file",
     "PNG",
     "scene.png",
     true,
     {{650000.0, 0.5, 0.0, 5500000.0, 0.0, -0.5}, "EPSG:25832"}},
    {"png_without", "PNG", "scene.png", false, {}},
};

class GeorefTest : public ::testing::TestWithParam<GeorefCase> {};

TEST_P(GeorefTest, LabelsCarryTheSourcesGeoreference) {
  const GeorefCase& test = GetParam();
  TempDir dir;
  const std::string image = dir / test.file;
  write_raster(image, test.driver, kWidth, kHeight, 3, GDT_Byte, blocky_pattern(255),
               test.georeferenced ? &test.georef : nullptr);
  const HostResult result = run_host({"run", image, "--sigma", "2", "--tau", "3", "--workdir",
                                      "work", "--labels", "out.tif", "--no-preview", "-q"},
                                     dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  // --labels replaces the default place of the raster, so it is read from out.tif and must not
  // turn up in the working directory as well.
  const Raster labels = read_raster(dir / "out.tif");
  EXPECT_FALSE(exists(dir / "out.tif.aux.xml")) << "the GeoTIFF must hold its georeference";
  EXPECT_FALSE(exists(dir / "work/labels.tif"));
  EXPECT_FALSE(exists(dir / "work/preview.png"));
  // Compared in both directions: a georeferenced source must yield a transform, and a bare PNG
  // must not gain one.
  ASSERT_EQ(labels.has_transform, test.georeferenced);
  if (!test.georeferenced) {
    EXPECT_EQ(labels.wkt, "");
    return;
  }
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(labels.transform[i], test.georef.transform[i]) << i;
  // The systems are compared as objects, since the same system can be spelled in WKT in more than
  // one way and the source names it by its EPSG code.
  OGRSpatialReference expected, actual;
  expected.SetFromUserInput(test.georef.srs.c_str());
  ASSERT_EQ(actual.importFromWkt(labels.wkt.c_str()), OGRERR_NONE) << labels.wkt;
  EXPECT_TRUE(actual.IsSame(&expected)) << labels.wkt;
}

INSTANTIATE_TEST_SUITE_P(Sources, GeorefTest, ::testing::ValuesIn(kGeorefCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --bands picks source bands: the result equals that of a file holding only them.
TEST(BandSelection, EqualsAFileOfTheSelectedBands) {
  TempDir dir;
  const Pattern five = blocky_pattern(60000);
  write_raster(dir / "five.tif", "GTiff", kWidth, kHeight, 5, GDT_UInt16, five);
  const int picked[] = {1, 3, 4};  // --bands 2,4-5, 0-based
  // Band b of the small file is band picked[b] of the large one: its band 1 (0-based) holds
  // pattern band 3, which --bands calls 4.
  write_raster(dir / "three.tif", "GTiff", kWidth, kHeight, 3, GDT_UInt16,
               [&](int b, int r, int c) { return five(picked[b], r, c); });
  const HostResult selected = run_host(
      {"run", "five.tif", "--bands", "2,4-5", "--sigma", "2", "--tau", "3", "--no-preview", "-q"},
      dir.path());
  ASSERT_EQ(selected.status, 0) << selected.err;
  const HostResult whole = run_host(
      {"run", "three.tif", "--sigma", "2", "--tau", "3", "--no-preview", "-q"}, dir.path());
  ASSERT_EQ(whole.status, 0) << whole.err;
  // With no --workdir the results go to out/ followed by the image's name without its extension,
  // so the two runs do not overwrite each other.
  const auto a = labels_of(read_raster(dir / "out/five/labels.tif"));
  const auto b = labels_of(read_raster(dir / "out/three/labels.tif"));
  EXPECT_EQ(a, b);
  // And the selection matters: all five bands segment differently.
  const HostResult all = run_host(
      {"run", "five.tif", "--workdir", "all", "--sigma", "2", "--tau", "3", "--no-preview", "-q"},
      dir.path());
  ASSERT_EQ(all.status, 0) << all.err;
  // Gives the equality above its weight: if the left-out bands changed nothing, a run that ignored
  // --bands could match three.tif too.
  EXPECT_NE(labels_of(read_raster(dir / "all/labels.tif")), a);
}

// A paletted picture is segmented as the colours its indices stand for.
TEST(Palette, SegmentedAsItsColours) {
  const std::vector<GDALColorEntry> colours = {
      {250, 20, 20, 255}, {20, 20, 250, 255}, {30, 200, 40, 255}, {240, 240, 10, 255}};
  // Indices chosen so that their order says nothing about the colours.
  const Pattern index = [](int, int r, int c) {
    // Cells of 6 rows by 8 columns. Row 7, column 17 gives (1 * 5 + 2) % 4 = 3, the last colour.
    // The modulus must stay equal to the number of colours, since the RGB picture looks its
    // colours up by this value.
    return static_cast<double>(((r / 6) * 5 + c / 8) % 4);
  };
  TempDir dir;
  write_raster(dir / "paletted.png", "PNG", kWidth, kHeight, 1, GDT_Byte, index, nullptr, {},
               colours);
  // The same picture with the palette already applied: band 0 takes c1, band 1 c2 and band 2 c3 of
  // the entry. PNG is lossless, so both files stand for identical colours.
  write_raster(dir / "rgb.png", "PNG", kWidth, kHeight, 3, GDT_Byte, [&](int b, int r, int c) {
    const GDALColorEntry& e = colours[static_cast<int>(index(0, r, c))];
    return static_cast<double>(b == 0 ? e.c1 : b == 1 ? e.c2 : e.c3);
  });

  const HostResult paletted = run_host(
      {"run", "paletted.png", "--sigma", "2", "--tau", "3", "--no-preview", "-q"}, dir.path());
  ASSERT_EQ(paletted.status, 0) << paletted.err;
  // The file holds one band of indices, but the summary must count the three colour bands handed
  // to the plug-in.
  EXPECT_NE(paletted.out.find("40 x 30 pixels, 3 bands (PNG, Byte, palette)"), std::string::npos)
      << paletted.out;
  const HostResult rgb =
      run_host({"run", "rgb.png", "--sigma", "2", "--tau", "3", "--no-preview", "-q"}, dir.path());
  ASSERT_EQ(rgb.status, 0) << rgb.err;
  EXPECT_EQ(labels_of(read_raster(dir / "out/paletted/labels.tif")),
            labels_of(read_raster(dir / "out/rgb/labels.tif")));
}

// A cube's preview shows the bands its header names red, green and blue.
TEST(Preview, ShowsTheBandsTheFileMarksRedGreenBlue) {
  TempDir dir;
  // Bands 1, 2 and 4 are flat; 3 and 5 carry the picture.
  const Pattern picture = blocky_pattern(1.0);
  // b counts from 0 here, so 2 and 4 are the file's bands 3 and 5.
  write_raster(dir / "cube.img", "ENVI", kWidth, kHeight, 5, GDT_Float32,
               [&](int b, int r, int c) { return b == 2 || b == 4 ? picture(b, r, c) : 0.5; });
  // Appended, so the header GDAL wrote keeps its size and type entries. The stream is a temporary
  // that closes at the end of this statement, so the line is on disk before kep-host starts. The
  // list is in the order red, green, blue: band 3, band 5, band 4.
  std::ofstream(dir / "cube.hdr", std::ios::app) << "default bands = {3, 5, 4}\n";
  const HostResult result =
      run_host({"run", "cube.img", "--sigma", "2", "--tau", "3", "-q"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const Raster preview = read_raster(dir / "out/cube/preview.png");
  ASSERT_EQ(preview.bands, 3);
  int red_levels_seen = 0, blue_not_mid_grey = 0;
  std::vector<bool> level(256, false);
  for (int r = 0; r < kHeight; ++r)
    for (int c = 0; c < kWidth; ++c) {
      // Boundary pixels are painted over in red and say nothing about the bands. Left in, their
      // blue of 0 would count as a wrong grey. An ordinary pixel is not skipped by mistake, as its
      // blue should be 128.
      const bool boundary_red =
          preview.at(0, r, c) == 255 && preview.at(1, r, c) == 0 && preview.at(2, r, c) == 0;
      if (boundary_red) continue;
      const int red = static_cast<int>(preview.at(0, r, c));
      // Counts distinct levels, not pixels. A flat band shown as red would give a single level,
      // and the check below asks for at least four.
      if (!level[red]) ++red_levels_seen;
      level[red] = true;
      // A constant band has no range to stretch, and the preview is expected to show it as mid
      // grey, 128.
      blue_not_mid_grey += preview.at(2, r, c) != 128;
    }
  EXPECT_GT(red_levels_seen, 3) << "red should show band 3";
  EXPECT_EQ(blue_not_mid_grey, 0) << "blue should show the flat band 4";
}

// A directory dataset named by its folder and by GDAL's subdataset name of
// its array: the same labels, while a plain folder is still refused.
TEST(DirectoryDataset, ByFolderAndBySubdatasetName) {
  TempDir dir;
  write_raster(dir / "store.zarr", "Zarr", kWidth, kHeight, 1, GDT_UInt16, blocky_pattern(4095));
  std::filesystem::create_directory(dir / "plain");
  std::vector<std::vector<uint32_t>> labels;
  // Both names are relative to the temporary directory that kep-host runs in. Both runs use the
  // working directory w, so each result is read before the next run replaces it.
  for (const char* name : {"store.zarr", "ZARR:\"store.zarr\":/store"}) {
    const HostResult result = run_host(
        {"run", name, "--sigma", "2", "--tau", "3", "--workdir", "w", "--no-preview", "-q"},
        dir.path());
    ASSERT_EQ(result.status, 0) << name << ": " << result.err;
    labels.push_back(labels_of(read_raster(dir / "w/labels.tif")));
  }
  EXPECT_EQ(labels[0], labels[1]);
  const HostResult plain = run_host({"run", "plain", "-q"}, dir.path());
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("cannot read plain: it is a directory"), std::string::npos) << plain.err;
}

// The first command a newcomer types: no image, the shipped sample, all six files.
TEST(DefaultImage, SegmentsTheShippedSample) {
  TempDir dir;
  // Run without -q, since the checks at the end look for the plug-in's messages and the summary on
  // standard output. The results land in out/scene, after the sample's name.
  const HostResult result = run_host({"run"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* name :
       {"plugins/output/RCMG.pgm", "plugins/output/segmentacion.txt",
        "plugins/output/lineasKEP.pgm", "plugins/output/RCMG-cpu.pnm", "preview.png", "labels.tif"})
    EXPECT_TRUE(exists(dir / ("out/scene/" + std::string(name)))) << name;
  const Raster labels = read_raster(dir / "out/scene/labels.tif");
  EXPECT_EQ(labels.width, 320);
  EXPECT_EQ(labels.height, 240);
  // The plug-in's own messages and the summary reach standard output.
  EXPECT_NE(result.out.find("###              KEP                ###"), std::string::npos);
  EXPECT_NE(result.out.find("FIN"), std::string::npos);
  EXPECT_NE(result.out.find("320 x 240 pixels, 3 bands"), std::string::npos);
  EXPECT_NE(result.out.find("out/scene/labels.tif"), std::string::npos);
}

// Images larger than one strip of kep-host's read (about 8 MiB of the
// file's samples, whole blocks): every sample arrives in place, in either
// layout, tiled or not, and a nodata mask spanning strips is filled alike.
struct StripCase {
  // The size must exceed one strip, or the case tests nothing about joining them. It must also
  // exceed 65536 samples over all bands, because below that the fake plug-in lists the samples and
  // writes no digest line.
  const char* name;
  const char* driver;
  const char* file;
  GDALDataType type;
  int width, height, bands;
  std::vector<std::string> options;
  bool nan_nodata_below = false;  // NaN nodata in the rows from height - 300 on
};
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

// Against strips of about 8.4 million bytes, the PNG holds 2000 * 1600 * 3 = 9.6 million, so two
// strips. The float files hold 1500 * 1700 * 2 * 4 = 20.4 million, so three.
const StripCase kStripCases[] = {
    {"png_rgb_two_strips", "PNG", "big.png", GDT_Byte, 2000, 1600, 3, {}},
    {"tiled_float32_three_strips", "GTiff", "big.tif", GDT_Float32, 1500, 1700, 2,
     {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=DEFLATE"}},
    {"tiled_float32_nan_nodata_across_strips", "GTiff", "big.tif", GDT_Float32, 1500, 1700, 2,
     {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"}, true},
};

// Must stay in step with the digest in the fake plug-in: same constants, same bytes of each
// double, band after band in row order. The plug-in walks its image in that order for either
// layout, so one expected value serves bv and pv.
uint64_t fnv_digest(const std::vector<double>& samples) {
  uint64_t digest = 14695981039346656037ull;
  for (double v : samples) {
    unsigned char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    for (unsigned char byte : bytes) digest = (digest ^ byte) * 1099511628211ull;
  }
  return digest;
}

class StripTest : public ::testing::TestWithParam<std::tuple<StripCase, const char*>> {};

TEST_P(StripTest, EverySampleArrivesInPlace) {
  const auto [test, layout] = GetParam();
  TempDir dir;
  const Pattern pattern = blocky_pattern(test.type == GDT_Byte ? 255 : 1);
  const int nan_from = test.height - 300;
  write_raster(dir / test.file, test.driver, test.width, test.height, test.bands, test.type,
               [&](int b, int r, int c) {
                 // Band 0 is NaN in columns 0, 3, 6 and so on, band 1 in columns 2, 5, 8, so the
                 // bands' gaps differ and only the union of both gives the right mask. The product
                 // with 1.0 makes the float NAN a double, as the lambda's two returns must have
                 // one type.
                 if (test.nan_nodata_below && r >= nan_from && (c + b) % 3 == 0) return NAN * 1.0;
                 // The row enters with periods 97, 101 and 5, which line up again only after 48985
                 // rows, so a strip put at the wrong height does not meet the same coordinates.
                 // Row 100, column 20 takes pattern row 3 and column 240 % 101 = 38.
                 return pattern(b, r % 97, (c * 7 + r) % 101) + (r % 5) * 0.01;
               },
               nullptr, test.options);
  if (test.nan_nodata_below) {
    // The nodata value is added to the finished file. Closing the dataset writes it out, so this
    // block has to stay ahead of read_raster and the run.
    GDALDataset* dataset = GDALDataset::Open((dir / test.file).c_str(), GDAL_OF_UPDATE);
    ASSERT_TRUE(dataset);
    for (int b = 1; b <= test.bands; ++b) dataset->GetRasterBand(b)->SetNoDataValue(NAN);
    GDALClose(GDALDataset::ToHandle(dataset));
  }
  Raster expected = read_raster(dir / test.file);
  if (test.nan_nodata_below) {
    // A pixel is masked where any band is NaN; masked samples take their
    // band's mean of the valid ones.
    const std::size_t N = std::size_t{static_cast<std::size_t>(test.width)} * test.height;
    std::vector<bool> masked(N, false);
    // The mask has to be complete over all bands before any mean is taken, since a NaN in the last
    // band also excludes that pixel from the first band's mean.
    for (int b = 0; b < test.bands; ++b)
      for (std::size_t p = 0; p < N; ++p) masked[p] = masked[p] || std::isnan(expected.samples[b * N + p]);
    for (int b = 0; b < test.bands; ++b) {
      double sum = 0;
      std::size_t count = 0;
      // Summed over the whole picture in row order, as the digest allows no tolerance: a mean that
      // differs in its last bit, or one taken strip by strip, would fail. The count cannot be
      // zero, because the rows above nan_from hold no NaN.
      for (std::size_t p = 0; p < N; ++p)
        if (!masked[p]) sum += expected.samples[b * N + p], ++count;
      for (std::size_t p = 0; p < N; ++p)
        if (masked[p]) expected.samples[b * N + p] = sum / static_cast<double>(count);
    }
  }
  // The fake plug-in stands in for the real one because it records the samples it receives. Its
  // labels are of no interest here, so neither labels nor preview is written.
  const HostResult result =
      run_host({"run", test.file, "--plugin", KEP_FAKE_PLUGIN_PATH, "--workdir", "w", "--layout",
                layout, "--no-preview", "--no-labels", "-q"},
               dir.path(), {{{"KEP_FAKE_RECORD", dir / "fake-run.txt"}}});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string record = read_text(dir / "fake-run.txt");
  // The line break is part of the search text, so a longer number that merely begins with the
  // expected digits does not match.
  EXPECT_NE(record.find("digest " + std::to_string(fnv_digest(expected.samples)) + "\n"),
            std::string::npos)
      << record;
}

INSTANTIATE_TEST_SUITE_P(Large, StripTest,
                         ::testing::Combine(::testing::ValuesIn(kStripCases),
                                            ::testing::Values("bv", "pv")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param);
                         });

}  // namespace
}  // namespace kep_cli_test
