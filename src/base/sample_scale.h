// The host's 0..1 scaling of image samples, header-only so that the host
// library's image_scale_0_1 and the core's in-memory pipeline share it.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstddef>
#include <limits>
#include <thread>
#include <vector>

namespace kep::base {
namespace scale_detail {

struct Range {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
};

// The least and greatest samples of [b, e) that are not NaN, each the first
// of its value in order (+0.0 and -0.0 compare equal: the first one stays).
// Eight running extremes without branches, in four pairs of vector lanes
// where the target has SSE2 (v < m ? v : m is its min instruction, v > m ?
// v : m its max; a NaN compares false and changes none); they can differ
// from the in-order result only in the sign of a zero, which the first zero
// of the range then decides.
inline Range min_max(const double* in, std::size_t b, std::size_t e, Range r = {}) {
  const Range start = r;
  double lo[8], hi[8];
  for (int k = 0; k < 8; ++k) lo[k] = r.lo, hi[k] = r.hi;
  std::size_t i = b;
#ifdef __SSE2__
  __m128d vlo[4], vhi[4];
  for (int k = 0; k < 4; ++k) vlo[k] = _mm_set1_pd(r.lo), vhi[k] = _mm_set1_pd(r.hi);
  for (; i + 8 <= e; i += 8)
    for (int k = 0; k < 4; ++k) {
      const __m128d v = _mm_loadu_pd(in + i + 2 * k);
      vlo[k] = _mm_min_pd(v, vlo[k]);
      vhi[k] = _mm_max_pd(v, vhi[k]);
    }
  for (int k = 0; k < 4; ++k) {
    _mm_storeu_pd(lo + 2 * k, vlo[k]);
    _mm_storeu_pd(hi + 2 * k, vhi[k]);
  }
#endif
  for (; i + 8 <= e; i += 8)
    for (int k = 0; k < 8; ++k) {
      const double v = in[i + k];
      lo[k] = v < lo[k] ? v : lo[k];
      hi[k] = v > hi[k] ? v : hi[k];
    }
  for (; i < e; ++i) {
    const double v = in[i];
    lo[0] = v < lo[0] ? v : lo[0];
    hi[0] = v > hi[0] ? v : hi[0];
  }
  for (int k = 1; k < 8; ++k) {
    lo[0] = lo[k] < lo[0] ? lo[k] : lo[0];
    hi[0] = hi[k] > hi[0] ? hi[k] : hi[0];
  }
  r.lo = lo[0];
  r.hi = hi[0];
  const bool lo_zero = r.lo == 0.0 && start.lo != 0.0, hi_zero = r.hi == 0.0 && start.hi != 0.0;
  if (lo_zero || hi_zero) {
    for (std::size_t j = b; j < e; ++j)
      if (in[j] == 0.0) {
        if (lo_zero) r.lo = in[j];
        if (hi_zero) r.hi = in[j];
        break;
      }
  }
  return r;
}

inline void scale(const double* in, double* out, std::size_t b, std::size_t e, Range r) {
  if (!(r.hi > r.lo)) {  // constant, empty or all NaN
    for (std::size_t i = b; i < e; ++i) out[i] = std::isnan(in[i]) ? in[i] : 0.0;
    return;
  }
  const double range = r.hi - r.lo;
  for (std::size_t i = b; i < e; ++i) out[i] = (in[i] - r.lo) / range;
}

// Runs task(part) for every part < parts, part 0 on the caller's thread and
// the others on threads joined before it returns; a part whose thread cannot
// be started runs on the caller's thread. (The host library takes only the
// header-only part of the base: parallel_for.h, which does the same for the
// stages, is compiled into the core.)
template <typename Task>
void run_parts(unsigned parts, const Task& task) {
  std::vector<std::thread> threads;
  std::vector<unsigned> inline_parts;
  try {
    threads.reserve(parts);
    inline_parts.reserve(parts);
  } catch (...) {
    for (unsigned p = 0; p < parts; ++p) task(p);
    return;
  }
  for (unsigned p = 1; p < parts; ++p) {
    try {
      threads.emplace_back([&task, p] { task(p); });
    } catch (...) {  // std::system_error
      inline_parts.push_back(p);
    }
  }
  task(0);
  for (const unsigned p : inline_parts) task(p);
  for (std::thread& t : threads) t.join();
}

}  // namespace scale_detail

// Writes (v - min) / (max - min) in double of every sample of in to out
// (which may be in), min and max taken over the samples that are not NaN.
// When they are all equal (or there are none), every sample that is not NaN
// becomes 0. NaN stays NaN; an infinite min or max makes the scaled values
// NaN. On up to `threads` threads, parts of at least 64 Ki samples; the
// result is the same on any number (each part's first extreme, combined in
// part order, is the first extreme of the whole).
inline void scale_samples_0_1(const double* in, double* out, std::size_t count,
                              unsigned threads = 1) {
  constexpr std::size_t kMinPart = std::size_t{1} << 16;
  std::size_t parts = count / kMinPart;
  if (parts > threads) parts = threads;
  if (parts <= 1) {
    scale_detail::scale(in, out, 0, count, scale_detail::min_max(in, 0, count));
    return;
  }
  const unsigned n = static_cast<unsigned>(parts);
  auto begin = [&](unsigned p) { return count / n * p + (p < count % n ? p : count % n); };
  std::vector<scale_detail::Range> ranges(n);
  scale_detail::run_parts(n, [&](unsigned p) {
    ranges[p] = scale_detail::min_max(in, begin(p), begin(p + 1));
  });
  scale_detail::Range whole;
  for (const scale_detail::Range& r : ranges) {
    if (r.lo < whole.lo) whole.lo = r.lo;
    if (r.hi > whole.hi) whole.hi = r.hi;
  }
  scale_detail::run_parts(n, [&](unsigned p) {
    scale_detail::scale(in, out, begin(p), begin(p + 1), whole);
  });
}

}  // namespace kep::base
