/*
 * Holds the steps of a segmentation run tile by tile so that the pieces join into one scene-wide
 * result. Gradients are computed per tile, and their ranges must be folded over the whole scene
 * before tile_forest stretches them to bytes. tile_forest then resolves each pixel to a root in
 * its tile or to an exit, a pixel whose parent lies in another tile. exit_reaches looks up what
 * those parents resolved to, join_exits follows the chains to their roots, and resolve_labels and
 * mask_labels finish the labels. Rectangles are row-major, but scene indices and forests are
 * column-major.
 */
#include "tiled/tiled_passes.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "gradient/RCMG-CPU.h"
#include "gradient/RCMG-fast.h"
#include "pipeline/segment.h"
#include "pipeline/stages.h"
#include "quickshift/quickshift_cpu.h"
#include "segmentation/flatten_fast.h"

namespace kep::tiled {
namespace {

// The column-major scene index of row, col.
uint64_t scene_index(const Scene& scene, uint64_t row, uint64_t col) {
  // In a scene 100 rows high, row 3 of column 2 is 3 + 100 * 2 = 203. Dividing by the height gives
  // back the column, and the remainder the row.
  return row + uint64_t{scene.height} * col;
}

// Copies the core of a row-major array of `sub` into a row-major array of
// `core`.
template <typename T>
void copy_core(const T* from, const Rect& sub, const Rect& core, T* to) {
  // The unsigned subtractions need core to lie within sub.
  for (uint32_t r = 0; r < core.height; ++r)
    std::copy_n(from + uint64_t{core.row - sub.row + r} * sub.width + (core.col - sub.col),
                core.width, to + uint64_t{r} * core.width);
}

// The parent (an index into sub, column-major) of pixel q of sub's forest.
uint64_t parent_of(const Forest& forest, uint64_t q) {
  // A forest carries its links in parents or, when that is unset, in map.
  return forest.parents ? static_cast<uint64_t>(forest.parents.get()[q])
                        : static_cast<uint64_t>(forest.map.get()[q]);
}

// Refuses a sub-image (a tile with its halo) of width x height pixels that
// the stage kernels cannot take, saying which.
void check_sub_image(const std::string& tile, uint64_t halo, uint64_t width, uint64_t height,
                     uint32_t bands) {
  // The status is kept and the message gains the tile and halo sizes, which check_image_size does
  // not know.
  try {
    check_image_size(width, height, bands);
  } catch (const SegmentError& e) {
    throw SegmentError(e.status(), "a tile of " + tile + " pixels with its halo of " +
                                       std::to_string(halo) + ": " + e.what() +
                                       "; take smaller tiles");
  }
}

}  // namespace

// Stepping by what is left at the edge makes row and col land exactly on the scene's size without
// wrapping: a height of 10 with tile 4 gives rows 0, 4 and 8, of heights 4, 4 and 2. A tile of 0
// would not advance, so check_tiling has to come first.
std::vector<Rect> scene_tiles(const Scene& scene, uint32_t tile) {
  std::vector<Rect> tiles;
  for (uint32_t row = 0; row < scene.height; row += std::min(tile, scene.height - row))
    for (uint32_t col = 0; col < scene.width; col += std::min(tile, scene.width - col))
      tiles.push_back(
          Rect{col, row, std::min(tile, scene.width - col), std::min(tile, scene.height - row)});
  return tiles;
}

std::vector<Rect> scene_strips(const Scene& scene, uint32_t tile) {
  // A strip holds at most about a tile's pixels, but at least one row: tile 512 in a scene 2000
  // wide gives 262144 / 2000 = 131 rows. The width must not be 0.
  const uint64_t rows = std::max<uint64_t>(1, uint64_t{tile} * tile / scene.width);
  const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(rows, scene.height));
  std::vector<Rect> strips;
  for (uint32_t row = 0; row < scene.height; row += std::min(step, scene.height - row))
    strips.push_back(Rect{0, row, scene.width, std::min(step, scene.height - row)});
  return strips;
}

// Grows the rectangle on its four sides and cuts it at the scene's edges. With halo 6, columns 4
// to 9 of a scene 12 wide become columns 0 to 11. Testing before subtracting keeps the unsigned
// values from wrapping below 0.
Rect grown(const Rect& rect, uint64_t halo, const Scene& scene) {
  const uint64_t col0 = rect.col > halo ? rect.col - halo : 0;
  const uint64_t row0 = rect.row > halo ? rect.row - halo : 0;
  const uint64_t col1 = std::min<uint64_t>(uint64_t{rect.col} + rect.width + halo, scene.width);
  const uint64_t row1 = std::min<uint64_t>(uint64_t{rect.row} + rect.height + halo, scene.height);
  return Rect{static_cast<uint32_t>(col0), static_cast<uint32_t>(row0),
              static_cast<uint32_t>(col1 - col0), static_cast<uint32_t>(row1 - row0)};
}

TileHalos tile_halos(uint32_t width, uint32_t height, float sigma, float tau) {
  // The window is asked for with the sizes alone, capped to fit an int; there are no pixels yet,
  // so the pointer is null.
  const image_t whole{nullptr, static_cast<int>(std::min<uint32_t>(height, INT32_MAX)),
                      static_cast<int>(std::min<uint32_t>(width, INT32_MAX)), 1};
  const QuickshiftWindow w = quickshift_window(whole, sigma, tau);
  const uint64_t extent = std::max(width, height);
  // Negative loop bounds count as 0, since casting them to unsigned would make them huge. Bounds
  // of R_loop 6 and tR_loop 10 give halos of 16 and 10; neither exceeds the scene's longer side,
  // past which a halo adds no pixels.
  const uint64_t link = static_cast<uint64_t>(std::max(w.tR_loop, 0));
  return {std::min<uint64_t>(static_cast<uint64_t>(std::max(w.R_loop, 0)) + link, extent),
          std::min<uint64_t>(link, extent)};
}

void check_tiling(const Scene& scene, uint32_t tile_width, uint32_t tile_height, uint64_t halo) {
  if (uint64_t{scene.width} * scene.height == 0 || scene.bands == 0)
    throw SegmentError(
        KEP_RESULT_INVALID_IMAGE,
        "the image is empty (" + image_size_text(scene.width, scene.height, scene.bands) + ")");
  if (tile_width == 0 || tile_height == 0)
    throw SegmentError(KEP_RESULT_INVALID_IMAGE, "the tile size is 0");
  const std::string tile = tile_width == tile_height
                               ? std::to_string(tile_width)
                               : std::to_string(tile_width) + " x " + std::to_string(tile_height);
  // Two sub-images are tested: a halo of 1 with all the bands, as the gradient step takes samples,
  // and the full halo with one band, as tile_forest takes gradients. A 512 tile with halo 16 is
  // tested as 544 pixels, or the scene's side if that is smaller.
  for (const uint64_t h : {uint64_t{1}, halo})
    check_sub_image(tile, h, std::min<uint64_t>(tile_width + 2 * h, scene.width),
                    std::min<uint64_t>(tile_height + 2 * h, scene.height),
                    h == 1 ? scene.bands : 1);
}

// Adds to the running sums, so strips can be passed in turn; passing them in scene order adds in
// the same order, and so rounds the same, as one pass. Unlike fill_masked, this needs a mask that
// is not null.
void add_band_sums(const double* samples, const uint8_t* valid, uint64_t pixels, BandSums& sums) {
  for (std::size_t k = 0; k < sums.sums.size(); ++k) {
    const double* band = samples + k * pixels;
    for (uint64_t p = 0; p < pixels; ++p)
      if (valid[p] && std::isfinite(band[p])) {
        sums.sums[k] += band[p];
        ++sums.counts[k];
      }
  }
}

std::vector<double> band_means(const BandSums& sums) {
  std::vector<double> means(sums.sums.size());
  // A band with no valid finite sample gets 0 rather than a division by zero.
  for (std::size_t k = 0; k < means.size(); ++k)
    means[k] = sums.counts[k] ? sums.sums[k] / static_cast<double>(sums.counts[k]) : 0.0;
  return means;
}

void fill_masked(double* samples, const uint8_t* valid, uint64_t pixels,
                 const std::vector<double>& means) {
  // No mask means there is nothing to fill. The number of means decides how many bands are filled.
  if (!valid) return;
  for (std::size_t k = 0; k < means.size(); ++k) {
    double* band = samples + k * pixels;
    for (uint64_t p = 0; p < pixels; ++p)
      if (!valid[p]) band[p] = means[k];
  }
}

std::vector<Range> band_ranges(const double* samples, uint64_t pixels, uint32_t bands) {
  std::vector<Range> ranges(bands);
  for (uint32_t k = 0; k < bands; ++k)
    ranges[k] = kep::base::scale_detail::min_max(samples + k * pixels, 0, pixels);
  return ranges;
}

// Strict comparisons keep the earlier strip's extreme among equals, as one
// pass over the scene keeps its first (the sign of a zero included).
void fold_band_ranges(std::vector<Range>& above, const std::vector<Range>& later) {
  for (std::size_t k = 0; k < above.size(); ++k) {
    if (later[k].lo < above[k].lo) above[k].lo = later[k].lo;
    if (later[k].hi > above[k].hi) above[k].hi = later[k].hi;
  }
}

Range scene_range(const std::vector<Range>& bands) {
  Range whole;
  // Strict comparisons let the earlier band's extreme stand among equals; with no bands the result
  // is a default Range.
  for (const Range& r : bands) {
    if (r.lo < whole.lo) whole.lo = r.lo;
    if (r.hi > whole.hi) whole.hi = r.hi;
  }
  return whole;
}

GradientRange tile_gradients(const Scene& scene, const Rect& tile, const Rect& sub, double* samples,
                             const uint8_t* valid, const Range& scale,
                             const std::vector<double>& means, const Execution& execution,
                             double* gradients) {
  // Filling comes before scaling because the means are in the samples' unscaled units. Both steps
  // overwrite the caller's samples.
  fill_masked(samples, valid, sub.pixels(), means);
  const uint64_t count = sub.pixels() * scene.bands;
  kep::base::scale_detail::scale(samples, samples, 0, count, scale);
  GradientRange range;
  uint64_t sub_bad = 0;
  for (uint32_t k = 0; k < scene.bands; ++k)
    for (uint32_t r = 0; r < sub.height; ++r)
      for (uint32_t c = 0; c < sub.width; ++c) {
        const bool bad = !std::isfinite(samples[(uint64_t{k} * sub.height + r) * sub.width + c]);
        const uint32_t row = sub.row + r, col = sub.col + c;
        sub_bad += bad;
        // Halos overlap, so a bad sample counts towards the tile whose core holds it; the total
        // over the scene's tiles then has no repeats. The >= tests come first to keep the
        // subtractions from wrapping.
        range.non_finite += bad && row >= tile.row && row - tile.row < tile.height &&
                            col >= tile.col && col - tile.col < tile.width;
      }
  // A bad sample in the halo alone also stops here, with a count of 0 and gradients left
  // unwritten. The tile owning that sample reports it, so check_finite must see the folded range
  // before the gradients are used.
  if (sub_bad) return range;
  Buffer<double> plane = allocate_uninitialised<double>(sub.pixels(), "a tile's gradients");
  if (!computeRCMG_gradients(execution, samples, plane.get(), sub.width, sub.height, scene.bands))
    throw SegmentError(KEP_RESULT_OUT_OF_MEMORY, "out of memory for the gradient");
  copy_core(plane.get(), sub, tile, gradients);
  // The extremes come from the core alone; the halo's pixels belong to other tiles.
  for (uint64_t p = 0; p < tile.pixels(); ++p) {
    const double v = gradients[p];
    if (v < range.min_value) range.min_value = v;
    if (v > range.max_value) range.max_value = v;
  }
  return range;
}

std::vector<uint8_t> stretched_bytes(const double* gradients, uint64_t pixels,
                                     const GradientRange& range) {
  std::vector<uint8_t> bytes(pixels, 0);
  // A flat range has nothing to stretch, so its bytes stay 0. The range must be the whole scene's,
  // or equal gradients would get different bytes in neighbouring tiles.
  if (range.max_value != range.min_value)
    rcmg_stretch_tail(gradients, bytes.data(), static_cast<uint32_t>(pixels), range.min_value,
                      range.max_value);
  return bytes;
}

void fold_gradient_range(GradientRange& range, const GradientRange& part) {
  if (part.min_value < range.min_value) range.min_value = part.min_value;
  if (part.max_value > range.max_value) range.max_value = part.max_value;
  // Counts add up where extremes compete: parts with 2 and 3 bad samples give 5.
  range.non_finite += part.non_finite;
}

void check_finite(const GradientRange& range) {
  if (range.non_finite)
    throw SegmentError(KEP_RESULT_INVALID_IMAGE, "the image holds " +
                                                     std::to_string(range.non_finite) +
                                                     " samples that are not finite numbers (NaN or "
                                                     "infinity) after scaling");
}

TileForest tile_forest(const Scene& scene, const Rect& tile, const Rect& sub,
                       const double* gradients, const GradientRange& range, float sigma, float tau,
                       const Execution& execution) {
  Forest forest;
  {
    // The block ends the lives of the bytes and features before the tile's own arrays are
    // allocated.
    const std::vector<uint8_t> bytes = stretched_bytes(gradients, sub.pixels(), range);
    const Features im = gradient_features(bytes.data(), sub.width, sub.height, execution);
    forest = quick_shift(im.im, sigma, tau, Messages::kNone, execution);
  }
  // The core's own forest (column-major over the tile): a parent outside the
  // tile makes the pixel an exit, its own root here.
  const uint32_t th = tile.height, dr = tile.row - sub.row, dc = tile.col - sub.col;
  Buffer<int32_t> parents = allocate_uninitialised<int32_t>(tile.pixels(), "a tile's forest");
  // The + 1 keeps a parent at scene index 0 distinct from none.
  std::vector<uint64_t> outside(tile.pixels(),
                                0);  // an exit's parent + 1; 0 for none
  TileForest result;
  for (uint32_t c = 0; c < tile.width; ++c)
    for (uint32_t r = 0; r < th; ++r) {
      const uint64_t l = r + uint64_t{th} * c;
      // The same pixel's index in sub, offset by the halo and using sub's height as its stride.
      // Take a 4 x 4 tile at row 4, column 0 whose sub starts at row 3 and is 5 high: dr is 1, and
      // the tile's pixel 0 is sub's pixel 1.
      const uint64_t q = (r + dr) + uint64_t{sub.height} * (c + dc);
      const uint64_t parent = parent_of(forest, q);
      const uint64_t pr = parent % sub.height, pc = parent / sub.height;
      const bool inside = pr >= dr && pr - dr < tile.height && pc >= dc && pc - dc < tile.width;
      // An exit points to itself so that flattening stops there. If sub's pixel 1 above has parent
      // 0, then pr = 0 is less than dr = 1, parents[0] becomes 0 and outside[0] becomes 3 + 1 = 4.
      parents.get()[l] = static_cast<int32_t>(inside ? (pr - dr) + uint64_t{th} * (pc - dc) : l);
      if (!inside) outside[l] = scene_index(scene, sub.row + pr, sub.col + pc) + 1;
      // Counts true roots, which are their own parents in sub; exits are left out although they
      // look like roots in parents.
      result.roots += parent == q;
    }
  forest = Forest{};
  flatten_forest(execution, parents.get(), static_cast<unsigned>(tile.pixels()));
  result.resolutions.resize(tile.pixels());
  for (uint32_t c = 0; c < tile.width; ++c)
    for (uint32_t r = 0; r < th; ++r) {
      const uint64_t l = r + uint64_t{th} * c;
      const uint64_t end = static_cast<uint64_t>(parents.get()[l]);
      const uint64_t er = end % th, ec = end / th;
      const uint64_t pixel = scene_index(scene, tile.row + er, tile.col + ec);
      // After flattening, end is the pixel where l's chain stops in this tile, and the exit bit
      // marks that its root is still unknown. The result is stored row-major although l is
      // column-major.
      result.resolutions[uint64_t{r} * tile.width + c] = outside[end] ? pixel | kExitBit : pixel;
      // Recorded at the exit itself, so many pixels ending there yield one entry. The example
      // gives Exit{4, 3}: scene pixel 4, whose parent is pixel 3.
      if (end == l && outside[l]) result.exits.push_back(Exit{pixel, outside[l] - 1});
    }
  return result;
}

std::vector<uint64_t> exit_reaches(const Scene& scene, const std::vector<Exit>& exits,
                                   const Rect& around, const uint64_t* resolutions) {
  // An exit's reach is its parent's resolution, which may itself be an exit of the next tile. The
  // resolutions of the tiles covering around must therefore be complete before this runs.
  std::vector<uint64_t> reaches(exits.size());
  for (std::size_t i = 0; i < exits.size(); ++i) {
    const uint64_t row = exits[i].parent % scene.height, col = exits[i].parent / scene.height;
    if (row < around.row || row - around.row >= around.height || col < around.col ||
        col - around.col >= around.width)
      throw SegmentError(KEP_RESULT_INTERNAL_ERROR, "an exit's parent lies beyond its reach");
    reaches[i] = resolutions[(row - around.row) * around.width + (col - around.col)];
  }
  return reaches;
}

uint64_t ExitRoots::root_of(uint64_t resolution) const {
  if (!(resolution & kExitBit)) return resolution;
  const uint64_t pixel = resolution & ~kExitBit;
  // The binary search needs pixels in ascending order, as join_exits leaves them.
  const uint64_t* found = std::lower_bound(pixels, pixels + count, pixel);
  if (found == pixels + count || *found != pixel)
    throw SegmentError(KEP_RESULT_INTERNAL_ERROR, "a tile's exit is missing from the join");
  return roots[found - pixels];
}

JoinedExits join_exits(std::vector<Exit> exits, std::vector<uint64_t> reaches) {
  if (reaches.size() != exits.size())
    throw SegmentError(KEP_RESULT_INTERNAL_ERROR, "the exits and their reaches differ in number");
  // Sorting indices instead of the exits keeps each reach paired with its exit.
  std::vector<std::size_t> order(exits.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return exits[a].pixel < exits[b].pixel; });
  JoinedExits joined;
  joined.pixels.resize(exits.size());
  joined.roots.resize(exits.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    joined.pixels[i] = exits[order[i]].pixel;
    joined.roots[i] = reaches[order[i]];
  }
  exits = {};
  reaches = {};
  const ExitRoots view = joined.view();
  // Sorting has put equal pixels side by side, so comparing neighbours finds any duplicate, which
  // would make the lookup ambiguous.
  for (std::size_t i = 1; i < view.count; ++i)
    if (view.pixels[i] == view.pixels[i - 1])
      throw SegmentError(KEP_RESULT_INTERNAL_ERROR, "a pixel exits two tiles");
  // Densities rise strictly along a chain, so chains end at roots; each pass
  // at least halves what is left of each, so 64 passes reach them. More
  // would mean a cycle, which only inconsistent tiles could make.
  int passes = 0;
  // Roots are updated in place, so later entries already see shortened chains. For A to B to C to
  // a root, the first pass moves A on to C and B to the root, the second takes A to the root, and
  // a third finds no change. The limit of 65 leaves room for that last idle pass.
  for (bool changed = true; changed;) {
    if (++passes > 65)
      throw SegmentError(KEP_RESULT_INTERNAL_ERROR, "the tiles' forests do not join at roots");
    changed = false;
    for (uint64_t& reach : joined.roots)
      if (reach & kExitBit) {
        reach = view.root_of(reach);
        changed = true;
      }
  }
  return joined;
}

void resolve_labels(const ExitRoots& joined, uint64_t* labels, uint64_t pixels) {
  // Works in place: the tile's resolutions go in and root indices come out.
  for (uint64_t p = 0; p < pixels; ++p) labels[p] = joined.root_of(labels[p]);
}

// Masking has to follow any use of the unmasked labels, such as the boundary map, because it
// overwrites them. A null mask leaves the labels as they are.
void mask_labels(uint64_t* labels, const uint8_t* valid, uint64_t pixels) {
  if (!valid) return;
  for (uint64_t p = 0; p < pixels; ++p)
    if (!valid[p]) labels[p] = kNoDataLabel;
}

}  // namespace kep::tiled
