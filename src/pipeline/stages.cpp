#include "pipeline/stages.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/message_sink.h"
#include "base/parallel_for.h"
#include "base/size_limits.h"
#include "gradient/RCMG-fast.h"
#include "image/image_convert.h"
#include "quickshift/quickshift_cpu.h"
#include "quickshift/quickshift_fast.h"
#include "segmentation/flatten_cpu.h"
#include "segmentation/flatten_fast.h"
#include "segmentation/label_export_fast.h"

namespace kep {
namespace {

constexpr uint64_t kFloatParentLimit = uint64_t{1} << 24;  // parents are exact floats up to here
constexpr float kRootGap = 3.40282346638528859812e+38F;    // the gap of every root

// The sink gets a buffer of its own: imprimir_mensaje takes a char*.
void send(const char* text) {
  char line[64];
  std::snprintf(line, sizeof line, "%s", text);
  imprimir_mensaje(line);
}

// Whether every root among pixels [b, e) of forest has the root gap. One
// flag over the range, without a branch per pixel, so that the check runs
// as vectors.
bool roots_have_root_gap(const Forest& forest, const float* gaps, uint32_t b, uint32_t e) {
  unsigned bad = 0;
  if (forest.parents) {
    const int32_t* parents = forest.parents.get();
    for (uint32_t p = b; p < e; ++p)
      bad |= static_cast<unsigned>(parents[p] == static_cast<int32_t>(p)) &
             static_cast<unsigned>(gaps[p] != kRootGap);
  } else {
    // Float parents: N is at most 2^24, so every index is an exact float.
    const float* map = forest.map.get();
    for (uint32_t p = b; p < e; ++p)
      bad |= static_cast<unsigned>(map[p] == static_cast<float>(static_cast<int32_t>(p))) &
             static_cast<unsigned>(gaps[p] != kRootGap);
  }
  return bad == 0;
}

}  // namespace

std::string image_size_text(uint64_t W, uint64_t H, uint64_t bands) {
  return std::to_string(W) + " x " + std::to_string(H) + " pixels, " + std::to_string(bands) +
         (bands == 1 ? " band" : " bands");
}

static_assert(kep::base::kPixelLimit == KEP_PIXEL_LIMIT &&
                  kep::base::kSampleLimit == KEP_SAMPLE_LIMIT,
              "the size limits are the contract's");

void check_image_size(uint64_t W, uint64_t H, uint64_t bands) {
  const kep::base::SizeExcess excess = kep::base::size_excess(W, H, bands);
  if (excess.empty)
    throw SegmentError(KEP_RESULT_INVALID_IMAGE,
                       "the image is empty (" + image_size_text(W, H, bands) + ")");
  if (excess.samples)
    throw SegmentError(KEP_RESULT_INVALID_IMAGE, "the image is too large (" +
                                                     image_size_text(W, H, bands) +
                                                     "): its sample indices do not fit 32 bits");
  if (excess.pixels)
    throw SegmentError(KEP_RESULT_INVALID_IMAGE,
                       "the image is too large (" + image_size_text(W, H, bands) +
                           "): at most 2147483647 pixels can be segmented");
}

uint64_t count_non_finite(const Samples& planar, const Execution& execution) {
  const std::size_t count = std::size_t{planar.bands} * planar.width * planar.height;
  constexpr std::size_t kMinSamples = std::size_t{1} << 18;
  std::vector<uint64_t> bad(std::max(execution.threads, 1u), 0);
  parallel_parts(execution.threads, count, kMinSamples,
                 [&](unsigned part, std::size_t begin, std::size_t end) {
                   uint64_t n = 0;
                   for (std::size_t i = begin; i < end; ++i) n += !std::isfinite(planar.data[i]);
                   bad[part] = n;
                 });
  uint64_t total = 0;
  for (const uint64_t n : bad) total += n;
  return total;
}

void compute_gradient(const Samples& planar, uint8_t* result, const Execution& execution) {
  // NaN or infinite samples have no colour distance: the gradient of their
  // neighbourhood would be meaningless.
  const uint64_t non_finite = count_non_finite(planar, execution);
  if (non_finite)
    throw SegmentError(KEP_RESULT_INVALID_IMAGE,
                       "the image holds " + std::to_string(non_finite) +
                           " samples that are not finite numbers (NaN or infinity) after scaling");
  if (!computeRCMG_planar(execution, planar.data, result, planar.width, planar.height,
                          planar.bands))
    throw SegmentError(KEP_RESULT_OUT_OF_MEMORY, "out of memory for the gradient");
}

Features gradient_features(Image& gradient_image, const Execution& execution) {
  Features features;
  image_to_matlab(execution, gradient_image, features.im);
  features.owner.reset(features.im.I);
  return features;
}

Features gradient_features(const uint8_t* gradient, uint32_t width, uint32_t height,
                           const Execution& /*execution*/) {
  Features features;
  features.owner = allocate_uninitialised<float>(uint64_t{width} * height, "the gradient features");
  features.im = image_t{features.owner.get(), static_cast<int>(height), static_cast<int>(width), 1};
  float* I = features.owner.get();
  for (uint64_t c = 0; c < width; ++c)
    for (uint64_t r = 0; r < height; ++r) I[r + height * c] = byte_to_feature(gradient[r * width + c]);
  return features;
}

Forest quick_shift(const image_t& im, float sigma, float tau, Messages messages,
                   const Execution& execution) {
  Forest forest;
  const uint32_t N = static_cast<uint32_t>(im.N1) * static_cast<uint32_t>(im.N2);
  forest.pixels = N;
  // Beyond 2^24 pixels a float no longer holds every index: parents stay ints.
  const bool int_parents = N > kFloatParentLimit;
  if (int_parents)
    forest.parents = allocate_uninitialised<int32_t>(N, "the parent map");
  else
    forest.map = allocate_uninitialised<float>(N, "the parent map");
  // Every pixel's density, parent and gap are written by the passes.
  Buffer<float> gaps = allocate_uninitialised<float>(N, "the gaps");
  Buffer<float> E = allocate_uninitialised<float>(N, "the densities");
  if (messages == Messages::kHost) send("Mode: cpu\n");
  quickshift(execution, im, sigma, tau, forest.map.get(), forest.parents.get(), gaps.get(), E.get(),
             messages == Messages::kHost);
  // Every root has the root gap (asserts stay in optimised builds): a pass
  // over every pixel, split over the run's threads like the passes above.
  parallel_for(execution.threads, N, std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
    assert(roots_have_root_gap(forest, gaps.get(), static_cast<uint32_t>(b),
                               static_cast<uint32_t>(e)));
  });
  return forest;
}

Buffer<int32_t> flatten(Forest forest, const Execution& execution) {
  if (forest.parents) {
    flatten_forest(execution, forest.parents.get(), forest.pixels);
    return std::move(forest.parents);
  }
  return Buffer<int32_t>(map_to_flatmap(execution, forest.map.get(), forest.pixels));
}

Buffer<int32_t> boundary_map(const int32_t* flatmap, uint32_t N1, uint32_t N2,
                             const Execution& execution) {
  Buffer<int32_t> lines = allocate_uninitialised<int32_t>(uint64_t{N1} * N2, "the boundary map");
  // Its width is N1: a line of the map is an image column.
  basin2lines(execution, const_cast<int32_t*>(flatmap), lines.get(), N1, N2);
  return lines;
}

Features mean_image(const image_t& im, const int32_t* flatmap, Messages messages,
                    const Execution& execution, RegionCounts* counts) {
  Features features;
  int roots = 0, nonzero = 0;
  features.im = mean_value_image(execution, im, flatmap, &roots, &nonzero);
  features.owner.reset(features.im.I);
  if (messages == Messages::kHost) print_region_counts(roots, nonzero);
  if (counts) *counts = RegionCounts{roots, nonzero};
  assert(roots == nonzero);
  return features;
}

uint32_t count_regions(const int32_t* flatmap, uint32_t pixels) {
  uint32_t roots = 0;
  for (uint32_t p = 0; p < pixels; ++p) roots += flatmap[p] == static_cast<int32_t>(p);
  return roots;
}

}  // namespace kep
