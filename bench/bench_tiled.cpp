// The tiled pipeline against the whole-image one (kep::segment) at sigma 6,
// tau 2, on the best target with every CPU this process may use
// (KEP_THREADS=auto): the 20-megapixel photograph (the shipped one tiled,
// mirrored at every seam) whole and by tiles of 256 to 2048 pixels, and a
// small one (the smoke test's). The tiled runs are checked to give the
// whole run's labels; peak_MB is the run's peak heap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/execution.h"
#include "bench_memory.h"
#include "bench_support.h"
#include "pipeline/segment.h"
#include "tiled/memory_tiles.h"
#include "tiled/tiled_segment.h"

namespace {

struct Scene {
  uint32_t width = 0, height = 0, bands = 3;
  std::vector<double> bv;
  std::vector<uint32_t> labels;  // kep::segment's
};

// The execution of KEP_SIMD (the best target when unset) and KEP_THREADS=auto.
kep::Execution all_threads() {
  setenv("KEP_THREADS", "auto", 1);
  const kep::ExecutionChoice choice = kep::execution_from_environment();
  unsetenv("KEP_THREADS");
  return choice.ok ? choice.execution : kep::default_execution();
}

kep::SegmentOptions whole_options() {
  kep::SegmentOptions options;
  options.execution = all_threads();
  return options;
}

// The photograph mirror-tiled to width x (width * 4 / 5), with its whole labels.
const Scene& scene_of(uint32_t width) {
  static std::map<uint32_t, Scene> cache;
  Scene& s = cache[width];
  if (!s.bv.empty()) return s;
  uint32_t w = 0, h = 0;
  const std::vector<double>& photo = kep_bench::scene_bands(w, h);
  s.width = width;
  s.height = width / 5 * 4;
  s.bv = kep_bench::mirror_tiled(photo, w, h, s.bands, s.width, s.height);
  s.labels = kep::segment({s.bv.data(), s.width, s.height, s.bands}, whole_options()).labels;
  return s;
}

// range(0): the width; range(1): the tile side, 0 for the whole-image run.
void BM_Tiled(benchmark::State& state) {
  const Scene& s = scene_of(static_cast<uint32_t>(state.range(0)));
  const uint32_t tile = static_cast<uint32_t>(state.range(1));
  const kep::Samples samples{s.bv.data(), s.width, s.height, s.bands};
  kep::tiled::TiledOptions options;
  options.tile = tile;
  options.execution = all_threads();
  const std::size_t before = kep_bench::heap_in_use();
  kep_bench::reset_heap_peak();
  for (auto _ : state) {
    if (tile == 0) {
      benchmark::DoNotOptimize(kep::segment(samples, whole_options()).labels.data());
      continue;
    }
    kep::tiled::SamplesReader reader(samples);
    kep::tiled::LabelsWriter writer(s.width, s.height);
    kep::tiled::segment_tiled(reader, writer, options);
    if (!std::equal(s.labels.begin(), s.labels.end(), writer.labels().begin())) {
      state.SkipWithError("the tiled labels differ from the whole run's");
      return;
    }
  }
  const double pixels = static_cast<double>(s.width) * s.height;
  state.counters["MP/s"] =
      benchmark::Counter(pixels * 1e-6 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_MB"] = static_cast<double>(kep_bench::heap_peak() - before) / 1e6;
  state.counters["threads"] = options.execution.threads;
}

void tiled_args(benchmark::internal::Benchmark* b) {
  b->Args({256, 0})->Args({256, 64});
  for (const int tile : {0, 256, 512, 1024, 2048}) b->Args({5000, tile});
  b->ArgNames({"width", "tile"})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

BENCHMARK(BM_Tiled)->Apply(tiled_args);

}  // namespace
