// A GeoPackage layer's spatial index packed in one go once its features are
// written. GDAL fills the index (an SQLite R*Tree) one feature at a time,
// some 12 µs each: most of the time a layer of a million regions takes.
// Here GDAL makes the index while the layer is still empty (its table, its
// triggers, its entry among the extensions), its insert trigger is held
// back while the features go in, and then the tree's nodes are written
// straight into the index's tables (through GDAL's own SQLite connection,
// in its transaction), packed by sort-tile-recursive: the
// boxes sorted into vertical slices, each slice by y, 51 to a node (what
// SQLite's R*Tree holds), and the nodes of each level grouped in that order.
// The index holds what GDAL's would (each feature's box, its bounds rounded
// outwards to floats as SQLite rounds them); only the tree's shape differs.
#pragma once

#include <gdal_priv.h>
#include <ogr_core.h>

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kep_host {

class GpkgSpatialIndex {
 public:
  // GDAL's SQLite connection to the GeoPackage dataset, or null when this
  // GDAL does not lend it (then GDAL's own index is the one to have).
  static sqlite3* connection(GDALDataset& dataset);

  // Makes the index of the still empty layer `table` (geometry column
  // `column`) of the GeoPackage dataset and holds back its insert trigger.
  // Throws Failure with GDAL's reason.
  GpkgSpatialIndex(GDALDataset& dataset, const std::string& table, const std::string& column);

  // The feature fid, just written, has the bounds box.
  void add(int64_t fid, const OGREnvelope& box);

  // Writes the tree and brings the insert trigger back, in the dataset's
  // open transaction. Throws Failure with GDAL's reason.
  void finish();

 private:
  struct Entry {
    int64_t id;                  // a feature's fid or a node's number
    std::array<float, 4> box;    // minx, maxx, miny, maxy
  };
  void execute(const std::string& sql);
  std::string query_text(const std::string& sql);
  sqlite3_stmt* prepare(const std::string& sql);
  void insert_pair(sqlite3_stmt* statement, int64_t a, int64_t b);
  // Writes the nodes of one level (entries in groups of capacity_) and
  // returns the entries of the level above; the one node of the top level
  // is node 1, the root, of the given depth.
  std::vector<Entry> write_level(const std::vector<Entry>& entries, int depth, bool top);

  GDALDataset& dataset_;
  sqlite3* db_;
  std::string node_table_, rowid_table_, parent_table_;  // quoted
  std::string insert_trigger_;   // its SQL
  std::size_t node_bytes_ = 0, capacity_ = 0;
  int64_t next_node_ = 2;
  std::vector<Entry> features_;
};

}  // namespace kep_host
