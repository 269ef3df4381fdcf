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
        sqlite3_bind_int(statement, parameter++, cell.integer_value);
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
                                   const std::string& column)
    : dataset_(dataset), db_(gpkg_connection(dataset)) {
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

void GpkgSpatialIndex::insert_pairs(const std::string& table,
                                    const std::vector<std::pair<int64_t, int64_t>>& pairs) {
  constexpr std::size_t kPairsPerStatement = 256;
  const auto statement = [&](std::size_t rows) {
    std::string sql = "INSERT INTO " + table + " VALUES ";
    for (std::size_t j = 0; j < rows; ++j) sql += j ? ", (?, ?)" : "(?, ?)";
    return prepared(db_, sql, "the spatial index cannot be written");
  };
  const Statement full = statement(kPairsPerStatement);
  for (std::size_t begin = 0; begin < pairs.size(); begin += kPairsPerStatement) {
    const std::size_t rows = std::min(kPairsPerStatement, pairs.size() - begin);
    const Statement tail = rows < kPairsPerStatement ? statement(rows) : Statement();
    sqlite3_stmt* insert = tail ? tail.get() : full.get();
    for (std::size_t j = 0; j < rows; ++j) {
      sqlite3_bind_int64(insert, static_cast<int>(2 * j + 1), pairs[begin + j].first);
      sqlite3_bind_int64(insert, static_cast<int>(2 * j + 2), pairs[begin + j].second);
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
    features_.push_back({fid++,
                         {rounded(box.MinX, true), rounded(box.MaxX, false),
                          rounded(box.MinY, true), rounded(box.MaxY, false)}});
}

std::vector<GpkgSpatialIndex::Entry> GpkgSpatialIndex::write_level(
    const std::vector<Entry>& entries, int depth, bool top) {
  const std::string what = "the spatial index cannot be written";
  const Statement nodes(
      prepared(db_, "INSERT OR REPLACE INTO " + node_table_ + " VALUES (?, ?)", what));
  std::vector<std::pair<int64_t, int64_t>> links;  // (entry, its node)
  links.reserve(entries.size());
  std::vector<Entry> above;
  std::vector<unsigned char> blob(node_bytes_);
  for (std::size_t begin = 0; begin < entries.size(); begin += capacity_) {
    const std::size_t end = std::min(entries.size(), begin + capacity_);
    const int64_t node = top ? 1 : next_node_++;
    Entry parent{node, entries[begin].box};
    std::fill(blob.begin(), blob.end(), 0);
    unsigned char* out = blob.data();
    // The root alone carries the tree's depth.
    put_be(out, top ? static_cast<uint64_t>(depth) : 0, 2);
    put_be(out, end - begin, 2);
    for (std::size_t i = begin; i < end; ++i) {
      const Entry& e = entries[i];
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
      links.emplace_back(e.id, node);
    }
    sqlite3_bind_int64(nodes.get(), 1, node);
    sqlite3_bind_blob(nodes.get(), 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    if (sqlite3_step(nodes.get()) != SQLITE_DONE) fail(db_, what);
    sqlite3_reset(nodes.get());
    above.push_back(parent);
  }
  // In the order of the table's key (fid or node), so that every row is
  // appended to its B-tree rather than put in the middle.
  std::sort(links.begin(), links.end());
  insert_pairs(depth == 0 ? rowid_table_ : parent_table_, links);
  return above;
}

void GpkgSpatialIndex::finish() {
  if (!features_.empty()) {
    // Sort-tile-recursive: slices of whole nodes by x, then y within each.
    const auto centre = [](const Entry& e, int axis) {
      return double{e.box[2 * axis]} + double{e.box[2 * axis + 1]};
    };
    const std::size_t leaves = (features_.size() + capacity_ - 1) / capacity_;
    const auto slices = static_cast<std::size_t>(std::ceil(std::sqrt(double(leaves))));
    const std::size_t per_slice = (leaves + slices - 1) / slices * capacity_;
    std::stable_sort(features_.begin(), features_.end(), [&](const Entry& a, const Entry& b) {
      return centre(a, 0) < centre(b, 0);
    });
    for (std::size_t s = 0; s < features_.size(); s += per_slice)
      std::stable_sort(features_.begin() + static_cast<std::ptrdiff_t>(s),
                       features_.begin() + static_cast<std::ptrdiff_t>(
                                               std::min(features_.size(), s + per_slice)),
                       [&](const Entry& a, const Entry& b) { return centre(a, 1) < centre(b, 1); });
    std::vector<Entry> level = std::move(features_);
    for (int depth = 0;; ++depth) {
      const bool top = level.size() <= capacity_;
      level = write_level(level, depth, top);
      if (top) break;
    }
  }
  execute(insert_trigger_);
}

}  // namespace kep_host
