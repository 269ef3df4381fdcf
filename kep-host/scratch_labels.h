// A tiled run's labels kept in a flat scratch file while the outputs are
// written from it: W*H labels, row-major, in the machine's byte order, each
// 4 bytes (NoData kNoDataLabel) or, for a scene that needs them, 8 (NoData
// kNoDataLabel64). The tiled run writes it a tile at a time, the outputs read
// it a strip of rows at a time, so that the labels are never held whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "label_rows.h"
#include "scratch_file.h"
#include "tiled/tile_io.h"

namespace kep_host {

class ScratchLabels final : public kep::tiled::TileWriter, public LabelRows {
 public:
  // The bytes of the file of a width x height scene.
  static uint64_t bytes(uint32_t width, uint32_t height, bool wide);

  // Makes the file in folder (a ScratchFile: never one that is there
  // already, unlinked at once, so that it goes with the object). With
  // count_regions, write counts the distinct labels of the valid pixels (a
  // bit a pixel). Throws Failure naming the folder.
  ScratchLabels(const std::string& folder, uint32_t width, uint32_t height, bool wide,
                bool count_regions);

  // The tiled run's labels of rect (NoData kep::tiled::kNoDataLabel on
  // masked pixels), one pwrite a row of the tile. Throws Failure.
  void write(const kep::tiled::Rect& rect, const uint64_t* labels) override;
  // The distinct labels written on valid pixels (with count_regions).
  uint64_t regions() const { return regions_; }

  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  bool wide() const override { return wide_; }
  void read(uint32_t y0, uint32_t rows, uint64_t* labels) override;
  void read_columns(uint32_t y, uint32_t x0, uint32_t count, uint64_t* labels) override;

 private:
  // The count labels from the at-th on, in row-major order.
  void read_span(uint64_t at, uint64_t count, uint64_t* labels);
  uint32_t width_, height_;
  bool wide_;
  ScratchFile file_;
  std::vector<uint32_t> narrow_;  // a row or strip of 4-byte labels in passing
  std::vector<bool> seen_;        // with count_regions: the labels met on valid pixels
  uint64_t regions_ = 0;
};

}  // namespace kep_host
