// The regions' statistics: the table on threads against the serial sums,
// bit for bit; the CSV kep-host writes against GDAL's CSV driver, byte for
// byte; the pixels' ground area in square metres.
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "gdal_support.h"
#include "labels_writer.h"
#include "output_paths.h"
#include "pixel_areas.h"
#include "raster_reader.h"
#include "region_polygons.h"
#include "region_stats.h"
#include "row_labels.h"

namespace kep_cli_test {
namespace {

template <class T>
void expect_same_bits(const std::vector<T>& a, const std::vector<T>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  if (!a.empty()) {
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(T)), 0) << what;
  }
}

void expect_same_table(const kep_host::RegionTable& a, const kep_host::RegionTable& b) {
  expect_same_bits(a.labels, b.labels, "labels");
  expect_same_bits(a.pixels, b.pixels, "pixels");
  expect_same_bits(a.mean, b.mean, "mean");
  expect_same_bits(a.stddev, b.stddev, "stddev");
  expect_same_bits(a.area_m2, b.area_m2, "area_m2");
  EXPECT_EQ(a.band_names, b.band_names);
  EXPECT_EQ(a.has_area_m2, b.has_area_m2);
}

enum class Place { kNone, kUtm, kGeographic, kRotatedGeographic };

struct TableCase {
  const char* name;
  int width, height, bands;
  Place place;
  std::size_t strip_bytes;  // 1: a strip of one row
  bool paletted = false;    // one band of colour indices: three bands of colours
  bool windowed = false;    // the picture a window (--srcwin) of a larger file
};
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

const TableCase kTableCases[] = {
    {"one_pixel", 1, 1, 1, Place::kNone, kep_host::kRegionStripBytes},
    {"one_row", 37, 1, 3, Place::kUtm, kep_host::kRegionStripBytes},
    {"one_column", 1, 41, 2, Place::kGeographic, 1},
    {"primes", 67, 53, 3, Place::kGeographic, kep_host::kRegionStripBytes},
    {"primes_row_strips", 67, 53, 3, Place::kUtm, 1},
    {"strips_of_seven_rows", 131, 97, 2, Place::kRotatedGeographic, 131 * 2 * 8 * 7},
    {"wide", 1031, 29, 1, Place::kNone, 1031 * 8 * 5},
    {"paletted", 61, 43, 1, Place::kUtm, 61 * 3 * 8 * 4, true},
    {"window", 59, 47, 2, Place::kGeographic, 59 * 2 * 8 * 6, false, true},
};

// Labels of a W x H picture, column-major, as the plug-in gives them (each a
// pixel's index r + H*c): blocks of 5 x 7 pixels, each its root's block,
// with a region scattered over the whole picture (unless not scattered) and
// a few masked pixels (never the first).
std::vector<uint32_t> awkward_labels(int W, int H, bool scattered = true) {
  std::vector<uint32_t> labels(std::size_t(W) * H);
  for (int c = 0; c < W; ++c)
    for (int r = 0; r < H; ++r) {
      const uint32_t p = r + H * c;
      const uint32_t block = (r / 5 * 5) + H * (c / 7 * 7);
      const uint32_t hash = (p * 2654435761u) >> 24;
      labels[p] = hash < 20 && p > 0        ? kep_host::kNoDataLabel
                  : hash < 60 && scattered ? 0
                                           : block;
    }
  return labels;
}

class TableOnThreads : public ::testing::TestWithParam<TableCase> {};

// The rows the polygons' pass hands over with the regions, sorted by label;
// each batch by ascending label, each region once.
kep_host::RegionTable traced_rows(kep_host::RegionPolygons& polygons) {
  kep_host::RegionTable met = polygons.frame();
  polygons.trace_batches([&](const kep_host::RegionBatch& batch) {
    EXPECT_EQ(batch.rings.size(), batch.table.labels.size());
    EXPECT_TRUE(std::is_sorted(batch.table.labels.begin(), batch.table.labels.end()));
    kep_host::append_rows(met, batch.table);
  });
  kep_host::sort_by_label(met);
  EXPECT_EQ(std::adjacent_find(met.labels.begin(), met.labels.end()), met.labels.end());
  return met;
}

// Every thread count gives the serial table's bits; the awkward samples
// (large values with small differences, negative, fractional) make any
// other order of the sums show in the last bits.
TEST_P(TableOnThreads, SameBitsAsTheSerialSums) {
  const TableCase& test = GetParam();
  TempDir dir;
  const Georef utm{{500000, 10, 0, 4000000, 0, -10}, "EPSG:32630"};
  const Georef geographic{{-3.5, 0.01, 0, 62.5, 0, -0.01}, "EPSG:4326"};
  const Georef rotated{{-3.5, 0.01, 0.002, 62.5, 0.003, -0.01}, "EPSG:4326"};
  const Georef* place = test.place == Place::kUtm                 ? &utm
                        : test.place == Place::kGeographic        ? &geographic
                        : test.place == Place::kRotatedGeographic ? &rotated
                                                                  : nullptr;
  // A window of 5 columns, 3 rows in, with 2 and 1 beyond it.
  const int margin_x = test.windowed ? 7 : 0, margin_y = test.windowed ? 4 : 0;
  std::vector<GDALColorEntry> palette;
  for (short i = 0; i < 256; ++i)
    palette.push_back({static_cast<short>(i * 7 % 256), static_cast<short>(255 - i), i, 255});
  write_raster(
      dir / "in.tif", "GTiff", test.width + margin_x, test.height + margin_y, test.bands,
      test.paletted ? GDT_Byte : GDT_Float64,
      [&](int b, int r, int c) {
        return test.paletted ? (r * 31 + c * 17) % 256
                             : 1e7 * (b + 1) + std::sin(r * 0.37 + c * 1.3 + b) * 1000.0 / 3 -
                                   (r * c % 11) * 0.1;
      },
      place, {}, test.paletted ? palette : std::vector<GDALColorEntry>{});
  kep_host::initialise_gdal();
  kep_host::ReadOptions read;
  if (test.windowed) read.srcwin = kep_host::PixelWindow{5, 3, test.width, test.height};
  const kep_host::RasterImage raster = kep_host::read_raster(dir / "in.tif", read, true);
  ASSERT_EQ(raster.width, static_cast<uint32_t>(test.width));
  ASSERT_EQ(raster.palette_expanded, test.paletted);
  const std::vector<uint32_t> labels = awkward_labels(test.width, test.height);
  kep_host::ColumnMajorLabels rows(labels.data(), raster.width, raster.height);
  const kep_host::RegionTable serial = kep_host::region_table(raster, rows, dir / "in.tif", {});
  ASSERT_FALSE(serial.labels.empty());
  EXPECT_EQ(serial.has_area_m2, test.place != Place::kNone);
  for (const unsigned threads : {1u, 2u, 3u, 7u, 15u}) {
    SCOPED_TRACE(threads);
    expect_same_table(kep_host::region_table(threads, raster, rows, dir / "in.tif", {},
                                             test.strip_bytes),
                      serial);
  }
}

// The rows the polygons' pass sums as it traces hold the table's bits, on
// every thread count and by strips of the case's size: its regions kept open
// to the end (the scattered one among them), or closed as soon as the reach
// allows, some of them waiting for rows without a masked pixel.
TEST_P(TableOnThreads, PolygonsPassSumsTheTablesBits) {
  const TableCase& test = GetParam();
  TempDir dir;
  const Georef geographic{{-3.5, 0.01, 0, 62.5, 0, -0.01}, "EPSG:4326"};
  const Georef rotated{{-3.5, 0.01, 0.002, 62.5, 0.003, -0.01}, "EPSG:4326"};
  const Georef utm{{500000, 10, 0, 4000000, 0, -10}, "EPSG:32630"};
  const Georef* place = test.place == Place::kUtm                 ? &utm
                        : test.place == Place::kGeographic        ? &geographic
                        : test.place == Place::kRotatedGeographic ? &rotated
                                                                  : nullptr;
  write_raster(
      dir / "in.tif", "GTiff", test.width, test.height, test.bands, GDT_Float64,
      [&](int b, int r, int c) {
        return 1e7 * (b + 1) + std::sin(r * 0.37 + c * 1.3 + b) * 1000.0 / 3 - (r * c % 11) * 0.1;
      },
      place);
  kep_host::initialise_gdal();
  const kep_host::RasterImage raster = kep_host::read_raster(dir / "in.tif", {}, true);
  for (const bool scattered : {true, false}) {
    const std::vector<uint32_t> labels = awkward_labels(test.width, test.height, scattered);
    kep_host::ColumnMajorLabels rows(labels.data(), raster.width, raster.height);
    const kep_host::RegionTable want = kep_host::region_table(raster, rows, dir / "in.tif", {});
    const uint32_t reach = scattered ? raster.height : kep_host::region_reach(1);
    const std::size_t strip_bytes = test.strip_bytes == 1 ? raster.width * 8 : test.strip_bytes;
    for (const unsigned threads : {1u, 2u, 3u, 7u, 15u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads" + (scattered ? ", scattered" : ""));
      kep_host::SourceSamples samples(raster, dir / "in.tif", {}, threads);
      kep_host::RegionPolygons polygons(rows, raster.georeference, reach, threads, strip_bytes,
                                        &samples);
      const kep_host::RegionTable got = traced_rows(polygons);
      expect_same_table(got, want);
      EXPECT_EQ(got.has_area, want.has_area);
      EXPECT_EQ(got.pixel_area, want.pixel_area);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, TableOnThreads, ::testing::ValuesIn(kTableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A table of regions with the values that format awkwardly.
kep_host::RegionTable awkward_table(std::size_t rows, bool areas, bool wide = false) {
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             -0.0,
                             0.0,
                             5e-324,
                             1e-300,
                             1e300,
                             0.1,
                             1.0 / 3,
                             123456789012345678.0,
                             1e15,
                             1e16,
                             1e-5,
                             1e-4,
                             2.5,
                             100,
                             std::numeric_limits<double>::max()};
  kep_host::RegionTable table;
  table.band_names = {"b1", "b2"};
  table.has_area = areas;
  table.has_area_m2 = areas;
  table.pixel_area = 0.3;
  table.wide_labels = wide;
  for (std::size_t r = 0; r < rows; ++r) {
    table.labels.push_back((wide ? uint64_t{0xFFFFFFFF} : 0) + r * 7 + (r % 3));
    table.pixels.push_back(r % 1000 + 1);
    if (areas) table.area_m2.push_back(specials[r % std::size(specials)] * 3);
    for (int k = 0; k < 2; ++k) {
      table.mean.push_back(r < std::size(specials)
                               ? specials[(r + k) % std::size(specials)]
                               : std::sin(r * 1.7 + k) * std::pow(10.0, r % 40 - 20.0));
      table.stddev.push_back(std::cos(r * 0.3 + k) * 1e5);
    }
  }
  return table;
}

// What GDAL's CSV driver writes for table, as write_region_layer asks it.
void write_with_gdal(const std::string& path, const kep_host::RegionTable& table) {
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("CSV");
  kep_host::DatasetPtr out(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  ASSERT_TRUE(out);
  const char* options[] = {"STRING_QUOTING=IF_NEEDED", "CREATE_CSVT=YES", nullptr};
  OGRLayer* layer = out->CreateLayer("regions", nullptr, wkbNone, const_cast<char**>(options));
  for (const kep_host::RegionColumn& column : kep_host::region_columns(table)) {
    OGRFieldDefn field(column.name.c_str(),
                       column.kind == kep_host::RegionColumn::Kind::kReal ? OFTReal
                       : column.kind == kep_host::RegionColumn::Kind::kInteger ? OFTInteger
                                                                               : OFTInteger64);
    ASSERT_EQ(layer->CreateField(&field), OGRERR_NONE);
  }
  for (std::size_t r = 0; r < table.labels.size(); ++r) {
    OGRFeature feature(layer->GetLayerDefn());
    int f = 0;
    kep_host::for_each_cell(
        table, r, [&](int64_t v) { feature.SetField(f++, static_cast<GIntBig>(v)); },
        [&](double v) { feature.SetField(f++, v); });
    ASSERT_EQ(layer->CreateFeature(&feature), OGRERR_NONE);
  }
}

struct CsvCase {
  const char* name;
  std::size_t rows;
  bool areas;
  unsigned threads;
  bool wide = false;  // labels of 64 bits, from 2^32 - 1 on
};
void PrintTo(const CsvCase& c, std::ostream* os) { *os << c.name; }

const CsvCase kCsvCases[] = {
    {"empty", 0, true, 1},
    {"special_values", 40, true, 1},
    {"no_area", 40, false, 3},
    // More rows than the threads format at once.
    {"many_rows_on_threads", 70001, true, 4},
    {"wide_labels", 40, false, 2, true},
};

class RegionCsv : public ::testing::TestWithParam<CsvCase> {};

TEST_P(RegionCsv, TheBytesOfGdalsCsvDriver) {
  const CsvCase& test = GetParam();
  TempDir dir;
  kep_host::initialise_gdal();
  const kep_host::RegionTable table = awkward_table(test.rows, test.areas, test.wide);
  write_with_gdal(dir / "gdal.csv", table);
  kep_host::OutputSet set;
  kep_host::write_region_layer(set, dir / "ours.CSV", "CSV", "the statistics", table,
                               test.threads);
  set.commit();
  EXPECT_EQ(read_text(dir / "ours.CSV"), read_text(dir / "gdal.csv"));
  EXPECT_EQ(read_text(dir / "ours.csvt"), read_text(dir / "gdal.csvt"));
  const std::string label_type = test.wide ? "Integer64" : "Integer";
  EXPECT_EQ(read_text(dir / "ours.csvt"),
            label_type + (test.areas ? ",Integer,Real,Real,Real,Real,Real,Real\n"
                                     : ",Integer,Real,Real,Real,Real\n"));
}

INSTANTIATE_TEST_SUITE_P(Tables, RegionCsv, ::testing::ValuesIn(kCsvCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct AreaCase {
  const char* name;
  Georef place;
  kep_host::PixelAreas::Kind kind;
  double low, high;  // the area of pixel (0, 0) in square metres
};
void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

// A cell of 1 degree by 1 degree between the parallels phi1 and phi2 holds
// b^2 (pi/180) (q(phi2) - q(phi1)) / 2 on the WGS 84 ellipsoid, with
// q(phi) = sin phi / (1 - e^2 sin^2 phi) + ln((1 + e sin phi) / (1 - e sin phi)) / (2e):
// 12308.46 km^2 from the equator to 1 N, 6309.81 km^2 from 59 N to 60 N.
// The pixel's edges are geodesics: the northern one bulges poleward of its
// parallel by some 4 m on the first cell (about 0.3 km^2 more), while on
// the second the bulges of both edges nearly cancel.
const AreaCase kAreaCases[] = {
    {"equator",
     {{0, 1, 0, 1, 0, -1}, "EPSG:4326"},
     kep_host::PixelAreas::Kind::kByRow,
     12308.46e6,
     12308.46e6 + 0.5e6},
    {"sixty_north",
     {{0, 1, 0, 60, 0, -1}, "EPSG:4326"},
     kep_host::PixelAreas::Kind::kByRow,
     6309.81e6 - 0.5e6,
     6309.81e6 + 0.5e6},
    {"equator_sheared",
     {{0, 1, 1e-12, 1, 1e-12, -1}, "EPSG:4326"},
     kep_host::PixelAreas::Kind::kByPixel,
     12308.46e6,
     12308.46e6 + 0.5e6},
    // Metres: the area in CRS units.
    {"utm",
     {{500000, 10, 0, 4000000, 0, -10}, "EPSG:32630"},
     kep_host::PixelAreas::Kind::kConstant,
     100 - 1e-9,
     100 + 1e-9},
    // US survey feet: 10 ft is 3.048006096 m.
    {"feet",
     {{6000000, 10, 0, 2000000, 0, -10}, "EPSG:2227"},
     kep_host::PixelAreas::Kind::kConstant,
     9.290341161 - 1e-8,
     9.290341161 + 1e-8},
    {"no_crs", {{0, 10, 0, 0, 0, -10}, ""}, kep_host::PixelAreas::Kind::kNone, 0, 0},
};

class GroundArea : public ::testing::TestWithParam<AreaCase> {};

TEST_P(GroundArea, OfTheFirstPixel) {
  const AreaCase& test = GetParam();
  kep_host::Georeference georeference;
  georeference.has_geotransform = true;
  georeference.geotransform = test.place.transform;
  if (!test.place.srs.empty()) {
    OGRSpatialReference srs;
    ASSERT_EQ(srs.SetFromUserInput(test.place.srs.c_str()), OGRERR_NONE);
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    georeference.projection_wkt = wkt;
    CPLFree(wkt);
  }
  const kep_host::PixelAreas areas(georeference, 1);
  ASSERT_EQ(areas.kind(), test.kind);
  if (test.kind == kep_host::PixelAreas::Kind::kNone) return;
  const double area =
      test.kind == kep_host::PixelAreas::Kind::kConstant ? areas.constant() : areas.at(0, 0);
  EXPECT_GE(area, test.low);
  EXPECT_LE(area, test.high);
}

INSTANTIATE_TEST_SUITE_P(Places, GroundArea, ::testing::ValuesIn(kAreaCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Wide labels (a LabelRows that says wide, masked pixels kNoDataLabel64)
// give the table of the same labels narrow, each label beyond 2^32 as read.
TEST(RegionTableWide, SameTableAsNarrowLabels) {
  TempDir dir;
  write_raster(dir / "in.tif", "GTiff", 23, 11, 2, GDT_Float64,
               [](int b, int r, int c) { return 1e6 * (b + 1) + std::sin(r * 0.7 + c * 1.1); });
  kep_host::initialise_gdal();
  const kep_host::RasterImage raster = kep_host::read_raster(dir / "in.tif", {}, true);
  const std::vector<uint32_t> labels = awkward_labels(23, 11);
  const uint64_t offset = uint64_t{1} << 32;
  std::vector<uint64_t> rows(labels.size());
  for (uint32_t r = 0; r < 11; ++r)
    for (uint32_t c = 0; c < 23; ++c) {
      const uint32_t label = labels[r + std::size_t{11} * c];
      rows[std::size_t{r} * 23 + c] =
          label == kep_host::kNoDataLabel ? kep_host::kNoDataLabel64 : label + offset;
    }
  kep_host::ColumnMajorLabels narrow_labels(labels.data(), 23, 11);
  kep_host::RegionTable narrow =
      kep_host::region_table(3, raster, narrow_labels, dir / "in.tif", {});
  for (uint64_t& label : narrow.labels) label += offset;
  for (unsigned threads : {1u, 4u}) {
    RowLabels wide(rows, 23, 11, true);
    const kep_host::RegionTable table =
        threads == 1 ? kep_host::region_table(raster, wide, dir / "in.tif", {})
                     : kep_host::region_table(threads, raster, wide, dir / "in.tif", {}, 1);
    EXPECT_TRUE(table.wide_labels);
    expect_same_table(table, narrow);
  }
}

// A region of two pixels of 1 x 1 degree, one above the other north of the
// equator, holds both rows' areas: the 1 x 2 degree cell, 24613.28 km^2 by
// the formula above, with its northern geodesic edge bulging by some 0.6
// km^2 (twice the first cell's: the bulge grows as sin 2phi). Each row
// counted with the first row's area would give 24617.6 km^2.
TEST(RegionArea, SumsTheAreasOfTheRegionsRows) {
  TempDir dir;
  const Georef place{{0, 1, 0, 2, 0, -1}, "EPSG:4326"};
  write_raster(
      dir / "in.tif", "GTiff", 1, 2, 1, GDT_Byte, [](int, int r, int) { return r; }, &place);
  kep_host::initialise_gdal();
  const kep_host::RasterImage raster = kep_host::read_raster(dir / "in.tif", {}, true);
  const std::vector<uint32_t> labels = {0, 0};
  kep_host::ColumnMajorLabels rows(labels.data(), 1, 2);
  const kep_host::RegionTable table = kep_host::region_table(4, raster, rows, dir / "in.tif", {});
  ASSERT_EQ(table.area_m2.size(), 1u);
  EXPECT_GE(table.area_m2[0], 24613.28e6);
  EXPECT_LE(table.area_m2[0], 24613.28e6 + 1e6);
}

}  // namespace
}  // namespace kep_cli_test
