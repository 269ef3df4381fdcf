#include "region_stats.h"

#include <ogrsf_frmts.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <type_traits>
#include <utility>

#include "base/parallel_for.h"
#include "failures.h"
#include "gdal_support.h"
#include "labels_writer.h"
#include "output_paths.h"
#include "gpkg_bulk.h"
#include "pixel_areas.h"
#include "region_csv.h"
#include "region_polygons.h"
#include "source_strips.h"

namespace kep_host {
namespace {

constexpr uint32_t kNoRow = std::numeric_limits<uint32_t>::max();
// Consecutive regions one thread updates: their sums share no cache line
// with another thread's but at the ends.
constexpr std::size_t kRegionBlock = 64;
// Rows one reader reads at least: fewer would cost more in opened files
// than the threads win.
constexpr std::size_t kMinRowsPerReader = 16;

// The table's band names and area, no region yet.
RegionTable table_frame(const RasterImage& raster, const LabelRows& labels,
                        const PixelAreas& areas) {
  return region_frame(labels.wide(), raster.georeference, areas, band_field_names(raster.bands));
}

// The NoData label of labels.
uint64_t nodata_of(const LabelRows& labels) {
  return labels.wide() ? kNoDataLabel64 : kNoDataLabel;
}

// Fills table's rows, ascending by label, from the sums of the regions
// whose labels are region_labels (by region), on up to `threads` threads.
void finish_table(RegionTable& table, const RegionSums& sums,
                  const std::vector<uint64_t>& region_labels, unsigned threads) {
  const std::size_t R = region_labels.size();
  std::vector<uint32_t> order(R);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return region_labels[a] < region_labels[b]; });
  resize_rows(table, R);
  kep::parallel_for(threads, R, kRegionBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t row = b; row < e; ++row) {
      table.labels[row] = region_labels[order[row]];
      sums.finish(table, row, order[row]);
    }
  });
}

// The regions' numbers by their labels, given as the labels are first met:
// an open-addressing table of twice as many places as labels or more.
class LabelSlots {
 public:
  // The region of label, or kNoRow.
  uint32_t find(uint64_t label) const {
    if (keys_.empty()) return kNoRow;
    for (std::size_t i = place(label);; i = (i + 1) & mask_) {
      if (slots_[i] == kNoRow || keys_[i] == label) return slots_[i];
    }
  }
  // Adds label, the next region, unless it has one.
  void add(uint64_t label) {
    if (find(label) != kNoRow) return;
    if ((labels_.size() + 1) * 2 > keys_.size()) grow();
    insert(label, static_cast<uint32_t>(labels_.size()));
    labels_.push_back(label);
  }
  // The labels by region.
  const std::vector<uint64_t>& labels() const { return labels_; }

 private:
  std::size_t place(uint64_t label) const {
    return static_cast<std::size_t>((label * 0x9E3779B97F4A7C15ull) >> 20) & mask_;
  }
  void insert(uint64_t label, uint32_t slot) {
    std::size_t i = place(label);
    while (slots_[i] != kNoRow) i = (i + 1) & mask_;
    keys_[i] = label;
    slots_[i] = slot;
  }
  void grow() {
    const std::size_t size = std::max<std::size_t>(1024, keys_.size() * 2);
    keys_.assign(size, 0);
    slots_.assign(size, kNoRow);
    mask_ = size - 1;
    for (std::size_t slot = 0; slot < labels_.size(); ++slot)
      insert(labels_[slot], static_cast<uint32_t>(slot));
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> slots_;
  std::size_t mask_ = 0;
  std::vector<uint64_t> labels_;
};

bool ends_with_csv(const std::string& name) {
  return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".csv") == 0;
}

}  // namespace

void RegionSums::grow(std::size_t regions) {
  pixels_.resize(regions, 0);
  mean_.resize(regions * B_, 0.0);
  m2_.resize(regions * B_, 0.0);
  if (by_pixel()) area_.resize(regions, 0.0);
}

void RegionSums::clear(std::size_t region) {
  pixels_[region] = 0;
  std::fill_n(mean_.begin() + static_cast<std::ptrdiff_t>(region * B_), B_, 0.0);
  std::fill_n(m2_.begin() + static_cast<std::ptrdiff_t>(region * B_), B_, 0.0);
  if (by_pixel()) area_[region] = 0;
}

void RegionSums::finish(RegionTable& table, std::size_t row, std::size_t region) const {
  table.pixels[row] = pixels_[region];
  for (std::size_t k = 0; k < B_; ++k) {
    table.mean[row * B_ + k] = mean_[region * B_ + k];
    table.stddev[row * B_ + k] =
        std::sqrt(m2_[region * B_ + k] / static_cast<double>(pixels_[region]));
  }
  if (areas_.kind() == PixelAreas::Kind::kConstant)
    table.area_m2[row] = static_cast<double>(pixels_[region]) * areas_.constant();
  else if (by_pixel())
    table.area_m2[row] = area_[region];
}

RegionTable region_frame(bool wide_labels, const Georeference& georeference,
                         const PixelAreas& areas, std::vector<std::string> band_names) {
  RegionTable table;
  table.band_names = std::move(band_names);
  table.wide_labels = wide_labels;
  if (georeference.has_geotransform) {
    const auto& t = georeference.geotransform;
    table.has_area = true;
    table.pixel_area = std::fabs(t[1] * t[5] - t[2] * t[4]);
  }
  table.has_area_m2 = areas.kind() != PixelAreas::Kind::kNone;
  return table;
}

void resize_rows(RegionTable& table, std::size_t rows) {
  const std::size_t B = table.band_names.size();
  table.labels.resize(rows);
  table.pixels.resize(rows);
  table.mean.resize(rows * B);
  table.stddev.resize(rows * B);
  if (table.has_area_m2) table.area_m2.resize(rows);
}

void copy_row(RegionTable& table, std::size_t row, const RegionTable& from, std::size_t from_row) {
  const std::size_t B = table.band_names.size();
  table.labels[row] = from.labels[from_row];
  table.pixels[row] = from.pixels[from_row];
  std::copy_n(from.mean.begin() + static_cast<std::ptrdiff_t>(from_row * B), B,
              table.mean.begin() + static_cast<std::ptrdiff_t>(row * B));
  std::copy_n(from.stddev.begin() + static_cast<std::ptrdiff_t>(from_row * B), B,
              table.stddev.begin() + static_cast<std::ptrdiff_t>(row * B));
  if (table.has_area_m2) table.area_m2[row] = from.area_m2[from_row];
}

void append_rows(RegionTable& table, const RegionTable& from) {
  const std::size_t at = table.labels.size(), rows = from.labels.size();
  resize_rows(table, at + rows);
  for (std::size_t r = 0; r < rows; ++r) copy_row(table, at + r, from, r);
}

namespace {

// The runs of `width` values of values put in order: run r becomes run order[r].
template <class T>
void permute(std::vector<T>& values, const std::vector<std::size_t>& order, std::size_t width) {
  std::vector<T> permuted(values.size());
  for (std::size_t r = 0; r < order.size(); ++r)
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(order[r] * width), width,
                permuted.begin() + static_cast<std::ptrdiff_t>(r * width));
  values = std::move(permuted);
}

}  // namespace

void sort_by_label(RegionTable& table) {
  std::vector<std::size_t> order(table.labels.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return table.labels[a] < table.labels[b]; });
  const std::size_t B = table.band_names.size();
  permute(table.labels, order, 1);
  permute(table.pixels, order, 1);
  permute(table.mean, order, B);
  permute(table.stddev, order, B);
  if (table.has_area_m2) permute(table.area_m2, order, 1);
}

SourceSamples::SourceSamples(const RasterImage& raster, const std::string& input,
                             const InputTrust& trust, unsigned threads)
    : width_(raster.width),
      band_names_(band_field_names(raster.bands)),
      errors_(std::make_unique<GdalErrorCollector>(true)),
      confinement_(std::make_unique<InputConfinement>(input, trust)) {
  // No more readers than parts of kMinRowsPerReader rows the image has.
  const std::size_t readers =
      std::clamp<std::size_t>(raster.height / kMinRowsPerReader, 1, std::max(threads, 1u));
  for (std::size_t i = 0; i < readers; ++i)
    readers_.push_back(std::make_unique<SourceReader>(raster, *confinement_, *errors_,
                                                      "the region statistics", true));
}

SourceSamples::~SourceSamples() {
  readers_.clear();  // before the confinement they were opened under
}

void SourceSamples::read(uint32_t y0, uint32_t rows, double* out, std::size_t band_stride) {
  const auto readers = static_cast<unsigned>(readers_.size());
  const unsigned parts = kep::part_count(rows, readers, kMinRowsPerReader);
  kep::run_parts(parts, [&](unsigned i) {
    const auto a = static_cast<uint32_t>(kep::part_begin(rows, parts, i));
    const auto b = static_cast<uint32_t>(kep::part_begin(rows, parts, i + 1));
    readers_[i]->read(y0 + a, b - a, out + std::size_t{width_} * a, band_stride);
  });
}

std::vector<std::string> band_field_names(const std::vector<uint32_t>& bands) {
  std::vector<std::string> names;
  for (uint32_t band : bands) {
    std::string name = "b" + std::to_string(band);
    while (std::find(names.begin(), names.end(), name) != names.end()) name += "_";
    names.push_back(name);
  }
  return names;
}

long RegionTable::row_of(uint64_t label) const {
  const auto it = std::lower_bound(labels.begin(), labels.end(), label);
  return it != labels.end() && *it == label ? static_cast<long>(it - labels.begin()) : -1;
}

RegionTable region_table(const RasterImage& raster, LabelRows& labels, const std::string& input,
                         const InputTrust& trust) {
  const uint32_t W = raster.width, H = raster.height;
  const std::size_t B = raster.bands.size();
  const uint64_t nodata = nodata_of(labels);
  const PixelAreas areas(raster.georeference, H);
  RegionTable table = table_frame(raster, labels, areas);
  RegionSums sums(B, areas);
  std::map<uint64_t, uint32_t> regions;
  std::vector<uint64_t> region_labels;

  GdalErrorCollector errors(true);
  InputConfinement confinement(input, trust);
  SourceReader reader(raster, confinement, errors, "the region statistics", true);
  const uint32_t strip = strip_rows(raster, kRegionStripBytes);
  std::vector<double> samples(std::size_t{W} * strip * B);
  std::vector<uint64_t> strip_labels(std::size_t{W} * strip);
  for (uint32_t y0 = 0; y0 < H; y0 += strip) {
    const uint32_t rows = std::min(strip, H - y0);
    const std::size_t count = std::size_t{W} * rows;
    reader.read(y0, rows, samples.data(), count);
    labels.read(y0, rows, strip_labels.data());
    for (std::size_t k = 0; k < count; ++k) {
      const uint64_t label = strip_labels[k];
      if (label == nodata) continue;
      const auto [it, added] = regions.emplace(label, static_cast<uint32_t>(region_labels.size()));
      if (added) {
        region_labels.push_back(label);
        sums.grow(region_labels.size());
      }
      sums.add(it->second, samples.data() + k, count, y0 + static_cast<uint32_t>(k / W),
               static_cast<uint32_t>(k % W));
    }
  }
  finish_table(table, sums, region_labels, 1);
  return table;
}

RegionTable region_table(unsigned threads, const RasterImage& raster, LabelRows& labels,
                         const std::string& input, const InputTrust& trust,
                         std::size_t strip_bytes) {
  threads = std::max(threads, 1u);
  const uint32_t W = raster.width, H = raster.height;
  const std::size_t B = raster.bands.size();
  const uint64_t nodata = nodata_of(labels);
  const PixelAreas areas(raster.georeference, H);
  RegionTable table = table_frame(raster, labels, areas);
  RegionSums sums(B, areas);
  LabelSlots slots;

  // Worker w updates the regions of the blocks it owns, every one of a
  // region's pixels in row order as region_table does: the same operations
  // in the same order, so the same bits for any number of workers.
  const unsigned workers = threads;
  const auto owner = [&](uint32_t region) {
    return static_cast<unsigned>(region / kRegionBlock % workers);
  };

  GdalErrorCollector errors(true);
  InputConfinement confinement(input, trust);
  std::vector<std::unique_ptr<SourceReader>> readers;
  const uint32_t strip = strip_rows(raster, strip_bytes);
  std::vector<double> samples(std::size_t{W} * strip * B);
  std::vector<uint64_t> strip_labels(std::size_t{W} * strip);
  std::vector<uint32_t> regions(std::size_t{W} * strip);  // row-major: each pixel's region
  // Per reader part i and worker w, at i * workers + w: the pixels of the
  // part's rows whose regions w updates, in row order, with their samples
  // side by side, so that each worker reads its own pixels only (the
  // strip, read by every worker, would cross the memory bus as often).
  struct Owned {
    std::vector<uint32_t> pixels;  // index in the strip, row-major
    std::vector<double> samples;   // B per pixel
  };
  const unsigned max_parts = kep::part_count(strip, threads, kMinRowsPerReader);
  std::vector<Owned> owned(std::size_t{max_parts} * workers);
  std::vector<std::vector<uint64_t>> met(max_parts);  // per part, its labels not yet numbered
  for (uint32_t y0 = 0; y0 < H; y0 += strip) {
    const uint32_t rows = std::min(strip, H - y0);
    const std::size_t count = std::size_t{W} * rows;
    labels.read(y0, rows, strip_labels.data());
    // The strip read by several readers at once, each with the file open
    // for itself (a GDAL dataset serves one thread at a time); they are
    // opened here, under the confinement, and kept for the next strips.
    const unsigned parts = kep::part_count(rows, threads, kMinRowsPerReader);
    while (readers.size() < parts)
      readers.push_back(
          std::make_unique<SourceReader>(raster, confinement, errors, "the region statistics", true));
    const auto part_pixels = [&](unsigned i, std::size_t& a, std::size_t& b) {
      a = std::size_t{W} * kep::part_begin(rows, parts, i);
      b = std::size_t{W} * kep::part_begin(rows, parts, i + 1);
    };
    kep::run_parts(parts, [&](unsigned i) {
      const auto a = static_cast<uint32_t>(kep::part_begin(rows, parts, i));
      const auto b = static_cast<uint32_t>(kep::part_begin(rows, parts, i + 1));
      readers[i]->read(y0 + a, b - a, samples.data() + std::size_t{W} * a, count);
      met[i].clear();
      uint64_t previous = nodata;
      for (std::size_t k = std::size_t{W} * a; k < std::size_t{W} * b; ++k) {
        const uint64_t label = strip_labels[k];
        if (label == nodata || label == previous) continue;
        previous = label;
        if (slots.find(label) == kNoRow) met[i].push_back(label);
      }
    });
    // The new labels numbered in the order they are met (any order would do).
    for (unsigned i = 0; i < parts; ++i)
      for (uint64_t label : met[i]) slots.add(label);
    sums.grow(slots.labels().size());
    kep::run_parts(parts, [&](unsigned i) {
      std::size_t a, b;
      part_pixels(i, a, b);
      Owned* lists = owned.data() + std::size_t{i} * workers;
      for (unsigned w = 0; w < workers; ++w) {
        lists[w].pixels.clear();
        lists[w].samples.clear();
      }
      uint64_t previous = nodata;
      uint32_t region = kNoRow;
      for (std::size_t k = a; k < b; ++k) {
        const uint64_t label = strip_labels[k];
        if (label != previous) region = label == nodata ? kNoRow : slots.find(label);
        previous = label;
        regions[k] = region;
        if (region == kNoRow) continue;
        Owned& list = lists[owner(region)];
        list.pixels.push_back(static_cast<uint32_t>(k));
        for (std::size_t band = 0; band < B; ++band)
          list.samples.push_back(samples[band * count + k]);
      }
    });
    kep::run_parts(workers, [&](unsigned w) {
      for (unsigned i = 0; i < parts; ++i) {
        const Owned& list = owned[std::size_t{i} * workers + w];
        for (std::size_t j = 0; j < list.pixels.size(); ++j) {
          const uint32_t k = list.pixels[j];
          const double* x = list.samples.data() + j * B;
          if (sums.by_pixel())
            sums.add(regions[k], x, 1, y0 + k / W, k % W);
          else
            sums.add(regions[k], x, 1, 0, 0);
        }
      }
    });
  }
  finish_table(table, sums, slots.labels(), threads);
  return table;
}

std::vector<RegionColumn> region_columns(const RegionTable& table) {
  using Kind = RegionColumn::Kind;
  std::vector<RegionColumn> columns = {
      {"label", table.wide_labels ? Kind::kInteger64 : Kind::kInteger}, {"pixels", Kind::kInteger}};
  if (table.has_area) columns.push_back({"area", Kind::kReal});
  if (table.has_area_m2) columns.push_back({"area_m2", Kind::kReal});
  for (const std::string& band : table.band_names) {
    columns.push_back({band + "_mean", Kind::kReal});
    columns.push_back({band + "_std", Kind::kReal});
  }
  return columns;
}

namespace {

// Features from which a layer of polygons counts as large.
constexpr std::size_t kLargeLayer = 50000;

// GDAL's SQLite settings for this thread while a layer is written, each
// unless --config gave it: no waiting for the disk and no rollback journal
// (the file is a temporary one, renamed only once complete, so a crash
// leaves no user's file half written); and for a large layer, pages of
// 64 KiB: most rows then fit in one page, and the file is written in a
// sixteenth of the writes (a small file would grow by a page per table).
class FastSqliteWrites {
 public:
  explicit FastSqliteWrites(bool large) {
    set("OGR_SQLITE_SYNCHRONOUS", "OFF");
    set("OGR_SQLITE_JOURNAL", "OFF");
    if (large) set("OGR_SQLITE_PRAGMA", "page_size=65536");
  }
  ~FastSqliteWrites() {
    for (const char* key : set_) CPLSetThreadLocalConfigOption(key, nullptr);
  }
  FastSqliteWrites(const FastSqliteWrites&) = delete;
  FastSqliteWrites& operator=(const FastSqliteWrites&) = delete;

 private:
  void set(const char* key, const char* value) {
    if (CPLGetConfigOption(key, nullptr)) return;
    CPLSetThreadLocalConfigOption(key, value);
    set_.push_back(key);
  }
  std::vector<const char*> set_;
};

// Writes a feature per row through GDAL's writer into layer of out, row r
// of a table's values from fill(table, r, set): the rows of table, or those
// of polygons with their geometries as their regions close; in one
// transaction where the format has them. Throws Failure with GDAL's reason.
template <class Fill>
void write_features(GDALDataset& out, OGRLayer& layer, const RegionTable& table,
                    RegionPolygons* polygons, const Fill& fill, GdalErrorCollector& errors,
                    RegionTable* written) {
  const bool transaction = out.StartTransaction() == OGRERR_NONE;
  // One feature, filled anew for every row.
  OGRFeature feature(layer.GetLayerDefn());
  const auto write = [&](const RegionTable& rows, std::size_t r, const RegionRings* rings) {
    feature.SetFID(OGRNullFID);
    fill(rows, r, [&](int f, auto value) {
      if constexpr (std::is_same_v<decltype(value), int64_t>)
        feature.SetField(f, static_cast<GIntBig>(value));
      else
        feature.SetField(f, value);
    });
    if (rings) feature.SetGeometryDirectly(polygons->polygon(*rings).release());
    if (layer.CreateFeature(&feature) != OGRERR_NONE)
      throw Failure(errors.message("GDAL reported a write error"));
  };
  if (polygons)
    polygons->trace_batches([&](const RegionBatch& closed) {
      for (std::size_t r = 0; r < closed.rings.size(); ++r)
        write(closed.table, r, closed.rings[r]);
      if (written) append_rows(*written, closed.table);
    });
  else
    for (std::size_t r = 0; r < table.labels.size(); ++r) write(table, r, nullptr);
  if (transaction && out.CommitTransaction() != OGRERR_NONE)
    throw Failure(errors.message("GDAL reported a write error"));
}

// Writes the layer of write_region_layer: the rows of table (without
// polygons) or those polygons traces, whose columns table has (with
// polygons); `regions` the count of regions or more (a large layer's pages
// are chosen before the first is written). The polygons' rows are appended
// to written (unless null) as they are written; a GeoPackage's spatial
// index holds index_memory bytes at most.
void write_layer(OutputSet& set, const std::string& path, const std::string& format,
                 const char* what, const RegionTable& table, RegionPolygons* polygons,
                 std::size_t regions, const std::string& projection_wkt, unsigned threads,
                 RegionTable* written, std::size_t index_memory) {
  const std::string fail = std::string("cannot write ") + what + " " + path + ": ";
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(format.c_str());
  if (!driver) throw Failure(fail + "GDAL lacks the " + format + " driver");
  TemporaryOutput& temp = set.add(path, what);
  if (format == "CSV" && !polygons) {
    // kep-host's own CSV writer takes no format options, so a rehearsal in
    // memory has nothing to try.
    if (!temp.in_memory()) write_region_csv(temp.temp(), path, what, table, threads);
    return;
  }
  // GDAL's CSV writer makes a folder of one file per layer for a name that
  // does not end in .csv: the table is made as NAME.csv and renamed.
  const bool csv_name = format == "CSV" && !ends_with_csv(temp.temp());
  const std::string file = csv_name ? temp.temp() + ".csv" : temp.temp();
  GdalErrorCollector errors(true);
  const FastSqliteWrites fast_writes(polygons && regions >= kLargeLayer);
  {
    DatasetPtr out(driver->Create(file.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!out) throw Failure(fail + errors.message("the " + format + " driver failed"));
    OGRSpatialReference srs;
    const bool has_srs = polygons && !projection_wkt.empty() &&
                         srs.importFromWkt(projection_wkt.c_str()) == OGRERR_NONE;
    // The polygons' coordinates come from the geotransform: x east, y north.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // GDAL's CSV writer quotes integers by default ("1446"), so that
    // spreadsheets and readers take the labels and counts for text; the
    // .csvt beside it tells readers the columns' types.
    const char* csv_options[] = {"STRING_QUOTING=IF_NEEDED", "CREATE_CSVT=YES", nullptr};
    // A GeoPackage of polygons is filled in bulk (gpkg_bulk.h).
    const bool bulk = polygons && format == "GPKG" && gpkg_connection(*out) != nullptr;
    const char* gpkg_options[] = {"SPATIAL_INDEX=NO", nullptr};
    OGRLayer* layer = out->CreateLayer("regions", has_srs ? &srs : nullptr,
                                       polygons ? wkbMultiPolygon : wkbNone,
                                       format == "CSV" ? const_cast<char**>(csv_options)
                                       : bulk          ? const_cast<char**>(gpkg_options)
                                                       : nullptr);
    if (!layer) throw Failure(fail + errors.message("the layer cannot be created"));
    for (const RegionColumn& column : region_columns(table)) {
      OGRFieldDefn field(column.name.c_str(),
                         column.kind == RegionColumn::Kind::kInteger     ? OFTInteger
                         : column.kind == RegionColumn::Kind::kInteger64 ? OFTInteger64
                                                                         : OFTReal);
      if (layer->CreateField(&field) != OGRERR_NONE)
        throw Failure(fail + errors.message("the field " + column.name + " cannot be created"));
    }
    // Row r of rows' values to set(field, value), in the layer's order.
    const auto fill = [](const RegionTable& rows, std::size_t r, const auto& set) {
      int f = 0;
      for_each_cell(
          rows, r, [&](int64_t value) { set(f++, value); },
          [&](double value) { set(f++, value); });
    };
    try {
      if (bulk) {
        // The index's scratch files go in the file's private folder.
        GpkgSpatialIndex index(*out, "regions", layer->GetGeometryColumn(),
                               std::filesystem::path(temp.temp()).parent_path().string(),
                               index_memory);
        if (out->StartTransaction() != OGRERR_NONE)
          throw Failure(errors.message("GDAL cannot start a transaction"));
        GpkgRows rows(*out, *layer);
        // Each strip's regions made into rows on the threads while the
        // strip before is inserted.
        std::vector<GpkgBatch> made[kRegionBatchBuffers];
        std::size_t used[kRegionBatchBuffers] = {};
        const auto make = [&](const RegionBatch& closed) {
          used[closed.buffer] = make_gpkg_rows(
              rows, closed.rings.size(), threads, made[closed.buffer],
              [&](std::size_t i, GpkgBatch& batch) {
                batch.add([&](const auto& set) { fill(closed.table, i, set); },
                          [&](std::vector<unsigned char>& wkb, OGREnvelope& box) {
                            polygons->wkb(*closed.rings[i], wkb, box);
                          });
              });
        };
        polygons->trace_batches(
            [&](const RegionBatch& closed) {
              insert_gpkg_rows(rows, index, made[closed.buffer], used[closed.buffer]);
              if (written) append_rows(*written, closed.table);
            },
            make);
        rows.finish();
        index.finish();
        if (out->CommitTransaction() != OGRERR_NONE)
          throw Failure(errors.message("GDAL reported a write error"));
      } else {
        write_features(*out, *layer, table, polygons, fill, errors, written);
      }
    } catch (const Failure& failure) {
      throw Failure(fail + failure.what());
    }
  }
  if (errors.failed()) throw Failure(fail + errors.message(""));
  if (csv_name && VSIRename(file.c_str(), temp.temp().c_str()) != 0)
    throw Failure(fail + std::strerror(errno));
}

}  // namespace

void write_region_layer(OutputSet& set, const std::string& path, const std::string& format,
                        const char* what, const RegionTable& table, unsigned threads) {
  write_layer(set, path, format, what, table, nullptr, table.labels.size(), "", threads,
              nullptr, kSpatialIndexMemory);
}

void write_region_polygons(OutputSet& set, const std::string& path, const std::string& format,
                           const char* what, RegionPolygons& polygons, std::size_t regions,
                           const std::string& projection_wkt, unsigned threads,
                           RegionTable* rows, std::size_t index_memory) {
  write_layer(set, path, format, what, polygons.frame(), &polygons, regions, projection_wkt,
              threads, rows, index_memory);
}

}  // namespace kep_host
