// The minimum region size against the segmentation it follows: the merge of
// every region below 50 pixels (and the raster-order numbering after it) on
// the 20-megapixel photograph (the shipped one tiled, mirrored at every
// seam) and on the shipped one, at sigma 6, tau 2, on a given number of
// threads. Counters: the segmentation's time on as many threads (kep::segment,
// the least of three runs), the merge's share of it in percent (merge_%) and
// that with the numbering (with_numbering_%); regions before and after.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "base/execution.h"
#include "base/thread_setting.h"
#include "bench_support.h"
#include "pipeline/segment.h"
#include "regions/region_merge_fast.h"

namespace {

constexpr uint32_t kMinSize = 50;

struct Input {
  uint32_t width = 0, height = 0, bands = 3;
  std::vector<double> bv;
};

const Input& input(bool large) {
  static Input cache[2];
  Input& in = cache[large];
  if (!in.bv.empty()) return in;
  uint32_t w = 0, h = 0;
  const std::vector<double>& scene = kep_bench::scene_bands(w, h);
  if (!large) {
    in = {w, h, 3, scene};
  } else {
    in = {5000, 4000, 3, kep_bench::mirror_tiled(scene, w, h, 3, 5000, 4000)};
  }
  return in;
}

// range(1) as an execution: that many threads on the best target, 0 for
// every usable CPU, -1 for the literal path (on one).
kep::Execution execution_of(int64_t arg) {
  if (arg < 0) return kep::Execution{kep::SimdTarget::kLiteral, 1};
  kep::Execution e = kep::default_execution();
  e.threads = arg > 0 ? static_cast<unsigned>(arg) : kep::base::usable_cpus();
  return e;
}

struct Segmented {
  std::vector<uint32_t> labels;
  uint32_t regions = 0;
  double seconds = 0;  // the least of three runs
};

// The segmentation of an input on the fast path with e's threads, made once.
const Segmented& segmented(bool large, const kep::Execution& e) {
  static std::map<std::pair<bool, unsigned>, Segmented> cache;
  Segmented& s = cache[{large, e.threads}];
  if (!s.labels.empty()) return s;
  const Input& in = input(large);
  kep::SegmentOptions options;
  options.sigma = 6;
  options.tau = 2;
  options.execution = kep::default_execution();
  options.execution.threads = e.threads;
  s.seconds = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    kep::SegmentResult result =
        kep::segment(kep::Samples{in.bv.data(), in.width, in.height, in.bands}, options);
    s.seconds = std::min(
        s.seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    s.labels = std::move(result.labels);
    s.regions = result.regions;
  }
  return s;
}

// range(0): 1 for the 20-megapixel photograph, 0 for the shipped one;
// range(1): threads, 0 for every usable CPU, -1 for the literal path.
void BM_RegionMerge(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const Input& in = input(large);
  const kep::Execution e = execution_of(state.range(1));
  const Segmented& s = segmented(large, e);
  const kep::SampleRows rows = kep::planar_sample_rows(in.bv.data(), in.width, in.height, in.bands);
  std::vector<uint32_t> labels;
  uint32_t regions = 0;
  double least = 1e30, least_merge = 1e30;
  for (auto _ : state) {
    labels = s.labels;
    const auto start = std::chrono::steady_clock::now();
    kep::merge_small_regions(e, labels.data(), in.width, in.height, rows, kMinSize);
    const auto merged = std::chrono::steady_clock::now();
    regions = kep::relabel_in_raster_order(e, labels.data(), in.width, in.height);
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    least = std::min(least, seconds);
    least_merge = std::min(least_merge, std::chrono::duration<double>(merged - start).count());
    state.SetIterationTime(seconds);
    benchmark::DoNotOptimize(labels.data());
  }
  state.counters["threads"] = e.threads;
  state.counters["segment_ms"] = s.seconds * 1e3;
  // --min-size alone, and with --relabel's numbering after it.
  state.counters["merge_%"] = 100 * least_merge / s.seconds;
  state.counters["with_numbering_%"] = 100 * least / s.seconds;
  state.counters["regions_before"] = s.regions;
  state.counters["regions_after"] = regions;
}

void merge_args(benchmark::internal::Benchmark* b) {
  b->Args({0, -1});
  for (const int large : {0, 1})
    for (const int threads : {1, 4, 0}) b->Args({large, threads});
  b->ArgNames({"input", "threads"})->Unit(benchmark::kMillisecond)->MinTime(0.3)->UseManualTime();
}

}  // namespace

BENCHMARK(BM_RegionMerge)->Apply(merge_args);
