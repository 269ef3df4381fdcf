// The tiled pipeline: the labels (and products) of kep::segment for a
// scene read and written a rectangle at a time, for scenes larger than
// memory. Every value quick shift computes depends on a bounded
// neighbourhood, save a few global reductions, so a tile segmented with a
// halo round it gives its core's values exactly:
//   1. the band means of the valid samples (when the scene has a mask),
//      read in full-width strips in row order, as masked samples are filled;
//   2. the extremes of the filled samples, for the host's 0..1 scaling;
//   3. by tiles with a one-pixel halo, the gradients before the stretch
//      (the zero frame only at the scene's own edges) and their extremes;
//   4. by tiles with a halo of R + tR (density window and link reach,
//      clipped at the scene's edges), the 8-bit stretch, densities and links,
//      and every core pixel followed within its tile to its root or to an
//      exit pixel, whose parent lies in another tile;
//   5. by tiles, each exit's parent's resolution, read from the tile grown
//      by tR; then the exits joined across tiles by pointer jumping;
//   6. by tiles, the labels: the column-major scene index of each root, as
//      64-bit values, with the NoData label on masked pixels; and, when the
//      writer wants them, the boundary map from the labels of each tile and
//      its one-pixel halo, and the mean-value image from each region's sums,
//      taken before over full-height strips in the whole image's pixel
//      order (the sums are single precision: their order is their value).
// Passes 3 to 6 run tiles at once on up to execution.threads workers
// (each tile's kernels on its share of the threads); the reader, writer and
// store are called one call at a time, from any of those threads, and the
// writer gets the tiles in no fixed order. Memory besides the store: a strip
// of about tile^2 pixels and its samples in passes 1 and 2; per worker, the
// samples and gradients of a tile plus its one-pixel halo in pass 3, and the
// gradients, bytes, features and forest (about 30 bytes a pixel) of a tile
// plus its R + tR halo in pass 4; 16 bytes per exit pixel (pixels within tR
// of a tile's edge whose chains leave the tile) from pass 4 to the end, 24
// from pass 5 until they are joined; per worker, the resolutions of a tile
// and its tR halo in pass 5; per
// worker, a tile's resolutions and labels in pass 6, with the mean-value
// image a strip and 17 bytes a region (its root, its sums; 9 once divided)
// besides. Neither the thread count nor the instruction-set path changes a
// bit. The passes themselves are in tiled_passes.h, for callers that
// schedule them on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/execution.h"
#include "tiled/tile_io.h"
#include "tiled/tile_store.h"
#include "tiled/tiled_passes.h"

namespace kep::tiled {

// The passes that go by tiles, in their order.
enum class TilePass { kGradients, kQuickShift, kLabels };

// Told each time a tile of a pass is done: the pass, the tiles of it done so
// far and its tiles. The run makes one call at a time (from any worker), the
// count of a pass rising by one each call; it should return at once.
using TileProgress = std::function<void(TilePass pass, std::size_t done, std::size_t tiles)>;

struct TiledOptions {
  float sigma = 6.0f;
  float tau = 2.0f;
  uint32_t tile = 512;  // side of a square tile in pixels (the last ones cut short)
  Execution execution = default_execution();
  TileProgress progress;  // empty: none
};


struct TiledResult {
  uint64_t regions = 0;  // number of roots
  // The extremes of the filled samples, by which they were scaled to 0..1
  // as the host's image_scale_0_1 scales the whole image.
  double scale_lo = 0, scale_hi = 0;
};

// The tiled run of reader's scene into writer, keeping its passes' data in
// store (a MemoryTileStore of the scene's size when null). Throws
// SegmentError with the plug-in's result codes; what the reader, writer or
// store throw becomes KEP_RESULT_INTERNAL_ERROR with its message (out of
// memory KEP_RESULT_OUT_OF_MEMORY), save a SegmentError, which stays as it
// is (a writer's KEP_RESULT_FILE_ERROR, say).
TiledResult segment_tiled(TileReader& reader, TileWriter& writer, const TiledOptions& options,
                          TileStore* store = nullptr);

}  // namespace kep::tiled
