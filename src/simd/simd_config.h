// The Highway targets every fast kernel is compiled for. Included before any
// Highway header. The portable target is HWY_SCALAR: with GCC before 12.3
// Highway disables HWY_EMU128 (a code-generation bug), so the one-lane target
// stands in for it everywhere.
#pragma once

#include <hwy/detect_compiler_arch.h>

#ifndef HWY_TARGETS
#if HWY_ARCH_X86_64
#define HWY_TARGETS (HWY_STATIC_TARGET | HWY_SCALAR | HWY_SSE4 | HWY_AVX2 | HWY_AVX3)
#elif HWY_ARCH_ARM_A64
#define HWY_TARGETS (HWY_STATIC_TARGET | HWY_SCALAR | HWY_NEON)
#else
#define HWY_TARGETS (HWY_STATIC_TARGET | HWY_SCALAR)
#endif
#endif
