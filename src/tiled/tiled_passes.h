// The passes of the tiled pipeline (see tiled_segment.h) as functions of
// explicit inputs and outputs: plain values and arrays, no reader, writer or
// store, so that a caller may run them where it likes (segment_tiled on its
// threads, a task graph on other machines) and carry their results between
// them. Rectangles are as in tile_io.h; every array over a rectangle is
// row-major (r * rect.width + c), samples planar (band, row, column), pixel
// indices column-major over the scene (row + H * column). The band sums are
// the one pass whose order is its value: fold the strips top to bottom.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/execution.h"
#include "base/sample_scale.h"
#include "tiled/tile_io.h"

namespace kep::tiled {

// The label of a masked pixel: no pixel index reaches it.
inline constexpr uint64_t kNoDataLabel = ~uint64_t{0};

// A resolution with this bit set names an exit pixel (one whose parent lies
// in another tile), without it the region's root.
inline constexpr uint64_t kExitBit = uint64_t{1} << 63;

// The scene's size and whether it has a mask.
struct Scene {
  uint32_t width = 0, height = 0, bands = 0;
  bool masked = false;
};

// The tiles of side `tile` covering the scene, row by row.
std::vector<Rect> scene_tiles(const Scene& scene, uint32_t tile);
// Full-width strips of about tile * tile pixels (at least a row), top to
// bottom.
std::vector<Rect> scene_strips(const Scene& scene, uint32_t tile);
// rect grown by `halo` pixels on every side, clipped to the scene.
Rect grown(const Rect& rect, uint64_t halo, const Scene& scene);
// How far a tile's halos reach on a width x height scene: the quick-shift
// pass's (the density window plus the link's reach) and the link's alone
// (every parent lies within it of its pixel), each at most the scene's extent.
struct TileHalos {
  uint64_t quick_shift = 0, link = 0;
};
TileHalos tile_halos(uint32_t width, uint32_t height, float sigma, float tau);
// Refuses an empty scene, a tile of side 0 and tiles of up to tile_width x
// tile_height pixels whose sub-images (with the gradient's halo and with
// quick shift's) the stage kernels cannot take. Throws SegmentError.
void check_tiling(const Scene& scene, uint32_t tile_width, uint32_t tile_height, uint64_t halo);

// Pass 1: each band's sum and count of its valid, finite samples.
struct BandSums {
  std::vector<double> sums;
  std::vector<uint64_t> counts;
};
// Adds the valid, finite samples of a full-width strip (`pixels` pixels of
// sums.sums.size() bands, planar; valid: a byte a pixel, 0 masked) to sums,
// in pixel order: folded over the strips top to bottom, the sums are the
// whole image's, as kep::base::fill_masked takes them.
void add_band_sums(const double* samples, const uint8_t* valid, uint64_t pixels, BandSums& sums);
// Each band's mean (0 for a band without a sample).
std::vector<double> band_means(const BandSums& sums);

// Sets every masked sample of `pixels` planar pixels to its band's mean;
// valid null: none is masked.
void fill_masked(double* samples, const uint8_t* valid, uint64_t pixels,
                 const std::vector<double>& means);

// Pass 2: the extremes of the filled samples.
using Range = kep::base::scale_detail::Range;
// Each band's extremes over `pixels` planar pixels of filled samples (each
// the first of its value, as the host's scaling takes them).
std::vector<Range> band_ranges(const double* samples, uint64_t pixels, uint32_t bands);
// Folds the band extremes of a later strip into those of the strips above it.
void fold_band_ranges(std::vector<Range>& above, const std::vector<Range>& later);
// The scene's extremes from its bands', combined in band order.
Range scene_range(const std::vector<Range>& bands);

// Pass 3: the gradients before the 8-bit stretch, and their extremes.
struct GradientRange {
  double min_value = DBL_MAX, max_value = 0.0;
  uint64_t non_finite = 0;  // samples that are not finite after scaling
};
// The gradients of tile (tile.pixels() values into gradients) from the
// samples of sub, tile grown by one pixel (planar, as the host holds them:
// filled here with the means where valid says, then scaled, in place;
// valid null when the scene has no mask). Returns their range, counting the
// core's samples that are not finite after scaling; a sub with any such
// sample leaves gradients unwritten.
GradientRange tile_gradients(const Scene& scene, const Rect& tile, const Rect& sub, double* samples,
                             const uint8_t* valid, const Range& scale,
                             const std::vector<double>& means, const Execution& execution,
                             double* gradients);
// Folds a later tile's range into range.
void fold_gradient_range(GradientRange& range, const GradientRange& part);
// Refuses, as the whole run does, a scene with samples that are not finite
// after scaling. Throws SegmentError.
void check_finite(const GradientRange& range);

// The 8-bit gradient of `pixels` gradients, stretched over the scene's range.
std::vector<uint8_t> stretched_bytes(const double* gradients, uint64_t pixels,
                                     const GradientRange& range);

// Pass 4: a tile's forest. An exit is a pixel whose parent lies in another
// tile: its scene index and its parent's.
struct Exit {
  uint64_t pixel, parent;
};
struct TileForest {
  std::vector<uint64_t> resolutions;  // tile.pixels(): the root, or the exit | kExitBit
  std::vector<Exit> exits;
  uint64_t roots = 0;
};
// Quick shift over sub (tile grown by the quick-shift halo), from its gradients,
// stretched over range; every core pixel followed within the tile to its
// root or exit.
TileForest tile_forest(const Scene& scene, const Rect& tile, const Rect& sub,
                       const double* gradients, const GradientRange& range, float sigma, float tau,
                       const Execution& execution);

// Pass 5: what each exit's parent resolved to within its own tile, read
// from the resolutions of `around` (a rectangle holding every parent: the
// tile grown by the link's halo).
std::vector<uint64_t> exit_reaches(const Scene& scene, const std::vector<Exit>& exits,
                                   const Rect& around, const uint64_t* resolutions);

// The exits joined across tiles: each exit pixel, ascending, with its root.
struct ExitRoots {
  const uint64_t* pixels = nullptr;
  const uint64_t* roots = nullptr;
  std::size_t count = 0;
  // The root of a resolution: itself, or its exit's root.
  uint64_t root_of(uint64_t resolution) const;
};
struct JoinedExits {
  std::vector<uint64_t> pixels, roots;
  ExitRoots view() const { return ExitRoots{pixels.data(), roots.data(), pixels.size()}; }
};
// Joins every tile's exits (reaches[i]: exits[i]'s parent's resolution) by
// pointer jumping until each reaches a root. Throws SegmentError when they
// do not (tiles that disagree).
JoinedExits join_exits(std::vector<Exit> exits, std::vector<uint64_t> reaches);

// Pass 6: a tile's labels from its resolutions, in place: each its root's
// scene index.
void resolve_labels(const ExitRoots& joined, uint64_t* labels, uint64_t pixels);
// Sets the label of every masked pixel (valid 0) to kNoDataLabel.
void mask_labels(uint64_t* labels, const uint8_t* valid, uint64_t pixels);

}  // namespace kep::tiled
