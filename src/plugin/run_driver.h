// One segmentation of a host image: gradient, saved by the host and read
// back, quick shift, flattening, the result files under plugins/output and
// the label array handed to the host.
#pragma once

#include <cstdint>

#include "global_data.h"

namespace kep {

// Results of a run; 0 is success, everything else a failure that has been
// reported on the host's message sink.
enum RunStatus : uint32_t {
  kRunOk = 0,
  kRunInvalidImage = 1,   // sizes the plug-in cannot process
  kRunOutOfMemory = 2,    // a buffer could not be allocated
  kRunFileError = 3,      // the gradient file or a result file failed
  kRunInternalError = 4,  // anything else
  kRunConfigError = 5,    // KEP_SIMD names an unknown target or one this CPU lacks
};

// Runs the whole pipeline. *message_buffer is the plug-in's global 300-byte
// message buffer: allocated on the first run, zero-filled on every run.
// On success *segmentacion receives a new calloc'ed array of W*H labels,
// column-major (p = r + H*c), and the array it held is freed; on failure
// *segmentacion is left as it was. Never throws.
uint32_t run_segmentation(image_struct* image1, guint32** segmentacion, const guchar* param,
                          char** message_buffer) noexcept;

}  // namespace kep
