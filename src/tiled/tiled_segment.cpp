#include "tiled/tiled_segment.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel_for.h"
#include "base/sample_scale.h"
#include "gradient/RCMG-CPU.h"
#include "gradient/RCMG-fast.h"
#include "image/image_convert.h"
#include "pipeline/stages.h"
#include "quickshift/quickshift_cpu.h"
#include "segmentation/flatten_fast.h"

namespace kep::tiled {
namespace {

using kep::base::scale_detail::Range;

// The scene's size and whether it has a mask.
struct Scene {
  uint32_t width, height, bands;
  bool masked;
};

// The tiles of side `tile` covering the scene, row by row.
std::vector<Rect> tiles_of(const Scene& scene, uint32_t tile) {
  std::vector<Rect> tiles;
  for (uint32_t row = 0; row < scene.height; row += std::min(tile, scene.height - row))
    for (uint32_t col = 0; col < scene.width; col += std::min(tile, scene.width - col))
      tiles.push_back(
          Rect{col, row, std::min(tile, scene.width - col), std::min(tile, scene.height - row)});
  return tiles;
}

// Full-width strips of about tile * tile pixels (at least a row), top to bottom.
std::vector<Rect> strips_of(const Scene& scene, uint32_t tile) {
  const uint64_t rows = std::max<uint64_t>(1, uint64_t{tile} * tile / scene.width);
  const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(rows, scene.height));
  std::vector<Rect> strips;
  for (uint32_t row = 0; row < scene.height; row += std::min(step, scene.height - row))
    strips.push_back(Rect{0, row, scene.width, std::min(step, scene.height - row)});
  return strips;
}

// rect grown by `halo` pixels on every side, clipped to the scene.
Rect grown(const Rect& rect, uint64_t halo, const Scene& scene) {
  const uint64_t col0 = rect.col > halo ? rect.col - halo : 0;
  const uint64_t row0 = rect.row > halo ? rect.row - halo : 0;
  const uint64_t col1 = std::min<uint64_t>(uint64_t{rect.col} + rect.width + halo, scene.width);
  const uint64_t row1 = std::min<uint64_t>(uint64_t{rect.row} + rect.height + halo, scene.height);
  return Rect{static_cast<uint32_t>(col0), static_cast<uint32_t>(row0),
              static_cast<uint32_t>(col1 - col0), static_cast<uint32_t>(row1 - row0)};
}

// The column-major scene index of row, col.
uint64_t scene_index(const Scene& scene, uint64_t row, uint64_t col) {
  return row + uint64_t{scene.height} * col;
}

// The run's reader, writer and store, called one at a time: the tiles run
// on several threads, and none of the three need be thread-safe.
class SharedIo {
 public:
  SharedIo(TileReader& reader, TileWriter& writer, TileStore& store)
      : reader(reader), writer(writer), store(store) {}
  template <typename F>
  auto locked(F&& call) -> decltype(call()) {
    const std::lock_guard<std::mutex> hold(mutex_);
    return call();
  }
  TileReader& reader;
  TileWriter& writer;
  TileStore& store;

 private:
  std::mutex mutex_;
};

// Counts the tiles of a pass as they are done and tells the run's progress
// callback, one call at a time.
class PassProgress {
 public:
  PassProgress(const TileProgress& tell, TilePass pass, std::size_t tiles)
      : tell_(tell), pass_(pass), tiles_(tiles) {}
  void tile_done() {
    if (!tell_) return;
    const std::lock_guard<std::mutex> hold(mutex_);
    tell_(pass_, ++done_, tiles_);
  }

 private:
  const TileProgress& tell_;
  TilePass pass_;
  std::size_t tiles_, done_ = 0;
  std::mutex mutex_;
};

// body(i, execution) for every tile i of pass, on up to execution.threads
// workers that take the tiles in turn, each tile's kernels on its share of
// the threads; each tile done is told to tell. Every tile's result is its
// own: the split changes no bit.
template <typename F>
void for_each_tile(const std::vector<Rect>& tiles, const Execution& execution,
                   const TileProgress& tell, TilePass pass, F&& body) {
  const unsigned workers = static_cast<unsigned>(
      std::max<std::size_t>(1, std::min<std::size_t>(execution.threads, tiles.size())));
  Execution share = execution;
  share.threads = std::max(1u, execution.threads / workers);
  std::vector<std::size_t> bounds(tiles.size() + 1);
  std::iota(bounds.begin(), bounds.end(), std::size_t{0});
  PassProgress progress(tell, pass, tiles.size());
  parallel_chunks_by_worker(workers, bounds, [&](unsigned, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      body(i, share);
      progress.tile_done();
    }
  });
}

// A rectangle's samples (planar, as TileReader gives them) and validity.
struct RectSamples {
  Buffer<double> samples;
  std::vector<uint8_t> valid;  // empty when the scene has no mask
};

// Reads rect's samples and, when the scene has a mask, its validity.
RectSamples read_rect(SharedIo& io, const Scene& scene, const Rect& rect) {
  RectSamples in;
  in.samples = allocate_uninitialised<double>(rect.pixels() * scene.bands, "a tile's samples");
  if (scene.masked) in.valid.assign(rect.pixels(), 1);
  io.locked([&] {
    io.reader.read_samples(rect, in.samples.get());
    if (scene.masked) io.reader.read_mask(rect, in.valid.data());
  });
  return in;
}

// Sets every masked sample of in to its band's mean, as kep-host fills them.
void fill_masked(RectSamples& in, const std::vector<double>& means, uint64_t pixels) {
  if (in.valid.empty()) return;
  for (std::size_t k = 0; k < means.size(); ++k) {
    double* band = in.samples.get() + k * pixels;
    for (uint64_t p = 0; p < pixels; ++p)
      if (!in.valid[p]) band[p] = means[k];
  }
}

// Each band's mean of its valid, finite samples (0 when there is none),
// summed in row order over the scene as kep::base::fill_masked sums them.
std::vector<double> band_means(SharedIo& io, const Scene& scene, uint32_t tile) {
  std::vector<double> sums(scene.bands, 0.0);
  std::vector<uint64_t> counts(scene.bands, 0);
  if (!scene.masked) return sums;
  for (const Rect& strip : strips_of(scene, tile)) {
    const RectSamples in = read_rect(io, scene, strip);
    for (uint32_t k = 0; k < scene.bands; ++k) {
      const double* band = in.samples.get() + k * strip.pixels();
      for (uint64_t p = 0; p < strip.pixels(); ++p)
        if (in.valid[p] && std::isfinite(band[p])) {
          sums[k] += band[p];
          ++counts[k];
        }
    }
  }
  for (uint32_t k = 0; k < scene.bands; ++k)
    sums[k] = counts[k] ? sums[k] / static_cast<double>(counts[k]) : 0.0;
  return sums;
}

// The extremes of the filled samples over the whole scene, as
// scale_samples_0_1 takes them: each band's running extremes over the strips
// in row order keep its first extreme (the sign of a zero included), and
// the bands combine in band order.
Range sample_range(SharedIo& io, const Scene& scene, uint32_t tile,
                   const std::vector<double>& means) {
  std::vector<Range> bands(scene.bands);
  for (const Rect& strip : strips_of(scene, tile)) {
    RectSamples in = read_rect(io, scene, strip);
    fill_masked(in, means, strip.pixels());
    for (uint32_t k = 0; k < scene.bands; ++k)
      bands[k] = kep::base::scale_detail::min_max(in.samples.get() + k * strip.pixels(), 0,
                                                  strip.pixels(), bands[k]);
  }
  Range whole;
  for (const Range& r : bands) {
    if (r.lo < whole.lo) whole.lo = r.lo;
    if (r.hi > whole.hi) whole.hi = r.hi;
  }
  return whole;
}

// The gradients' extremes, as the gradient kernels fold them.
struct GradientRange {
  double min_value = DBL_MAX, max_value = 0.0;
  uint64_t non_finite = 0;  // samples that are not finite after scaling
};

// Copies the core of a row-major array of `sub` into a row-major array of `core`.
template <typename T>
void copy_core(const T* from, const Rect& sub, const Rect& core, T* to) {
  for (uint32_t r = 0; r < core.height; ++r)
    std::copy_n(from + uint64_t{core.row - sub.row + r} * sub.width + (core.col - sub.col),
                core.width, to + uint64_t{r} * core.width);
}

// Pass 3 for one tile: the gradients of its core, computed on the tile and
// its one-pixel halo, put in the store and folded into range. A tile whose
// samples are not all finite after scaling only counts its core's.
void tile_gradients(SharedIo& io, const Scene& scene, const Rect& tile, const Range& scale,
                    const std::vector<double>& means, const Execution& execution,
                    GradientRange& range) {
  const Rect sub = grown(tile, 1, scene);
  RectSamples in = read_rect(io, scene, sub);
  fill_masked(in, means, sub.pixels());
  const uint64_t count = sub.pixels() * scene.bands;
  kep::base::scale_detail::scale(in.samples.get(), in.samples.get(), 0, count, scale);
  uint64_t core_bad = 0, sub_bad = 0;
  for (uint32_t k = 0; k < scene.bands; ++k)
    for (uint32_t r = 0; r < sub.height; ++r)
      for (uint32_t c = 0; c < sub.width; ++c) {
        const bool bad =
            !std::isfinite(in.samples.get()[(uint64_t{k} * sub.height + r) * sub.width + c]);
        const uint32_t row = sub.row + r, col = sub.col + c;
        sub_bad += bad;
        core_bad += bad && row >= tile.row && row - tile.row < tile.height && col >= tile.col &&
                    col - tile.col < tile.width;
      }
  range.non_finite += core_bad;
  if (sub_bad) return;
  Buffer<double> plane = allocate_uninitialised<double>(sub.pixels(), "a tile's gradients");
  if (!computeRCMG_gradients(execution, in.samples.get(), plane.get(), sub.width, sub.height,
                             scene.bands))
    throw SegmentError(KEP_RESULT_OUT_OF_MEMORY, "out of memory for the gradient");
  std::vector<double> core(tile.pixels());
  copy_core(plane.get(), sub, tile, core.data());
  for (const double v : core) {
    if (v < range.min_value) range.min_value = v;
    if (v > range.max_value) range.max_value = v;
  }
  io.locked([&] { io.store.put_gradients(tile, core.data()); });
}

// Pass 3: every tile's gradients in the store; their range (the least and
// greatest of gradients, never NaN, whatever tiles each part folded).
GradientRange scene_gradients(SharedIo& io, const Scene& scene, const std::vector<Rect>& tiles,
                              const Range& scale, const std::vector<double>& means,
                              const TiledOptions& options) {
  std::vector<GradientRange> ranges(tiles.size());
  for_each_tile(tiles, options.execution, options.progress, TilePass::kGradients,
                [&](std::size_t i, const Execution& share) {
                  tile_gradients(io, scene, tiles[i], scale, means, share, ranges[i]);
                });
  GradientRange range;
  for (const GradientRange& part : ranges) {
    if (part.min_value < range.min_value) range.min_value = part.min_value;
    if (part.max_value > range.max_value) range.max_value = part.max_value;
    range.non_finite += part.non_finite;
  }
  if (range.non_finite)
    throw SegmentError(KEP_RESULT_INVALID_IMAGE,
                       "the image holds " + std::to_string(range.non_finite) +
                           " samples that are not finite numbers (NaN or infinity) after scaling");
  return range;
}

// A pixel whose parent lies outside its tile: its scene index and its parent's.
struct Exit {
  uint64_t pixel, parent;
};

// The 8-bit gradient of rect, row-major, stretched over the scene's range.
std::vector<uint8_t> stretched_bytes(SharedIo& io, const Rect& rect, const GradientRange& range) {
  std::vector<double> gradients(rect.pixels());
  io.locked([&] { io.store.get_gradients(rect, gradients.data()); });
  std::vector<uint8_t> bytes(rect.pixels(), 0);
  if (range.max_value != range.min_value)
    rcmg_stretch_tail(gradients.data(), bytes.data(), static_cast<uint32_t>(rect.pixels()),
                      range.min_value, range.max_value);
  return bytes;
}

// The parent (an index into sub, column-major) of pixel q of sub's forest.
uint64_t parent_of(const Forest& forest, uint64_t q) {
  return forest.parents ? static_cast<uint64_t>(forest.parents.get()[q])
                        : static_cast<uint64_t>(forest.map.get()[q]);
}

// Pass 4 for one tile: quick shift over the tile and its halo, each core
// pixel followed within the tile to its root or exit (its resolution, put in
// the store); the tile's exits appended to exits. Returns the tile's roots.
uint64_t tile_forest(SharedIo& io, const Scene& scene, const Rect& tile, uint64_t halo,
                     const TiledOptions& options, const Execution& execution,
                     const GradientRange& range, std::vector<Exit>& exits) {
  const Rect sub = grown(tile, halo, scene);
  Forest forest;
  {
    const std::vector<uint8_t> bytes = stretched_bytes(io, sub, range);
    const Features im = gradient_features(bytes.data(), sub.width, sub.height, execution);
    forest = quick_shift(im.im, options.sigma, options.tau, Messages::kNone, execution);
  }
  // The core's own forest (column-major over the tile): a parent outside the
  // tile makes the pixel an exit, its own root here.
  const uint32_t th = tile.height, dr = tile.row - sub.row, dc = tile.col - sub.col;
  Buffer<int32_t> parents = allocate_uninitialised<int32_t>(tile.pixels(), "a tile's forest");
  std::vector<uint64_t> outside(tile.pixels(), 0);  // an exit's parent + 1; 0 for none
  uint64_t roots = 0;
  for (uint32_t c = 0; c < tile.width; ++c)
    for (uint32_t r = 0; r < th; ++r) {
      const uint64_t l = r + uint64_t{th} * c;
      const uint64_t q = (r + dr) + uint64_t{sub.height} * (c + dc);
      const uint64_t parent = parent_of(forest, q);
      const uint64_t pr = parent % sub.height, pc = parent / sub.height;
      const bool inside = pr >= dr && pr - dr < tile.height && pc >= dc && pc - dc < tile.width;
      parents.get()[l] = static_cast<int32_t>(inside ? (pr - dr) + uint64_t{th} * (pc - dc) : l);
      if (!inside) outside[l] = scene_index(scene, sub.row + pr, sub.col + pc) + 1;
      roots += parent == q;
    }
  forest = Forest{};
  flatten_forest(execution, parents.get(), static_cast<unsigned>(tile.pixels()));
  std::vector<uint64_t> resolutions(tile.pixels());
  for (uint32_t c = 0; c < tile.width; ++c)
    for (uint32_t r = 0; r < th; ++r) {
      const uint64_t l = r + uint64_t{th} * c;
      const uint64_t end = static_cast<uint64_t>(parents.get()[l]);
      const uint64_t er = end % th, ec = end / th;
      const uint64_t pixel = scene_index(scene, tile.row + er, tile.col + ec);
      resolutions[uint64_t{r} * tile.width + c] = outside[end] ? pixel | kExitBit : pixel;
      if (end == l && outside[l]) exits.push_back(Exit{pixel, outside[l] - 1});
    }
  io.locked([&] { io.store.put_resolutions(tile, resolutions.data()); });
  return roots;
}

// Exits sorted by pixel, each with what its chain reaches.
class ExitTable {
 public:
  // Joins the exits across tiles: each exit's parent's resolution, then
  // pointer jumping until every exit reaches a root.
  ExitTable(std::vector<Exit> exits, const Scene& scene, TileStore& store)
      : exits_(std::move(exits)) {
    std::sort(exits_.begin(), exits_.end(),
              [](const Exit& a, const Exit& b) { return a.pixel < b.pixel; });
    reach_.resize(exits_.size());
    for (std::size_t i = 0; i < exits_.size(); ++i) {
      const uint64_t parent = exits_[i].parent;
      reach_[i] = store.resolution_at(static_cast<uint32_t>(parent % scene.height),
                                      static_cast<uint32_t>(parent / scene.height));
    }
    // Densities rise strictly along a chain, so chains end at roots; each
    // pass at least halves what is left of each, so 64 passes reach them.
    // More would mean a cycle, which only inconsistent tiles could make.
    for (bool changed = true; changed;) {
      if (++passes_ > 65)
        throw SegmentError(KEP_RESULT_INTERNAL_ERROR, "the tiles' forests do not join at roots");
      changed = false;
      for (uint64_t& reach : reach_)
        if (reach & kExitBit) {
          reach = reach_[index_of(reach & ~kExitBit)];
          changed = true;
        }
    }
  }

  // The root of a resolution: itself, or its exit's root.
  uint64_t root_of(uint64_t resolution) const {
    return resolution & kExitBit ? reach_[index_of(resolution & ~kExitBit)] : resolution;
  }

 private:
  std::size_t index_of(uint64_t pixel) const {
    const auto it = std::lower_bound(exits_.begin(), exits_.end(), pixel,
                                     [](const Exit& e, uint64_t p) { return e.pixel < p; });
    return static_cast<std::size_t>(it - exits_.begin());
  }

  std::vector<Exit> exits_;
  std::vector<uint64_t> reach_;  // per exit: its root once joined
  int passes_ = 0;
};

// Each region's mean feature as a byte: the roots in ascending order, and
// the byte of each (9 bytes a region).
class RegionMeans {
 public:
  // The byte of the region whose root is label.
  uint8_t at(uint64_t label) const { return bytes_[index_of(roots_, label)]; }

 private:
  friend RegionMeans region_means(SharedIo&, const Scene&, uint32_t, const GradientRange&,
                                  const ExitTable&);
  static std::size_t index_of(const std::vector<uint64_t>& roots, uint64_t label) {
    return static_cast<std::size_t>(std::lower_bound(roots.begin(), roots.end(), label) -
                                    roots.begin());
  }
  std::vector<uint64_t> roots_;
  std::vector<uint8_t> bytes_;
};

// Full-height strips of columns of about tile * tile pixels, left to right:
// the whole image's pixel order (column-major).
std::vector<Rect> column_strips(const Scene& scene, uint32_t tile) {
  const uint32_t step = static_cast<uint32_t>(
      std::clamp<uint64_t>(uint64_t{tile} * tile / scene.height, 1, scene.width));
  std::vector<Rect> strips;
  for (uint32_t col = 0; col < scene.width; col += std::min(step, scene.width - col))
    strips.push_back(Rect{col, 0, std::min(step, scene.width - col), scene.height});
  return strips;
}

// The mean-value image's regions: first the roots (the pixels that resolve
// to themselves), met in ascending order over the column strips; then each
// region's features and pixel count summed in single precision in the whole
// image's pixel order, as imseg sums them, and divided. Holds a strip and
// 17 bytes a region.
RegionMeans region_means(SharedIo& io, const Scene& scene, uint32_t tile,
                         const GradientRange& range, const ExitTable& joined) {
  RegionMeans means;
  const std::vector<Rect> strips = column_strips(scene, tile);
  for (const Rect& strip : strips) {
    std::vector<uint64_t> labels(strip.pixels());
    io.locked([&] { io.store.get_resolutions(strip, labels.data()); });
    for (uint64_t c = 0; c < strip.width; ++c)
      for (uint64_t r = 0; r < strip.height; ++r)
        if (labels[r * strip.width + c] == scene_index(scene, r, strip.col + c))
          means.roots_.push_back(labels[r * strip.width + c]);
  }
  struct Sums {
    float features = 0, pixels = 0;
  };
  std::vector<Sums> sums(means.roots_.size());
  for (const Rect& strip : strips) {
    const std::vector<uint8_t> bytes = stretched_bytes(io, strip, range);
    std::vector<uint64_t> labels(strip.pixels());
    io.locked([&] { io.store.get_resolutions(strip, labels.data()); });
    for (uint64_t c = 0; c < strip.width; ++c)
      for (uint64_t r = 0; r < strip.height; ++r) {
        const uint64_t root = joined.root_of(labels[r * strip.width + c]);
        Sums& region = sums[RegionMeans::index_of(means.roots_, root)];
        region.pixels += 1;
        region.features += byte_to_feature(bytes[r * strip.width + c]);
      }
  }
  means.bytes_.resize(sums.size());
  for (std::size_t i = 0; i < sums.size(); ++i)
    means.bytes_[i] = feature_to_byte(sums[i].features / sums[i].pixels);
  return means;
}

// The boundary map of tile (row-major bytes) from the labels of the tile
// and its one-pixel halo (`around`, row-major): 0 where a 4-neighbour within
// the scene has a greater label, else 255, as basin2lines marks them.
std::vector<uint8_t> tile_boundaries(const Rect& tile, const Rect& around,
                                     const std::vector<uint64_t>& labels) {
  std::vector<uint8_t> lines(tile.pixels(), 255);
  const uint64_t w = around.width;
  for (uint32_t r = 0; r < tile.height; ++r)
    for (uint32_t c = 0; c < tile.width; ++c) {
      const uint64_t ar = tile.row - around.row + r, ac = tile.col - around.col + c;
      const uint64_t label = labels[ar * w + ac];
      const bool greater = (ar > 0 && labels[(ar - 1) * w + ac] > label) ||
                           (ac > 0 && labels[ar * w + ac - 1] > label) ||
                           (ar + 1 < around.height && labels[(ar + 1) * w + ac] > label) ||
                           (ac + 1 < w && labels[ar * w + ac + 1] > label);
      if (greater) lines[uint64_t{r} * tile.width + c] = 0;
    }
  return lines;
}

// Pass 6 for one tile: its labels, NoData on masked pixels, to the writer,
// and its labels before masking, 8-bit gradient, boundary map and mean-value
// image (of the labels before masking) when the writer wants them.
void tile_labels(SharedIo& io, const Scene& scene, const Rect& tile, const ExitTable& joined,
                 const GradientRange& range, const RegionMeans* means) {
  const bool boundaries = io.writer.wants_boundaries();
  const Rect around = boundaries ? grown(tile, 1, scene) : tile;
  std::vector<uint64_t> labels(around.pixels());
  std::vector<uint8_t> valid(scene.masked ? tile.pixels() : 0, 1);
  io.locked([&] {
    io.store.get_resolutions(around, labels.data());
    if (scene.masked) io.reader.read_mask(tile, valid.data());
  });
  for (uint64_t& label : labels) label = joined.root_of(label);
  std::vector<uint8_t> lines;
  if (boundaries) {
    lines = tile_boundaries(tile, around, labels);
    std::vector<uint64_t> core(tile.pixels());
    copy_core(labels.data(), around, tile, core.data());
    labels = std::move(core);
  }
  std::vector<uint8_t> mean;
  if (means) {
    mean.resize(tile.pixels());
    for (uint64_t p = 0; p < tile.pixels(); ++p) mean[p] = means->at(labels[p]);
  }
  std::vector<uint8_t> gradient;
  if (io.writer.wants_gradient()) gradient = stretched_bytes(io, tile, range);
  std::vector<uint64_t> unmasked;
  if (io.writer.wants_unmasked() && !valid.empty()) unmasked = labels;
  for (uint64_t p = 0; p < valid.size(); ++p)
    if (!valid[p]) labels[p] = kNoDataLabel;
  io.locked([&] {
    io.writer.write(tile, labels.data());
    if (io.writer.wants_unmasked())
      io.writer.write_unmasked(tile, unmasked.empty() ? labels.data() : unmasked.data());
    if (!gradient.empty()) io.writer.write_gradient(tile, gradient.data());
    if (boundaries) io.writer.write_boundaries(tile, lines.data());
    if (means) io.writer.write_mean(tile, mean.data());
  });
}

// Refuses a sub-image (a tile with its halo) of width x height pixels that
// the stage kernels cannot take, saying which.
void check_sub_image(uint32_t tile, uint64_t halo, uint64_t width, uint64_t height,
                     uint32_t bands) {
  try {
    check_image_size(width, height, bands);
  } catch (const SegmentError& e) {
    throw SegmentError(e.status(), "a tile of " + std::to_string(tile) +
                                       " pixels with its halo of " + std::to_string(halo) + ": " +
                                       e.what() + "; take smaller tiles");
  }
}

// Refuses an empty scene, a tile side of 0 and tiles whose sub-images (with
// the gradient's halo and with quick shift's) the stage kernels cannot take.
void check_tiling(const Scene& scene, uint32_t tile, uint64_t halo) {
  if (uint64_t{scene.width} * scene.height == 0 || scene.bands == 0)
    throw SegmentError(
        KEP_RESULT_INVALID_IMAGE,
        "the image is empty (" + image_size_text(scene.width, scene.height, scene.bands) + ")");
  if (tile == 0) throw SegmentError(KEP_RESULT_INVALID_IMAGE, "the tile size is 0");
  for (const uint64_t h : {uint64_t{1}, halo}) {
    const uint64_t side = uint64_t{tile} + 2 * h;
    check_sub_image(tile, h, std::min<uint64_t>(side, scene.width),
                    std::min<uint64_t>(side, scene.height), h == 1 ? scene.bands : 1);
  }
}

TiledResult run_tiled(TileReader& reader, TileWriter& writer, const TiledOptions& options,
                      TileStore* given_store) {
  const Scene scene{reader.width(), reader.height(), reader.bands(), reader.has_mask()};
  const uint64_t halo =
      tile_halos(scene.width, scene.height, options.sigma, options.tau).quick_shift;
  check_tiling(scene, options.tile, halo);
  std::unique_ptr<TileStore> own_store;
  if (!given_store) own_store = std::make_unique<MemoryTileStore>(scene.width, scene.height);
  TileStore& store = given_store ? *given_store : *own_store;
  const std::vector<Rect> tiles = tiles_of(scene, options.tile);
  SharedIo io(reader, writer, store);

  const std::vector<double> means = band_means(io, scene, options.tile);
  const Range scale = sample_range(io, scene, options.tile, means);
  const GradientRange range = scene_gradients(io, scene, tiles, scale, means, options);

  std::vector<std::vector<Exit>> tile_exits(tiles.size());
  std::vector<uint64_t> tile_roots(tiles.size());
  for_each_tile(tiles, options.execution, options.progress, TilePass::kQuickShift,
                [&](std::size_t i, const Execution& share) {
                  tile_roots[i] =
                      tile_forest(io, scene, tiles[i], halo, options, share, range, tile_exits[i]);
                });
  TiledResult result;
  result.scale_lo = scale.lo;
  result.scale_hi = scale.hi;
  std::vector<Exit> exits;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    result.regions += tile_roots[i];
    exits.insert(exits.end(), tile_exits[i].begin(), tile_exits[i].end());
    tile_exits[i] = {};
  }
  const ExitTable joined(std::move(exits), scene, store);
  RegionMeans region_mean;
  if (writer.wants_mean()) region_mean = region_means(io, scene, options.tile, range, joined);
  for_each_tile(tiles, options.execution, options.progress, TilePass::kLabels,
                [&](std::size_t i, const Execution&) {
                  tile_labels(io, scene, tiles[i], joined, range,
                              writer.wants_mean() ? &region_mean : nullptr);
                });
  return result;
}

}  // namespace

TileHalos tile_halos(uint32_t width, uint32_t height, float sigma, float tau) {
  image_t whole{nullptr, static_cast<int>(std::min<uint32_t>(height, INT32_MAX)),
                static_cast<int>(std::min<uint32_t>(width, INT32_MAX)), 1};
  const QuickshiftWindow w = quickshift_window(whole, sigma, tau);
  const uint64_t extent = std::max(width, height);
  const uint64_t link = static_cast<uint64_t>(std::max(w.tR_loop, 0));
  return {std::min<uint64_t>(static_cast<uint64_t>(std::max(w.R_loop, 0)) + link, extent),
          std::min<uint64_t>(link, extent)};
}

TiledResult segment_tiled(TileReader& reader, TileWriter& writer, const TiledOptions& options,
                          TileStore* store) {
  try {
    return run_tiled(reader, writer, options, store);
  } catch (const SegmentError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw SegmentError(KEP_RESULT_OUT_OF_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    // A reader's, writer's or store's failure, in its own words.
    throw SegmentError(KEP_RESULT_INTERNAL_ERROR, e.what());
  } catch (...) {
    const RunFailure failure = current_failure();
    throw SegmentError(failure.status, failure.message);
  }
}

}  // namespace kep::tiled
