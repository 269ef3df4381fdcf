// Instruction-set paths of the fast kernels and the choice among them.
//
// Every fast kernel is compiled once per target of the list in
// simd_targets.h with Highway's static per-target code (foreach_target.h);
// the literal code is always present. KEP_SIMD names a path: "literal", a
// target name ("scalar" or its alias "emu128", "sse4", "avx2", "avx512",
// "neon"), or "auto"/empty/unset for the best target this processor runs.
// The environment itself is read in one place, execution_from_environment
// (base/execution.h).
#pragma once

#include <cstddef>

#include "simd/simd_targets.h"

namespace kep {

#define KEP_SIMD_ENUMERATOR_(enumerator, name, hwy_target, check) enumerator,
enum class SimdTarget {
  kLiteral,  // the plain, literal code
  KEP_SIMD_TARGETS(KEP_SIMD_ENUMERATOR_)
};
#undef KEP_SIMD_ENUMERATOR_

// Number of paths: the literal one and every target of the list.
#define KEP_SIMD_COUNT_(enumerator, name, hwy_target, check) +1
constexpr std::size_t kSimdTargetCount = 1 KEP_SIMD_TARGETS(KEP_SIMD_COUNT_);
#undef KEP_SIMD_COUNT_

// Lower-case name as accepted by KEP_SIMD.
const char* simd_target_name(SimdTarget target);

// True when the target's code is in this build and this processor runs it.
// The literal path always is.
bool simd_target_supported(SimdTarget target);

// The runnable targets, best first, the literal path last. Returns how many
// were written to out (at most capacity).
std::size_t supported_simd_targets(SimdTarget* out, std::size_t capacity);

// Result of reading a KEP_SIMD value.
struct SimdSelection {
  bool ok;            // false: the value is unknown or names a target this CPU lacks
  SimdTarget target;  // the chosen path (the literal one when !ok)
  char error[160];    // why the value was refused, when !ok
};

// The path a KEP_SIMD value names; null or empty is "auto".
SimdSelection simd_selection(const char* value);

}  // namespace kep
