// A tile reader and writer over memory: a scene held whole (as the host
// holds it) read by rectangles, and labels gathered whole. For callers that
// have the scene in memory already, and for tests and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include "pipeline/segment.h"
#include "tiled/tile_io.h"

namespace kep::tiled {

// Reads planar samples (kep::Samples) and an optional row-major validity mask
// (W*H bytes, 0 for masked; null for none). Keeps pointers: both must outlive it.
class SamplesReader : public TileReader {
 public:
  explicit SamplesReader(const Samples& samples, const uint8_t* valid = nullptr)
      : samples_(samples), valid_(valid) {}
  uint32_t width() const override { return samples_.width; }
  uint32_t height() const override { return samples_.height; }
  uint32_t bands() const override { return samples_.bands; }
  bool has_mask() const override { return valid_ != nullptr; }
  void read_samples(const Rect& rect, double* samples) override;
  void read_mask(const Rect& rect, uint8_t* valid) override;

 private:
  Samples samples_;
  const uint8_t* valid_;
};

// Gathers the labels of a W x H scene column-major (r + H*c) and, with
// `products`, its labels before masking (column-major too) and its 8-bit
// gradient, boundary map and mean-value image row-major (r*W + c), as
// kep::segment gives them.
class LabelsWriter : public TileWriter {
 public:
  LabelsWriter(uint32_t width, uint32_t height, bool products = false)
      : width_(width),
        height_(height),
        labels_(uint64_t{width} * height),
        unmasked_(products ? uint64_t{width} * height : 0),
        gradient_(products ? uint64_t{width} * height : 0),
        boundaries_(products ? uint64_t{width} * height : 0),
        mean_(products ? uint64_t{width} * height : 0) {}
  void write(const Rect& rect, const uint64_t* labels) override;
  bool wants_unmasked() const override { return !unmasked_.empty(); }
  void write_unmasked(const Rect& rect, const uint64_t* labels) override;
  bool wants_gradient() const override { return !gradient_.empty(); }
  void write_gradient(const Rect& rect, const uint8_t* gradient) override;
  bool wants_boundaries() const override { return !boundaries_.empty(); }
  void write_boundaries(const Rect& rect, const uint8_t* lines) override;
  bool wants_mean() const override { return !mean_.empty(); }
  void write_mean(const Rect& rect, const uint8_t* mean) override;
  const std::vector<uint64_t>& labels() const { return labels_; }
  const std::vector<uint64_t>& unmasked() const { return unmasked_; }
  const std::vector<uint8_t>& gradient() const { return gradient_; }
  const std::vector<uint8_t>& boundaries() const { return boundaries_; }
  const std::vector<uint8_t>& mean() const { return mean_; }

 private:
  uint32_t width_, height_;
  std::vector<uint64_t> labels_, unmasked_;
  std::vector<uint8_t> gradient_, boundaries_, mean_;
};

}  // namespace kep::tiled
