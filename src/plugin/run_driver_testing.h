// For tests only: the plug-in's run with the kernels it runs noted.
#pragma once

#include <cstdint>

#include "kep_plugin.h"
#include "simd/kernel_record.h"

namespace kep {

// run_segmentation, its execution noting in *record (when not null) the
// implementation every kernel of the run took.
uint32_t run_segmentation(image_struct* image1, guint32** segmentacion, const guchar* param,
                          char** message_buffer, KernelRecord* record) noexcept;

}  // namespace kep
