// The instruction-set targets a fast-path test runs on: every one this build
// and processor support, the portable one-lane target included.
#pragma once

#include <vector>

#include "base/execution.h"
#include "simd/simd_target.h"

namespace kep_test {

inline std::vector<kep::SimdTarget> fast_targets() {
  kep::SimdTarget all[8];
  const std::size_t n = kep::supported_simd_targets(all, 8);
  std::vector<kep::SimdTarget> out;
  for (std::size_t i = 0; i < n; ++i)
    if (all[i] != kep::SimdTarget::kLiteral) out.push_back(all[i]);
  return out;
}

// The fast path of the kernels compiled once for every target (flattening,
// mean-value image, label files, image conversions) on `threads` threads.
inline kep::Execution fast_path(unsigned threads) {
  return kep::Execution{fast_targets().front(), threads};
}

// The execution of one thread on the given path.
inline kep::Execution on(kep::SimdTarget target) { return kep::Execution{target, 1}; }

}  // namespace kep_test
