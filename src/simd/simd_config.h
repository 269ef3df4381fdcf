// The Highway targets every fast kernel is compiled for: those of the list in
// simd_targets.h, and no other. Included before any Highway header. Every
// Highway target outside the list is disabled; Highway then compiles the
// listed ones its compiler and architecture allow.
#pragma once

#include "simd/simd_targets.h"

#define KEP_SIMD_HWY_BIT_(enumerator, name, hwy_target, check) | (hwy_target)
#define KEP_SIMD_LISTED_HWY_TARGETS (0 KEP_SIMD_TARGETS(KEP_SIMD_HWY_BIT_))

#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (~KEP_SIMD_LISTED_HWY_TARGETS)
#endif

#include <hwy/detect_targets.h>
