// A LabelRows over labels held row-major, narrow or wide as the test says,
// that keeps how far the reads have come.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "label_rows.h"

namespace kep_cli_test {

class RowLabels final : public kep_host::LabelRows {
 public:
  // labels: r * width + c, masked pixels already NoData (kNoDataLabel64 when wide).
  RowLabels(std::vector<uint64_t> labels, uint32_t width, uint32_t height, bool wide)
      : labels_(std::move(labels)), width_(width), height_(height), wide_(wide) {}
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  bool wide() const override { return wide_; }
  void read(uint32_t y0, uint32_t rows, uint64_t* labels) override {
    std::memcpy(labels, labels_.data() + std::size_t{y0} * width_,
                std::size_t{rows} * width_ * sizeof(uint64_t));
    // Reads may come from another thread than the one that asks rows_read().
    rows_read_.store(std::max(rows_read_.load(), y0 + rows));
  }
  // The rows read so far: [0, rows_read()).
  uint32_t rows_read() const { return rows_read_; }

 private:
  std::vector<uint64_t> labels_;
  uint32_t width_, height_;
  bool wide_;
  std::atomic<uint32_t> rows_read_{0};
};

}  // namespace kep_cli_test
