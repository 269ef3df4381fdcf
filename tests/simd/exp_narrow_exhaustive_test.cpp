// The fast exponential gives the literal (float)exp((double)x) for every
// float x a kernel term can take: all of them from -0 down to -inf (the
// underflow to subnormal and to zero included), plus the inputs it must
// hand to the literal call (NaN, positive values).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "fast_targets.h"
#include "quickshift/quickshift_fast.h"
#include "simd/simd_testing.h"

namespace {

using kep::SimdTarget;

// memcpy copies the object representation, since reading a float through a uint32_t pointer would
// break the aliasing rules.
float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}
uint32_t to_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Holds bit patterns rather than floats, so a report tells -0 from +0 and one NaN from another.
// The last three fields mean something only when count is above 0.
struct Mismatch {
  uint64_t count = 0;
  uint32_t first_x = 0, literal = 0, fast = 0;
};

TEST(ExpNarrowExhaustiveTest, EveryNegativeFloatGivesTheLiteralResult) {
  const std::vector<SimdTarget> targets = kep_test::fast_targets();
  constexpr uint32_t kFirst = 0x80000000u;  // -0
  constexpr uint32_t kLast = 0xFF800000u;   // -inf
  constexpr uint32_t kChunk = 1u << 16;
  // Rounds up: 0x7F800001 values in chunks of 65536 make 32641 chunks, the last holding -inf
  // alone.
  const uint64_t chunks = (uint64_t{kLast} - kFirst + kChunk) / kChunk;
  std::atomic<uint64_t> next{0};
  // One row per thread, one entry per target, so workers count without a lock.
  // hardware_concurrency() may return 0, hence the max.
  std::vector<std::vector<Mismatch>> found(std::max(1u, std::thread::hardware_concurrency()),
                                           std::vector<Mismatch>(targets.size()));
  auto work = [&](std::vector<Mismatch>& mine) {
    std::vector<float> x(kChunk), literal(kChunk), fast(kChunk);
    // fetch_add hands each chunk to exactly one thread, in rising order within a thread.
    for (uint64_t c; (c = next.fetch_add(1)) < chunks;) {
      const uint64_t begin = kFirst + c * kChunk;
      // For c = 32640, begin equals kLast and n is 1; without the min, the chunk would run on into
      // NaN patterns.
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, uint64_t{kLast} + 1 - begin));
      for (uint32_t i = 0; i < n; ++i) x[i] = from_bits(static_cast<uint32_t>(begin + i));
      kep::exp_narrow(kep_test::on(SimdTarget::kLiteral), x.data(), literal.data(), n);
      for (size_t t = 0; t < targets.size(); ++t) {
        kep::exp_narrow(kep_test::on(targets[t]), x.data(), fast.data(), n);
        for (uint32_t i = 0; i < n; ++i) {
          // Compared as bits because == would accept -0 for +0 and reject equal NaNs.
          if (to_bits(fast[i]) == to_bits(literal[i])) continue;
          if (mine[t].count++ == 0) {
            mine[t].first_x = to_bits(x[i]);
            mine[t].literal = to_bits(literal[i]);
            mine[t].fast = to_bits(fast[i]);
          }
        }
      }
    }
  };
  std::vector<std::thread> threads;
  // std::thread copies its arguments, so std::ref is needed for the worker to fill the slot
  // itself.
  for (auto& slot : found) threads.emplace_back(work, std::ref(slot));
  for (auto& th : threads) th.join();

  for (size_t t = 0; t < targets.size(); ++t) {
    Mismatch total;
    for (const auto& slot : found) {
      // The first slot with mismatches is copied whole to keep its example; later ones add only
      // their counts. Counts 0, 3, 2 give 5 with the second slot's first_x.
      if (slot[t].count && !total.count) total = slot[t];
      else total.count += slot[t].count;
    }
    EXPECT_EQ(total.count, 0u) << kep::simd_target_name(targets[t]) << ": first at x bits 0x"
                               << std::hex << total.first_x << ", literal 0x" << total.literal
                               << ", fast 0x" << total.fast;
  }
}

// Inputs outside the fast range go to the literal call unchanged.
TEST(ExpNarrowExhaustiveTest, InputsOutsideTheFastRangeTakeTheLiteralCall) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // exp(x) leaves the normal floats between -87.33 and -87.34, rounds to zero between -103.97 and
  // -103.98, and overflows between 88 and 89.
  const std::vector<float> x = {0.0f,   1e-30f, 0.5f,  1.0f,   20.0f,  88.0f, 89.0f,
                                std::numeric_limits<float>::infinity(),   nan,   -nan,
                                -87.33f, -87.34f, -100.0f, -103.97f, -103.98f, -1e30f};
  std::vector<float> literal(x.size());
  kep::exp_narrow(kep_test::on(SimdTarget::kLiteral), x.data(), literal.data(), x.size());
  for (const SimdTarget target : kep_test::fast_targets()) {
    SCOPED_TRACE(kep::simd_target_name(target));
    std::vector<float> fast(x.size());
    kep::exp_narrow(kep_test::on(target), x.data(), fast.data(), x.size());
    // memcmp also holds NaN results to the same sign and payload.
    EXPECT_EQ(0, std::memcmp(literal.data(), fast.data(), x.size() * sizeof(float)));
  }
}

}  // namespace
