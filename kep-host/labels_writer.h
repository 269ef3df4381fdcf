// The labels raster kep-host writes beside the plug-in's files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/masked_pixels.h"
#include "gdal_support.h"
#include "output_paths.h"
#include "georeference.h"
#include "label_rows.h"

namespace kep_host {

// The label of a masked pixel, the labels raster's NoData value (the core's).
using kep::base::kNoDataLabel;

// Sets the label of every masked pixel (valid[r*W + c] == 0) of the W*H
// column-major labels (r + H*c) to kNoDataLabel. An empty valid masks none.
void mask_labels(uint32_t* labels, uint32_t width, uint32_t height,
                 const std::vector<uint8_t>& valid);

struct LabelsOutput {
  std::string path;    // empty: none
  std::string format;  // the GDAL driver, see raster_format_for
  std::vector<std::string> creation_options;  // NAME=VALUE, as -co gives them
  // Dataset metadata items, e.g. the run's parameters.
  std::vector<std::pair<std::string, std::string>> metadata;
  unsigned threads = 0;  // GeoTIFF's compression threads by default; 0: every core
};

// Writes labels as one band in the picture's own order (row r, column c),
// read from labels a strip of rows at a time as the driver asks for them:
// UInt32 with NoData kNoDataLabel, or when labels.wide() UInt64 with NoData
// kNoDataLabel64; with the source's georeference and output.metadata.
// masked: whether some pixel is masked (then the NoData value is checked to
// read back). GeoTIFF defaults: LZW strips, compressed on output.threads
// threads (NUM_THREADS; ALL_CPUS for 0) unless the creation options say
// otherwise; COG overviews taken by kep-host by nearest label, exactly (see
// label_overviews.h), each of their rows read from one row of labels. The
// file joins set, which puts it in place. Throws Failure naming the file.
void write_labels(OutputSet& set, const LabelsOutput& output, LabelRows& labels, bool masked,
                  const Georeference& georeference);

// A MEM dataset of one UInt32 band over the column-major labels, without a
// copy (pixel stride 4H, line stride 4), carrying georeference and NoData
// kNoDataLabel. The array must outlive it.
DatasetPtr labels_dataset(const uint32_t* labels, uint32_t width, uint32_t height,
                          const Georeference& georeference);

}  // namespace kep_host
