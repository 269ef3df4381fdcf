#include "region_stats.h"

#include <ogrsf_frmts.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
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
// Labels per thread at least in the passes over the label array.
constexpr std::size_t kMinLabelsPerPart = std::size_t{1} << 16;

// The table's band names and area, no region yet.
RegionTable table_frame(const RasterImage& raster) {
  RegionTable table;
  table.band_names = band_field_names(raster.bands);
  if (raster.georeference.has_geotransform) {
    const auto& t = raster.georeference.geotransform;
    table.has_area = true;
    table.pixel_area = std::fabs(t[1] * t[5] - t[2] * t[4]);
  }
  return table;
}

// The running sums of the regions: Welford's mean and sum of squared
// deviations per band, and the ground area where it varies by pixel. Made
// once table has its labels; sizes its columns.
struct RegionSums {
  RegionSums(RegionTable& table, const PixelAreas& areas)
      : table(table), areas(areas), B(table.band_names.size()) {
    const std::size_t R = table.labels.size();
    table.pixels.assign(R, 0);
    table.mean.assign(R * B, 0.0);
    table.stddev.resize(R * B);
    table.has_area_m2 = areas.kind() != PixelAreas::Kind::kNone;
    if (table.has_area_m2) table.area_m2.resize(R);
    m2.assign(R * B, 0.0);
    if (by_pixel()) area.assign(R, 0.0);
  }
  bool by_pixel() const {
    return areas.kind() == PixelAreas::Kind::kByRow || areas.kind() == PixelAreas::Kind::kByPixel;
  }

  // Adds the pixel at (row, column) of the image, whose samples lie at
  // samples[k * band_stride] for band k, to the sums of region.
  void add(uint32_t region, const double* samples, std::size_t band_stride, uint32_t row,
           uint32_t column) {
    const double n = static_cast<double>(++table.pixels[region]);
    for (std::size_t k = 0; k < B; ++k) {
      const double x = samples[k * band_stride];
      double& mean = table.mean[region * B + k];
      const double delta = x - mean;
      mean += delta / n;
      m2[region * B + k] += delta * (x - mean);
    }
    if (by_pixel()) area[region] += areas.at(row, column);
  }

  // The standard deviations and the areas in square metres of the regions
  // [begin, end).
  void finish(std::size_t begin, std::size_t end) {
    for (std::size_t region = begin; region < end; ++region) {
      for (std::size_t k = 0; k < B; ++k)
        table.stddev[region * B + k] =
            std::sqrt(m2[region * B + k] / static_cast<double>(table.pixels[region]));
      if (areas.kind() == PixelAreas::Kind::kConstant)
        table.area_m2[region] = static_cast<double>(table.pixels[region]) * areas.constant();
      else if (by_pixel())
        table.area_m2[region] = area[region];
    }
  }

  RegionTable& table;
  const PixelAreas& areas;
  const std::size_t B;
  std::vector<double> m2;    // sums of squared deviations
  std::vector<double> area;  // by_pixel(): the sums of the pixels' areas
};

bool ends_with_csv(const std::string& name) {
  return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".csv") == 0;
}

}  // namespace

std::vector<std::string> band_field_names(const std::vector<uint32_t>& bands) {
  std::vector<std::string> names;
  for (uint32_t band : bands) {
    std::string name = "b" + std::to_string(band);
    while (std::find(names.begin(), names.end(), name) != names.end()) name += "_";
    names.push_back(name);
  }
  return names;
}

long RegionTable::row_of(uint32_t label) const {
  const auto it = std::lower_bound(labels.begin(), labels.end(), label);
  return it != labels.end() && *it == label ? static_cast<long>(it - labels.begin()) : -1;
}

RegionTable region_table(const RasterImage& raster, const uint32_t* labels,
                         const std::string& input, const InputTrust& trust) {
  const uint32_t W = raster.width, H = raster.height;
  const std::size_t N = std::size_t{W} * H;
  const std::size_t B = raster.bands.size();
  RegionTable table = table_frame(raster);

  // Rows in ascending label order, and each label's row. A label is a pixel
  // index, or up to N once numbered from 1 (--relabel).
  std::vector<uint32_t> row(N + 1, kNoRow);
  for (std::size_t p = 0; p < N; ++p)
    if (labels[p] != kNoDataLabel) row[labels[p]] = 0;
  for (std::size_t label = 0; label <= N; ++label)
    if (row[label] == 0) {
      row[label] = static_cast<uint32_t>(table.labels.size());
      table.labels.push_back(static_cast<uint32_t>(label));
    }
  const PixelAreas areas(raster.georeference, H);
  RegionSums sums(table, areas);

  GdalErrorCollector errors(true);
  InputConfinement confinement(input, trust);
  SourceReader reader(raster, confinement, errors, "the region statistics", true);
  const uint32_t strip = strip_rows(raster, kRegionStripBytes);
  std::vector<double> samples(std::size_t{W} * strip * B);
  for (uint32_t y0 = 0; y0 < H; y0 += strip) {
    const uint32_t rows = std::min(strip, H - y0);
    const std::size_t count = std::size_t{W} * rows;
    reader.read(y0, rows, samples.data(), count);
    for (uint32_t y = 0; y < rows; ++y) {
      const std::size_t r = std::size_t{y0} + y;
      for (uint32_t c = 0; c < W; ++c) {
        const uint32_t label = labels[r + std::size_t{H} * c];
        if (label == kNoDataLabel) continue;
        sums.add(row[label], samples.data() + std::size_t{W} * y + c, count, y0 + y, c);
      }
    }
  }
  sums.finish(0, table.labels.size());
  return table;
}

namespace {

// Marks a label that a valid pixel has, before the labels get their rows.
constexpr uint32_t kPresent = kNoRow - 1;

// Each label's row in the table (kNoRow: no valid pixel has it) for the
// labels of N pixels (pixel indices, or 1..N once numbered: --relabel), on
// up to `threads` threads; the labels with a row, ascending, go to
// table_labels. A row is below N, so never kPresent.
std::unique_ptr<std::atomic<uint32_t>[]> region_rows(unsigned threads, const uint32_t* labels,
                                                     std::size_t pixels,
                                                     std::vector<uint32_t>& table_labels) {
  const std::size_t N = pixels + 1;  // the labels
  std::unique_ptr<std::atomic<uint32_t>[]> row(new std::atomic<uint32_t>[N]);
  kep::parallel_for(threads, N, kMinLabelsPerPart, [&](std::size_t b, std::size_t e) {
    for (std::size_t label = b; label < e; ++label)
      row[label].store(kNoRow, std::memory_order_relaxed);
  });
  // Threads may mark one label at once: each stores the same value.
  kep::parallel_for(threads, pixels, kMinLabelsPerPart, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p)
      if (labels[p] != kNoDataLabel && row[labels[p]].load(std::memory_order_relaxed) != kPresent)
        row[labels[p]].store(kPresent, std::memory_order_relaxed);
  });
  const unsigned parts = kep::part_count(N, threads, kMinLabelsPerPart);
  std::vector<std::size_t> first(parts + 1, 0);  // per part, its first row
  kep::run_parts(parts, [&](unsigned i) {
    for (std::size_t label = kep::part_begin(N, parts, i); label < kep::part_begin(N, parts, i + 1);
         ++label)
      first[i + 1] += row[label].load(std::memory_order_relaxed) == kPresent;
  });
  for (unsigned i = 0; i < parts; ++i) first[i + 1] += first[i];
  table_labels.resize(first[parts]);
  kep::run_parts(parts, [&](unsigned i) {
    std::size_t next = first[i];
    for (std::size_t label = kep::part_begin(N, parts, i); label < kep::part_begin(N, parts, i + 1);
         ++label)
      if (row[label].load(std::memory_order_relaxed) == kPresent) {
        row[label].store(static_cast<uint32_t>(next), std::memory_order_relaxed);
        table_labels[next++] = static_cast<uint32_t>(label);
      }
  });
  return row;
}

}  // namespace

RegionTable region_table(unsigned threads, const RasterImage& raster, const uint32_t* labels,
                         const std::string& input, const InputTrust& trust,
                         std::size_t strip_bytes) {
  const uint32_t W = raster.width, H = raster.height;
  const std::size_t N = std::size_t{W} * H;
  const std::size_t B = raster.bands.size();
  RegionTable table = table_frame(raster);
  const std::unique_ptr<std::atomic<uint32_t>[]> row =
      region_rows(threads, labels, N, table.labels);
  const std::size_t R = table.labels.size();
  const PixelAreas areas(raster.georeference, H);
  RegionSums sums(table, areas);

  // Worker w updates the regions of the blocks it owns, every one of a
  // region's pixels in row order as region_table does: the same operations
  // in the same order, so the same bits for any number of workers.
  const unsigned workers = kep::part_count(R, threads, kRegionBlock);
  std::vector<unsigned> block_owner((R + kRegionBlock - 1) / kRegionBlock);
  for (std::size_t block = 0; block < block_owner.size(); ++block)
    block_owner[block] = static_cast<unsigned>(block % workers);

  GdalErrorCollector errors(true);
  InputConfinement confinement(input, trust);
  std::vector<std::unique_ptr<SourceReader>> readers;
  const uint32_t strip = strip_rows(raster, strip_bytes);
  std::vector<double> samples(std::size_t{W} * strip * B);
  std::vector<uint32_t> regions(std::size_t{W} * strip);  // row-major: each pixel's row
  // Per reader part i and worker w, at i * workers + w: the pixels of the
  // part's rows whose regions w updates, in row order, with their samples
  // side by side, so that each worker reads its own pixels only (the
  // strip, read by every worker, would cross the memory bus as often).
  struct Owned {
    std::vector<uint32_t> pixels;  // index in the strip, row-major
    std::vector<double> samples;   // B per pixel
  };
  std::vector<Owned> owned(kep::part_count(strip, threads, kMinRowsPerReader) * workers);
  for (uint32_t y0 = 0; y0 < H; y0 += strip) {
    const uint32_t rows = std::min(strip, H - y0);
    const std::size_t count = std::size_t{W} * rows;
    // The strip read by several readers at once, each with the file open
    // for itself (a GDAL dataset serves one thread at a time); they are
    // opened here, under the confinement, and kept for the next strips.
    const unsigned parts = kep::part_count(rows, threads, kMinRowsPerReader);
    while (readers.size() < parts)
      readers.push_back(
          std::make_unique<SourceReader>(raster, confinement, errors, "the region statistics", true));
    kep::run_parts(parts, [&](unsigned i) {
      const uint32_t a = static_cast<uint32_t>(kep::part_begin(rows, parts, i));
      const uint32_t b = static_cast<uint32_t>(kep::part_begin(rows, parts, i + 1));
      readers[i]->read(y0 + a, b - a, samples.data() + std::size_t{W} * a, count);
      for (uint32_t c = 0; c < W; ++c) {
        const uint32_t* column = labels + std::size_t{H} * c + y0;
        for (uint32_t y = a; y < b; ++y)
          regions[std::size_t{W} * y + c] =
              column[y] == kNoDataLabel ? kNoRow : row[column[y]].load(std::memory_order_relaxed);
      }
      Owned* lists = owned.data() + std::size_t{i} * workers;
      for (unsigned w = 0; w < workers; ++w) {
        lists[w].pixels.clear();
        lists[w].samples.clear();
      }
      for (std::size_t k = std::size_t{W} * a; k < std::size_t{W} * b; ++k) {
        if (regions[k] == kNoRow) continue;
        Owned& list = lists[block_owner[regions[k] / kRegionBlock]];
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
  kep::parallel_for(threads, R, kRegionBlock,
                    [&](std::size_t b, std::size_t e) { sums.finish(b, e); });
  return table;
}

std::vector<RegionColumn> region_columns(const RegionTable& table) {
  std::vector<RegionColumn> columns = {{"label", true}, {"pixels", true}};
  if (table.has_area) columns.push_back({"area", false});
  if (table.has_area_m2) columns.push_back({"area_m2", false});
  for (const std::string& band : table.band_names) {
    columns.push_back({band + "_mean", false});
    columns.push_back({band + "_std", false});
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

// Writes rows features through GDAL's writer into layer of out, row r's
// values from fill(r, set) and its geometry from polygons (or none), in one
// transaction where the format has them. Throws Failure with GDAL's reason.
template <class Fill>
void write_features(GDALDataset& out, OGRLayer& layer, std::size_t rows,
                    const RegionPolygons* polygons, const Fill& fill, GdalErrorCollector& errors) {
  const bool transaction = out.StartTransaction() == OGRERR_NONE;
  // One feature, filled anew for every row.
  OGRFeature feature(layer.GetLayerDefn());
  for (std::size_t r = 0; r < rows; ++r) {
    feature.SetFID(OGRNullFID);
    fill(r, [&](int f, auto value) { feature.SetField(f, value); });
    if (polygons) feature.SetGeometryDirectly(polygons->polygon(r).release());
    if (layer.CreateFeature(&feature) != OGRERR_NONE)
      throw Failure(errors.message("GDAL reported a write error"));
  }
  if (transaction && out.CommitTransaction() != OGRERR_NONE)
    throw Failure(errors.message("GDAL reported a write error"));
}

}  // namespace

void write_region_layer(OutputSet& set, const std::string& path, const std::string& format, const char* what,
                        const RegionTable& table, const RegionPolygons* polygons,
                        const std::string& projection_wkt, unsigned threads) {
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
  const FastSqliteWrites fast_writes(polygons && polygons->size() >= kLargeLayer);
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
      OGRFieldDefn field(column.name.c_str(), column.integer ? OFTInteger : OFTReal);
      if (layer->CreateField(&field) != OGRERR_NONE)
        throw Failure(fail + errors.message("the field " + column.name + " cannot be created"));
    }
    // Row r's values to set(field, value), in the layer's order.
    const auto fill = [&](std::size_t r, const auto& set) {
      int f = 0;
      for_each_cell(
          table, r, [&](int value) { set(f++, value); }, [&](double value) { set(f++, value); });
    };
    try {
      if (bulk) {
        GpkgSpatialIndex index(*out, "regions", layer->GetGeometryColumn());
        if (out->StartTransaction() != OGRERR_NONE)
          throw Failure(errors.message("GDAL cannot start a transaction"));
        GpkgRows rows(*out, *layer);
        write_gpkg_rows(rows, index, polygons->size(), threads,
                        [&](std::size_t r, GpkgBatch& batch) {
                          batch.add([&](const auto& set) { fill(r, set); },
                                    [&](std::vector<unsigned char>& wkb, OGREnvelope& box) {
                                      polygons->wkb(r, wkb, box);
                                    });
                        });
        rows.finish();
        index.finish();
        if (out->CommitTransaction() != OGRERR_NONE)
          throw Failure(errors.message("GDAL reported a write error"));
      } else {
        write_features(*out, *layer, table.labels.size(), polygons, fill, errors);
      }
    } catch (const Failure& failure) {
      throw Failure(fail + failure.what());
    }
  }
  if (errors.failed()) throw Failure(fail + errors.message(""));
  if (csv_name && VSIRename(file.c_str(), temp.temp().c_str()) != 0)
    throw Failure(fail + std::strerror(errno));
}

}  // namespace kep_host
