// Thread scaling of the whole run (1, 2, 4, 8 threads and every CPU this
// process may use, as KEP_THREADS=auto gives), with the peak heap per pixel:
// the shipped photograph, a 100-band cube and a 20-megapixel photograph (the
// shipped one tiled, mirrored at every seam), on the best target. Each figure of one input comes from the same process, so
// their ratios are measured under the same conditions.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pipeline/execution.h"
#include "synthetic_images.h"

namespace {

enum Input { kPhotograph, kCube, kLargePhotograph };

struct Samples {
  uint32_t width = 0, height = 0, bands = 0;
  std::vector<double> bv;
};

const Samples& input(Input which) {
  static Samples cache[3];
  Samples& s = cache[which];
  if (!s.bv.empty()) return s;
  switch (which) {
    case kPhotograph:
      s.bv = kep_bench::scene_bands(s.width, s.height);
      s.bands = 3;
      break;
    case kCube:
      s.width = s.height = 512;
      s.bands = 100;
      s.bv = kep_test::photo_like(s.width, s.height, s.bands, 31);
      break;
    case kLargePhotograph: {
      uint32_t w = 0, h = 0;
      const std::vector<double>& scene = kep_bench::scene_bands(w, h);
      s.width = 5000;
      s.height = 4000;
      s.bands = 3;
      s.bv = kep_bench::mirror_tiled(scene, w, h, s.bands, s.width, s.height);
      break;
    }
  }
  return s;
}

// range(0): the input; range(1): threads, 0 for KEP_THREADS=auto.
void BM_RunThreads(benchmark::State& state) {
  const Samples& s = input(static_cast<Input>(state.range(0)));
  const int threads = static_cast<int>(state.range(1));
  setenv("KEP_THREADS", threads == 0 ? "auto" : std::to_string(threads).c_str(), 1);
  const kep::ExecutionChoice choice = kep::execution_from_environment();
  if (!choice.ok) {
    state.SkipWithError(choice.error.c_str());
    return;
  }
  kep_bench::measure_run(state, s.width, s.height, s.bands, s.bv, 6, 2);
  state.counters["threads"] = choice.execution.threads;
  unsetenv("KEP_THREADS");
}

void thread_args(benchmark::internal::Benchmark* b) {
  for (const int which : {kPhotograph, kCube, kLargePhotograph})
    for (const int threads : {1, 2, 4, 8, 0}) b->Args({which, threads});
  b->ArgNames({"input", "threads"})->Unit(benchmark::kMillisecond)->Iterations(1);
}

}  // namespace

BENCHMARK(BM_RunThreads)->Apply(thread_args);
