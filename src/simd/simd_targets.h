// The one list of instruction-set targets of the fast kernels. Everything
// else follows from it: the SimdTarget enumerators, the names KEP_SIMD
// accepts, the Highway targets compiled (simd_config.h), the processor
// checks (simd_target.cpp) and the entries of every kernel table
// (kernel_table.h).
//
// X(enumerator, name, Highway target, processor check), from the portable
// target up to the widest of each architecture. The portable target is
// Highway's baseline one-lane target: HWY_SCALAR where the compiler has
// Highway disable HWY_EMU128 (GCC before 12.3), HWY_EMU128 elsewhere; its
// name "scalar" also answers to "emu128". A Highway target name is expanded
// only where Highway's headers are included.
#pragma once

#define KEP_SIMD_TARGETS(X)                           \
  X(kScalar, "scalar", HWY_BASELINE_SCALAR, cpu_runs_scalar) \
  X(kSse4, "sse4", HWY_SSE4, cpu_runs_sse4)           \
  X(kAvx2, "avx2", HWY_AVX2, cpu_runs_avx2)           \
  X(kAvx512, "avx512", HWY_AVX3, cpu_runs_avx512)     \
  X(kNeon, "neon", HWY_NEON, cpu_runs_neon)
