// The table of regions kep-host writes beside the plug-in's files: per label
// its valid pixel count, its area and, per band, the mean and standard
// deviation of the input's own samples (read again from the file: the
// plug-in rescales the host image in place). Written as a table without
// geometry (--stats) or with the regions' polygons (--polygons, see
// region_polygons.h).
#pragma once

#include <ogr_geometry.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input_guard.h"
#include "output_paths.h"
#include "raster_reader.h"

namespace kep_host {

struct RegionTable {
  std::vector<uint32_t> labels;  // ascending: every label with a valid pixel
  std::vector<uint64_t> pixels;  // per region, its valid pixels
  std::vector<std::string> band_names;  // the columns' band names, e.g. "b3"
  // Per region r and band k at r * bands + k: the mean and the population
  // standard deviation (divided by the count) of the valid samples.
  std::vector<double> mean, stddev;
  bool has_area = false;  // the source is georeferenced
  double pixel_area = 0;  // in the CRS's units, |det| of the geotransform
  // Row of a label in the table, or -1.
  long row_of(uint32_t label) const;
};

// The band names of the table's columns, one per band as read (1-based):
// "b3", and "b3_" for a band given twice.
std::vector<std::string> band_field_names(const std::vector<uint32_t>& bands);

// Builds the table of the W*H column-major labels (masked pixels
// kNoDataLabel) by reading raster's bands from its file again, a strip of
// rows at a time, so that memory grows by the table and one strip only.
// input and trust: the name it was read from and its confinement, as for
// reading it. Throws Failure naming the file.
RegionTable region_table(const RasterImage& raster, const uint32_t* labels,
                         const std::string& input, const InputTrust& trust);

// Writes table as a vector layer "regions" with the fields label, pixels,
// area (when georeferenced), <band>_mean, <band>_std; with geometries
// (one per row of table, in its CRS srs) or none. format: a GDAL vector
// driver. Written in a temporary directory that joins set, which puts it in
// place. Throws Failure naming what and path.
void write_region_layer(OutputSet& set, const std::string& path, const std::string& format, const char* what,
                        const RegionTable& table,
                        std::vector<std::unique_ptr<OGRGeometry>>* geometries,
                        const std::string& projection_wkt);

}  // namespace kep_host
