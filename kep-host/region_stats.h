// The table of regions kep-host writes beside the plug-in's files: per label
// its valid pixel count, its area and, per band, the mean and standard
// deviation of the input's own samples in physical units (read again from
// the file: the plug-in rescales the host image in place; each band's scale
// and offset applied). Written as a table without geometry (--stats) or with
// the regions' polygons (--polygons, see region_polygons.h).
#pragma once

#include <ogr_geometry.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gdal_support.h"
#include "georeference.h"
#include "input_guard.h"
#include "label_rows.h"
#include "output_paths.h"
#include "pixel_areas.h"
#include "raster_reader.h"
#include "source_strips.h"

namespace kep_host {

class RegionPolygons;

struct RegionTable {
  std::vector<uint64_t> labels;  // ascending: every label with a valid pixel
  bool wide_labels = false;      // the labels need 64 bits (LabelRows::wide)
  std::vector<uint64_t> pixels;  // per region, its valid pixels
  std::vector<std::string> band_names;  // the columns' band names, e.g. "b3"
  // Per region r and band k at r * bands + k: the mean and the population
  // standard deviation (divided by the count) of the valid samples.
  std::vector<double> mean, stddev;
  bool has_area = false;  // the source is georeferenced
  double pixel_area = 0;  // in the CRS's units, |det| of the geotransform
  // The area in square metres is known: the CRS has a unit of length or
  // angle (see pixel_areas.h). Then area_m2 holds it per region.
  bool has_area_m2 = false;
  std::vector<double> area_m2;
  // Row of a label in the table, or -1.
  long row_of(uint64_t label) const;
};

// A column of the table as written: its name and what it holds.
struct RegionColumn {
  enum class Kind { kInteger, kInteger64, kReal };
  std::string name;
  Kind kind;
};

// The columns of table in order: label, pixels, area (when georeferenced),
// area_m2 (when known), then per band <band>_mean and <band>_std. The
// label is a 64-bit integer when the labels are wide.
std::vector<RegionColumn> region_columns(const RegionTable& table);

// Calls integer(value) (an int64_t) or real(value) for each cell of row r
// of table, in the order of region_columns. Counts are below 2^31 (the
// plug-in segments fewer pixels), labels too unless wide.
template <class Integer, class Real>
void for_each_cell(const RegionTable& table, std::size_t r, Integer&& integer, Real&& real) {
  integer(static_cast<int64_t>(table.labels[r]));
  integer(static_cast<int64_t>(table.pixels[r]));
  if (table.has_area) real(static_cast<double>(table.pixels[r]) * table.pixel_area);
  if (table.has_area_m2) real(table.area_m2[r]);
  const std::size_t B = table.band_names.size();
  for (std::size_t k = 0; k < B; ++k) {
    real(table.mean[r * B + k]);
    real(table.stddev[r * B + k]);
  }
}

// The running sums of regions by number: Welford's mean and sum of squared
// deviations per band, and the ground area where it varies by pixel.
class RegionSums {
 public:
  RegionSums(std::size_t bands, const PixelAreas& areas) : areas_(areas), B_(bands) {}
  bool by_pixel() const {
    return areas_.kind() == PixelAreas::Kind::kByRow ||
           areas_.kind() == PixelAreas::Kind::kByPixel;
  }
  // Room for the regions [0, regions), the new ones empty.
  void grow(std::size_t regions);
  // Region's sums emptied, for another region.
  void clear(std::size_t region);

  // Adds the pixel at (row, column) of the image, whose samples lie at
  // samples[k * band_stride] for band k, to the sums of region.
  void add(std::size_t region, const double* samples, std::size_t band_stride, uint32_t row,
           uint32_t column) {
    const double n = static_cast<double>(++pixels_[region]);
    for (std::size_t k = 0; k < B_; ++k) {
      const double x = samples[k * band_stride];
      double& m = mean_[region * B_ + k];
      const double delta = x - m;
      m += delta / n;
      m2_[region * B_ + k] += delta * (x - m);
    }
    if (by_pixel()) area_[region] += areas_.at(row, column);
  }

  // Row `row` of table (which has it) from the sums of region: its count,
  // means, standard deviations and area in square metres.
  void finish(RegionTable& table, std::size_t row, std::size_t region) const;

 private:
  const PixelAreas& areas_;
  const std::size_t B_;
  std::vector<uint64_t> pixels_;
  std::vector<double> mean_;
  std::vector<double> m2_;    // sums of squared deviations
  std::vector<double> area_;  // by_pixel(): the sums of the pixels' areas
};

// A table's columns without rows: for labels (wide or not) placed by
// georeference, with the areas and the band names given.
RegionTable region_frame(bool wide_labels, const Georeference& georeference,
                         const PixelAreas& areas, std::vector<std::string> band_names);

// Makes table hold `rows` rows (the new ones zero).
void resize_rows(RegionTable& table, std::size_t rows);

// Row `from_row` of from copied into row `row` of table (which has it).
void copy_row(RegionTable& table, std::size_t row, const RegionTable& from, std::size_t from_row);

// The rows of from appended to table (of the same columns).
void append_rows(RegionTable& table, const RegionTable& from);

// Puts table's rows in ascending order of label (a column at a time).
void sort_by_label(RegionTable& table);

// The bands' samples the statistics read, a strip of rows at a time.
class RegionSamples {
 public:
  virtual ~RegionSamples() = default;
  // The columns' band names, one per band.
  virtual const std::vector<std::string>& band_names() const = 0;
  // Band k's samples of the rows [y0, y0 + rows), row-major, at
  // out + k * band_stride. Throws Failure.
  virtual void read(uint32_t y0, uint32_t rows, double* out, std::size_t band_stride) = 0;
};

// The samples of raster's bands in physical units, read again from its file
// (input, under trust) by up to `threads` readers at once, each with the
// file open for itself: all of them opened here, on the caller's thread,
// under one confinement that lives as long as this.
class SourceSamples final : public RegionSamples {
 public:
  SourceSamples(const RasterImage& raster, const std::string& input, const InputTrust& trust,
                unsigned threads);
  ~SourceSamples() override;
  const std::vector<std::string>& band_names() const override { return band_names_; }
  void read(uint32_t y0, uint32_t rows, double* out, std::size_t band_stride) override;

 private:
  uint32_t width_;
  std::vector<std::string> band_names_;
  std::unique_ptr<GdalErrorCollector> errors_;
  std::unique_ptr<InputConfinement> confinement_;
  std::vector<std::unique_ptr<SourceReader>> readers_;
};

// The rows of a strip of samples the statistics read at a time: as many as
// fit in this many bytes of doubles.
constexpr std::size_t kRegionStripBytes = std::size_t{32} << 20;

// The band names of the table's columns, one per band as read (1-based):
// "b3", and "b3_" for a band given twice.
std::vector<std::string> band_field_names(const std::vector<uint32_t>& bands);

// Builds the table of labels (raster's size; masked pixels NoData) by
// reading them and raster's bands from its file again, a strip of rows at a
// time, so that memory grows by the table and one strip only. input and
// trust: the name it was read from and its confinement, as for reading it.
// Every region's sums run over its pixels in row order, one pixel after the
// other (Welford's updates), whatever the threads; each region's sums are
// its own, so the order the regions are met in changes no bit. Throws
// Failure naming the file.
RegionTable region_table(const RasterImage& raster, LabelRows& labels, const std::string& input,
                         const InputTrust& trust);

// The same table, bit for bit, on up to `threads` threads: each strip is
// read by up to `threads` readers of the file at once (each opens it), its
// pixels sorted by the thread that owns their region, and each thread makes
// the updates of its own regions, in the same order. Memory grows by the
// table, a map of the labels to their regions and two strips of
// strip_bytes.
RegionTable region_table(unsigned threads, const RasterImage& raster, LabelRows& labels,
                         const std::string& input, const InputTrust& trust,
                         std::size_t strip_bytes = kRegionStripBytes);

// The memory a GeoPackage's spatial index holds at most while it is packed
// (with a slice of its leaves): up to memory / 96 features (2.8 million)
// it holds them all; beyond, it spills to a scratch file beside the file's
// temporary.
constexpr std::size_t kSpatialIndexMemory = std::size_t{256} << 20;

// Writes table as a vector layer "regions" without geometry, with the
// fields label, pixels, area and area_m2 (when known), <band>_mean,
// <band>_std, a feature per row in order. format: a GDAL vector driver; a
// CSV is written by kep_host itself, the bytes GDAL's CSV driver writes, on
// up to `threads` threads (see region_csv.h), with the column types in a
// .csvt beside it. Written in a temporary directory that joins set, which
// puts it in place. Throws Failure naming what and path.
void write_region_layer(OutputSet& set, const std::string& path, const std::string& format,
                        const char* what, const RegionTable& table, unsigned threads = 1);

// The same layer with the regions' rows and geometries as polygons traces
// them (in the CRS projection_wkt): the features come as the regions close
// (by ascending label within a strip of the labels), numbered so; the rows
// made on up to `threads` threads. regions: the count of regions, or more
// when it is not known (a layer of many is written in larger pages).
// Unless null, every region's row is appended to rows as it is written. A
// GeoPackage's spatial index holds index_memory bytes at most.
void write_region_polygons(OutputSet& set, const std::string& path, const std::string& format,
                           const char* what, RegionPolygons& polygons, std::size_t regions,
                           const std::string& projection_wkt, unsigned threads = 1,
                           RegionTable* rows = nullptr,
                           std::size_t index_memory = kSpatialIndexMemory);

}  // namespace kep_host
