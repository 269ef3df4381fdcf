#include "simd_target.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdio>
#include <cstring>

// Only the macros of the build's target list; no Highway library symbol.
#include "simd/simd_config.h"
#include "simd/simd_testing.h"

namespace kep {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// Not every compiler's __builtin_cpu_supports knows "f16c" (clang 14 does
// not): read it from CPUID leaf 1 directly.
bool cpu_has_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}
#endif

// What the processor (and the operating system's saved register state)
// offers, per target of the list. libgcc's own detection, linked statically:
// the plug-in needs no library for it.
bool cpu_runs_scalar() { return true; }

#if defined(__x86_64__) || defined(__i386__)
bool cpu_runs_sse4() {
  return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") &&
         __builtin_cpu_supports("aes");
}
bool cpu_runs_avx2() {
  return cpu_runs_sse4() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma") && cpu_has_f16c();
}
bool cpu_runs_avx512() {
  return cpu_runs_avx2() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512bw");
}
#else
bool cpu_runs_sse4() { return false; }
bool cpu_runs_avx2() { return false; }
bool cpu_runs_avx512() { return false; }
#endif

#if defined(__aarch64__)
bool cpu_runs_neon() { return true; }  // part of the AArch64 base architecture
#else
bool cpu_runs_neon() { return false; }
#endif

struct TargetEntry {
  SimdTarget target;
  const char* name;
  bool compiled;  // the target's code is in this build
  bool (*cpu_runs)();
};

bool cpu_runs_literal() { return true; }

// The Highway targets compiled (HWY_TARGETS itself expands the list).
constexpr long long kCompiledTargets = HWY_TARGETS;

// The list, the literal path first.
#define KEP_SIMD_ENTRY_(enumerator, name, hwy_target, check) \
  {SimdTarget::enumerator, name, (kCompiledTargets & (hwy_target)) != 0, &check},
constexpr TargetEntry kTargets[] = {
    {SimdTarget::kLiteral, "literal", true, &cpu_runs_literal},
    KEP_SIMD_TARGETS(KEP_SIMD_ENTRY_)};
#undef KEP_SIMD_ENTRY_
constexpr std::size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];
static_assert(kTargetCount == kSimdTargetCount, "one entry per path");

const TargetEntry* entry_of(SimdTarget target) {
  for (const TargetEntry& e : kTargets)
    if (e.target == target) return &e;
  return nullptr;
}

// "literal, scalar, sse4, ... or auto": the names KEP_SIMD accepts.
struct AcceptedNames {
  char text[120] = {};
  AcceptedNames() {
    std::size_t n = 0;
    for (const TargetEntry& e : kTargets)
      n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, "%s, ", e.name));
    std::snprintf(text + n - 2, sizeof text - (n - 2), " or auto");
  }
};

}  // namespace

const char* simd_target_name(SimdTarget target) {
  const TargetEntry* e = entry_of(target);
  return e ? e->name : "?";
}

bool simd_target_compiled(SimdTarget target) {
  const TargetEntry* e = entry_of(target);
  return e && e->compiled;
}

bool simd_target_supported(SimdTarget target) {
  const TargetEntry* e = entry_of(target);
  return e && e->compiled && e->cpu_runs();
}

std::size_t supported_simd_targets(SimdTarget* out, std::size_t capacity) {
  // Best first: the list runs from the portable target up, the literal path
  // (first in the table) comes last.
  std::size_t n = 0;
  for (std::size_t i = kTargetCount; i-- > 1;)
    if (simd_target_supported(kTargets[i].target) && n < capacity) out[n++] = kTargets[i].target;
  if (n < capacity) out[n++] = SimdTarget::kLiteral;
  return n;
}

SimdSelection simd_selection(const char* value) {
  SimdSelection s{};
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
  std::snprintf(s.error, sizeof s.error, "KEP_SIMD=%.40s is unknown (use %s)", value,
                AcceptedNames().text);
  return s;
}

}  // namespace kep
