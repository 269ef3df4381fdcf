/*
 * Holds the scene's gradients and resolutions in two row-major arrays and copies rectangles in and
 * out of them. The puts and gets differ just in which side of copy_rows has the scene's stride and
 * which the rectangle's. Rectangles are not checked against the scene here, so callers must pass
 * ones that lie inside it.
 */
#include "tiled/tile_store.h"

#include <cstring>

namespace kep::tiled {
namespace {

// Copies `rows` rows of `width` elements between two row-major arrays whose
// rows are from_stride and to_stride elements apart.
template <typename T>
void copy_rows(const T* from, uint64_t from_stride, T* to, uint64_t to_stride, uint32_t width,
               uint32_t rows) {
  // The strides are 64-bit, so r * stride does not wrap on large scenes. memcpy requires that the
  // two arrays do not overlap.
  for (uint32_t r = 0; r < rows; ++r)
    std::memcpy(to + r * to_stride, from + r * from_stride, sizeof(T) * width);
}

// The first element of rect in a scene-wide row-major array.
uint64_t offset_of(const Rect& rect, uint32_t scene_width) {
  // In a scene 100 wide, a rectangle at row 2, column 5 starts at 2 * 100 + 5 = 205.
  return uint64_t{rect.row} * scene_width + rect.col;
}

}  // namespace

// The arrays start uninitialised, so a pixel has no meaningful value until its put.
MemoryTileStore::MemoryTileStore(uint32_t width, uint32_t height)
    : width_(width),
      gradients_(allocate_uninitialised<double>(uint64_t{width} * height, "the tiles' gradients")),
      resolutions_(
          allocate_uninitialised<uint64_t>(uint64_t{width} * height, "the tiles' resolutions")) {}

void MemoryTileStore::put_gradients(const Rect& rect, const double* gradients) {
  copy_rows(gradients, rect.width, gradients_.get() + offset_of(rect, width_), width_, rect.width,
            rect.height);
}
void MemoryTileStore::get_gradients(const Rect& rect, double* gradients) {
  copy_rows(gradients_.get() + offset_of(rect, width_), width_, gradients, rect.width, rect.width,
            rect.height);
}
void MemoryTileStore::put_resolutions(const Rect& rect, const uint64_t* resolutions) {
  copy_rows(resolutions, rect.width, resolutions_.get() + offset_of(rect, width_), width_,
            rect.width, rect.height);
}
void MemoryTileStore::get_resolutions(const Rect& rect, uint64_t* resolutions) {
  copy_rows(resolutions_.get() + offset_of(rect, width_), width_, resolutions, rect.width,
            rect.width, rect.height);
}
uint64_t MemoryTileStore::resolution_at(uint32_t row, uint32_t col) {
  return resolutions_.get()[uint64_t{row} * width_ + col];
}

}  // namespace kep::tiled
