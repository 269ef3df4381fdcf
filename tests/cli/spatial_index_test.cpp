// A GeoPackage's spatial index packed in bounded memory: the sort that
// spills to a scratch file gives what std::stable_sort gives, in memory or
// merged from runs in one pass or several; the index packed with a budget of a few
// hundred entries holds, bit for bit, the tables the in-memory packing
// writes, which is sort-tile-recursive with its ties (x, then fid; in a
// slice y, then x, then fid); and a scratch file that cannot be made or
// written fails the run naming it, leaving no output.
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "external_sort.h"
#include "failures.h"
#include "gdal_support.h"
#include "gpkg_bulk.h"
#include "region_polygons.h"
#include "region_stats.h"
#include "small_disk.h"

namespace kep_cli_test {
namespace {

using kep_test::SmallDisk;

const bool kGdalDrivers = (GDALAllRegister(), true);

struct Item {
  uint32_t key;
  uint32_t order;  // where it was pushed: the ties' order
};
struct ItemLess {
  bool operator()(const Item& a, const Item& b) const { return a.key < b.key; }
};

struct SortCase {
  const char* name;
  std::size_t count;
  std::size_t memory;  // bytes: a 1 KiB sort holds 64 items and merges two runs at once
  bool spills;
};
void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

constexpr SortCase kSortCases[] = {
    {"empty", 0, 1024, false},
    {"some", 50, 1024, false},
    {"as_many_as_it_holds", 64, 1024, false},
    {"one_more_two_runs", 65, 1024, true},
    // 157 runs merged two at a time: eight passes, the last run short.
    {"many_runs_in_passes", 10000, 1024, true},
    // 256 KiB: 16,384 items, three runs at once; three runs in one merge.
    {"runs_in_one_merge", 3 * 16384, 256 << 10, true},
    // Five runs: a pass makes two of them, then the merge.
    {"runs_beyond_one_merge", 4 * 16384 + 1, 256 << 10, true},
};

class SpillingSort : public ::testing::TestWithParam<SortCase> {};

// The items in the order std::stable_sort gives them, the many ties of the
// keys in push order; the file is unlinked as soon as it is made, and below
// the memory no file is made at all (a folder that is not there would fail).
TEST_P(SpillingSort, GivesWhatStableSortGives) {
  const SortCase& c = GetParam();
  TempDir dir;
  const std::string folder = c.spills ? dir.path() : dir / "not-there";
  kep_host::ExternalSort<Item, ItemLess> sort(folder, "items", "the test's", c.memory);
  std::mt19937 random(7);
  std::vector<Item> items;
  for (std::size_t i = 0; i < c.count; ++i) {
    items.push_back({static_cast<uint32_t>(random() % 97), static_cast<uint32_t>(i)});
    sort.push(items.back());
  }
  EXPECT_EQ(sort.spilled(), c.spills);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a scratch file left in the folder";
  sort.finish();
  std::stable_sort(items.begin(), items.end(), ItemLess());
  std::vector<Item> sorted;
  for (Item item; sort.next(item);) sorted.push_back(item);
  ASSERT_EQ(sorted.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    ASSERT_TRUE(sorted[i].key == items[i].key && sorted[i].order == items[i].order) << "item " << i;
  Item past;
  EXPECT_FALSE(sort.next(past));
}

INSTANTIATE_TEST_SUITE_P(Counts, SpillingSort, ::testing::ValuesIn(kSortCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct Box {
  double minx, maxx, miny, maxy;
};

// A new GeoPackage with an empty layer "regions" of polygons and no index.
kep_host::DatasetPtr new_geopackage(const std::string& file) {
  kep_host::DatasetPtr ds(GetGDALDriverManager()->GetDriverByName("GPKG")->Create(
      file.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  const char* options[] = {"SPATIAL_INDEX=NO", nullptr};
  EXPECT_TRUE(ds && ds->CreateLayer("regions", nullptr, wkbMultiPolygon,
                                    const_cast<char**>(options)));
  return ds;
}

// The index of boxes (box i that of fid i + 1, added in batches of 64) packed
// into file with memory bytes, its scratch files in scratch. Throws Failure.
void pack(const std::string& file, const std::vector<Box>& boxes, const std::string& scratch,
          std::size_t memory) {
  kep_host::DatasetPtr ds = new_geopackage(file);
  kep_host::GpkgSpatialIndex index(*ds, "regions", ds->GetLayer(0)->GetGeometryColumn(), scratch,
                                   memory);
  ASSERT_EQ(ds->StartTransaction(), OGRERR_NONE);
  kep_host::GpkgBatch batch(0, 0);
  for (std::size_t first = 0; first < boxes.size(); first += 64) {
    batch.clear();
    for (std::size_t i = first; i < std::min(boxes.size(), first + 64); ++i)
      batch.add([](const auto&) {},
                [&](std::vector<unsigned char>&, OGREnvelope& e) {
                  e.MinX = boxes[i].minx, e.MaxX = boxes[i].maxx;
                  e.MinY = boxes[i].miny, e.MaxY = boxes[i].maxy;
                });
    index.add(batch, static_cast<int64_t>(first + 1));
  }
  index.finish();
  ASSERT_EQ(ds->CommitTransaction(), OGRERR_NONE);
}

// The rows of an SQL query on file, each its columns' text joined by spaces.
std::vector<std::string> rows_of(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i)
      row += std::string(i ? " " : "") +
             reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// The index's three tables, row by row (a node's bytes in hex).
std::vector<std::string> index_tables(const std::string& file) {
  std::vector<std::string> rows;
  for (const char* sql : {"SELECT 'node', nodeno, hex(data) FROM rtree_regions_geom_node ORDER BY 2",
                          "SELECT 'rowid', * FROM rtree_regions_geom_rowid ORDER BY 2",
                          "SELECT 'parent', * FROM rtree_regions_geom_parent ORDER BY 2"})
    for (const std::string& row : rows_of(file, sql)) rows.push_back(row);
  return rows;
}

// The leaves' fids as sort-tile-recursive packs them, 51 to a node, each
// leaf's in order: the boxes by the centre's x (ties by fid) cut into slices
// of whole leaves, ceil(sqrt(leaves)) of them, each by y (ties as before).
std::vector<std::vector<int64_t>> packed_leaves(const std::vector<Box>& boxes) {
  constexpr std::size_t kCapacity = 51;
  std::vector<int64_t> fids(boxes.size());
  for (std::size_t i = 0; i < fids.size(); ++i) fids[i] = static_cast<int64_t>(i + 1);
  const auto centre = [&](int64_t fid, bool y) {
    const Box& b = boxes[static_cast<std::size_t>(fid - 1)];
    return y ? b.miny + b.maxy : b.minx + b.maxx;
  };
  std::stable_sort(fids.begin(), fids.end(),
                   [&](int64_t a, int64_t b) { return centre(a, false) < centre(b, false); });
  const std::size_t leaves = (fids.size() + kCapacity - 1) / kCapacity;
  const auto slices = static_cast<std::size_t>(std::ceil(std::sqrt(double(leaves))));
  const std::size_t per_slice = (leaves + slices - 1) / slices * kCapacity;
  for (std::size_t s = 0; s < fids.size(); s += per_slice)
    std::stable_sort(fids.begin() + static_cast<std::ptrdiff_t>(s),
                     fids.begin() + static_cast<std::ptrdiff_t>(std::min(fids.size(), s + per_slice)),
                     [&](int64_t a, int64_t b) { return centre(a, true) < centre(b, true); });
  std::vector<std::vector<int64_t>> packed;
  for (std::size_t i = 0; i < fids.size(); ++i) {
    if (i % kCapacity == 0) packed.emplace_back();
    packed.back().push_back(fids[i]);
  }
  return packed;
}

// The fids in each leaf of file's index, the leaves in the order of their
// numbers, read from the nodes' bytes (a count, then 24 bytes an entry
// beginning with its id, big-endian).
std::vector<std::vector<int64_t>> leaves_of(const std::string& file) {
  std::vector<std::vector<int64_t>> leaves;
  for (const std::string& row : rows_of(
           file,
           "SELECT hex(data) FROM rtree_regions_geom_node WHERE nodeno IN "
           "(SELECT DISTINCT nodeno FROM rtree_regions_geom_rowid) ORDER BY nodeno")) {
    const auto byte = [&](std::size_t at) { return std::stoul(row.substr(2 * at, 2), nullptr, 16); };
    std::vector<int64_t> fids(byte(2) << 8 | byte(3));
    for (std::size_t e = 0; e < fids.size(); ++e)
      for (std::size_t k = 0; k < 8; ++k) fids[e] = fids[e] << 8 | byte(4 + 24 * e + k);
    leaves.push_back(fids);
  }
  return leaves;
}

struct IndexCase {
  const char* name;
  std::size_t count;
  uint32_t grid;  // the boxes' corners on a grid of grid x grid points: ties
  bool nan;       // every 7th box spans -inf to inf in x: its centre is NaN
};
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

constexpr IndexCase kIndexCases[] = {
    {"one_box_the_root_a_leaf", 1, 4, false},
    {"one_full_leaf", 51, 4, false},
    {"two_leaves", 52, 8, false},
    {"two_full_levels", 51 * 51, 30, false},
    {"one_more_three_levels", 51 * 51 + 1, 30, false},
    {"many_ties", 30000, 40, false},
    {"few_positions", 5000, 3, false},
    {"nan_centres", 3000, 20, true},
};

class PackedIndex : public ::testing::TestWithParam<IndexCase> {};

// Packed with a budget of 300 entries (its features, runs of 300, merged in
// passes; its links and the level above spilled too), the index's tables are
// those of the in-memory packing, byte for byte; that packing is sort-tile-
// recursive's, and SQLite finds the tree sound. Below the budget nothing
// touches the disk: the in-memory packing's scratch folder is not there.
TEST_P(PackedIndex, SpilledHoldsWhatInMemoryHolds) {
  const IndexCase& c = GetParam();
  std::mt19937 random(static_cast<unsigned>(c.count));
  std::vector<Box> boxes;
  for (std::size_t i = 0; i < c.count; ++i) {
    const double x = random() % c.grid, y = random() % c.grid;
    Box box{x, x + 1 + random() % 3, y, y + 1 + random() % 3};
    if (c.nan && i % 7 == 3)
      box.minx = -std::numeric_limits<double>::infinity(), box.maxx = -box.minx;
    boxes.push_back(box);
  }
  TempDir dir;
  const std::size_t tiny = 96 * 300;
  ASSERT_NO_THROW(pack(dir / "memory.gpkg", boxes, dir / "not-there", kep_host::kSpatialIndexMemory));
  ASSERT_NO_THROW(pack(dir / "spilled.gpkg", boxes, dir.path(), tiny));
  EXPECT_EQ(index_tables(dir / "spilled.gpkg"), index_tables(dir / "memory.gpkg"));
  EXPECT_EQ(rows_of(dir / "memory.gpkg", "SELECT count(*) FROM rtree_regions_geom_rowid"),
            std::vector<std::string>{std::to_string(c.count)});
  if (!c.nan) {
    EXPECT_EQ(leaves_of(dir / "memory.gpkg"), packed_leaves(boxes));
    EXPECT_EQ(rows_of(dir / "memory.gpkg", "SELECT rtreecheck('rtree_regions_geom')"),
              std::vector<std::string>{"ok"});
  }
  // More than the budget holds goes to the scratch folder, which is not there.
  if (c.count > 300) {
    try {
      pack(dir / "no_scratch.gpkg", boxes, dir / "not-there", tiny);
      ADD_FAILURE() << "packed without its scratch folder";
    } catch (const kep_host::Failure& e) {
      EXPECT_EQ(std::string(e.what()).rfind("the spatial index's scratch file " + dir.path() +
                                                "/not-there/spatial-index-",
                                            0),
                0u)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(": could not make the file: " +
                                           std::string(std::strerror(ENOENT))),
                std::string::npos)
          << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Boxes, PackedIndex, ::testing::ValuesIn(kIndexCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The heap in use (mallinfo2), its most while the object lives, sampled on
// a thread of its own every 50 µs.
class HeapPeak {
 public:
  HeapPeak() : peak_(in_use()), sampler_([this] {
    while (!done_) {
      peak_ = std::max(peak_.load(), in_use());
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }) {}
  ~HeapPeak() { stop(); }
  // The most in use so far; stops the sampling.
  std::size_t stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }
  static std::size_t in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> peak_;
  std::thread sampler_;
};

// 400,000 boxes (some 19 MB held whole, as the index held them, with their
// links and the sort's buffer) packed with a budget of 2 MiB: the heap grows
// by the budget and SQLite's page cache (2 MB), a slice of leaves and a
// few nodes at most. A first small index takes what GDAL and SQLite make
// once.
TEST(PackedIndexMemory, HoldsItsBudget) {
#ifdef KEP_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocator keeps what is freed";
#endif
  std::vector<Box> boxes;
  std::mt19937 random(3);
  for (std::size_t i = 0; i < 400000; ++i) {
    const double x = random() % 5000, y = random() % 5000;
    boxes.push_back({x, x + 3, y, y + 2});
  }
  TempDir dir;
  const std::size_t budget = std::size_t{2} << 20;
  ASSERT_NO_THROW(pack(dir / "first.gpkg", {boxes.begin(), boxes.begin() + 1000}, dir.path(), budget));
  const std::size_t before = HeapPeak::in_use();
  HeapPeak peak;
  ASSERT_NO_THROW(pack(dir / "index.gpkg", boxes, dir.path(), budget));
  EXPECT_LT(peak.stop() - before, budget + (std::size_t{4} << 20));
}

// A GeoPackage of 10,000 one-pixel regions written on a small disk with an
// index budget of 300 entries: its rows are still in SQLite's cache when the
// index's runs fill the disk, so the run fails naming the scratch file and
// the system's reason, and leaves neither the file nor its temporaries.
TEST(FullDiskSpatialIndex, TheRunFailsNamingTheScratchFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir;
  std::filesystem::create_directories(dir / "disk");
  const SmallDisk disk(dir / "disk", "160k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why_not();
  const uint32_t W = 100, H = 100;
  std::vector<uint32_t> column_major(W * H);
  for (uint32_t p = 0; p < W * H; ++p) column_major[p] = p;
  kep_host::ColumnMajorLabels labels(column_major.data(), W, H);
  kep_host::RegionPolygons polygons(labels, {}, kep_host::region_reach(2), 2);
  const std::string file = dir / "disk/regions.gpkg";
  try {
    kep_host::OutputSet set;
    kep_host::write_region_polygons(set, file, "GPKG", "the polygons", polygons, W * H, "", 2,
                                    nullptr, 96 * 300);
    set.commit();
    ADD_FAILURE() << "the polygons were written";
  } catch (const kep_host::Failure& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("cannot write the polygons " + file + ": the spatial index's scratch "
                            "file " + dir.path() + "/disk/.kep",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("/spatial-index-"), std::string::npos) << message;
    const std::string reason = std::string(": ") + std::strerror(ENOSPC);
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), reason.size())), reason)
        << message;
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "disk")) << "temporaries left on the disk";
}

}  // namespace
}  // namespace kep_cli_test
