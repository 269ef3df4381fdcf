#include "region_stats.h"

#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "failures.h"
#include "gdal_support.h"
#include "labels_writer.h"
#include "output_paths.h"
#include "source_strips.h"

namespace kep_host {
namespace {

constexpr uint32_t kNoRow = std::numeric_limits<uint32_t>::max();

}  // namespace

long RegionTable::row_of(uint32_t label) const {
  const auto it = std::lower_bound(labels.begin(), labels.end(), label);
  return it != labels.end() && *it == label ? static_cast<long>(it - labels.begin()) : -1;
}

RegionTable region_table(const RasterImage& raster, const uint32_t* labels,
                         const std::string& input, const InputTrust& trust) {
  const uint32_t W = raster.width, H = raster.height;
  const std::size_t N = std::size_t{W} * H;
  const std::size_t B = raster.bands.size();
  RegionTable table;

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
  const std::size_t R = table.labels.size();
  table.pixels.assign(R, 0);
  table.mean.assign(R * B, 0.0);
  std::vector<double> m2(R * B, 0.0);  // sums of squared deviations (Welford)
  for (uint32_t band : raster.bands) {
    std::string name = "b" + std::to_string(band);
    while (std::find(table.band_names.begin(), table.band_names.end(), name) !=
           table.band_names.end())
      name += "_";
    table.band_names.push_back(name);
  }
  if (raster.georeference.has_geotransform) {
    const auto& t = raster.georeference.geotransform;
    table.has_area = true;
    table.pixel_area = std::fabs(t[1] * t[5] - t[2] * t[4]);
  }

  SourceStrips source(raster, input, trust, "the region statistics");
  for (uint32_t y0 = 0; y0 < H; y0 += source.strip_rows()) {
    const uint32_t rows = std::min(source.strip_rows(), H - y0);
    const double* samples = source.read(y0, rows);
    const std::size_t count = std::size_t{W} * rows;
    for (uint32_t y = 0; y < rows; ++y) {
      const std::size_t r = static_cast<std::size_t>(y0 + y);
      for (std::size_t c = 0; c < W; ++c) {
        const uint32_t label = labels[r + std::size_t{H} * c];
        if (label == kNoDataLabel) continue;
        const uint32_t region = row[label];
        const double n = static_cast<double>(++table.pixels[region]);
        const std::size_t i = std::size_t{W} * y + c;
        for (std::size_t k = 0; k < B; ++k) {
          const double x = samples[k * count + i];
          double& mean = table.mean[region * B + k];
          const double delta = x - mean;
          mean += delta / n;
          m2[region * B + k] += delta * (x - mean);
        }
      }
    }
  }
  table.stddev.resize(R * B);
  for (std::size_t region = 0; region < R; ++region)
    for (std::size_t k = 0; k < B; ++k)
      table.stddev[region * B + k] =
          std::sqrt(m2[region * B + k] / static_cast<double>(table.pixels[region]));
  return table;
}

void write_region_layer(OutputSet& set, const std::string& path, const std::string& format, const char* what,
                        const RegionTable& table,
                        std::vector<std::unique_ptr<OGRGeometry>>* geometries,
                        const std::string& projection_wkt) {
  const std::string fail = std::string("cannot write ") + what + " " + path + ": ";
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(format.c_str());
  if (!driver) throw Failure(fail + "GDAL lacks the " + format + " driver");
  TemporaryOutput& temp = set.add(path, what);
  GdalErrorCollector errors(true);
  {
    DatasetPtr out(driver->Create(temp.temp().c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!out) throw Failure(fail + errors.message("the " + format + " driver failed"));
    OGRSpatialReference srs;
    const bool has_srs = geometries && !projection_wkt.empty() &&
                         srs.importFromWkt(projection_wkt.c_str()) == OGRERR_NONE;
    // The polygons' coordinates come from the geotransform: x east, y north.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // GDAL's CSV writer quotes integers by default ("1446"), so that
    // spreadsheets and readers take the labels and counts for text.
    const char* csv_options[] = {"STRING_QUOTING=IF_NEEDED", nullptr};
    OGRLayer* layer = out->CreateLayer("regions", has_srs ? &srs : nullptr,
                                       geometries ? wkbMultiPolygon : wkbNone,
                                       format == "CSV" ? const_cast<char**>(csv_options) : nullptr);
    if (!layer) throw Failure(fail + errors.message("the layer cannot be created"));
    std::vector<std::string> fields = {"label", "pixels"};
    if (table.has_area) fields.push_back("area");
    for (const std::string& band : table.band_names) {
      fields.push_back(band + "_mean");
      fields.push_back(band + "_std");
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      // Labels and counts are below 2^31 (the plug-in segments fewer pixels).
      OGRFieldDefn field(fields[f].c_str(), f < 2 ? OFTInteger : OFTReal);
      if (layer->CreateField(&field) != OGRERR_NONE)
        throw Failure(fail + errors.message("the field " + fields[f] + " cannot be created"));
    }
    const bool transaction = out->StartTransaction() == OGRERR_NONE;
    const std::size_t B = table.band_names.size();
    for (std::size_t r = 0; r < table.labels.size(); ++r) {
      OGRFeature feature(layer->GetLayerDefn());
      int f = 0;
      feature.SetField(f++, static_cast<int>(table.labels[r]));
      feature.SetField(f++, static_cast<int>(table.pixels[r]));
      if (table.has_area) feature.SetField(f++, static_cast<double>(table.pixels[r]) * table.pixel_area);
      for (std::size_t k = 0; k < B; ++k) {
        feature.SetField(f++, table.mean[r * B + k]);
        feature.SetField(f++, table.stddev[r * B + k]);
      }
      if (geometries) feature.SetGeometryDirectly((*geometries)[r].release());
      if (layer->CreateFeature(&feature) != OGRERR_NONE)
        throw Failure(fail + errors.message("GDAL reported a write error"));
    }
    if (transaction && out->CommitTransaction() != OGRERR_NONE)
      throw Failure(fail + errors.message("GDAL reported a write error"));
  }
  if (errors.failed()) throw Failure(fail + errors.message(""));
}

}  // namespace kep_host
