// The stages of a segmentation, each over memory: the plug-in's run puts the
// files and messages round them, kep::segment chains them without a file.
// Per-pixel arrays are indexed column-major, p = r + N1*c (N1 = H rows,
// N2 = W columns). Every stage throws SegmentError with the plug-in's result
// code and message; allocations go through calloc or malloc, so that running
// out of memory is a result, not a crash.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/execution.h"
#include "base/large_array.h"
#include "image/Image.h"
#include "pipeline/segment.h"
#include "plugin/kep_plugin.h"
#include "quickshift/quickshift_common.h"

namespace kep {

// A calloc'ed or malloc'ed array released with free.
template <typename T>
using Buffer = kep::base::LargeArray<T>;

// An array of count elements, zero-filled or (for an array whose every
// element the caller writes before reading) left as it comes; on huge pages
// where the kernel has them. Throws SegmentError (out of memory for what)
// when it cannot be had.
template <typename T>
Buffer<T> allocate_array(uint64_t count, const char* what, bool zeroed) {
  Buffer<T> p = kep::base::large_array<T>(static_cast<std::size_t>(count), zeroed);
  if (!p) throw SegmentError(KEP_RESULT_OUT_OF_MEMORY, std::string("out of memory for ") + what);
  return p;
}
template <typename T>
Buffer<T> allocate(uint64_t count, const char* what) {
  return allocate_array<T>(count, what, true);
}
template <typename T>
Buffer<T> allocate_uninitialised(uint64_t count, const char* what) {
  return allocate_array<T>(count, what, false);
}

// "W x H pixels, B bands", as the messages give an image's size.
std::string image_size_text(uint64_t W, uint64_t H, uint64_t bands);

// Refuses sizes the pipeline's 32-bit index arithmetic cannot hold, and
// empty images (KEP_RESULT_INVALID_IMAGE).
void check_image_size(uint64_t W, uint64_t H, uint64_t bands);

// The number of NaN or infinite samples, counted over execution.threads.
uint64_t count_non_finite(const Samples& planar, const Execution& execution);

// Gradient: W*H bytes, row-major, of the planar samples as the host holds
// them after scaling (only read: the literal path copies them into the
// bordered buffer it reads, the fast paths read them in place). Refuses NaN
// and infinite samples.
void compute_gradient(const Samples& planar, uint8_t* result, const Execution& execution);

// A feature array with its own pixel array.
struct Features {
  image_t im{};
  Buffer<float> owner;
};

// Reading the gradient back: the features of the gradient image, one plane
// (image_to_matlab of the image read from the gradient file).
Features gradient_features(Image& gradient_image, const Execution& execution);
// The same features from the gradient bytes (W*H, row-major) themselves: the
// gradient file's round trip gives back exactly these bytes.
Features gradient_features(const uint8_t* gradient, uint32_t width, uint32_t height,
                           const Execution& execution);

// Whether quick shift reports to the host's sink as run does: "Mode: cpu"
// and its six parameter lines.
enum class Messages { kNone, kHost };

// Quick shift's forest: the parents as floats (exact up to 2^24 pixels) or,
// beyond, as ints; one of the two is set.
struct Forest {
  Buffer<float> map;
  Buffer<int32_t> parents;
  uint32_t pixels = 0;
};

// Quick shift: densities and links, the roots checked to have the maximal
// gap.
Forest quick_shift(const image_t& im, float sigma, float tau, Messages messages,
                   const Execution& execution);

// Flattening: every pixel's root index (the flat label map).
Buffer<int32_t> flatten(Forest forest, const Execution& execution);

// Products of the flat label map:
// the boundary map (0 where a 4-neighbour has a greater label, else 255);
Buffer<int32_t> boundary_map(const int32_t* flatmap, uint32_t N1, uint32_t N2,
                             const Execution& execution);
// the mean-value image (each pixel its region's mean feature); with
// Messages::kHost it prints the "Roots: %d" notice on standard output. The
// counts of that notice go to *counts when given (to print it later).
struct RegionCounts {
  int roots = 0, nonzero = 0;
};
Features mean_image(const image_t& im, const int32_t* flatmap, Messages messages,
                    const Execution& execution, RegionCounts* counts = nullptr);
// the number of regions (roots).
uint32_t count_regions(const int32_t* flatmap, uint32_t pixels);

}  // namespace kep
