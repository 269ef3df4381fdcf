#include "tiled/tiled_segment.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel_for.h"
#include "image/image_convert.h"
#include "pipeline/stages.h"

namespace kep::tiled {
namespace {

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
  const uint8_t* validity() const { return valid.empty() ? nullptr : valid.data(); }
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

// Pass 1: each band's mean of its valid, finite samples over the strips
// in row order (zeros when the scene has no mask: nothing is filled).
std::vector<double> scene_band_means(SharedIo& io, const Scene& scene, uint32_t tile) {
  BandSums sums{std::vector<double>(scene.bands, 0.0), std::vector<uint64_t>(scene.bands, 0)};
  if (scene.masked)
    for (const Rect& strip : scene_strips(scene, tile)) {
      const RectSamples in = read_rect(io, scene, strip);
      add_band_sums(in.samples.get(), in.valid.data(), strip.pixels(), sums);
    }
  return band_means(sums);
}

// Pass 2: the extremes of the filled samples, the strips' folded in row order.
Range scene_sample_range(SharedIo& io, const Scene& scene, uint32_t tile,
                         const std::vector<double>& means) {
  std::vector<Range> bands(scene.bands);
  for (const Rect& strip : scene_strips(scene, tile)) {
    RectSamples in = read_rect(io, scene, strip);
    fill_masked(in.samples.get(), in.validity(), strip.pixels(), means);
    fold_band_ranges(bands, band_ranges(in.samples.get(), strip.pixels(), scene.bands));
  }
  return scene_range(bands);
}

// Pass 3: every tile's gradients in the store; their range folded in tile
// order.
GradientRange scene_gradients(SharedIo& io, const Scene& scene, const std::vector<Rect>& tiles,
                              const Range& scale, const std::vector<double>& means,
                              const TiledOptions& options) {
  std::vector<GradientRange> ranges(tiles.size());
  auto body = [&](std::size_t i, const Execution& share) {
    const Rect& tile = tiles[i];
    const Rect sub = grown(tile, 1, scene);
    RectSamples in = read_rect(io, scene, sub);
    std::vector<double> gradients(tile.pixels());
    ranges[i] = tile_gradients(scene, tile, sub, in.samples.get(), in.validity(), scale, means,
                               share, gradients.data());
    if (!ranges[i].non_finite) io.locked([&] { io.store.put_gradients(tile, gradients.data()); });
  };
  for_each_tile(tiles, options.execution, options.progress, TilePass::kGradients, body);
  GradientRange range;
  for (const GradientRange& part : ranges) fold_gradient_range(range, part);
  check_finite(range);
  return range;
}

// Pass 4 for one tile: its forest from the gradients of the tile and its
// halo, the resolutions put in the store. Returns the tile's exits and roots.
TileForest scene_tile_forest(SharedIo& io, const Scene& scene, const Rect& tile, uint64_t halo,
                             const TiledOptions& options, const Execution& execution,
                             const GradientRange& range) {
  const Rect sub = grown(tile, halo, scene);
  std::vector<double> gradients(sub.pixels());
  io.locked([&] { io.store.get_gradients(sub, gradients.data()); });
  TileForest forest =
      tile_forest(scene, tile, sub, gradients.data(), range, options.sigma, options.tau, execution);
  io.locked([&] { io.store.put_resolutions(tile, forest.resolutions.data()); });
  std::vector<uint64_t>().swap(forest.resolutions);
  return forest;
}

// Pass 5 for one tile: its exits' parents' resolutions, from the store's
// resolutions of the tile grown by a link's reach.
std::vector<uint64_t> scene_exit_reaches(SharedIo& io, const Scene& scene, const Rect& tile,
                                         uint64_t reach, const std::vector<Exit>& exits) {
  if (exits.empty()) return {};
  const Rect around = grown(tile, reach, scene);
  std::vector<uint64_t> resolutions(around.pixels());
  io.locked([&] { io.store.get_resolutions(around, resolutions.data()); });
  return exit_reaches(scene, exits, around, resolutions.data());
}

// The 8-bit gradient of rect, row-major, stretched over the scene's range.
std::vector<uint8_t> stored_bytes(SharedIo& io, const Rect& rect, const GradientRange& range) {
  std::vector<double> gradients(rect.pixels());
  io.locked([&] { io.store.get_gradients(rect, gradients.data()); });
  return stretched_bytes(gradients.data(), rect.pixels(), range);
}

// Each region's mean feature as a byte: the roots in ascending order, and
// the byte of each (9 bytes a region).
class RegionMeans {
 public:
  // The byte of the region whose root is label.
  uint8_t at(uint64_t label) const { return bytes_[index_of(roots_, label)]; }

 private:
  friend RegionMeans region_means(SharedIo&, const Scene&, uint32_t, const GradientRange&,
                                  const ExitRoots&);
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
                         const GradientRange& range, const ExitRoots& joined) {
  RegionMeans means;
  const std::vector<Rect> strips = column_strips(scene, tile);
  for (const Rect& strip : strips) {
    std::vector<uint64_t> labels(strip.pixels());
    io.locked([&] { io.store.get_resolutions(strip, labels.data()); });
    for (uint64_t c = 0; c < strip.width; ++c)
      for (uint64_t r = 0; r < strip.height; ++r)
        if (labels[r * strip.width + c] == r + uint64_t{scene.height} * (strip.col + c))
          means.roots_.push_back(labels[r * strip.width + c]);
  }
  struct Sums {
    float features = 0, pixels = 0;
  };
  std::vector<Sums> sums(means.roots_.size());
  for (const Rect& strip : strips) {
    const std::vector<uint8_t> bytes = stored_bytes(io, strip, range);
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
void scene_tile_labels(SharedIo& io, const Scene& scene, const Rect& tile, const ExitRoots& joined,
                       const GradientRange& range, const RegionMeans* means) {
  const bool boundaries = io.writer.wants_boundaries();
  const Rect around = boundaries ? grown(tile, 1, scene) : tile;
  std::vector<uint64_t> labels(around.pixels());
  std::vector<uint8_t> valid(scene.masked ? tile.pixels() : 0, 1);
  io.locked([&] {
    io.store.get_resolutions(around, labels.data());
    if (scene.masked) io.reader.read_mask(tile, valid.data());
  });
  resolve_labels(joined, labels.data(), labels.size());
  std::vector<uint8_t> lines;
  if (boundaries) {
    lines = tile_boundaries(tile, around, labels);
    std::vector<uint64_t> core(tile.pixels());
    for (uint32_t r = 0; r < tile.height; ++r)
      std::copy_n(labels.data() + uint64_t{tile.row - around.row + r} * around.width +
                      (tile.col - around.col),
                  tile.width, core.data() + uint64_t{r} * tile.width);
    labels = std::move(core);
  }
  std::vector<uint8_t> mean;
  if (means) {
    mean.resize(tile.pixels());
    for (uint64_t p = 0; p < tile.pixels(); ++p) mean[p] = means->at(labels[p]);
  }
  std::vector<uint8_t> gradient;
  if (io.writer.wants_gradient()) gradient = stored_bytes(io, tile, range);
  std::vector<uint64_t> unmasked;
  if (io.writer.wants_unmasked() && !valid.empty()) unmasked = labels;
  mask_labels(labels.data(), valid.empty() ? nullptr : valid.data(), tile.pixels());
  io.locked([&] {
    io.writer.write(tile, labels.data());
    if (io.writer.wants_unmasked())
      io.writer.write_unmasked(tile, unmasked.empty() ? labels.data() : unmasked.data());
    if (!gradient.empty()) io.writer.write_gradient(tile, gradient.data());
    if (boundaries) io.writer.write_boundaries(tile, lines.data());
    if (means) io.writer.write_mean(tile, mean.data());
  });
}

TiledResult run_tiled(TileReader& reader, TileWriter& writer, const TiledOptions& options,
                      TileStore* given_store) {
  const Scene scene{reader.width(), reader.height(), reader.bands(), reader.has_mask()};
  const TileHalos halos = tile_halos(scene.width, scene.height, options.sigma, options.tau);
  check_tiling(scene, options.tile, options.tile, halos.quick_shift);
  std::unique_ptr<TileStore> own_store;
  if (!given_store) own_store = std::make_unique<MemoryTileStore>(scene.width, scene.height);
  TileStore& store = given_store ? *given_store : *own_store;
  const std::vector<Rect> tiles = scene_tiles(scene, options.tile);
  SharedIo io(reader, writer, store);

  const std::vector<double> means = scene_band_means(io, scene, options.tile);
  const Range scale = scene_sample_range(io, scene, options.tile, means);
  const GradientRange range = scene_gradients(io, scene, tiles, scale, means, options);

  std::vector<TileForest> forests(tiles.size());
  for_each_tile(tiles, options.execution, options.progress, TilePass::kQuickShift,
                [&](std::size_t i, const Execution& share) {
                  forests[i] = scene_tile_forest(io, scene, tiles[i], halos.quick_shift, options,
                                                 share, range);
                });
  // The reaches' pass is short (a read of each tile's store and a look-up
  // per exit): it tells no progress.
  std::vector<std::vector<uint64_t>> reaches(tiles.size());
  for_each_tile(tiles, options.execution, TileProgress{}, TilePass::kQuickShift,
                [&](std::size_t i, const Execution&) {
                  reaches[i] =
                      scene_exit_reaches(io, scene, tiles[i], halos.link, forests[i].exits);
                });
  TiledResult result;
  result.scale_lo = scale.lo;
  result.scale_hi = scale.hi;
  std::vector<Exit> exits;
  std::vector<uint64_t> exit_reach;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    result.regions += forests[i].roots;
    exits.insert(exits.end(), forests[i].exits.begin(), forests[i].exits.end());
    exit_reach.insert(exit_reach.end(), reaches[i].begin(), reaches[i].end());
    forests[i] = {};
    reaches[i] = {};
  }
  const JoinedExits joined = join_exits(std::move(exits), std::move(exit_reach));
  RegionMeans region_mean;
  if (writer.wants_mean())
    region_mean = region_means(io, scene, options.tile, range, joined.view());
  for_each_tile(tiles, options.execution, options.progress, TilePass::kLabels,
                [&](std::size_t i, const Execution&) {
                  scene_tile_labels(io, scene, tiles[i], joined.view(), range,
                                    writer.wants_mean() ? &region_mean : nullptr);
                });
  return result;
}

}  // namespace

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
