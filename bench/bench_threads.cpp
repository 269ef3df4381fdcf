// Thread scaling of the whole run (1, 2, 4, 8 threads and every CPU this
// process may use, as KEP_THREADS=auto gives), with the peak heap per pixel:
// the shipped photograph, a 100-band cube and a 20-megapixel photograph (the
// shipped one tiled, mirrored at every seam), on the best target; and of
// each stage after the gradient on that 20-megapixel photograph, the result
// files written as in a run (the earlier file gone and room reserved,
// outside the time). Each figure of one input comes from the same process,
// so their ratios are measured under the same conditions. The gradient's
// scaling (and its peak heap, with the literal path's bordered copy beside)
// on the cube and the large photograph.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/execution.h"
#include "image/result_file.h"
#include "bench_memory.h"
#include "bench_support.h"
#include "pipeline/stages.h"
#include "quickshift/quickshift_cpu.h"
#include "quickshift/quickshift_fast.h"
#include "segmentation/flatten_cpu.h"
#include "segmentation/flatten_fast.h"
#include "segmentation/label_export_cpu.h"
#include "segmentation/label_export_fast.h"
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
  // The machine is shared: the least of three runs is the one least
  // disturbed by other work.
  b->ArgNames({"input", "threads"})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(3)
      ->ComputeStatistics("min",
                          [](const std::vector<double>& v) {
                            return *std::min_element(v.begin(), v.end());
                          })
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
}

// The stages' inputs on the 20-megapixel photograph at sigma 6, tau 2: its
// gradient features, densities, parent map and flat labels, made once.
struct StageInputs {
  kep::Features features;
  std::vector<float> E, map;
  std::vector<int32_t> flat;
  kep::QuickshiftWindow window{};
};

// The threads KEP_THREADS=auto gives.
unsigned auto_threads() {
  setenv("KEP_THREADS", "auto", 1);
  const kep::ExecutionChoice choice = kep::execution_from_environment();
  unsetenv("KEP_THREADS");
  return choice.ok ? choice.execution.threads : 1;
}

kep::Execution best_on(unsigned threads) {
  kep::Execution e = kep::default_execution();
  e.threads = threads;
  return e;
}

const StageInputs& stage_inputs() {
  static StageInputs in;
  if (!in.flat.empty()) return in;
  const Samples& s = input(kLargePhotograph);
  const kep::Execution all = best_on(auto_threads());
  std::vector<uint8_t> bytes(size_t{s.width} * s.height);
  kep::compute_gradient(kep::Samples{s.bv.data(), s.width, s.height, s.bands}, bytes.data(), all);
  in.features = kep::gradient_features(bytes.data(), s.width, s.height, all);
  const image_t& im = in.features.im;
  const size_t n = size_t{s.width} * s.height;
  in.window = kep::quickshift_window(im, 6, 2);
  in.E.resize(n);
  in.map.resize(n);
  std::vector<float> gaps(n);
  kep::quickshift(all, im, 6, 2, in.map.data(), nullptr, gaps.data(), in.E.data(), false);
  int* flat = kep::map_to_flatmap(all, in.map.data(), static_cast<unsigned>(n));
  in.flat.assign(flat, flat + n);
  std::free(flat);
  return in;
}

// The execution a benchmark argument names: that many threads on the best
// target, 0 for every usable CPU, -1 for the literal path (on one).
kep::Execution execution_of(int64_t arg) {
  if (arg < 0) return kep::Execution{kep::SimdTarget::kLiteral, 1};
  return best_on(arg == 0 ? auto_threads() : static_cast<unsigned>(arg));
}

// The processor time of every thread of this process so far.
double process_cpu_seconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
}

enum Stage { kDensity, kLinking, kFlattening, kMeanImage, kLabelText, kBoundaries };

// range(0): the stage; range(1): threads, 0 for every usable CPU, -1 for
// the literal path (on one).
void BM_StageThreads(benchmark::State& state) {
  const StageInputs& in = stage_inputs();
  const kep::Execution e = execution_of(state.range(1));
  const unsigned threads = e.threads;
  const image_t& im = in.features.im;
  const unsigned N1 = static_cast<unsigned>(im.N1), N2 = static_cast<unsigned>(im.N2);
  const size_t n = size_t{N1} * N2;
  std::vector<float> out(n), gaps(n);
  std::vector<int32_t> lines(n);
  std::vector<int32_t> flat = in.flat;
  const std::string dir = kep_bench::scratch_dir() + "/plugins/output/";
  std::string text_path = dir + "segmentacion.txt", pgm_path = dir + "lineasKEP.pgm";
  const off_t text_room = static_cast<off_t>(n * 9);  // 8 digits and a blank a label at most
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    std::optional<kep::ResultReservation> room;
    // As in a run: the file of the run before gone, its room reserved
    // while the stages before ran (outside the time).
    const auto set_up_as_the_run_does = [&](benchmark::State& s, const std::string& path,
                                            off_t bytes) {
      s.PauseTiming();
      ::unlink(path.c_str());
      room.emplace();
      room->reserve(path.c_str(), bytes);
      s.ResumeTiming();
    };
    switch (static_cast<Stage>(state.range(0))) {
      case kDensity:
        kep::quickshift_density(e, im, 6, in.window.R_loop, out.data());
        break;
      case kLinking:
        kep::quickshift_link(e, im, in.window.tR_loop, in.window.tau2, in.E.data(), out.data(),
                             nullptr, gaps.data());
        break;
      case kFlattening:
        std::free(kep::map_to_flatmap(e, const_cast<float*>(in.map.data()),
                                      static_cast<unsigned>(n)));
        break;
      case kMeanImage: {
        int roots = 0, nonzero = 0;
        std::free(kep::mean_value_image(e, im, flat.data(), &roots, &nonzero).I);
        break;
      }
      case kLabelText:
        set_up_as_the_run_does(state, text_path, text_room);
        kep_bench::testing_quiet_begin();
        kep::exportRAW(e, flat.data(), N1, N2, &text_path[0]);
        kep_bench::testing_quiet_end();
        break;
      case kBoundaries:
        set_up_as_the_run_does(state, pgm_path, static_cast<off_t>(n + 64));
        kep_bench::testing_quiet_begin();
        kep::basin2lines(e, flat.data(), lines.data(), N1, N2);
        kep::exportPGM(e, lines.data(), &pgm_path[0], N1, N2);
        kep_bench::testing_quiet_end();
        break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["threads"] = threads;
  state.counters["MP/s"] =
      benchmark::Counter(static_cast<double>(n) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  // The processor time of every thread an iteration, set-up included: the
  // work the threads add beyond one thread's shows as more of it.
  state.counters["cpu_ms"] = benchmark::Counter((process_cpu_seconds() - cpu_before) * 1e3,
                                                benchmark::Counter::kAvgIterations);
}

// The literal density and linking of 20 megapixels take minutes: the
// literal rows are those of the later stages.
void stage_args(benchmark::internal::Benchmark* b) {
  for (const int stage : {kDensity, kLinking, kFlattening, kMeanImage, kLabelText, kBoundaries}) {
    if (stage >= kFlattening) b->Args({stage, -1});
    for (const int threads : {1, 2, 4, 8, 0}) b->Args({stage, threads});
  }
  b->ArgNames({"stage", "threads"})->Unit(benchmark::kMillisecond)->MinTime(0.3)->UseRealTime();
}

// The gradient stage on the samples as the host holds them (the fast paths
// read them in place, the literal path copies them into its bordered
// buffer), with the peak heap it adds per pixel. range(0): the input;
// range(1): threads, 0 for every usable CPU, -1 for the literal path.
void BM_GradientThreads(benchmark::State& state) {
  const Samples& s = input(static_cast<Input>(state.range(0)));
  const kep::Execution e = execution_of(state.range(1));
  const unsigned threads = e.threads;
  const double n = static_cast<double>(s.width) * s.height;
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = kep_bench::heap_in_use();
    kep_bench::reset_heap_peak();
    kep::compute_gradient(kep::Samples{s.bv.data(), s.width, s.height, s.bands}, bytes.data(), e);
    peak = kep_bench::heap_peak() - base;
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["threads"] = threads;
  state.counters["MP/s"] = benchmark::Counter(n * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_B/px"] = static_cast<double>(peak) / n;
}

void gradient_args(benchmark::internal::Benchmark* b) {
  for (const int which : {kCube, kLargePhotograph})
    for (const int threads : {-1, 1, 2, 4, 8, 0}) b->Args({which, threads});
  b->ArgNames({"input", "threads"})->Unit(benchmark::kMillisecond)->MinTime(0.3)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_RunThreads)->Apply(thread_args);
BENCHMARK(BM_GradientThreads)->Apply(gradient_args);
BENCHMARK(BM_StageThreads)->Apply(stage_args);
