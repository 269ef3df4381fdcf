// The scene a tiled run reads and the labels it writes, a rectangle at a
// time: the interfaces through which a host streams a scene larger than
// memory (from and to a raster file, say) through the tiled pipeline.
#pragma once

#include <cstdint>

namespace kep::tiled {

// A rectangle of the scene: columns [col, col + width), rows [row, row + height).
struct Rect {
  uint32_t col = 0, row = 0, width = 0, height = 0;
  uint64_t pixels() const { return uint64_t{width} * height; }
};

// The scene's samples as the host holds them before scaling, and its
// validity mask when it has one. A run makes one call at a time, from any of
// its threads. A reader may throw; the run then fails with its message.
class TileReader {
 public:
  virtual ~TileReader() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  virtual uint32_t bands() const = 0;
  // Whether read_mask gives the masked pixels (otherwise every pixel is valid).
  virtual bool has_mask() const { return false; }
  // The samples of rect, planar: band b, row r, column c of the rectangle at
  // samples[(b * rect.height + r) * rect.width + c].
  virtual void read_samples(const Rect& rect, double* samples) = 0;
  // The validity of rect's pixels, row-major (r * rect.width + c): 0 for a
  // masked pixel. Called only when has_mask().
  virtual void read_mask(const Rect& /*rect*/, uint8_t* /*valid*/) {}
};

// Where the labels go, and on request the labels before masking, the 8-bit
// gradient, the boundary map and the mean-value image: each pixel's written
// once, a tile at a time, in no fixed order of the tiles.
class TileWriter {
 public:
  virtual ~TileWriter() = default;
  // The labels of rect, row-major (r * rect.width + c): each the column-major
  // scene index (row + H * column) of its region's root, or the NoData label.
  virtual void write(const Rect& rect, const uint64_t* labels) = 0;
  // Whether write_boundaries is to be called, once per tile after write.
  virtual bool wants_boundaries() const { return false; }
  // The boundary map of rect, row-major: 0 where a 4-neighbour has a greater
  // label (masked pixels taken with their labels before masking), else 255,
  // as kep::segment gives it.
  virtual void write_boundaries(const Rect& /*rect*/, const uint8_t* /*lines*/) {}
  // Whether write_mean is to be called, once per tile after write.
  virtual bool wants_mean() const { return false; }
  // The mean-value image of rect, row-major: each pixel its region's mean
  // 8-bit gradient, as kep::segment gives it.
  virtual void write_mean(const Rect& /*rect*/, const uint8_t* /*mean*/) {}
  // Whether write_unmasked is to be called, once per tile after write.
  virtual bool wants_unmasked() const { return false; }
  // The labels of rect before masking, row-major: masked pixels too get
  // their region's root, as kep::segment labels every pixel.
  virtual void write_unmasked(const Rect& /*rect*/, const uint64_t* /*labels*/) {}
  // Whether write_gradient is to be called, once per tile after write.
  virtual bool wants_gradient() const { return false; }
  // The 8-bit gradient of rect, row-major, stretched over the scene's range:
  // the bytes kep::segment segments (the plug-in's RCMG.pgm).
  virtual void write_gradient(const Rect& /*rect*/, const uint8_t* /*gradient*/) {}
};

}  // namespace kep::tiled
