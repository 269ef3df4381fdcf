// What the command line asks for: the options of each command, and the
// parser that fills them in (options.cpp, every option declared once).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kep_host {

enum class Layout { kBV, kPV };

// A window of the raster in its pixels (--srcwin): width x height pixels from
// column x_offset, row y_offset; may reach beyond the raster.
struct PixelWindow {
  long long x_offset = 0, y_offset = 0, width = 0, height = 0;
};

// A window in the raster's georeferenced coordinates (--projwin): its upper
// left and lower right corners.
struct GroundWindow {
  double ulx = 0, uly = 0, lrx = 0, lry = 0;
};

// How an image file becomes the plug-in's image: which bands (1-based, in the
// order given; empty means all but an alpha band that masks them) and in which
// layout the doubles are handed over; whether GDAL's mask of the input is
// applied; what the input may reach beyond its own folder (see input_guard.h).
struct ReadOptions {
  std::vector<uint32_t> bands;
  Layout layout = Layout::kBV;
  bool mask = true;            // --no-mask: every pixel is data
  bool allow_network = false;  // --allow-network, --trust-input
  bool allow_vrt_raw = false;  // --allow-vrt-raw, --trust-input
  bool allow_outside = false;  // --trust-input: other folders, non-regular files
  unsigned threads = 0;        // GDAL's decoding threads (GDAL_NUM_THREADS); 0: every core
  // --nodata: one value for every band read, or one per band read; empty:
  // the file's own nodata values.
  std::vector<double> nodata;
  std::optional<PixelWindow> srcwin;    // --srcwin: only that part is read
  std::optional<GroundWindow> projwin;  // --projwin: only that part is read
};

struct InfoOptions {
  std::string plugin_path;  // empty: the plug-in beside the host
};

// The options of one run. Those that batch shares are declared once in
// options.cpp (add_run_options) and passed on to every run of a batch.
struct RunOptions {
  std::string image;                      // empty: the shipped sample
  std::optional<std::string> sigma, tau;  // validated texts; unset: the plug-in's defaults
  std::string workdir;                    // empty: out/<image stem>
  std::string plugin_path;
  std::optional<std::string> preview_path;  // unset: WORKDIR/preview.png
  std::optional<std::string> labels_path;   // unset: WORKDIR/labels.tif
  bool write_preview = true;
  bool write_labels = true;
  std::string labels_format;                // -of, --labels-format: a GDAL driver; empty: by extension
  std::vector<std::string> labels_options;  // -co NAME=VALUE for the labels raster
  std::optional<std::string> polygons_path;  // --polygons FILE: the regions as (multi)polygons
  std::string polygons_format;               // --polygons-format; empty: by extension (GeoPackage)
  std::optional<std::string> stats_path;     // --stats FILE: the regions' table (CSV by default)
  std::string stats_format;                  // --stats-format; empty: CSV
  // --plugin-files, --no-plugin-files: keep the plug-in's files in
  // DIR/plugins/output; unset: only when no output file is named.
  std::optional<bool> plugin_files;
  bool quiet = false;
  bool json = false;           // one JSON object on standard output, messages to standard error
  bool wait_for_lock = false;  // wait for another run on the working directory instead of failing
  double wait_timeout_seconds = 0;  // --wait-timeout: wait so long at most; 0: as --wait says
  long parent_pid = 0;              // --parent-pid: end when that process ends; 0: not tied
  std::string threads;         // KEP_THREADS for the plug-in: "auto" or 1..1024; empty: not given
  std::string result_file;     // the JSON object also written there (batch's result.json)
  uint32_t min_size = 0;  // --min-size: merge the regions below it (0 or 1: none)
  bool relabel = false;   // --relabel: number the regions 1, 2, ... in raster order
  ReadOptions read;
  unsigned memory_share = 1;  // runs sharing this machine's memory at once (batch --jobs)
  // --tile SIZE: the core's tiled pipeline in kep-host's own process, by
  // tiles of SIZE pixels, instead of the plug-in (labels only); 0: the plug-in.
  uint32_t tile = 0;
  // --tile auto: the plug-in when the whole run fits in the memory the run
  // may use, else tiles of the largest size that fits; the outputs of a
  // tiled run either way.
  bool tile_auto = false;
  // --memory SIZE: the memory the run may use, in bytes, and as given; 0:
  // what this machine and its limits leave (memory_budget).
  double memory_bytes = 0;
  std::string memory_text;
  // --scratch DIR: where a tiled run keeps its tile store, in a private
  // folder; empty: the working directory.
  std::string scratch;
};

// Puts --threads into KEP_THREADS, which the plug-in and the outputs read:
// a value given replaces the environment's, else one already there stands,
// else every usable core.
void export_run_threads(const std::string& threads);

struct BatchOptions {
  std::vector<std::string> inputs;  // images and folders, as given
  bool recursive = false;           // folders: their subfolders too
  std::vector<std::string> include;  // folders: file-name globs to take (empty: every file)
  std::string out_dir;
  unsigned jobs = 0;  // 0: one per processor
  double timeout_seconds = 0;  // per image; 0: none
  std::string summary_path;    // one row per image, CSV or JSON by extension; empty: none
  bool pictures = true;  // preview.png and labels.tif in every working directory
  bool polygons = false;  // polygons.gpkg in every working directory
  bool stats = false;     // stats.csv in every working directory
  long parent_pid = 0;   // --parent-pid: end, and so end the runs, when that process ends
  bool quiet = false;
  RunOptions run;                         // the shared run options, parsed as for run
  std::vector<std::string> run_arguments;  // those options as given, passed on to every run
};

// The options of vectors: the labels raster, and in run the input image
// (image), how it is read (read) and the polygons and table to write (their
// paths and formats, threads, json, quiet); run's other options unused.
struct VectorsOptions {
  std::string labels;
  RunOptions run;
};

struct Command {
  enum class Kind { kHelp, kInfo, kRun, kBatch, kVectors };
  Kind kind = Kind::kHelp;
  std::string help_text;  // for kHelp (also --version): what to print on standard output
  InfoOptions info;
  RunOptions run;
  BatchOptions batch;
  VectorsOptions vectors;
};

// Parses argv[1..] (the command name first). Throws UsageError.
Command parse_arguments(const std::vector<std::string>& args);

// The short usage line of a command ("" or an unknown name: the program's),
// printed above a usage error.
std::string usage_line(const std::string& command);

// Parses a band list such as "1,2,5-40" into 1-based band numbers. Throws
// std::invalid_argument with the reason.
std::vector<uint32_t> parse_band_list(const std::string& text);

// Parses --nodata's text: one value, or several separated by spaces or
// commas; "nan" is NaN. Throws std::invalid_argument with the reason.
std::vector<double> parse_nodata_list(const std::string& text);

// Parses --memory's text: a number of bytes, or of K, M, G or T (binary
// multiples; "KiB", "MB" and the like are taken too), e.g. 512M, 1.5G.
// Throws std::invalid_argument with the reason.
double parse_memory_size(const std::string& text);

// Checks a sigma or tau value: a whole number whose text fits the plug-in's
// 4-byte field, sign included (-999..9999). Returns its canonical text;
// throws std::invalid_argument with the reason.
std::string check_parameter_value(const std::string& name, const std::string& text);

// The version of kep-host and of the core built into it (one project, one
// version): what a tiled run, which runs the core in kep-host, reports.
std::string core_version();

}  // namespace kep_host
