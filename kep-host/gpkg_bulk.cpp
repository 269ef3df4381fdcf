#include "gpkg_bulk.h"

#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "failures.h"
#include "little_endian.h"

namespace kep_host {
namespace {

// text between quote marks q, as SQL writes an identifier (") or a string (').
std::string quoted(const std::string& text, char q = '"') {
  std::string out(1, q);
  for (char c : text) out.append(c == q ? 2 : 1, c);
  return out + q;
}

// A bound as SQLite's R*Tree keeps it: a float no greater (down) or no less
// than the double, nudged as SQLite nudges it.
float rounded(double d, bool down) {
  float f = static_cast<float>(d);
  if (down ? f > d : f < d) {
    const bool away = (d < 0) == down;
    f = static_cast<float>(d * (away ? 1.0 + 1.0 / 8388608.0 : 1.0 - 1.0 / 8388608.0));
  }
  return f;
}

void put_be(unsigned char*& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) *out++ = static_cast<unsigned char>(value >> (8 * i));
}

// Fails with SQLite's reason for what went wrong on db.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw Failure(what + ": " + sqlite3_errmsg(db));
}

// The index's scratch files, their name and what names them in failures.
constexpr char kScratchStem[] = "spatial-index";
constexpr char kScratchWhat[] = "the spatial index's";

Statement prepared(sqlite3* db, const std::string& sql, const std::string& what) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) fail(db, what);
  return Statement(statement);
}

}  // namespace

sqlite3* gpkg_connection(GDALDataset& dataset) {
  return static_cast<sqlite3*>(dataset.GetInternalHandle("SQLITE_HANDLE"));
}

GpkgRows::GpkgRows(GDALDataset& dataset, OGRLayer& layer)
    : db_(gpkg_connection(dataset)), table_(layer.GetName()) {
  if (!db_) throw Failure("GDAL lends no SQLite connection for the rows");
  const std::string what = "the rows cannot be written";
  const Statement srs(prepared(
      db_, "SELECT srs_id FROM gpkg_geometry_columns WHERE table_name = " + quoted(table_, '\''),
      what));
  if (sqlite3_step(srs.get()) != SQLITE_ROW) fail(db_, what + " (the layer has no geometry column)");
  srs_id_ = sqlite3_column_int(srs.get(), 0);
  OGRFeatureDefn* definition = layer.GetLayerDefn();
  fields_ = definition->GetFieldCount();
  // The fids are SQLite's: the table is empty, so its rows are numbered
  // from 1 as GDAL numbers them, and SQLite appends each one to the table's
  // B-tree where a given fid would be looked up first.
  row_values_ = "(";
  for (int f = 0; f < fields_; ++f) {
    columns_ += quoted(definition->GetFieldDefn(f)->GetNameRef()) + ", ";
    row_values_ += "?, ";
  }
  columns_ += quoted(layer.GetGeometryColumn());
  row_values_ += "?)";
  // GDAL's trigger that counts the rows one UPDATE a row; finish() writes
  // the count once and brings the trigger back.
  const std::string trigger = "trigger_insert_feature_count_" + table_;
  const Statement held(prepared(
      db_, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = " + quoted(trigger, '\''),
      what));
  if (sqlite3_step(held.get()) == SQLITE_ROW) {
    count_trigger_ = reinterpret_cast<const char*>(sqlite3_column_text(held.get(), 0));
    if (sqlite3_exec(db_, ("DROP TRIGGER " + quoted(trigger)).c_str(), nullptr, nullptr,
                     nullptr) != SQLITE_OK)
      fail(db_, what);
  }
  batch_ = insert_statement(kBatchRows);
  single_ = insert_statement(1);
}

Statement GpkgRows::insert_statement(std::size_t rows) const {
  std::string sql = "INSERT INTO " + quoted(table_) + " (" + columns_ + ") VALUES ";
  for (std::size_t j = 0; j < rows; ++j) sql += (j ? ", " : "") + row_values_;
  return prepared(db_, sql, "the rows cannot be written");
}

void GpkgBatch::clear() {
  cells_.clear();
  blobs_.clear();
  blob_ends_.clear();
  boxes_.clear();
}

void GpkgBatch::begin_blob() {
  // "GP", version 0, flags: XY bounds, little-endian; the bounds follow.
  blobs_.insert(blobs_.end(), {'G', 'P', 0, 0x03});
  put_le(blobs_, static_cast<uint32_t>(srs_id_), 4);
  blobs_.resize(blobs_.size() + 4 * sizeof(double));
}

void GpkgBatch::end_blob(std::size_t begin, const OGREnvelope& box) {
  unsigned char* bounds = blobs_.data() + begin + 8;
  for (double bound : {box.MinX, box.MaxX, box.MinY, box.MaxY}) {
    put_le(bounds, bound);
    bounds += sizeof(double);
  }
  blob_ends_.push_back(blobs_.size());
  boxes_.push_back(box);
}

int64_t GpkgRows::insert(const GpkgBatch& batch) {
  const int64_t first = rows_ + 1;
  std::size_t row = 0;
  for (; row + kBatchRows <= batch.size(); row += kBatchRows)
    insert_rows(batch_.get(), batch, row, kBatchRows);
  for (; row < batch.size(); ++row) insert_rows(single_.get(), batch, row, 1);
  for (const OGREnvelope& box : batch.boxes_) extent_.Merge(box);
  return first;
}

void GpkgRows::insert_rows(sqlite3_stmt* statement, const GpkgBatch& batch, std::size_t begin,
                           std::size_t count) {
  int parameter = 1;
  for (std::size_t j = begin; j < begin + count; ++j) {
    ++rows_;
    for (int f = 0; f < fields_; ++f) {
      const GpkgBatch::Cell& cell = batch.cells_[j * fields_ + f];
      if (cell.integer)
        sqlite3_bind_int64(statement, parameter++, cell.integer_value);
      else
        sqlite3_bind_double(statement, parameter++, cell.real_value);
    }
    const std::size_t blob_begin = j ? batch.blob_ends_[j - 1] : 0;
    sqlite3_bind_blob(statement, parameter++, batch.blobs_.data() + blob_begin,
                      static_cast<int>(batch.blob_ends_[j] - blob_begin), SQLITE_STATIC);
  }
  if (sqlite3_step(statement) != SQLITE_DONE) fail(db_, "rows cannot be written");
  sqlite3_reset(statement);
}

void GpkgRows::finish() {
  const std::string what = "the extent and count cannot be written";
  const std::string where = " WHERE table_name = " + quoted(table_, '\'');
  const Statement count(prepared(
      db_, "UPDATE gpkg_ogr_contents SET feature_count = ?" + where, what));
  sqlite3_bind_int64(count.get(), 1, rows_);
  if (sqlite3_step(count.get()) != SQLITE_DONE) fail(db_, what);
  if (!count_trigger_.empty() &&
      sqlite3_exec(db_, count_trigger_.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    fail(db_, what);
  if (!extent_.IsInit()) return;
  const Statement extent(prepared(
      db_, "UPDATE gpkg_contents SET min_x = ?, min_y = ?, max_x = ?, max_y = ?" + where, what));
  int i = 1;
  for (double bound : {extent_.MinX, extent_.MinY, extent_.MaxX, extent_.MaxY})
    sqlite3_bind_double(extent.get(), i++, bound);
  if (sqlite3_step(extent.get()) != SQLITE_DONE) fail(db_, what);
}

GpkgSpatialIndex::GpkgSpatialIndex(GDALDataset& dataset, const std::string& table,
                                   const std::string& column, const std::string& scratch_folder,
                                   std::size_t memory)
    : dataset_(dataset),
      db_(gpkg_connection(dataset)),
      scratch_folder_(scratch_folder),
      memory_(memory),
      // Half the memory: up to memory / 96 features, their entries (24
      // bytes, and as much again to sort them) and then their leaves' links
      // (16 bytes, a third) both fit.
      features_(scratch_folder, kScratchStem, kScratchWhat, memory / 2) {
  if (!db_) throw Failure("GDAL lends no SQLite connection for the spatial index");
  const std::string name = "rtree_" + table + "_" + column;
  node_table_ = quoted(name + "_node");
  rowid_table_ = quoted(name + "_rowid");
  parent_table_ = quoted(name + "_parent");
  query_text("SELECT CreateSpatialIndex(" + quoted(table, '\'') + ", " + quoted(column, '\'') +
             ")");
  insert_trigger_ = query_text("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = " +
                               quoted(name + "_insert", '\''));
  node_bytes_ = std::stoul(
      query_text("SELECT length(data) FROM " + node_table_ + " WHERE nodeno = 1"));
  capacity_ = (node_bytes_ - 4) / 24;
  if (capacity_ < 2) throw Failure("the spatial index has nodes of " + std::to_string(node_bytes_) + " bytes");
  execute("DROP TRIGGER " + quoted(name + "_insert"));
}

void GpkgSpatialIndex::execute(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string reason = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw Failure("the spatial index cannot be written: " + reason);
  }
}

void GpkgSpatialIndex::insert_links(const std::string& table, Links& links) {
  constexpr std::size_t kPairsPerStatement = 256;
  const auto statement = [&](std::size_t rows) {
    std::string sql = "INSERT INTO " + table + " VALUES ";
    for (std::size_t j = 0; j < rows; ++j) sql += j ? ", (?, ?)" : "(?, ?)";
    return prepared(db_, sql, "the spatial index cannot be written");
  };
  const Statement full = statement(kPairsPerStatement);
  Link link;
  for (uint64_t begin = 0; begin < links.size(); begin += kPairsPerStatement) {
    const auto rows =
        static_cast<std::size_t>(std::min<uint64_t>(kPairsPerStatement, links.size() - begin));
    const Statement tail = rows < kPairsPerStatement ? statement(rows) : Statement();
    sqlite3_stmt* insert = tail ? tail.get() : full.get();
    for (std::size_t j = 0; j < rows && links.next(link); ++j) {
      sqlite3_bind_int64(insert, static_cast<int>(2 * j + 1), link.entry);
      sqlite3_bind_int64(insert, static_cast<int>(2 * j + 2), link.node);
    }
    if (sqlite3_step(insert) != SQLITE_DONE) fail(db_, "the spatial index cannot be written");
    sqlite3_reset(insert);
  }
}

std::string GpkgSpatialIndex::query_text(const std::string& sql) {
  CPLErrorReset();
  OGRLayer* result = dataset_.ExecuteSQL(sql.c_str(), nullptr, nullptr);
  std::string text;
  if (result) {
    if (OGRFeature* row = result->GetNextFeature()) {
      text = row->GetFieldAsString(0);
      OGRFeature::DestroyFeature(row);
    }
    dataset_.ReleaseResultSet(result);
  }
  if (text.empty())
    throw Failure("the spatial index cannot be made: " +
                  std::string(CPLGetLastErrorType() >= CE_Failure ? CPLGetLastErrorMsg()
                                                                 : "GDAL made none"));
  return text;
}

void GpkgSpatialIndex::add(const GpkgBatch& batch, int64_t first_fid) {
  int64_t fid = first_fid;
  for (const OGREnvelope& box : batch.boxes_)
    features_.push({fid++,
                    {rounded(box.MinX, true), rounded(box.MaxX, false), rounded(box.MinY, true),
                     rounded(box.MaxY, false)}});
}

template <class Next>
GpkgSpatialIndex::Entries GpkgSpatialIndex::write_level(const Next& next, uint64_t count,
                                                        int depth) {
  const std::string what = "the spatial index cannot be written";
  const bool top = count <= capacity_;
  const Statement nodes(
      prepared(db_, "INSERT OR REPLACE INTO " + node_table_ + " VALUES (?, ?)", what));
  // A third of the memory for the links, a sixth for the level above (a
  // 51st as many entries): with the features' half, all of it.
  Links links(scratch_folder_, kScratchStem, kScratchWhat, memory_ / 3);
  links.reserve(count);
  Entries above(scratch_folder_, kScratchStem, kScratchWhat, memory_ / 6);
  above.reserve((count + capacity_ - 1) / capacity_);
  std::vector<unsigned char> blob(node_bytes_);
  Entry e;
  for (bool more = next(e); more;) {
    const int64_t node = top ? 1 : next_node_++;
    Entry parent{node, e.box};
    std::fill(blob.begin(), blob.end(), 0);
    unsigned char* out = blob.data() + 4;  // after the header
    std::size_t held = 0;
    for (; more && held < capacity_; ++held, more = next(e)) {
      put_be(out, static_cast<uint64_t>(e.id), 8);
      for (float bound : e.box) {
        uint32_t bits;
        std::memcpy(&bits, &bound, 4);
        put_be(out, bits, 4);
      }
      parent.box[0] = std::min(parent.box[0], e.box[0]);
      parent.box[1] = std::max(parent.box[1], e.box[1]);
      parent.box[2] = std::min(parent.box[2], e.box[2]);
      parent.box[3] = std::max(parent.box[3], e.box[3]);
      links.push({e.id, node});
    }
    out = blob.data();
    // The root alone carries the tree's depth.
    put_be(out, top ? static_cast<uint64_t>(depth) : 0, 2);
    put_be(out, held, 2);
    sqlite3_bind_int64(nodes.get(), 1, node);
    sqlite3_bind_blob(nodes.get(), 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    if (sqlite3_step(nodes.get()) != SQLITE_DONE) fail(db_, what);
    sqlite3_reset(nodes.get());
    above.push(parent);
  }
  // In the order of the table's key (fid or node), so that every row is
  // appended to its B-tree rather than put in the middle.
  links.finish();
  insert_links(depth == 0 ? rowid_table_ : parent_table_, links);
  above.finish();
  return above;
}

void GpkgSpatialIndex::finish() {
  const uint64_t count = features_.size();
  if (count > 0) {
    // Sort-tile-recursive: slices of whole nodes by x, then y within each.
    const uint64_t leaves = (count + capacity_ - 1) / capacity_;
    const auto slices = static_cast<uint64_t>(std::ceil(std::sqrt(double(leaves))));
    const uint64_t per_slice = (leaves + slices - 1) / slices * capacity_;
    features_.finish();
    // The features by x (ties in fid order: they come in it), read a slice
    // at a time and each sorted by y (ties as the slice has them).
    std::vector<Entry> slice;
    slice.reserve(static_cast<std::size_t>(std::min(per_slice, count)));
    std::size_t at = 0;
    const auto in_slices = [&](Entry& entry) {
      if (at == slice.size()) {
        slice.clear();
        at = 0;
        for (Entry e; slice.size() < per_slice && features_.next(e);) slice.push_back(e);
        std::stable_sort(slice.begin(), slice.end(), [](const Entry& a, const Entry& b) {
          return key_before(centre(a, 1), centre(b, 1));
        });
        if (slice.empty()) return false;
      }
      entry = slice[at++];
      return true;
    };
    Entries above = write_level(in_slices, count, 0);
    for (int depth = 1; above.size() > 1; ++depth) {
      Entries level = std::move(above);
      above = write_level([&](Entry& entry) { return level.next(entry); }, level.size(), depth);
    }
  }
  execute(insert_trigger_);
}

}  // namespace kep_host
