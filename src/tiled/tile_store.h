// What a tiled run keeps between its passes, by rectangle: each pixel's
// gradient before the 8-bit stretch, then each pixel's resolution within its
// tile. Behind an interface so that a store in a scratch file can take the
// place of the one in memory.
#pragma once

#include <cstdint>

#include "pipeline/stages.h"
#include "tiled/tile_io.h"

namespace kep::tiled {

// Every rectangle is row-major (r * rect.width + c); a get may span several
// tiles' puts, and reads only pixels that have been put.
class TileStore {
 public:
  virtual ~TileStore() = default;
  virtual void put_gradients(const Rect& rect, const double* gradients) = 0;
  virtual void get_gradients(const Rect& rect, double* gradients) = 0;
  virtual void put_resolutions(const Rect& rect, const uint64_t* resolutions) = 0;
  virtual void get_resolutions(const Rect& rect, uint64_t* resolutions) = 0;
  virtual uint64_t resolution_at(uint32_t row, uint32_t col) = 0;
};

// The store in memory: 16 bytes a pixel of the scene (a double gradient and
// a 64-bit resolution). Throws SegmentError when they cannot be had.
class MemoryTileStore final : public TileStore {
 public:
  MemoryTileStore(uint32_t width, uint32_t height);
  void put_gradients(const Rect& rect, const double* gradients) override;
  void get_gradients(const Rect& rect, double* gradients) override;
  void put_resolutions(const Rect& rect, const uint64_t* resolutions) override;
  void get_resolutions(const Rect& rect, uint64_t* resolutions) override;
  uint64_t resolution_at(uint32_t row, uint32_t col) override;

 private:
  uint32_t width_;
  Buffer<double> gradients_;      // row-major over the scene
  Buffer<uint64_t> resolutions_;  // row-major over the scene
};

}  // namespace kep::tiled
