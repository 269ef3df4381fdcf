// The in-memory pipeline, as a C++ API of the core library: host samples in,
// labels (and on request the gradient bytes, boundary map and mean image)
// out. No file is written and no global state is kept, so calls on separate
// images may run at once. The labels are those the plug-in's run hands to a
// host for the same samples.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/execution.h"

namespace kep {

// The host image's samples before scaling, planar (BV): band b, row r,
// column c at b*H*W + r*W + c. Only read.
struct Samples {
  const double* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bands = 0;
};

struct SegmentOptions {
  float sigma = 6.0f;
  float tau = 2.0f;
  Execution execution = default_execution();
  bool want_gradient = false;    // fill SegmentResult::gradient
  bool want_boundaries = false;  // fill SegmentResult::boundaries
  bool want_mean = false;        // fill SegmentResult::mean
};

struct SegmentResult {
  uint32_t width = 0, height = 0;
  // W*H labels, column-major (p = r + H*c): each the column-major index of
  // its region's root pixel.
  std::vector<uint32_t> labels;
  uint32_t regions = 0;           // number of roots
  std::vector<uint8_t> gradient;  // W*H bytes, row-major: the bytes saved as the gradient file
  std::vector<uint8_t> boundaries;  // W*H bytes, row-major: 0 on a boundary, 255 elsewhere
  std::vector<uint8_t> mean;        // W*H bytes, row-major: each region's mean gradient byte
};

// A run that cannot be done: status is one of the plug-in's result codes
// (kep_plugin.h), what() the plug-in's message without the "KEP error: " prefix.
class SegmentError : public std::runtime_error {
 public:
  SegmentError(uint32_t status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  uint32_t status() const { return status_; }

 private:
  uint32_t status_;
};

// What a failure comes to: the result code run gives and its message.
struct RunFailure {
  uint32_t status;
  std::string message;
};

// The failure of the exception being handled (call only inside a catch):
// SegmentError its own, out of memory, an image error its message, anything
// else "unexpected failure" (KEP_RESULT_INTERNAL_ERROR).
RunFailure current_failure();

// The whole pipeline on samples (scaled to 0..1 over all samples in double
// as the host does, then gradient, quick shift, flattening, products).
// Throws SegmentError.
SegmentResult segment(const Samples& samples, const SegmentOptions& options);

// Only the gradient bytes (W*H, row-major). Throws SegmentError.
std::vector<uint8_t> gradient(const Samples& samples, const Execution& execution);

}  // namespace kep
