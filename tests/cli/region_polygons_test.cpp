// The regions' polygons traced on several threads against GDAL's polygonize
// of the same labels, the oracle. "Identical" here: per label the same
// pieces (polygons), each with the same shell and the same holes, a ring
// being its cycle of corners: the same vertices up to where the ring starts,
// its direction and points in the middle of a straight run (which GDAL
// keeps where other boundaries meet it). In pixel coordinates this is
// compared exactly; georeferenced, every vertex must be, bit for bit, one
// of GDAL's for that label. Besides: the polygons rasterised back give the
// labels, every geometry is valid, and no thread count changes a byte.
#include <gdal_alg.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "row_labels.h"
#include "gdal_support.h"
#include "labels_writer.h"
#include "region_polygons.h"

namespace kep_cli_test {
namespace {

using kep_host::kNoDataLabel;

const bool kGdalDrivers = (GDALAllRegister(), true);

struct Labels {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> column_major;  // r + H*c
};

// Rows of letters, one a pixel; '.' is masked.
Labels from_rows(const std::vector<std::string>& rows) {
  Labels l{static_cast<uint32_t>(rows[0].size()), static_cast<uint32_t>(rows.size()), {}};
  l.column_major.resize(std::size_t{l.width} * l.height);
  for (uint32_t r = 0; r < l.height; ++r)
    for (uint32_t c = 0; c < l.width; ++c)
      l.column_major[r + std::size_t{l.height} * c] =
          rows[r][c] == '.' ? kNoDataLabel : static_cast<uint32_t>(rows[r][c]);
  return l;
}

// Blobs of `kinds` labels with every kind of corner: each pixel copies its
// upper or left neighbour or takes a label of its own; 1 in `masked` masked.
Labels random_labels(uint32_t width, uint32_t height, uint32_t kinds, uint32_t masked,
                     unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::string> rows(height, std::string(width, 'a'));
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t c = 0; c < width; ++c) {
      const uint32_t pick = random() % 8;
      char& p = rows[r][c];
      if (pick < 3 && r > 0)
        p = rows[r - 1][c];
      else if (pick < 6 && c > 0)
        p = rows[r][c - 1];
      else
        p = static_cast<char>('a' + random() % kinds);
      if (masked && random() % masked == 0) p = '.';
    }
  return from_rows(rows);
}

kep_host::RegionTable table_of(const Labels& l) {
  kep_host::RegionTable table;
  std::set<uint32_t> labels(l.column_major.begin(), l.column_major.end());
  labels.erase(kNoDataLabel);
  table.labels.assign(labels.begin(), labels.end());
  table.pixels.assign(table.labels.size(), 0);  // not counted: no test here reads them
  return table;
}

using Point = std::pair<double, double>;
using Ring = std::vector<Point>;
struct Piece {
  Ring shell;
  std::vector<Ring> holes;
  bool operator<(const Piece& o) const { return std::tie(shell, holes) < std::tie(o.shell, o.holes); }
  bool operator==(const Piece& o) const { return shell == o.shell && holes == o.holes; }
};

// A ring as its cycle of corners: no closing point, no point on a straight
// run, from its least point, in the direction that reads least.
Ring canonical(const OGRLinearRing& ring) {
  Ring points;
  for (int i = 0; i + 1 < ring.getNumPoints(); ++i) points.emplace_back(ring.getX(i), ring.getY(i));
  for (bool changed = true; changed && points.size() > 2;) {
    changed = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Point& a = points[(i + points.size() - 1) % points.size()];
      const Point& b = points[i];
      const Point& c = points[(i + 1) % points.size()];
      if ((b.first - a.first) * (c.second - b.second) == (b.second - a.second) * (c.first - b.first)) {
        points.erase(points.begin() + static_cast<std::ptrdiff_t>(i));
        changed = true;
        break;
      }
    }
  }
  std::rotate(points.begin(), std::min_element(points.begin(), points.end()), points.end());
  Ring reversed(points.rbegin(), points.rend());
  std::rotate(reversed.begin(), reversed.end() - 1, reversed.end());
  return std::min(points, reversed);
}

Piece canonical(const OGRPolygon& polygon) {
  Piece piece{canonical(*polygon.getExteriorRing()), {}};
  for (int i = 0; i < polygon.getNumInteriorRings(); ++i)
    piece.holes.push_back(canonical(*polygon.getInteriorRing(i)));
  std::sort(piece.holes.begin(), piece.holes.end());
  return piece;
}

// The pieces of a Polygon or MultiPolygon, each canonical, sorted.
std::vector<Piece> pieces_of(const OGRGeometry& geometry) {
  std::vector<Piece> pieces;
  if (wkbFlatten(geometry.getGeometryType()) == wkbPolygon)
    pieces.push_back(canonical(*geometry.toPolygon()));
  else
    for (const OGRPolygon* p : *geometry.toMultiPolygon()) pieces.push_back(canonical(*p));
  std::sort(pieces.begin(), pieces.end());
  return pieces;
}

// GDAL's polygonize of the labels: per label, its pieces.
std::map<uint32_t, std::vector<std::unique_ptr<OGRPolygon>>> oracle(
    const Labels& l, const kep_host::Georeference& georeference) {
  kep_host::DatasetPtr raster =
      kep_host::labels_dataset(l.column_major.data(), l.width, l.height, georeference);
  kep_host::DatasetPtr memory(GetGDALDriverManager()->GetDriverByName("Memory")->Create(
      "", 0, 0, 0, GDT_Unknown, nullptr));
  OGRLayer* layer = memory->CreateLayer("pieces", nullptr, wkbPolygon, nullptr);
  OGRFieldDefn field("label", OFTInteger64);
  layer->CreateField(&field);
  GDALRasterBand* band = raster->GetRasterBand(1);
  EXPECT_EQ(GDALPolygonize(band, band->GetMaskBand(), OGRLayer::ToHandle(layer), 0, nullptr,
                           nullptr, nullptr),
            CE_None);
  std::map<uint32_t, std::vector<std::unique_ptr<OGRPolygon>>> pieces;
  layer->ResetReading();
  while (std::unique_ptr<OGRFeature> f{layer->GetNextFeature()})
    pieces[static_cast<uint32_t>(f->GetFieldAsInteger64(0))].emplace_back(
        f->StealGeometry()->toPolygon());
  return pieces;
}

// The regions' MultiPolygons by row of table, traced from labels by strips
// of strip_bytes, each region closed after reach rows without it (0: kept
// open to the end, as these labels need not come from a forest).
std::vector<std::unique_ptr<OGRGeometry>> traced(
    kep_host::LabelRows& labels, const kep_host::Georeference& georeference,
    const kep_host::RegionTable& table, unsigned threads,
    std::size_t strip_bytes = kep_host::kPolygonStripBytes, uint32_t reach = 0) {
  kep_host::RegionPolygons polygons(labels, georeference, reach ? reach : labels.height(), threads,
                                    strip_bytes);
  std::vector<std::unique_ptr<OGRGeometry>> out(table.labels.size());
  polygons.trace([&](const kep_host::RegionTable& rows, std::size_t r,
                     const kep_host::RegionRings& rings) {
    const long row = table.row_of(rows.labels[r]);
    ASSERT_GE(row, 0) << "label " << rows.labels[r];
    EXPECT_FALSE(out[row]) << "row " << row << " twice";
    out[row] = polygons.polygon(rings);
  });
  return out;
}

std::vector<std::unique_ptr<OGRGeometry>> traced(
    const Labels& l, const kep_host::Georeference& georeference, const kep_host::RegionTable& table,
    unsigned threads, std::size_t strip_bytes = kep_host::kPolygonStripBytes, uint32_t reach = 0) {
  kep_host::ColumnMajorLabels labels(l.column_major.data(), l.width, l.height);
  return traced(labels, georeference, table, threads, strip_bytes, reach);
}

// The regions burnt into a raster by GDAL (pixel centres inside) equal the labels.
void expect_rasterised_back(const Labels& l, const kep_host::RegionTable& table,
                            const std::vector<std::unique_ptr<OGRGeometry>>& regions) {
  std::vector<uint32_t> burnt(l.column_major.size(), kNoDataLabel);
  kep_host::DatasetPtr raster =
      kep_host::labels_dataset(burnt.data(), l.width, l.height, kep_host::Georeference{});
  std::vector<OGRGeometryH> geometries;
  std::vector<double> values;
  for (std::size_t row = 0; row < regions.size(); ++row) {
    geometries.push_back(OGRGeometry::ToHandle(regions[row].get()));
    values.push_back(table.labels[row]);
  }
  int band = 1;
  ASSERT_EQ(GDALRasterizeGeometries(GDALDataset::ToHandle(raster.get()), 1, &band,
                                    static_cast<int>(geometries.size()), geometries.data(),
                                    nullptr, nullptr, values.data(), nullptr, nullptr, nullptr),
            CE_None);
  raster->FlushCache();
  EXPECT_EQ(burnt, l.column_major);
}

struct TraceCase {
  const char* name;
  std::vector<std::string> rows;
};

void PrintTo(const TraceCase& c, std::ostream* out) { *out << c.name; }

const TraceCase kTraceCases[] = {
    {"one_pixel", {"a"}},
    {"one_row", {"aabbbaacab"}},
    {"one_column", {"a", "a", "b", "a", "c", "c", "a"}},
    {"hole", {"aaaa", "abba", "abba", "aaaa"}},
    {"nested_holes", {"aaaaaaa", "abbbbba", "abaaaba", "abacaba", "abaaaba", "abbbbba", "aaaaaaa"}},
    // 4-connected only: the two a's and the two b's are two pieces each.
    {"diagonal_pieces", {"ab", "ba"}},
    // One piece of a round a hole b touching its shell at a corner.
    {"hole_touching_the_shell", {"caa", "aba", "aaa"}},
    // A hole of a, made of b and c, touching itself at a corner.
    {"hole_pinched", {"aaaaa", "abbaa", "abcba", "aabba", "aaaaa"}},
    // a's shell pinched: the c-hole touches the shell where the a's meet diagonally.
    {"shell_pinched", {"aaad", "accd", "accd", "dddd"}},
    {"two_holes_at_one_corner", {"aaaa", "abaa", "aaca", "aaaa"}},
    {"multi_part", {"abab", "bbbb", "abab"}},
    {"masked", {"aa.a", "a..a", "aaaa"}},
    {"masked_hole", {"aaa", "a.a", "aaa"}},
    {"all_masked_but_one", {"...", ".a.", "..."}},
    {"checkerboard", {"abab", "baba", "abab", "baba"}},
};

// The regions of table traced from l are GDAL's pieces of each label.
void expect_pieces_of_oracle(const Labels& l, const kep_host::RegionTable& table,
                             const std::vector<std::unique_ptr<OGRGeometry>>& regions) {
  auto want = oracle(l, {});
  ASSERT_EQ(regions.size(), table.labels.size());
  for (std::size_t row = 0; row < regions.size(); ++row) {
    SCOPED_TRACE("label " + std::to_string(table.labels[row]));
    ASSERT_TRUE(regions[row]);
    ASSERT_EQ(wkbFlatten(regions[row]->getGeometryType()), wkbMultiPolygon);
    const OGRMultiPolygon& mine = *regions[row]->toMultiPolygon();
    std::vector<Piece> expected;
    for (const auto& p : want[static_cast<uint32_t>(table.labels[row])])
      expected.push_back(canonical(*p));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pieces_of(mine), expected);
    if (OGRGeometryFactory::haveGEOS()) {
      EXPECT_TRUE(mine.IsValid());
    }
  }
  expect_rasterised_back(l, table, regions);
}

// Each case against GDAL's pieces, on `threads` threads, by strips of
// strip_bytes, regions closed after reach rows without them (0: none).
void expect_as_oracle(const Labels& l, unsigned threads,
                      std::size_t strip_bytes = kep_host::kPolygonStripBytes, uint32_t reach = 0) {
  const kep_host::RegionTable table = table_of(l);
  expect_pieces_of_oracle(l, table, traced(l, {}, table, threads, strip_bytes, reach));
}

class TraceFixtures : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceFixtures, SameAsGdalPolygonize) {
  // Whole, by strips of one row and of two.
  for (std::size_t strip_rows : {0u, 1u, 2u})
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, strips of " + std::to_string(strip_rows));
      const Labels l = from_rows(GetParam().rows);
      expect_as_oracle(l, threads,
                       strip_rows ? strip_rows * l.width * 8 : kep_host::kPolygonStripBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Rings, TraceFixtures, ::testing::ValuesIn(kTraceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Wide blobs on eight threads, read by strips of 3 rows, so that regions
// cross strips everywhere, some many times; with and without masks.
TEST(TraceRandom, SameAsGdalPolygonizeAcrossBands) {
  struct Random {
    uint32_t width, height, kinds, masked;
    unsigned seed;
  };
  for (const Random& r : {Random{520, 40, 2, 0, 1}, Random{520, 40, 3, 7, 2},
                          Random{300, 3, 4, 0, 3}, Random{260, 60, 6, 20, 4},
                          Random{1, 300, 3, 5, 5}}) {
    SCOPED_TRACE(r.seed);
    expect_as_oracle(random_labels(r.width, r.height, r.kinds, r.masked, r.seed), 8,
                     3 * r.width * 8);
  }
}

std::vector<unsigned char> wkb(const OGRGeometry& g) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(g.WkbSize()));
  g.exportToWkb(wkbNDR, bytes.data());
  return bytes;
}

// The labels of l row-major, as RowLabels reads them: masked pixels NoData,
// every other label plus offset.
RowLabels row_labels(const Labels& l, bool wide, uint64_t offset = 0) {
  std::vector<uint64_t> rows(l.column_major.size());
  for (uint32_t r = 0; r < l.height; ++r)
    for (uint32_t c = 0; c < l.width; ++c) {
      const uint32_t label = l.column_major[r + std::size_t{l.height} * c];
      rows[std::size_t{r} * l.width + c] = label != kNoDataLabel ? label + offset
                                           : wide                ? kep_host::kNoDataLabel64
                                                                 : kNoDataLabel;
    }
  return RowLabels(std::move(rows), l.width, l.height, wide);
}

struct ClosingCase {
  const char* name;
  std::vector<std::string> rows;
  uint32_t reach;     // as for a forest whose links span fewer rows
  const char* early;  // labels handed over before the last row is read (the
                      // next strip is read while a strip's regions are handed over)
};

void PrintTo(const ClosingCase& c, std::ostream* out) { *out << c.name; }

const ClosingCase kClosingCases[] = {
    {"strip_edges_through_regions",
     {"aaabbb", "aaabbb", "ccaabb", "ccdddd", "eedddd", "eeffff", "gggggg", "gggggg", "gggggg",
      "gggggg", "gggggg", "gggggg", "gggggg", "gggggg", "gggggg", "gggggg"},
     2,
     "abc"},
    {"hole_across_strips",
     {"aaaaa", "abbba", "abcba", "abbba", "aaaaa", "ddddd", "ddddd", "ddddd", "ddddd", "ddddd",
      "ddddd", "ddddd", "ddddd", "ddddd", "ddddd", "ddddd"},
     2,
     "abc"},
    // a comes back after a row without it: one region of two pieces.
    {"multi_part_across_a_gap",
     {"aabbb", "ccbbb", "aaccc", "ddddd", "ddddd", "ddddd", "ddddd", "ddddd", "ddddd", "ddddd",
      "ddddd", "ddddd", "ddddd", "ddddd"},
     2,
     "abc"},
    // a goes on below three masked rows, which hid its pixels in between.
    {"continues_through_masked_rows",
     {"aabbb", ".....", ".....", ".....", "aaccc", "ddddd", "ddddd", "ddddd", "ddddd", "ddddd",
      "ddddd", "ddddd", "ddddd", "ddddd", "ddddd", "ddddd"},
     2,
     "abc"},
    // The same with a taller reach: a gap of two rows keeps b open.
    {"gap_within_a_taller_reach",
     {"aabbb", "aaccc", "ddccc", "bbeee", "fffff", "fffff", "fffff", "fffff", "fffff", "fffff",
      "fffff", "fffff", "fffff", "fffff", "fffff", "fffff", "fffff", "fffff"},
     3,
     "abcd"},
    // A masked column in every row: only the regions beside it wait to the end.
    {"far_from_a_masked_column",
     {".aabbbbb", ".aabbbbb", ".ccdddde", ".ccddeee", ".ffffeee", ".ffffggg", ".hhhhggg",
      ".hhhhggg", ".hhhhggg", ".hhhhggg", ".hhhhggg", ".hhhhggg", ".hhhhggg", ".hhhhggg"},
     2,
     "bd"},
};

class ClosingRegions : public ::testing::TestWithParam<ClosingCase> {};

// Regions closed as the strips go, by strips of one row and of two, on one
// and on three threads: GDAL's pieces all the same, each region handed over
// once with all its pixels counted, the early ones before the last row is
// read.
TEST_P(ClosingRegions, HandedOverOnceAsSoonAsClosed) {
  const ClosingCase& test = GetParam();
  const Labels l = from_rows(test.rows);
  const kep_host::RegionTable table = table_of(l);
  for (uint32_t strip_rows : {1u, 2u})
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, strips of " + std::to_string(strip_rows));
      RowLabels labels = row_labels(l, false);
      kep_host::RegionPolygons polygons(labels, {}, test.reach, threads,
                                        std::size_t{strip_rows} * l.width * 8);
      std::vector<std::unique_ptr<OGRGeometry>> regions(table.labels.size());
      std::vector<uint32_t> read_by(table.labels.size(), 0);
      polygons.trace([&](const kep_host::RegionTable& rows, std::size_t r,
                         const kep_host::RegionRings& rings) {
        const auto row = static_cast<std::size_t>(table.row_of(rows.labels[r]));
        EXPECT_FALSE(regions[row]) << "row " << row << " twice";
        // Its pixels all counted, those beyond masked rows and strips too.
        EXPECT_EQ(rows.pixels[r], static_cast<uint64_t>(std::count(
                                      l.column_major.begin(), l.column_major.end(), rows.labels[r])))
            << "region " << static_cast<char>(rows.labels[r]);
        regions[row] = polygons.polygon(rings);
        read_by[row] = labels.rows_read();
      });
      expect_pieces_of_oracle(l, table, regions);
      for (const char* early = test.early; *early; ++early) {
        const long row = table.row_of(static_cast<uint32_t>(*early));
        ASSERT_GE(row, 0) << *early;
        EXPECT_LT(read_by[static_cast<std::size_t>(row)], l.height) << "region " << *early;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Strips, ClosingRegions, ::testing::ValuesIn(kClosingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A label that comes back beyond the reach (labels no forest of that reach
// gives) fails with a message instead of writing the region twice.
TEST(ClosingRegions, ALabelBeyondTheReachFails) {
  const Labels l = from_rows({"aab", "bbb", "bbb", "bbb", "aab"});
  // Narrow, and wide labels far beyond any other, on either side of where
  // the labels met are kept apart.
  for (const uint64_t offset : {uint64_t{0}, (uint64_t{1} << 40) - 97 + 4095})
    for (const unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(offset) + ", " + std::to_string(threads) + " threads");
      RowLabels labels = row_labels(l, offset != 0, offset);
      kep_host::RegionPolygons polygons(labels, {}, 2, threads, l.width * 8);
      try {
        polygons.trace(
            [](const kep_host::RegionTable&, std::size_t, const kep_host::RegionRings&) {});
        ADD_FAILURE() << "traced";
      } catch (const kep_host::Failure& e) {
        EXPECT_NE(std::string(e.what()).find("region " + std::to_string(97 + offset) +
                                             " has pixels more than the reach beyond"),
                  std::string::npos)
            << e.what();
      }
    }
}

// Labels beyond 32 bits (a LabelRows that says wide): the rings of the same
// pattern's narrow labels, and a GeoPackage whose label field is a 64-bit
// integer holding them.
TEST(WideLabels, TracedAndWrittenAsSixtyFourBitIntegers) {
  const uint64_t offset = (uint64_t{1} << 33) + 5;
  const Labels l = from_rows({"aab.", "abbc", "..cc", "dddd"});
  const kep_host::RegionTable narrow = table_of(l);
  kep_host::RegionTable wide = narrow;
  wide.wide_labels = true;
  for (uint64_t& label : wide.labels) label += offset;
  RowLabels labels = row_labels(l, true, offset);
  const auto mine = traced(labels, {}, wide, 2, l.width * 8, 2);
  const auto theirs = traced(l, {}, narrow, 1);
  for (std::size_t row = 0; row < mine.size(); ++row) {
    ASSERT_TRUE(mine[row]);
    EXPECT_EQ(wkb(*mine[row]), wkb(*theirs[row])) << "row " << row;
  }

  TempDir dir;
  const std::string file = dir / "regions.gpkg";
  RowLabels again = row_labels(l, true, offset);
  kep_host::RegionPolygons polygons(again, {}, 2, 2, l.width * 8);
  kep_host::OutputSet set;
  kep_host::write_region_polygons(set, file, "GPKG", "the polygons", polygons, wide.labels.size(),
                                  "");
  set.commit();
  kep_host::DatasetPtr ds(GDALDataset::Open(file.c_str(), GDAL_OF_VECTOR));
  ASSERT_TRUE(ds);
  OGRLayer* layer = ds->GetLayer(0);
  EXPECT_EQ(layer->GetLayerDefn()->GetFieldDefn(0)->GetType(), OFTInteger64);
  std::vector<uint64_t> read;
  while (std::unique_ptr<OGRFeature> f{layer->GetNextFeature()})
    read.push_back(static_cast<uint64_t>(f->GetFieldAsInteger64(0)));
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, wide.labels);
}

// A region of a higher label closes first. Every format gets each region
// once, with its rings, in the order they close (z first); a GeoPackage's
// fids count them from 1 in that order.
TEST(PolygonFormats, EachRegionOnceAndTheGeoPackageByLabel) {
  const Labels l = from_rows(
      {"zzzaa", "zzzaa", "bbbaa", "bbbaa", "bbbaa", "ccccc", "ccccc", "ccccc", "ccccc"});
  const kep_host::RegionTable table = table_of(l);
  const auto want = traced(l, {}, table, 1);
  struct Format {
    const char *driver, *extension;
  };
  for (const Format format : {Format{"GPKG", "gpkg"}, Format{"GeoJSON", "geojson"},
                              Format{"ESRI Shapefile", "shp"}}) {
    SCOPED_TRACE(format.driver);
    TempDir dir;
    const std::string file = dir / (std::string("regions.") + format.extension);
    kep_host::ColumnMajorLabels labels(l.column_major.data(), l.width, l.height);
    kep_host::RegionPolygons polygons(labels, {}, 2, 2, l.width * 8);
    kep_host::OutputSet set;
    kep_host::write_region_polygons(set, file, format.driver, "the polygons", polygons,
                                    table.labels.size(), "");
    set.commit();
    kep_host::DatasetPtr ds(GDALDataset::Open(file.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(ds);
    OGRLayer* layer = ds->GetLayer(0);
    std::vector<uint64_t> labels_read;
    while (std::unique_ptr<OGRFeature> f{layer->GetNextFeature()}) {
      const auto label = static_cast<uint64_t>(f->GetFieldAsInteger64("label"));
      labels_read.push_back(label);
      const long row = table.row_of(label);
      ASSERT_GE(row, 0) << label;
      const OGRGeometry* geometry = f->GetGeometryRef();
      ASSERT_TRUE(geometry);
      EXPECT_EQ(pieces_of(*geometry), pieces_of(*want[static_cast<std::size_t>(row)])) << label;
      if (std::string(format.driver) == "GPKG") {
        EXPECT_EQ(f->GetFID(), static_cast<GIntBig>(labels_read.size()));
      }
    }
    std::vector<uint64_t> sorted = labels_read;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, table.labels);
    EXPECT_EQ(labels_read.front(), static_cast<uint64_t>('z'));
  }
}

// Georeferenced (rotated, so that every term counts): every vertex is one
// of GDAL's vertices of that label, bit for bit, pieces and holes as many,
// areas as large; every thread count gives the same bytes; the WKB of the
// GeoPackage rows is OGR's. On a wide raster, a 1 x N and an N x 1 one.
void expect_georeferenced_as_gdal(const Labels& l) {
  const kep_host::RegionTable table = table_of(l);
  kep_host::Georeference georeference;
  georeference.has_geotransform = true;
  georeference.geotransform = {500000.1, 0.3, 0.07, 4000000.3, 0.011, -0.3};
  auto want = oracle(l, georeference);
  const auto one = traced(l, georeference, table, 1);
  for (std::size_t row = 0; row < one.size(); ++row) {
    const OGRMultiPolygon& mine = *one[row]->toMultiPolygon();
    const auto& theirs = want[static_cast<uint32_t>(table.labels[row])];
    std::set<Point> vertices;
    int holes = 0, their_holes = 0;
    double area = 0;
    for (const auto& p : theirs) {
      their_holes += p->getNumInteriorRings();
      area += p->get_Area();
      for (int k = 0; k <= p->getNumInteriorRings(); ++k) {
        const OGRLinearRing* ring = k == 0 ? p->getExteriorRing() : p->getInteriorRing(k - 1);
        for (int i = 0; i < ring->getNumPoints(); ++i)
          vertices.emplace(ring->getX(i), ring->getY(i));
      }
    }
    for (const OGRPolygon* p : mine) {
      holes += p->getNumInteriorRings();
      for (int k = 0; k <= p->getNumInteriorRings(); ++k) {
        const OGRLinearRing* ring = k == 0 ? p->getExteriorRing() : p->getInteriorRing(k - 1);
        for (int i = 0; i < ring->getNumPoints(); ++i)
          ASSERT_TRUE(vertices.count({ring->getX(i), ring->getY(i)}))
              << "label " << table.labels[row] << " vertex " << ring->getX(i) << " "
              << ring->getY(i);
      }
    }
    EXPECT_EQ(mine.getNumGeometries(), static_cast<int>(theirs.size()));
    EXPECT_EQ(holes, their_holes);
    EXPECT_NEAR(mine.get_Area(), area, 1e-9 * area);
  }
  for (unsigned threads : {2u, 5u, 16u}) {
    const auto many = traced(l, georeference, table, threads);
    for (std::size_t row = 0; row < one.size(); ++row)
      ASSERT_EQ(wkb(*many[row]), wkb(*one[row])) << threads << " threads, row " << row;
  }
  // The WKB the GeoPackage rows get is OGR's of the same MultiPolygon.
  kep_host::ColumnMajorLabels labels(l.column_major.data(), l.width, l.height);
  kep_host::RegionPolygons polygons(labels, georeference, l.height, 3);
  std::vector<unsigned char> bytes;
  OGREnvelope box, bounds;
  polygons.trace([&](const kep_host::RegionTable& rows, std::size_t r,
                     const kep_host::RegionRings& rings) {
    const auto row = static_cast<std::size_t>(table.row_of(rows.labels[r]));
    bytes.clear();
    polygons.wkb(rings, bytes, box);
    ASSERT_EQ(bytes, wkb(*one[row])) << "row " << row;
    one[row]->getEnvelope(&bounds);
    ASSERT_TRUE(box.MinX == bounds.MinX && box.MaxX == bounds.MaxX && box.MinY == bounds.MinY &&
                box.MaxY == bounds.MaxY);
  });
}

TEST(TraceRandom, GeoreferencedAsGdalAndAlikeOnEveryThreadCount) {
  for (const Labels& l : {random_labels(400, 30, 3, 9, 7), random_labels(1, 60, 3, 5, 8),
                          random_labels(300, 1, 3, 5, 9)})
    expect_georeferenced_as_gdal(l);
}

// The rows of query on the GeoPackage file, each row's columns joined by spaces.
std::vector<std::string> rows_of(const std::string& file, const std::string& query) {
  kep_host::DatasetPtr ds(GDALDataset::Open(file.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
  EXPECT_TRUE(ds);
  std::vector<std::string> rows;
  if (!ds) return rows;
  OGRLayer* result = ds->ExecuteSQL(query.c_str(), nullptr, nullptr);
  if (!result) return rows;
  while (std::unique_ptr<OGRFeature> f{result->GetNextFeature()}) {
    std::string row;
    for (int i = 0; i < f->GetFieldCount(); ++i) row += std::string(i ? " " : "") + f->GetFieldAsString(i);
    rows.push_back(row);
  }
  ds->ReleaseResultSet(result);
  return rows;
}

// Every feature of a layer as text: its fid, fields and geometry's WKT.
std::vector<std::string> features_of(const std::string& file) {
  kep_host::DatasetPtr ds(GDALDataset::Open(file.c_str(), GDAL_OF_VECTOR));
  std::vector<std::string> features;
  if (!ds) return features;
  OGRLayer* layer = ds->GetLayer(0);
  while (std::unique_ptr<OGRFeature> f{layer->GetNextFeature()}) {
    std::string text = std::to_string(f->GetFID());
    for (int i = 0; i < f->GetFieldCount(); ++i) text += std::string(" ") + f->GetFieldAsString(i);
    char* wkt = nullptr;
    if (f->GetGeometryRef()) f->GetGeometryRef()->exportToWkt(&wkt, wkbVariantIso);
    features.push_back(text + " " + (wkt ? wkt : "none"));
    CPLFree(wkt);
  }
  return features;
}

// A GeoPackage of polygons filled in bulk: labels in blocks of block x block
// pixels, the rows made on `threads` threads, with OGR_SQLITE_PRAGMA set to
// pragma (unless null) as --config would set it, and the page size the file
// should then have.
struct BulkCase {
  uint32_t width, height, block;
  unsigned threads;
  const char* pragma;
  int page_size;
};

constexpr BulkCase kBulkCases[] = {
    {120, 61, 2, 1, nullptr, 4096},  // 3660 regions, a tree three levels deep
    {2, 2, 2, 1, nullptr, 4096},     // one region: the root is a leaf
    // 12,750 regions on 3 threads: more rows than one round of batches
    // holds, the last batch short.
    {300, 170, 2, 3, nullptr, 4096},
    // 50,000 one-pixel regions: a large layer, in pages of 64 KiB unless
    // --config chose the page size.
    {250, 200, 1, 4, nullptr, 65536},
    {250, 200, 1, 4, "page_size=8192", 8192},
};

class BulkGeoPackage : public ::testing::TestWithParam<BulkCase> {};

// Read through GDAL the file has what GDAL's own writer gives (the same
// layer written as a GeoPackage by ogr2ogr's way, feature by feature):
// fids, fields, geometries, extent, count, the bytes of every geometry and
// the triggers; row r is the region of row r of the table, with fid r + 1,
// whichever thread made it. SQLite finds the file sound. The packed spatial
// index passes SQLite's own check, holds exactly what GDAL's own index of
// the same file holds, bound for bound, and keeps GDAL's triggers, so that a
// feature added later is indexed and counted.
TEST_P(BulkGeoPackage, HoldsWhatGdalsWriterAndIndexHoldAndStaysMaintained) {
  const BulkCase& c = GetParam();
  Labels l{c.width, c.height, {}};
  for (uint32_t col = 0; col < l.width; ++col)
    for (uint32_t r = 0; r < l.height; ++r)
      l.column_major.push_back(r / c.block + 1000 * (col / c.block));
  const kep_host::RegionTable table = table_of(l);
  kep_host::Georeference georeference;
  georeference.has_geotransform = true;
  georeference.geotransform = {-1000.123, 0.37, 0, 55.5, 0, -0.37};
  kep_host::ColumnMajorLabels labels(l.column_major.data(), l.width, l.height);
  kep_host::RegionPolygons polygons(labels, georeference, kep_host::region_reach(2), 4);
  const auto want = traced(l, georeference, table, 1);
  TempDir dir;
  const std::string file = dir / "regions.gpkg";
  kep_host::OutputSet set;
  {
    const CPLConfigOptionSetter pragma("OGR_SQLITE_PRAGMA", c.pragma, false);
    kep_host::write_region_polygons(set, file, "GPKG", "the polygons", polygons,
                                    table.labels.size(), "", c.threads);
  }
  set.commit();
  EXPECT_EQ(rows_of(file, "PRAGMA page_size"),
            std::vector<std::string>{std::to_string(c.page_size)});
  EXPECT_EQ(rows_of(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  {
    kep_host::DatasetPtr ds(GDALDataset::Open(file.c_str(), GDAL_OF_VECTOR));
    OGRLayer* layer = ds->GetLayer(0);
    std::size_t row = 0;
    for (std::unique_ptr<OGRFeature> f{layer->GetNextFeature()}; f;
         f.reset(layer->GetNextFeature()), ++row) {
      ASSERT_LT(row, table.labels.size());
      ASSERT_EQ(f->GetFID(), static_cast<GIntBig>(row + 1));
      ASSERT_EQ(f->GetFieldAsInteger64("label"), table.labels[row]) << "fid " << f->GetFID();
      ASSERT_EQ(wkb(*f->GetGeometryRef()), wkb(*want[row])) << "fid " << f->GetFID();
    }
    EXPECT_EQ(row, table.labels.size());
  }

  {
    kep_host::DatasetPtr bulk(GDALDataset::Open(file.c_str(), GDAL_OF_VECTOR));
    const std::string by_gdal = dir / "by_gdal.gpkg";
    kep_host::DatasetPtr copy(GetGDALDriverManager()->GetDriverByName("GPKG")->Create(
        by_gdal.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(copy->CopyLayer(bulk->GetLayer(0), "regions"));
    copy.reset();
    EXPECT_EQ(features_of(file), features_of(by_gdal));
    // Byte for byte the blobs GDAL writes, and the same triggers.
    const std::string blobs = "SELECT fid, hex(geom) FROM regions ORDER BY fid";
    EXPECT_EQ(rows_of(file, blobs), rows_of(by_gdal, blobs));
    const std::string triggers =
        "SELECT name, sql FROM sqlite_master WHERE "
        "type = 'trigger' ORDER BY name";
    EXPECT_EQ(rows_of(file, triggers), rows_of(by_gdal, triggers));
    OGREnvelope ours, theirs;
    kep_host::DatasetPtr gdal_made(GDALDataset::Open(by_gdal.c_str(), GDAL_OF_VECTOR));
    ASSERT_EQ(bulk->GetLayer(0)->GetExtent(&ours, FALSE), OGRERR_NONE);
    ASSERT_EQ(gdal_made->GetLayer(0)->GetExtent(&theirs, TRUE), OGRERR_NONE);
    EXPECT_TRUE(ours.MinX == theirs.MinX && ours.MaxX == theirs.MaxX && ours.MinY == theirs.MinY &&
                ours.MaxY == theirs.MaxY);
  }
  EXPECT_EQ(rows_of(file, "SELECT feature_count FROM gpkg_ogr_contents"),
            std::vector<std::string>{std::to_string(table.labels.size())});
  EXPECT_EQ(rows_of(file, "SELECT rtreecheck('rtree_regions_geom')"),
            std::vector<std::string>{"ok"});
  const std::string index_rows =
      "SELECT id, minx, maxx, miny, maxy FROM rtree_regions_geom ORDER BY id";
  const std::vector<std::string> packed = rows_of(file, index_rows);
  EXPECT_EQ(packed.size(), table.labels.size());
  const std::string copy = dir / "gdal.gpkg";
  std::filesystem::copy_file(file, copy);
  rows_of(copy, "SELECT DisableSpatialIndex('regions', 'geom')");
  rows_of(copy, "SELECT CreateSpatialIndex('regions', 'geom')");
  EXPECT_EQ(packed, rows_of(copy, index_rows));

  {
    kep_host::DatasetPtr ds(GDALDataset::Open(file.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
    OGRLayer* layer = ds->GetLayer(0);
    OGRFeature feature(layer->GetLayerDefn());
    OGRGeometry* square = nullptr;
    OGRGeometryFactory::createFromWkt("MULTIPOLYGON (((7 7,7 8,8 8,8 7,7 7)))", nullptr, &square);
    feature.SetGeometryDirectly(square);
    ASSERT_EQ(layer->CreateFeature(&feature), OGRERR_NONE);
  }
  EXPECT_EQ(rows_of(file, "SELECT minx, maxy FROM rtree_regions_geom WHERE id = " +
                              std::to_string(table.labels.size() + 1)),
            std::vector<std::string>{"7 8"});
  EXPECT_EQ(rows_of(file, "SELECT feature_count FROM gpkg_ogr_contents"),
            std::vector<std::string>{std::to_string(table.labels.size() + 1)});
}

INSTANTIATE_TEST_SUITE_P(Layers, BulkGeoPackage, ::testing::ValuesIn(kBulkCases),
                         [](const ::testing::TestParamInfo<BulkCase>& info) {
                           const BulkCase& c = info.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) + "_" +
                                  std::to_string(c.threads) + "threads" +
                                  (c.pragma ? "_pragma" : "");
                         });

}  // namespace
}  // namespace kep_cli_test
