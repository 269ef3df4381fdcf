// A GeoPackage layer filled in bulk, through GDAL's own SQLite connection
// and in its transaction, GDAL having made the file, the layer and its
// fields: the rows inserted straight into the table (GDAL's writer takes
// some 3.5 µs a feature, more than twice as long), and the spatial index packed
// in one go once they are in. The rows' values and geometry blobs are made
// on every thread, in batches (GpkgBatch); only SQLite's inserts are serial.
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
// Its sorts take bounded memory whatever the count of features: beyond it
// they spill to a private scratch file (external_sort.h).
#pragma once

#include <gdal_priv.h>
#include <ogr_core.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel_for.h"
#include "external_sort.h"

namespace kep_host {

// GDAL's SQLite connection to the GeoPackage dataset, or null when this
// GDAL does not lend it (then GDAL's own writer is the one to use).
sqlite3* gpkg_connection(GDALDataset& dataset);

// Finalizes a statement when it goes.
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Rows of a GeoPackage layer made ready for GpkgRows, on any thread: each
// row's field values and its geometry as a GeoPackage blob (its header with
// the srs_id of the layer and the XY bounds, then the ISO WKB), with its
// bounds. Cleared and refilled, a batch keeps its buffers.
class GpkgBatch {
 public:
  // Rows of `fields` fields, their geometries in srs_id.
  GpkgBatch(int fields, int32_t srs_id) : fields_(fields), srs_id_(srs_id) {}

  // Adds a row: fill(set) gives its fields, set(field, value) with an
  // int64_t or a double for each, and wkb(out, box) appends its geometry's ISO WKB
  // (little-endian) to out and sets box to its bounds.
  template <class Fill, class Wkb>
  void add(const Fill& fill, const Wkb& wkb) {
    cells_.resize(cells_.size() + static_cast<std::size_t>(fields_));
    Cell* cells = cells_.data() + cells_.size() - fields_;
    fill([cells](int field, auto value) { cells[field] = Cell(value); });
    const std::size_t begin = blobs_.size();
    begin_blob();
    OGREnvelope box;
    wkb(blobs_, box);
    end_blob(begin, box);
  }

  std::size_t size() const { return boxes_.size(); }
  void clear();

 private:
  friend class GpkgRows;
  friend class GpkgSpatialIndex;
  struct Cell {
    Cell() = default;
    explicit Cell(int64_t value) : integer(true), integer_value(value) {}
    explicit Cell(double value) : real_value(value) {}
    bool integer = false;
    int64_t integer_value = 0;
    double real_value = 0;
  };
  // Appends the blob's header, its bounds to be filled in by end_blob.
  void begin_blob();
  // Ends the blob that began at byte begin: its bounds box into its header.
  void end_blob(std::size_t begin, const OGREnvelope& box);

  int fields_;
  int32_t srs_id_;
  std::vector<Cell> cells_;            // fields_ per row
  std::vector<unsigned char> blobs_;   // the rows' blobs one after another
  std::vector<std::size_t> blob_ends_;  // where each row's blob ends in blobs_
  std::vector<OGREnvelope> boxes_;     // per row, its geometry's bounds
};

// The rows of a GeoPackage layer, as GDAL's writer makes them: the fields'
// values, the geometry blob, the fids from 1; and, once all are in, the
// layer's extent in gpkg_contents and its count in gpkg_ogr_contents. The
// rows go in kBatchRows to a statement (the table's AUTOINCREMENT
// bookkeeping and SQLite's work per statement once per batch), their values
// bound where the batch holds them.
class GpkgRows {
 public:
  // Rows of layer, the still empty layer of the GeoPackage dataset. Throws
  // Failure with SQLite's reason.
  GpkgRows(GDALDataset& dataset, OGRLayer& layer);

  // An empty batch of rows for this layer.
  GpkgBatch batch() const { return GpkgBatch(fields_, srs_id_); }

  // Inserts the rows of batch after those already in; returns the first
  // one's fid. Throws Failure.
  int64_t insert(const GpkgBatch& batch);

  // Writes the layer's extent (the union of the rows' bounds) and its count
  // of rows. Throws Failure.
  void finish();

 private:
  static constexpr std::size_t kBatchRows = 64;
  Statement insert_statement(std::size_t rows) const;
  // Binds rows [begin, begin + count) of batch to statement and runs it.
  void insert_rows(sqlite3_stmt* statement, const GpkgBatch& batch, std::size_t begin,
                   std::size_t count);

  sqlite3* db_;
  std::string table_, columns_, row_values_;
  int fields_ = 0;
  Statement batch_, single_;  // kBatchRows rows, one row
  int32_t srs_id_ = 0;
  OGREnvelope extent_;
  int64_t rows_ = 0;
  std::string count_trigger_;  // its SQL, held back until finish()
};

class GpkgSpatialIndex {
 public:
  // Makes the index of the still empty layer `table` (geometry column
  // `column`) of the GeoPackage dataset and holds back its insert trigger.
  // The index holds about `memory` bytes at most (and a slice of the tree's
  // leaves, some sqrt(51 n) boxes of 24 bytes for n features): up to
  // memory / 96 features it holds them all and nothing touches the disk;
  // beyond, its sorts spill to scratch files in scratch_folder. Throws
  // Failure with GDAL's reason.
  GpkgSpatialIndex(GDALDataset& dataset, const std::string& table, const std::string& column,
                   const std::string& scratch_folder, std::size_t memory);

  // The rows of batch, just written with the fids from first_fid on, above
  // every fid added before. Throws Failure naming the scratch file.
  void add(const GpkgBatch& batch, int64_t first_fid);

  // Writes the tree and brings the insert trigger back, in the dataset's
  // open transaction. Throws Failure with GDAL's reason, or naming the
  // scratch file.
  void finish();

 private:
  struct Entry {
    int64_t id;                  // a feature's fid or a node's number
    std::array<float, 4> box;    // minx, maxx, miny, maxy
  };
  // An entry's id and the number of the node that holds it.
  struct Link {
    int64_t entry, node;
  };
  // The orders of the sorts (stable): the features by x, the entries of
  // each level by id, the links by entry.
  struct ByX {
    bool operator()(const Entry& a, const Entry& b) const {
      return key_before(centre(a, 0), centre(b, 0));
    }
  };
  struct ById {
    bool operator()(const Entry& a, const Entry& b) const { return a.id < b.id; }
  };
  struct ByEntry {
    bool operator()(const Link& a, const Link& b) const { return a.entry < b.entry; }
  };
  // Twice the centre of an entry's box on axis 0 (x) or 1 (y).
  static double centre(const Entry& e, int axis) {
    return double{e.box[2 * axis]} + double{e.box[2 * axis + 1]};
  }
  // Whether key a sorts before key b: by <, a NaN after every number (so
  // that a box of NaN bounds, from an absurd geotransform, still sorts).
  static bool key_before(double a, double b) {
    return a < b || (std::isnan(b) && !std::isnan(a));
  }
  using Entries = ExternalSort<Entry, ById>;
  using Links = ExternalSort<Link, ByEntry>;

  void execute(const std::string& sql);
  std::string query_text(const std::string& sql);
  // Inserts the links, in order, as rows of the two-column table (quoted),
  // many to a statement.
  void insert_links(const std::string& table, Links& links);
  // Writes the nodes of one level, its `count` entries given in order by
  // next (capacity_ to a node), and returns the entries of the level above,
  // sorted; the one node of the top level is node 1, the root, of the
  // given depth.
  template <class Next>
  Entries write_level(const Next& next, uint64_t count, int depth);

  GDALDataset& dataset_;
  sqlite3* db_;
  std::string node_table_, rowid_table_, parent_table_;  // quoted
  std::string insert_trigger_;   // its SQL
  std::size_t node_bytes_ = 0, capacity_ = 0;
  int64_t next_node_ = 2;
  std::string scratch_folder_;
  std::size_t memory_;
  ExternalSort<Entry, ByX> features_;
};

// Rows [0, count) of a layer made into batches of kRowsPerBatch, row r by
// encode(r, batch) (batch.add), on up to `threads` threads; batches keeps
// its buffers from one call to the next. Returns the batches filled, which
// hold the rows in order.
template <class Encode>
std::size_t make_gpkg_rows(const GpkgRows& rows, std::size_t count, unsigned threads,
                           std::vector<GpkgBatch>& batches, const Encode& encode) {
  constexpr std::size_t kRowsPerBatch = 1024;
  const std::size_t used = (count + kRowsPerBatch - 1) / kRowsPerBatch;
  if (batches.size() < used) batches.resize(used, rows.batch());
  kep::parallel_for(threads, used, 1, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      GpkgBatch& batch = batches[b];
      batch.clear();
      for (std::size_t r = b * kRowsPerBatch; r < std::min(count, (b + 1) * kRowsPerBatch); ++r)
        encode(r, batch);
    }
  });
  return used;
}

// Inserts the rows of batches [0, used) into rows and index, in order.
// Throws Failure.
inline void insert_gpkg_rows(GpkgRows& rows, GpkgSpatialIndex& index,
                             const std::vector<GpkgBatch>& batches, std::size_t used) {
  for (std::size_t b = 0; b < used; ++b) index.add(batches[b], rows.insert(batches[b]));
}

}  // namespace kep_host
