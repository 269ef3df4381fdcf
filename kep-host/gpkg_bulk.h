// A GeoPackage layer filled in bulk, through GDAL's own SQLite connection
// and in its transaction, GDAL having made the file, the layer and its
// fields: the rows inserted straight into the table (GDAL's writer takes
// some 3.5 µs a feature, more than twice as long), and the spatial index packed
// in one go once they are in.
//
// The index: GDAL fills the index (an SQLite R*Tree) one feature at a time,
// some 12 µs each: most of the time a layer of a million regions takes.
// Here GDAL makes the index while the layer is still empty (its table, its
// triggers, its entry among the extensions), its insert trigger is held
// back while the features go in, and then the tree's nodes are written
// straight into the index's tables, packed by sort-tile-recursive: the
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
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kep_host {

// GDAL's SQLite connection to the GeoPackage dataset, or null when this
// GDAL does not lend it (then GDAL's own writer is the one to use).
sqlite3* gpkg_connection(GDALDataset& dataset);

// Finalizes a statement when it goes.
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// The rows of a GeoPackage layer, as GDAL's writer makes them: the fields'
// values, the geometry as a GeoPackage blob (its header with the srs_id of
// the layer and the XY bounds, then the ISO WKB), the fids as given; and,
// once all are in, the layer's extent in gpkg_contents and its count in
// gpkg_ogr_contents. The rows go in kBatchRows to a statement (the table's
// AUTOINCREMENT bookkeeping and SQLite's work per statement once per batch).
class GpkgRows {
 public:
  // Rows of layer, the still empty layer of the GeoPackage dataset. Throws
  // Failure with SQLite's reason.
  GpkgRows(GDALDataset& dataset, OGRLayer& layer);

  // The value of field (its index in the layer) for the next row.
  void set(int field, int64_t value);
  void set(int field, double value);

  // Adds the row fid (one no other row has) with the fields set and the
  // geometry wkb (ISO WKB, little-endian) of bounds box; returns fid.
  // Throws Failure.
  int64_t insert(const std::vector<unsigned char>& wkb, const OGREnvelope& box, int64_t fid);

  // Inserts the rows still held, then writes the layer's extent (the union
  // of the rows' bounds) and its count of rows. Throws Failure.
  void finish();

 private:
  static constexpr std::size_t kBatchRows = 64;
  struct Cell {
    bool integer;
    int64_t integer_value;
    double real_value;
  };
  Statement batch_statement(std::size_t rows) const;
  // Inserts the rows held.
  void flush();

  sqlite3* db_;
  std::string table_, columns_, row_values_;
  int fields_ = 0;
  Statement batch_;
  int32_t srs_id_ = 0;
  std::vector<Cell> cells_;                       // fields_ per row held
  std::vector<std::vector<unsigned char>> blobs_;  // per row held, its geometry
  std::vector<int64_t> fids_;                     // per row held, its fid
  std::size_t pending_ = 0;                       // rows held
  OGREnvelope extent_;
  int64_t rows_ = 0;
  std::string count_trigger_;  // its SQL, held back until finish()
};

class GpkgSpatialIndex {
 public:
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
  // Inserts the pairs as rows of the two-column table (quoted), many to a
  // statement.
  void insert_pairs(const std::string& table,
                    const std::vector<std::pair<int64_t, int64_t>>& pairs);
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
