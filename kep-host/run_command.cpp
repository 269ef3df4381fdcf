// kep-host run: one image through the plug-in, in its own working directory.
// Whatever happens, the run's result is gathered in a RunResult, printed as
// JSON with --json and written to --result-file for batch.
#include "run_command.h"

#include <gdal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <vector>

#include "base/execution.h"
#include "failures.h"
#include "final_labels.h"
#include "global_data.h"
#include "json_text.h"
#include "kep_plugin.h"
#include "label_rows.h"
#include "outputs.h"
#include "plugin_access.h"
#include "plugin_tile_files.h"
#include "progress.h"
#include "raster_reader.h"
#include "resources.h"
#include "run_plan.h"
#include "run_result.h"
#include "scoped_guards.h"
#include "strip_preview.h"
#include "temporaries.h"
#include "scratch_labels.h"
#include "tile_scratch.h"
#include "tile_writer_pair.h"
#include "tiled/file_tile_store.h"
#include "tiled/tiled_segment.h"
#include "workdir.h"

namespace kep_host {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFieldSize = KEP_PARAMETER_FIELD_SIZE;
constexpr std::size_t kBlockSize = KEP_PARAMETER_BLOCK_SIZE;

// How long one density term takes on one thread, for the warning on runs
// that take minutes: the least and the most measured through kep-host on
// one thread (500 x 500 to 2000 x 2000 pixels, 1 and 3 bands, sigma 5 to
// 20, on a machine shared with other work), with some room. The literal
// path took 9.7 to 10.5 ns a term, the vector paths (SSE4, AVX2, AVX-512)
// 0.24 to 0.64 ns.
struct TermCost {
  double least, most;
};
constexpr TermCost kLiteralTermCost = {9e-9, 12e-9};
constexpr TermCost kVectorTermCost = {0.2e-9, 0.7e-9};
// Threads share the work with some loss: 8 threads measured 5.5 to 6.5
// times as fast as one. The most a run may take counts 0.7 of each thread.
constexpr double kThreadShareAtWorst = 0.7;

struct FreeDeleter {
  void operator()(guint32* p) const { std::free(p); }
};

// The 8-byte block: the plug-in's default texts, replaced by the given ones.
std::vector<unsigned char> parameter_block(const host_loader::Plugin& plugin,
                                           const std::optional<std::string>& sigma,
                                           const std::optional<std::string>& tau) {
  const host_loader::PluginApi& api = plugin.api();
  if (api.num_param() != 2 || api.parametros(0) != kFieldSize || api.parametros(1) != kFieldSize ||
      api.tamano_total_param() != kBlockSize)
    throw Failure(plugin.path() +
                  " does not take the 8-byte sigma/tau parameter block "
                  "that kep-host fills (it asks for " +
                  std::to_string(api.num_param()) + " parameters in " +
                  std::to_string(api.tamano_total_param()) + " bytes)");
  std::vector<unsigned char> block(kBlockSize, 0);
  if (api.parametro_data(0, block.data()) != 0 ||
      api.parametro_data(1, block.data() + kFieldSize) != 0)
    throw Failure(plugin.path() + " gives no default parameter values");
  auto put = [&](std::size_t offset, const std::optional<std::string>& text) {
    if (!text) return;
    std::memset(&block[offset], 0, kFieldSize);
    std::memcpy(&block[offset], text->data(), std::min(text->size(), kFieldSize));
  };
  put(0, sigma);
  put(kFieldSize, tau);
  return block;
}


long number_of(const std::string& text, long fallback) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0' ? value : fallback;
}

// The density terms of a run: for each pixel, the window of
// 2*ceil(3 sigma)+1 pixels across clipped by the image, summed.
double density_terms(uint32_t W, uint32_t H, long R) {
  auto across = [R](uint32_t size) {
    const long n = static_cast<long>(size);
    double sum = 0;
    for (long x = 0; x < n; ++x)
      sum += static_cast<double>(std::min(x + R, n - 1) - std::max(x - R, 0L) + 1);
    return sum;
  };
  return across(W) * across(H);
}

// One line each for settings that are legal but most likely not meant.
std::vector<std::string> settings_warnings(const std::string& sigma_text,
                                           const std::string& tau_text, uint32_t W, uint32_t H,
                                           const std::string& simd, unsigned threads) {
  std::vector<std::string> warnings;
  const long sigma = number_of(sigma_text, 1);
  const long tau = number_of(tau_text, 1);
  if (sigma <= 0)
    warnings.push_back("sigma " + sigma_text + " smooths nothing: every pixel is its own region");
  if (tau <= 0)
    warnings.push_back("tau " + tau_text + " links nothing: every pixel is its own region");
  if (sigma <= 0) return warnings;
  // The density window reaches ceil(3 sigma) pixels each way, clipped by the image.
  const long R = static_cast<long>(std::ceil(3.0 * static_cast<double>(sigma)));
  const long across = 2 * R + 1;
  if (across > static_cast<long>(std::max(W, H)))
    warnings.push_back("sigma " + sigma_text + " gives a window of " + std::to_string(across) +
                       " pixels across, larger than the image (" + std::to_string(W) + " x " +
                       std::to_string(H) + ")");
  // A range, not one number: the speed of a machine varies with its load.
  const TermCost cost = simd == "literal" ? kLiteralTermCost : kVectorTermCost;
  const double terms = density_terms(W, H, R);
  const double n = std::max(1u, threads);
  const double least = terms * cost.least / n;
  const double most = terms * cost.most / (n > 1 ? n * kThreadShareAtWorst : 1.0);
  if (least >= 60)
    warnings.push_back("this run may take " + duration_text(least) + " to " +
                       duration_text(most) + " (sigma " + sigma_text + " on " +
                       std::to_string(W) + " x " + std::to_string(H) + " pixels" +
                       (simd == "literal" ? ", the literal path" : "") +
                       (threads > 1 ? ", " + std::to_string(threads) + " threads" : "") + ")");
  return warnings;
}

// The distinct labels over the valid pixels (valid is row-major, labels
// column-major: pixel r*W + c has label p = r + H*c). Throws Failure for a
// label that is no pixel's index.
uint64_t count_regions(const guint32* labels, uint32_t W, uint32_t H,
                       const std::vector<uint8_t>& valid, const std::string& image) {
  const std::size_t N = std::size_t{W} * H;
  std::vector<bool> seen(N, false);
  uint64_t regions = 0;
  for (std::size_t p = 0; p < N; ++p) {
    const guint32 label = labels[p];
    if (label >= N)
      throw Failure("the plug-in returned label " + std::to_string(label) + " for pixel " +
                    std::to_string(p) + " of " + image + ", beyond its " + std::to_string(N) +
                    " pixels");
    if (!valid.empty() && !valid[(p % H) * W + p / H]) continue;
    if (!seen[label]) {
      seen[label] = true;
      ++regions;
    }
  }
  return regions;
}

// " (window at X, Y of W x H)" for a run on a part of the raster, else "".
std::string window_text(const RasterImage& raster) {
  if (raster.width == raster.source_width && raster.height == raster.source_height) return "";
  return " (window at " + std::to_string(raster.x_offset) + ", " +
         std::to_string(raster.y_offset) + " of " + std::to_string(raster.source_width) + " x " +
         std::to_string(raster.source_height) + ")";
}

std::string summary_text(const RunResult& result, const RasterImage& raster, bool plugin_files) {
  std::ostringstream summary;
  summary.setf(std::ios::fixed);
  summary.precision(3);
  const uint32_t bands = *result.bands;
  summary << "\n"
          << result.input << ": " << *result.width << " x " << *result.height << " pixels"
          << window_text(raster) << ", "
          << bands << (bands == 1 ? " band" : " bands") << " (" << raster.driver << ", "
          << raster.data_type << (raster.palette_expanded ? ", palette" : "") << "), layout "
          << result.layout << ", sigma " << result.sigma << ", tau " << result.tau << "\n"
          << "  regions: " << *result.regions << "\n"
          << "  run:     "
          << (result.tile ? "by tiles of " + std::to_string(*result.tile) + " pixels"
                          : std::string("whole"))
          << "\n"
          << "  time:    " << *result.seconds << " s\n"
          << "  files:\n";
  const fs::path output = fs::path(result.outputs.at("workdir")) / "plugins" / "output";
  if (!plugin_files)
    summary << "    " << output.string()
            << ": the plug-in's files not kept (--plugin-files keeps them)\n";
  else
    for (const auto& [kind, name] : kPluginOutputs) {
      const auto found = result.outputs.find(kind);
      summary << "    "
              << (found != result.outputs.end() ? found->second + ""
                                                : (output / name).string() + " (missing)")
              << "\n";
    }
  for (const char* kind : {"preview", "labels", "polygons", "stats"})
    if (const auto found = result.outputs.find(kind); found != result.outputs.end())
      summary << "    " << found->second << " (" << kind << ")\n";
  return summary.str();
}

// Records what set has put in place: in the lock, for the next run (with
// the earlier run's files that are still there), and by kind in result.
void take_placed(const OutputSet& set, WorkdirLock& lock, const OutputPlan& plan,
                 const fs::path& output_dir, RunResult& result) {
  std::vector<std::string> files = set.placed();
  for (const std::string& earlier : lock.earlier_set()) files.push_back(earlier);
  lock.record_set(files);
  std::vector<std::pair<std::string, std::string>> kinds;
  for (const auto& [kind, name] : kPluginOutputs)
    kinds.emplace_back(kind, (output_dir / name).string());
  kinds.insert(kinds.end(), {{"preview", plan.preview},
                             {"labels", plan.labels.path},
                             {"polygons", plan.polygons},
                             {"stats", plan.stats}});
  for (const auto& [kind, path] : kinds)
    if (!path.empty() && set.was_placed(path)) result.outputs[kind] = absolute(path);
}

// The input's tiles, read from its file as the tiled run asks for them,
// the mask with them: a tile's validity read with its samples is kept for
// the run's call for it that follows.
class SourceTiles : public kep::tiled::TileReader {
 public:
  explicit SourceTiles(RasterSource& source) : source_(source), raster_(source.raster()) {}
  uint32_t width() const override { return raster_.width; }
  uint32_t height() const override { return raster_.height; }
  uint32_t bands() const override { return static_cast<uint32_t>(raster_.bands.size()); }
  bool has_mask() const override {
    return raster_.valid_pixels < uint64_t{raster_.width} * raster_.height;
  }
  void read_samples(const kep::tiled::Rect& rect, double* samples) override {
    valid_.resize(has_mask() ? rect.pixels() : 0);
    source_.read(rect, samples, has_mask() ? valid_.data() : nullptr);
    valid_rect_ = rect;
  }
  void read_mask(const kep::tiled::Rect& rect, uint8_t* valid) override {
    const kep::tiled::Rect& kept = valid_rect_;
    if (!valid_.empty() && kept.col == rect.col && kept.row == rect.row &&
        kept.width == rect.width && kept.height == rect.height)
      std::copy(valid_.begin(), valid_.end(), valid);
    else
      source_.read_mask(rect, valid);
  }

 private:
  RasterSource& source_;
  const RasterImage& raster_;
  std::vector<uint8_t> valid_;  // of valid_rect_, the rectangle read last
  kep::tiled::Rect valid_rect_;
};

// A tiled run's labels, in a scratch file of a private folder of the
// scratch directory while the outputs are written, its regions and scaling.
struct TiledLabels {
  std::unique_ptr<PrivateDir> folder;
  std::unique_ptr<ScratchLabels> labels;
  uint64_t regions = 0;
  SampleScale scale;  // the samples' scaling, for the preview
};

// Whether a tiled run's labels need 64 bits: a scene of 2^32 - 1 pixels or
// more, or any scene under KEP_HOST_WIDE_LABELS=1 (for tests, which cannot
// run a scene that large).
bool wide_labels(uint32_t width, uint32_t height) {
  const char* forced = std::getenv("KEP_HOST_WIDE_LABELS");
  return uint64_t{width} * height >= kep::base::kNoDataLabel ||
         (forced && std::string(forced) == "1");
}

// The labels of the core's tiled pipeline on the input (--tile), read a
// tile at a time from its file: masked pixels NoData, in a scratch file
// beside the tile store; with a plugin_output folder, the plug-in's four
// files written there too. The tile store and the scratch files live in a
// private folder in scratch_dir, checked for room for all of them first.
// Throws Failure.
TiledLabels tiled_labels(RasterSource& source, uint32_t tile, const std::string& scratch_dir,
                         const std::string& plugin_output, bool wide, const RunResult& result,
                         const std::string& image_path, const kep::tiled::TileProgress& progress) {
  const kep::ExecutionChoice execution = kep::execution_from_environment();
  if (!execution.ok) throw Failure(execution.error);
  const uint32_t W = source.raster().width, H = source.raster().height;
  check_scratch_space(scratch_dir,
                      kep::tiled::file_store_bytes(W, H) + ScratchLabels::bytes(W, H, wide) +
                          (plugin_output.empty() ? 0 : PluginTileFiles::scratch_bytes(W, H)));
  TiledLabels tiled;
  tiled.folder = std::make_unique<PrivateDir>(
      scratch_dir, "cannot make the tile store's folder in " + scratch_dir + ": ");
  SourceTiles reader(source);
  // Without a mask the roots are the regions; with one, those of valid pixels.
  tiled.labels = std::make_unique<ScratchLabels>(tiled.folder->path(), W, H, wide,
                                                 reader.has_mask());
  kep::tiled::TiledOptions options;
  options.sigma = static_cast<float>(std::atoi(result.sigma.c_str()));
  options.tau = static_cast<float>(std::atoi(result.tau.c_str()));
  options.tile = tile;
  options.execution = execution.execution;
  options.progress = progress;
  try {
    kep::tiled::FileTileStore store(tiled.folder->path(), W);
    std::optional<PluginTileFiles> plugin_files;
    if (!plugin_output.empty()) plugin_files.emplace(plugin_output, tiled.folder->path(), W, H);
    TileWriterPair writer(*tiled.labels, plugin_files ? &*plugin_files : nullptr);
    const kep::tiled::TiledResult run = kep::tiled::segment_tiled(reader, writer, options, &store);
    tiled.scale = SampleScale{run.scale_lo, run.scale_hi};
    if (plugin_files) plugin_files->finish();
    tiled.regions = reader.has_mask() ? tiled.labels->regions() : run.regions;
  } catch (const kep::SegmentError& e) {
    throw Failure("the tiled run failed on " + image_path + " (result " +
                  std::to_string(e.status()) + ", " + kep_result_text(e.status()) + "): " +
                  e.what());
  }
  return tiled;
}

// The W*H column-major labels (r + H*c) of rows, malloc'ed, gathered a
// strip at a time. Throws std::bad_alloc.
guint32* gather_labels(LabelRows& rows) {
  const uint32_t W = rows.width(), H = rows.height();
  std::unique_ptr<guint32, FreeDeleter> labels(
      static_cast<guint32*>(std::malloc(uint64_t{W} * H * sizeof(guint32))));
  if (!labels) throw std::bad_alloc();
  const uint32_t strip = std::max<uint32_t>(1, (1u << 20) / W);
  std::vector<uint64_t> buffer(std::size_t{strip} * W);
  for (uint32_t y0 = 0; y0 < H; y0 += strip) {
    const uint32_t n = std::min(strip, H - y0);
    rows.read(y0, n, buffer.data());
    for (uint32_t r = 0; r < n; ++r)
      for (uint32_t c = 0; c < W; ++c)
        labels.get()[(y0 + r) + std::size_t{H} * c] =
            static_cast<guint32>(buffer[std::size_t{r} * W + c]);
  }
  return labels.release();
}

// What a tiled run's memory depends on, for an image of this size.
TiledShape tiled_shape(const RunOptions& options, const RunResult& result, uint32_t width,
                       uint32_t height, uint32_t bands) {
  TiledShape shape;
  shape.width = width;
  shape.height = height;
  shape.bands = bands;
  shape.sigma = static_cast<float>(std::atoi(result.sigma.c_str()));
  shape.tau = static_cast<float>(std::atoi(result.tau.c_str()));
  shape.threads = result.threads.value_or(1);
  shape.steps = !LabelSteps{options.min_size, options.relabel}.any() ? RegionSteps::kNone
                : result.simd == "literal"                           ? RegionSteps::kLiteral
                                                                     : RegionSteps::kFast;
  return shape;
}

// The options that ask for steps, as the user gave them.
std::string steps_text(const LabelSteps& steps) {
  const bool merge = steps.min_size > 1;
  return merge && steps.relabel ? "--min-size and --relabel" : merge ? "--min-size" : "--relabel";
}

// The tiled run's progress on the stage line: the pass and its tiles done
// (nothing to do when the line is not shown).
kep::tiled::TileProgress tile_progress(RunProgress& progress, uint32_t tile) {
  if (!progress.enabled()) return {};
  return [&progress, tile](kep::tiled::TilePass pass, std::size_t done, std::size_t tiles) {
    const char* name = pass == kep::tiled::TilePass::kGradients    ? "gradients"
                       : pass == kep::tiled::TilePass::kQuickShift ? "quick shift"
                                                                   : "labels";
    progress.note("by tiles of " + std::to_string(tile) + ": " + name + ", " +
                  std::to_string(done) + " of " + std::to_string(tiles) + " tiles");
  };
}

// The run itself; fills result as it learns. Throws Failure.
void segment(const RunOptions& options, RunResult& result) {
  const bool quiet = options.quiet;
  RunProgress progress(!quiet && ::isatty(STDERR_FILENO));
  const std::string image_path = image_or_sample(options.image, "name an image");
  result.input = image_path;
  result.layout = options.read.layout == Layout::kPV ? "PV" : "BV";
  std::unique_ptr<host_loader::Plugin> plugin = open_plugin(options.plugin_path);
  // By tiles the plug-in gives only its parameters' defaults: the core segments.
  const auto segmented_by_tiles = [&result] {
    result.segmenter = "tiled core";
    result.core_version = core_version();
    result.plugin_version.clear();
  };
  if (options.tile)
    segmented_by_tiles();
  else
    result.plugin_version = plugin->version();
  result.own_plugin = is_own_plugin(*plugin);
  std::vector<unsigned char> block = parameter_block(*plugin, options.sigma, options.tau);
  result.sigma = field_text(block.data(), kFieldSize);
  result.tau = field_text(block.data() + kFieldSize, kFieldSize);

  // The plug-in reads its thread count from KEP_THREADS.
  export_run_threads(options.threads);
  // What the plug-in will take, read as it reads it (a bad value is its
  // to refuse, with its own result code).
  const kep::ExecutionChoice execution = kep::execution_from_environment();
  if (execution.ok) {
    result.simd = kep::simd_target_name(execution.execution.simd);
    result.threads = execution.execution.threads;
  }

  const std::string workdir = options.workdir.empty()
                                  ? (fs::path("out") / workdir_name(image_path)).string()
                                  : options.workdir;
  const OutputPlan outputs = plan_outputs(options, image_path, workdir);

  // One run at a time in a working directory: the plug-in's file names are
  // fixed. A directory that exists is locked and swept before the image is
  // read, so that what a killed run left goes even when this image fails; a
  // new one is made only once the image is read.
  std::optional<WorkdirLock> lock;
  auto take_workdir = [&] {
    static bool quiet_wait;
    quiet_wait = quiet;
    // --wait waits as long as it takes, --wait-timeout so long at most.
    const double wait_seconds = options.wait_timeout_seconds > 0 ? options.wait_timeout_seconds
                                : options.wait_for_lock           ? HUGE_VAL
                                                                  : 0.0;
    lock.emplace(workdir, wait_seconds, [](long pid) {
      if (!quiet_wait)
        std::fprintf(stderr, "kep-host: waiting for process %ld, which runs in this working "
                     "directory\n", pid);
    });
    remove_stale_temporaries(workdir);
  };
  std::error_code ec;
  if (fs::is_directory(workdir, ec)) take_workdir();

  progress.stage("reading " + image_path);
  ReadOptions read = options.read;
  read.threads = result.threads.value_or(1);
  const FilesCheck check_files = [&](const std::vector<std::string>& files) {
    check_input_collisions(outputs.files(), image_path, files);
  };
  // Whole or by tiles (and which), decided from the image's size before a
  // pixel is read; by tiles, the input stays open and is read a tile at a time.
  const std::string& scratch = options.scratch.empty() ? workdir : options.scratch;
  const bool scratch_in_memory = in_memory_folder(scratch);
  uint32_t tile = 0;
  // The budget as it was when the run was planned: the region steps are
  // checked against it once the segmentation has counted the regions.
  MemoryBudget budget{-1, {}};
  TiledShape planned;
  const WholeChoice choose_whole = [&](uint32_t width, uint32_t height, uint32_t bands,
                                       const std::string& whole_problem) {
    budget = run_budget(options);
    planned = tiled_shape(options, result, width, height, bands);
    tile = plan_tile(options, planned, budget, scratch_in_memory, image_path, whole_problem);
    return tile == 0;
  };
  RasterSource source(image_path, read, quiet, choose_whole, check_files);
  // Read whole, what GDAL held while reading goes back before the run.
  if (!tile) source.close();
  if (tile) result.tile = tile;
  if (tile && !options.tile) segmented_by_tiles();
  RasterImage& raster = source.raster();
  const uint32_t W = raster.width;
  const uint32_t H = raster.height;
  result.driver = raster.driver;
  result.width = W;
  result.height = H;
  result.bands = static_cast<uint32_t>(raster.bands.size());
  result.mask = raster.mask_kind;
  result.valid_pixels = raster.valid_pixels;

  make_workdir(workdir, outputs.plugin_files);
  if (!lock) take_workdir();
  result.outputs["workdir"] = absolute(workdir);
  const fs::path output_dir = fs::path(workdir) / "plugins" / "output";
  const RunFacts facts{result.sigma, result.tau, plugin->version(), result.simd,
                       result.threads.value_or(1), result.own_plugin};
  const LabelSteps steps{options.min_size, options.relabel};
  // The steps take the labels whole (the outputs read them by strips).
  const bool whole_labels = steps.any();
  const LabelsShape shape{*result.valid_pixels < uint64_t{W} * H,
                          tile != 0 && wide_labels(W, H)};
  // Those take the labels as the plug-in's, 32-bit and within its limits.
  if (whole_labels && (shape.wide || !size_problem(W, H, *result.bands).empty()))
    throw UsageError("run", "a scene of " + std::to_string(uint64_t{W} * H) + " pixels (" +
                                std::to_string(W) + " x " + std::to_string(H) +
                                ") is too large for --min-size and --relabel, which take its "
                                "labels whole");
  check_outputs(outputs, raster, facts, shape);
  std::error_code no_folder;
  const bool plugin_folder = fs::is_directory(output_dir, no_folder);
  if (plugin_folder)
    for (const auto& [kind, name] : kPluginOutputs)
      check_output_path((output_dir / name).string(), "the plug-in's file");

  if (!quiet)
    for (const std::string& warning :
         settings_warnings(result.sigma, result.tau, W, H, result.simd,
                           result.threads.value_or(1)))
      std::fprintf(stderr, "kep-host: warning: %s\n", warning.c_str());

  std::unique_ptr<guint32, FreeDeleter> labels;
  std::optional<TiledLabels> tiled;
  guint32 status = 0;
  std::string plugin_error;
  // The plug-in writes its fixed names in a staging directory of ours (its
  // working directory while it runs, with a plugins/output of its own):
  // they replace the earlier run's files, with kep-host's own, only once
  // every one is written.
  const PrivateDir staging(workdir, "cannot stage the run's files in " + workdir + ": ");
  const fs::path staged_output = fs::path(staging.path()) / "plugins" / "output";
  make_workdir(staging.path());
  if (tile) {
    progress.stage("segmenting by tiles of " + std::to_string(tile));
    const auto start = std::chrono::steady_clock::now();
    tiled = tiled_labels(source, tile, scratch,
                         outputs.plugin_files ? staged_output.string() : std::string(),
                         shape.wide, result, image_path, tile_progress(progress, tile));
    source.close();
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else {
    // The plug-in's messages: on standard output, or standard error with
    // --json (which keeps standard output for the object), or nowhere with -q.
    std::FILE* message_stream = quiet ? nullptr : options.json ? stderr : stdout;
    ScopedMessageSink sink([&progress, message_stream](const std::string& text) {
      progress.plugin_message(text, message_stream);
    });
    using Target = ScopedStreamRedirect::Target;
    ScopedStreamRedirect redirect(STDOUT_FILENO, quiet          ? Target::kNull
                                                 : options.json ? Target::kStderr
                                                                : Target::kNone);
    ScopedChdir inside(absolute(staging.path()));
    // With -q its failure lines too, for the run alone: kep-host's own
    // message, printed after it, tells of the failure.
    ScopedStreamRedirect errors(STDERR_FILENO, quiet ? Target::kNull : Target::kNone);
    guint32* segmentacion = nullptr;
    const auto start = std::chrono::steady_clock::now();
    status = plugin->api().run(raster.image.get(), nullptr, nullptr, nullptr, &segmentacion,
                               block.data());
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    labels.reset(segmentacion);
    plugin_error = sink.last_error();
  }
  std::fflush(stdout);
  result.result = status;
  if (status != 0)
    throw Failure("the plug-in failed on " + image_path + " (result " + std::to_string(status) +
                  ", " + kep_result_text(status) + ")" +
                  (plugin_error.empty() ? "" : ": " + plugin_error));
  if (tiled) {
    result.regions = tiled->regions;
  } else {
    if (!labels)
      throw Failure("the plug-in reported success on " + image_path + " but returned no labels");
    result.regions = count_regions(labels.get(), W, H, raster.valid, image_path);
    mask_labels(labels.get(), W, H, raster.valid);
  }
  if (steps.any())
    check_region_steps_memory(planned, tile, scratch_in_memory, *result.regions, budget,
                              image_path, steps_text(steps));
  if (tiled && whole_labels) labels.reset(gather_labels(*tiled->labels));
  if (steps.any()) {
    progress.stage("merging and numbering the regions");
    result.regions = finish_labels(labels.get(), raster, steps, image_path, outputs.trust,
                                   execution.ok ? execution.execution : kep::default_execution());
  }

  progress.stage("writing the outputs");
  OutputSet set;
  // Not kept, the plug-in's files of the earlier run go too: they would lie
  // beside another run's files. Without a plugins/output there are none.
  if (plugin_folder)
    for (const auto& [kind, name] : kPluginOutputs)
      set.add_replacement(outputs.plugin_files ? (staged_output / name).string() : std::string(),
                          (output_dir / name).string(), "the plug-in's file");
  // The labels held whole when they are, else the tiled run's scratch file.
  std::optional<ColumnMajorLabels> held;
  if (labels) held.emplace(labels.get(), W, H);
  LabelRows& rows = held ? static_cast<LabelRows&>(*held) : *tiled->labels;
  // By tiles no host image is left to draw the preview from: it is drawn by
  // strips, the masked pixels known by their NoData labels.
  OutputPlan rest = outputs;
  if (tiled && !outputs.preview.empty()) {
    write_strip_preview(set, outputs.preview, raster, rows, tiled->scale, outputs.input,
                        outputs.trust, facts.threads);
    rest.preview.clear();
  }
  write_outputs(set, rest, raster, RunLabels{rows, labels.get(), shape.masked, result.regions},
                facts);
  try {
    set.commit(lock->earlier_set());
  } catch (const Failure&) {
    take_placed(set, *lock, outputs, output_dir, result);
    throw;
  }
  take_placed(set, *lock, outputs, output_dir, result);
  progress.finish();
  result.ok = true;
  if (!options.json)
    std::cout << summary_text(result, raster, outputs.plugin_files) << std::flush;
}

// Hands the result on: the JSON object on standard output, the result file.
void report(const RunOptions& options, const RunResult& result) {
  if (options.json) std::cout << dump_json(to_json(result), 2) << std::endl;
  if (!options.result_file.empty()) {
    try {
      write_result_file(options.result_file, result);
    } catch (const Failure& e) {
      std::fprintf(stderr, "kep-host: %s\n", e.what());
    }
  }
}

}  // namespace

int run_run_command(const RunOptions& options) {
  RunResult result;
  result.gdal_version = GDALVersionInfo("RELEASE_NAME");
  try {
    segment(options, result);
  } catch (const std::bad_alloc&) {
    result.ok = false;
    result.error = "out of memory";
    report(options, result);
    throw;
  } catch (const std::exception& e) {
    result.ok = false;
    result.error = e.what();
    report(options, result);
    throw;
  }
  report(options, result);
  return 0;
}

}  // namespace kep_host
