// Everything kep-host writes beside the plug-in's own files, planned before
// the run (names and formats checked, exit 2 on a clash) and written after
// it: the preview, the labels raster, the regions' polygons and their table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "failures.h"
#include "input_guard.h"
#include "label_rows.h"
#include "labels_writer.h"
#include "options.h"
#include "output_paths.h"
#include "raster_reader.h"

namespace kep_host {

struct OutputPlan {
  std::string preview;  // empty: none
  LabelsOutput labels;  // labels.path empty: none
  std::string polygons, polygons_format;
  std::string stats, stats_format;
  bool plugin_files = true;  // the plug-in's files are put in place in DIR/plugins/output
  // The input as named, and how far it is trusted: the statistics read it again.
  std::string input;
  InputTrust trust;
  // Every file the plan writes (side files too), for the collision checks.
  std::vector<NamedOutput> files() const;
};

// Resolves the names (defaults in workdir) and formats of options' outputs
// for image_path, and whether the plug-in's files are kept (as options say,
// else when no output file is named). Throws UsageError for a format that
// does not match a name, creation options the format does not take, a
// directory that does not exist (other than workdir), or a name that would
// overwrite the input, another output, a file in workdir/plugins/output or
// workdir's lock file (the input's other files are checked once it is open:
// see check_input_collisions). Needs GDAL's drivers.
OutputPlan plan_outputs(const RunOptions& options, const std::string& image_path,
                        const std::string& workdir);

// What the labels raster records of the run, as its metadata.
struct RunFacts {
  std::string sigma, tau, plugin_version, simd;
  unsigned threads = 1;    // for the host's own work on the outputs
  bool own_plugin = true;   // simd is the plug-in's path (KEP_SIMD), else only the request
};

// What the labels written will be: whether some pixel is masked, and
// whether they need 64 bits.
struct LabelsShape {
  bool masked = false;
  bool wide = false;
};

// Checks, once the image is read and the working directory exists, that
// every planned file can be made: Failure unless its place takes files (see
// check_output_path); UsageError when its format refuses what the run would
// write, found by writing a few pixels' worth of it (the labels with
// raster's georeference, a masked pixel if it has any; a region with its
// fields, its geometry and CRS) with the same driver and options beside it
// and removing that again; the labels as shape says (a masked pixel when
// some are, 64-bit ones when wide).
void check_outputs(const OutputPlan& plan, const RasterImage& raster, const RunFacts& facts,
                   const LabelsShape& shape);

// A run's labels for the outputs: rows, which the labels raster, the
// polygons and the statistics are made from a strip at a time; whole, the
// W*H column-major labels (r + H*c) the preview takes, needed only when it
// is planned; both with NoData on masked pixels.
struct RunLabels {
  LabelRows& rows;
  const uint32_t* whole = nullptr;
  bool masked = false;  // some pixel is masked
  std::optional<uint64_t> regions;  // their count, when known
};

// Writes the planned files after a successful run, into set (which puts
// them in place). The host image is released once the preview is drawn (the
// statistics read the source file again). Throws Failure naming the file.
void write_outputs(OutputSet& set, const OutputPlan& plan, RasterImage& raster,
                   const RunLabels& labels, const RunFacts& facts);

}  // namespace kep_host
