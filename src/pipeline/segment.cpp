/*
 * Turns raw samples into a segmentation: the samples are scaled to 0..1, reduced to one gradient
 * byte per pixel, and those bytes become the features that quick shift links and flatten turns
 * into labels. Boundaries, mean and gradient are added to the result only on request. Both entry
 * points run their chain inside a wrapper, so whatever a stage throws reaches the caller as a
 * SegmentError with a status.
 */
#include "pipeline/segment.h"

#include <new>
#include <vector>

#include "base/sample_scale.h"
#include "image/Exception.h"
#include "image/image_convert.h"
#include "pipeline/stages.h"
#include "segmentation/label_export_fast.h"

namespace kep {
namespace {

// The samples scaled onto 0..1 as the host's image_scale_0_1 does, in a copy.
Buffer<double> scaled_copy(const Samples& samples, unsigned threads) {
  // Widening the first factor makes the whole product 64-bit; three 32-bit factors could wrap.
  const uint64_t count = uint64_t{samples.bands} * samples.width * samples.height;
  Buffer<double> scaled = allocate_uninitialised<double>(count, "the scaled samples");
  kep::base::scale_samples_0_1(samples.data, scaled.get(), static_cast<std::size_t>(count),
                                 threads);
  return scaled;
}

// Runs a stage chain, turning what the stages may throw besides
// SegmentError into one, with the result codes run gives.
template <typename F>
auto guarded(F&& chain) -> decltype(chain()) {
  try {
    return chain();
  } catch (const SegmentError&) {
    // Passed on untouched, so the status and message chosen by the stage survive.
    throw;
  } catch (...) {
    // Must be called inside this handler, because current_failure rethrows the exception being
    // handled to learn its type.
    const RunFailure failure = current_failure();
    throw SegmentError(failure.status, failure.message);
  }
}

// Checks the samples and computes the gradient bytes of their scaled copy.
std::vector<uint8_t> gradient_of(const Samples& samples, const Execution& execution) {
  // The size check comes before any product of the dimensions sizes an allocation.
  check_image_size(samples.width, samples.height, samples.bands);
  if (!samples.data) throw SegmentError(KEP_RESULT_INVALID_IMAGE, "the image has no data");
  const Buffer<double> scaled = scaled_copy(samples, execution.threads);
  std::vector<uint8_t> bytes(uint64_t{samples.width} * samples.height);
  compute_gradient(Samples{scaled.get(), samples.width, samples.height, samples.bands},
                   bytes.data(), execution);
  return bytes;
}

}  // namespace

RunFailure current_failure() {
  try {
    // A bare throw with no exception in flight ends the program through std::terminate, so call
    // this only from a catch block.
    throw;
  } catch (const SegmentError& e) {
    return {e.status(), e.what()};
  } catch (const std::bad_alloc&) {
    return {KEP_RESULT_OUT_OF_MEMORY, "out of memory"};
  } catch (const Exception& e) {
    return {KEP_RESULT_INTERNAL_ERROR, e.getMessage()};
  } catch (...) {
    return {KEP_RESULT_INTERNAL_ERROR, "unexpected failure"};
  }
}

std::vector<uint8_t> gradient(const Samples& samples, const Execution& execution) {
  return guarded([&] { return gradient_of(samples, execution); });
}

SegmentResult segment(const Samples& samples, const SegmentOptions& options) {
  return guarded([&] {
    const Execution& execution = options.execution;
    const uint32_t W = samples.width, H = samples.height;
    SegmentResult result;
    result.width = W;
    result.height = H;
    std::vector<uint8_t> bytes = gradient_of(samples, execution);
    const Features im = gradient_features(bytes.data(), W, H, execution);
    const Buffer<int32_t> flatmap = flatten(
        quick_shift(im.im, options.sigma, options.tau, Messages::kNone, execution), execution);
    const uint64_t N = uint64_t{W} * H;
    // Labels keep the flatmap's own order; the boundaries and the mean below are stored row by row
    // instead.
    result.labels.assign(flatmap.get(), flatmap.get() + N);
    result.regions = count_regions(flatmap.get(), static_cast<uint32_t>(N));
    if (options.want_boundaries) {
      const Buffer<int32_t> lines = boundary_map(flatmap.get(), H, W, execution);
      result.boundaries.resize(N);
      row_major_low_bytes(lines.get(), H, W, result.boundaries.data(), execution.threads);
    }
    if (options.want_mean) {
      const Features mean = mean_image(im.im, flatmap.get(), Messages::kNone, execution);
      result.mean.resize(N);
      // Transposes column-major features to row-major bytes: with H = 2 and W = 3, the pixel r =
      // 1, c = 0 is read at 1 and stored at 3. Only the first plane is read.
      for (uint64_t r = 0; r < H; ++r)
        for (uint64_t c = 0; c < W; ++c) result.mean[r * W + c] = feature_to_byte(mean.im.I[r + H * c]);
    }
    // The move empties bytes, so it comes after gradient_features has read them.
    if (options.want_gradient) result.gradient = std::move(bytes);
    return result;
  });
}

}  // namespace kep
