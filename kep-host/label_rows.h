// The run's labels as the outputs read them: a strip of rows at a time,
// whether the labels are held whole in memory (the plug-in's run) or kept in
// a scratch file by a tiled run, so that no output needs the scene whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/masked_pixels.h"

namespace kep_host {

// The NoData label of labels that need 64 bits.
inline constexpr uint64_t kNoDataLabel64 = ~uint64_t{0};

class LabelRows {
 public:
  virtual ~LabelRows() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // Whether the labels need 64 bits: a scene of 2^32 - 1 pixels or more,
  // where a pixel index can reach the 32-bit NoData label. Then masked
  // pixels read kNoDataLabel64, else kep::base::kNoDataLabel.
  virtual bool wide() const { return uint64_t{width()} * height() >= kep::base::kNoDataLabel; }
  // The labels of rows [y0, y0 + rows), row-major (r * width() + c), as the
  // outputs write them (masked pixels NoData). Calls come one at a time, in
  // any order of strips. May throw Failure.
  virtual void read(uint32_t y0, uint32_t rows, uint64_t* labels) = 0;
  // The labels of columns [x0, x0 + count) of row y, as read gives them: a
  // tiled copy reads a row a tile at a time. This one reads the whole row.
  virtual void read_columns(uint32_t y, uint32_t x0, uint32_t count, uint64_t* labels) {
    row_.resize(width());
    read(y, 1, row_.data());
    std::copy_n(row_.data() + x0, count, labels);
  }

 private:
  std::vector<uint64_t> row_;
};

// The W*H column-major labels (r + H*c) the plug-in hands over, masked
// already: a view, the array must outlive it.
class ColumnMajorLabels final : public LabelRows {
 public:
  ColumnMajorLabels(const uint32_t* labels, uint32_t width, uint32_t height)
      : labels_(labels), width_(width), height_(height) {}
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  bool wide() const override { return false; }
  void read(uint32_t y0, uint32_t rows, uint64_t* labels) override {
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < width_; ++c)
        labels[std::size_t{r} * width_ + c] =
            labels_[(y0 + r) + std::size_t{height_} * c];
  }
  void read_columns(uint32_t y, uint32_t x0, uint32_t count, uint64_t* labels) override {
    for (uint32_t c = 0; c < count; ++c) labels[c] = labels_[y + std::size_t{height_} * (x0 + c)];
  }

 private:
  const uint32_t* labels_;
  uint32_t width_, height_;
};

}  // namespace kep_host
