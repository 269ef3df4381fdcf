// The regions' boundaries traced on several threads: every 4-connected piece
// of a label becomes a polygon, a ring of pixel corners around it and one
// around each hole, as GDAL's polygonize makes them.
//
// The rings run along the pixel edges between a label and whatever is not
// it (another label, a masked pixel, the raster's edge). Where two pixels of
// a label touch only at a corner they belong to one piece only when
// 4-connected by other pixels: then the rings part there (the shell and the
// hole it encloses touch at that corner), else the two pieces' rings each
// turn round their own pixel. So no ring passes a corner twice.
//
// A ring has only its corners (no point in the middle of a straight run),
// starts at its least vertex (by x, then y) and keeps the direction it is
// traced in; a polygon's shell comes first, then its holes by their first
// vertex; a region's polygons come by their first pixel (column-major). No
// thread count changes a bit of this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kep_host {

// A pixel corner: column x in [0, W], row y in [0, H].
struct RingVertex {
  uint32_t x, y;
};

// One ring: count vertices from data, to be read from data[start] on,
// round to data[start - 1] (closing back at data[start]).
struct RingSpan {
  const RingVertex* data;
  std::size_t count;
  std::size_t start;
};

// Every region's polygons. Region i (a row of the label table) has the
// polygons [polygon_begin[i], polygon_begin[i + 1]); polygon j has the rings
// [ring_begin[j], ring_begin[j + 1]) of rings, its shell first. The rings
// point into storage, which this owns.
struct RegionRings {
  std::vector<std::size_t> polygon_begin, ring_begin;
  std::vector<RingSpan> rings;
  std::vector<std::vector<RingVertex>> storage;
};

// Traces the W*H column-major labels (r + H*c; masked pixels kNoDataLabel
// have none) on up to `threads` threads (0: one), for the regions of
// region_labels (ascending; every label of a valid pixel, as RegionTable
// has them).
RegionRings trace_regions(const uint32_t* labels, uint32_t width, uint32_t height,
                          const std::vector<uint32_t>& region_labels, unsigned threads);

}  // namespace kep_host
