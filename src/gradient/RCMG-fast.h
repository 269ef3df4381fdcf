// The robust colour morphological gradient on the run's path: the literal
// computation (computeRCMG) or the fast one of the chosen target,
// with the same result bytes. The fast paths split the image's rows over
// execution.threads (the bytes are the same for every count); the literal
// path runs on the caller's thread. Both return false when their working
// memory cannot be had, and throw MissingKernel when the path has no
// gradient kernel.
#pragma once

#include <cstdint>

#include "base/execution.h"

namespace kep {

// Over a zero-bordered buffer, laid out as computeRCMG reads it.
bool computeRCMG(const Execution& execution, const double* in, uint8_t* result, uint32_t width,
                 uint32_t height, uint32_t bands);

// Over planar samples without a frame: sample (b, r, c) at in[(b*H + r)*W + c],
// the frame of zeros round the image implied. The literal path copies them
// into a bordered buffer (computeRCMG_planar); the fast paths read
// them in place.
bool computeRCMG_planar(const Execution& execution, const double* in, uint8_t* result,
                        uint32_t width, uint32_t height, uint32_t bands);

// The gradients before the stretch to bytes, of planar samples as
// computeRCMG_planar reads them, into W*H doubles (row-major): what a caller
// that stretches over a larger image's range needs. The same bits on every
// path and thread count.
bool computeRCMG_gradients(const Execution& execution, const double* in, double* out,
                           uint32_t width, uint32_t height, uint32_t bands);

}  // namespace kep
