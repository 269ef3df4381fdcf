// Instruction-set paths of the fast kernels and the choice among them.
//
// Every fast kernel is compiled once per target with Highway's static
// per-target code (foreach_target.h); the literal code is always present.
// The environment variable KEP_SIMD forces a path: "literal", a target name
// ("scalar" or its alias "emu128", "sse4", "avx2", "avx512", "neon"), or
// "auto"/empty/unset for the best target this processor runs.
#pragma once

#include <cstddef>

namespace kep {

enum class SimdTarget {
  kLiteral,  // the plain, literal code
  kScalar,   // Highway's portable target, one lane
  kSse4,
  kAvx2,
  kAvx512,
  kNeon,
};

// Lower-case name as accepted by KEP_SIMD.
const char* simd_target_name(SimdTarget target);

// True when the target's code is in this build and this processor runs it.
// The literal path always is.
bool simd_target_supported(SimdTarget target);

// The runnable targets, best first, the literal path last. Returns how many
// were written to out (at most capacity).
std::size_t supported_simd_targets(SimdTarget* out, std::size_t capacity);

// Result of reading KEP_SIMD.
struct SimdSelection {
  bool ok;            // false: the value is unknown or names a target this CPU lacks
  SimdTarget target;  // the chosen path (the literal one when !ok)
  char error[160];    // why the value was refused, when !ok
};

// Reads KEP_SIMD now (it is looked up on every call).
SimdSelection simd_selection();

// The path the dispatch points take: the selection, or the literal path when
// KEP_SIMD is refused.
SimdTarget active_simd_target();

}  // namespace kep
