// One segmentation of a host image: gradient, saved by the host and read
// back, quick shift, flattening, the result files under plugins/output and
// the label array handed to the host.
#pragma once

#include <cstdint>

#include "kep_plugin.h"

namespace kep {

// Runs the whole pipeline and returns a KEP_RESULT_* code. *message_buffer
// is the plug-in's global message buffer (KEP_MESSAGE_BUFFER_SIZE bytes): allocated on the first run, zero-filled on every run.
// On success *segmentacion receives a new calloc'ed array of W*H labels,
// column-major (p = r + H*c), and the array it held is freed; on failure
// *segmentacion is left as it was. Never throws.
uint32_t run_segmentation(image_struct* image1, guint32** segmentacion, const guchar* param,
                          char** message_buffer) noexcept;

}  // namespace kep
