#include "simd_target.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Only the macros of the build's target list; no Highway library symbol.
#include "simd/simd_config.h"
#include <hwy/detect_targets.h>

namespace kep {
namespace {

struct TargetEntry {
  SimdTarget target;
  const char* name;
};

// Best first.
constexpr TargetEntry kTargets[] = {
    {SimdTarget::kAvx512, "avx512"}, {SimdTarget::kAvx2, "avx2"},
    {SimdTarget::kSse4, "sse4"},     {SimdTarget::kNeon, "neon"},
    {SimdTarget::kScalar, "scalar"}, {SimdTarget::kLiteral, "literal"},
};

bool compiled(SimdTarget target) {
  switch (target) {
    case SimdTarget::kLiteral:
      return true;
    case SimdTarget::kScalar:
      return (HWY_TARGETS & HWY_SCALAR) != 0;
    case SimdTarget::kSse4:
      return (HWY_TARGETS & HWY_SSE4) != 0;
    case SimdTarget::kAvx2:
      return (HWY_TARGETS & HWY_AVX2) != 0;
    case SimdTarget::kAvx512:
      return (HWY_TARGETS & HWY_AVX3) != 0;
    case SimdTarget::kNeon:
      return (HWY_TARGETS & HWY_NEON) != 0;
  }
  return false;
}

#if defined(__x86_64__) || defined(__i386__)
// Not every compiler's __builtin_cpu_supports knows "f16c" (clang 14 does
// not): read it from CPUID leaf 1 directly.
bool cpu_has_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}
#endif

// What the processor (and the operating system's saved register state) offers.
// libgcc's own detection, linked statically: the plug-in needs no library for it.
bool cpu_runs(SimdTarget target) {
  switch (target) {
    case SimdTarget::kLiteral:
    case SimdTarget::kScalar:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case SimdTarget::kSse4:
      return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") &&
             __builtin_cpu_supports("aes");
    case SimdTarget::kAvx2:
      return cpu_runs(SimdTarget::kSse4) && __builtin_cpu_supports("avx2") &&
             __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
             __builtin_cpu_supports("fma") && cpu_has_f16c();
    case SimdTarget::kAvx512:
      return cpu_runs(SimdTarget::kAvx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512bw");
#endif
#if defined(__aarch64__)
    case SimdTarget::kNeon:
      return true;  // part of the AArch64 base architecture
#endif
    default:
      return false;
  }
}

}  // namespace

const char* simd_target_name(SimdTarget target) {
  for (const TargetEntry& e : kTargets)
    if (e.target == target) return e.name;
  return "?";
}

bool simd_target_supported(SimdTarget target) { return compiled(target) && cpu_runs(target); }

std::size_t supported_simd_targets(SimdTarget* out, std::size_t capacity) {
  std::size_t n = 0;
  for (const TargetEntry& e : kTargets)
    if (simd_target_supported(e.target) && n < capacity) out[n++] = e.target;
  return n;
}

SimdSelection simd_selection() {
  SimdSelection s{};
  const char* value = std::getenv("KEP_SIMD");
  if (!value || !*value || std::strcmp(value, "auto") == 0) {
    SimdTarget best = SimdTarget::kLiteral;
    supported_simd_targets(&best, 1);
    s.ok = true;
    s.target = best;
    return s;
  }
  const char* name = std::strcmp(value, "emu128") == 0 ? "scalar" : value;
  for (const TargetEntry& e : kTargets) {
    if (std::strcmp(name, e.name) != 0) continue;
    if (simd_target_supported(e.target)) {
      s.ok = true;
      s.target = e.target;
    } else {
      s.ok = false;
      s.target = SimdTarget::kLiteral;
      std::snprintf(s.error, sizeof s.error,
                    "KEP_SIMD=%s: this processor or build does not support that target", value);
    }
    return s;
  }
  s.ok = false;
  s.target = SimdTarget::kLiteral;
  std::snprintf(s.error, sizeof s.error,
                "KEP_SIMD=%.40s is unknown (use literal, scalar, sse4, avx2, avx512, neon or auto)",
                value);
  return s;
}

SimdTarget active_simd_target() { return simd_selection().target; }

}  // namespace kep
