// Every stage of a run and the whole run, literal against the fast path of
// the best target (or of the one KEP_SIMD names as the program starts, e.g.
// KEP_SIMD=avx2 on an AVX-512 machine), on photo-like inputs. Counters: MP/s (megapixels per
// second); the literal and fast variants of a stage run in the same process,
// so their ratio is measured under the same conditions.
//
// The literal density at 2048 x 2048 takes minutes per iteration; it runs only
// with --benchmark_filter naming it explicitly (KEP_BENCH_LITERAL_2048=1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fast_targets.h"
#include "gradient/RCMG-CPU.h"
#include "image/image_convert.h"
#include "gradient/RCMG-fast.h"
#include "quickshift/density_levels.h"
#include "quickshift/density_testing.h"
#include "quickshift/quickshift_cpu.h"
#include "quickshift/quickshift_fast.h"
#include "segmentation/flatten_cpu.h"
#include "segmentation/flatten_fast.h"
#include "segmentation/label_export_cpu.h"
#include "segmentation/label_export_fast.h"
#include "simd/simd_testing.h"
#include "simd/simd_target.h"
#include "synthetic_images.h"
#include "test_support.h"

namespace {

using kep::SimdTarget;
using kep_bench::scene_bands;
using kep_bench::scratch_dir;
using kep_bench::testing_quiet_begin;
using kep_bench::testing_quiet_end;

SimdTarget chosen_target() {
  const kep::SimdSelection named = kep::simd_selection(std::getenv("KEP_SIMD"));
  if (named.ok && named.target != SimdTarget::kLiteral) return named.target;
  SimdTarget t = SimdTarget::kLiteral;
  kep::supported_simd_targets(&t, 1);
  return t;
}
// Read before any benchmark sets KEP_SIMD for a whole run.
const SimdTarget kFastTarget = chosen_target();

SimdTarget best_target() { return kFastTarget; }

// Forces the dispatch points onto the literal path or the best target.
void use_path(bool literal) {
  setenv("KEP_SIMD", literal ? "literal" : kep::simd_target_name(best_target()), 1);
}

void set_rate(benchmark::State& state, double pixels) {
  state.counters["MP/s"] =
      benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

struct GradientInput {
  std::vector<float> features;
  int N1, N2;
};

const GradientInput& gradient_input(int size) {
  static std::vector<std::pair<int, GradientInput>> cache;
  for (auto& e : cache)
    if (e.first == size) return e.second;
  GradientInput g{kep_test::photo_gradient_features(size, size, 3), size, size};
  cache.emplace_back(size, std::move(g));
  return cache.back().second;
}

bool skip_slow_literal(benchmark::State& state, bool literal, int size) {
  if (literal && size >= 2048 && !std::getenv("KEP_BENCH_LITERAL_2048")) {
    state.SkipWithError("literal at 2048x2048 skipped (set KEP_BENCH_LITERAL_2048=1)");
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- density

// method: the literal pass, the fast pass as a run takes it (tables for the
// gradient's 256 levels), the fast pass with every table term read from
// memory (the loop before small tables went into vector registers), or the
// fast pass forced onto the exponential (what features of many distinct
// values get).
enum class Method { kLiteral, kFast, kFastFromMemory, kFastExponential };

// The gradient features of a square posterized to `levels` values (0: the
// gradient's own, up to 256).
const GradientInput& density_input(int size, int levels) {
  static std::vector<std::pair<std::pair<int, int>, GradientInput>> cache;
  for (auto& e : cache)
    if (e.first == std::make_pair(size, levels)) return e.second;
  GradientInput g = gradient_input(size);
  if (levels > 0)
    for (float& v : g.features) v = std::floor(v * static_cast<float>(levels) / 32.001f);
  cache.emplace_back(std::make_pair(size, levels), std::move(g));
  return cache.back().second;
}

// Args {size, sigma}; the features posterized to `levels` values unless 0.
void density_bench(benchmark::State& state, Method method, int levels) {
  const int size = static_cast<int>(state.range(0));
  const float sigma = static_cast<float>(state.range(1));
  const bool literal = method == Method::kLiteral;
  if (skip_slow_literal(state, literal, size)) return;
  const GradientInput& g = density_input(size, levels);
  image_t im{const_cast<float*>(g.features.data()), g.N1, g.N2, 1};
  const kep::QuickshiftWindow w = kep::quickshift_window(im, sigma, 2);
  std::vector<float> E(static_cast<size_t>(size) * size);
  const SimdTarget target = literal ? SimdTarget::kLiteral : best_target();
  const kep::DensityMethod how = method == Method::kFastExponential ? kep::DensityMethod::kExponential
                                 : method == Method::kFastFromMemory
                                     ? kep::DensityMethod::kTablesFromMemory
                                     : kep::DensityMethod::kAuto;
  for (auto _ : state) {
    kep::quickshift_density(kep_test::on(target), im, sigma, w.R_loop, E.data(), how);
    benchmark::DoNotOptimize(E.data());
  }
  set_rate(state, static_cast<double>(size) * size);
}

void BM_Density(benchmark::State& state, Method method) { density_bench(state, method, 0); }

// Args {size, sigma, levels}.
void BM_DensityLevels(benchmark::State& state, Method method) {
  density_bench(state, method, static_cast<int>(state.range(2)));
}

// The floor of the table design: its look-ups alone, term =
// row[classes[pixel level * (M+1) + neighbour level]] added up per pixel,
// for as many terms as the pairs of distinct columns look up ((R+1)(2R+1) -
// R per pixel with the symmetry), on the gradient's own levels and classes,
// with no buffer, no second column and no division (whole groups of eight
// rows only); the features posterized to `levels` values unless 0.
void lookup_floor_bench(benchmark::State& state, int levels_asked) {
  const int size = static_cast<int>(state.range(0));
  const float sigma = static_cast<float>(state.range(1));
  const GradientInput& g = density_input(size, levels_asked);
  const int R = std::min(static_cast<int>(std::ceil(3 * sigma)), size - 1);
  kep::DensityLevels levels;
  if (!kep::density_levels(g.features.data(), g.features.size(), levels, 1)) {
    state.SkipWithError("more than 256 levels");
    return;
  }
  const int M1 = levels.M + 1, C1 = levels.row_length();
  std::vector<float> row(static_cast<size_t>(C1) * (2 * R + 1));
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(i % 97) * 1e-3f;
  // A column of pixel levels and its neighbour column, padded by R either way.
  const int N1 = g.N1;
  std::vector<int32_t> la(N1), lb(N1 + 2 * R, levels.M);
  for (int r = 0; r < N1; ++r) la[r] = levels.level_of[r] * M1;
  for (int r = 0; r < N1; ++r) lb[R + r] = levels.level_of[static_cast<size_t>(N1) + r];
  const uint16_t* cls = levels.classes.data();
  std::vector<float> e(N1);
  // Column pairs per image: a pixel's (R+1)(2R+1) - R terms, 2R+1 a pair.
  const long pairs = static_cast<long>(g.N2) * ((R + 1) * (2 * R + 1) - R) / (2 * R + 1);
  for (auto _ : state) {
    for (long p = 0; p < pairs; ++p) {
      // Eight pixels at a time: eight independent chains of additions, the
      // look-ups' throughput rather than one chain's latency.
      for (int i = 0; i + 8 <= N1; i += 8) {
        float acc[8];
        for (int l = 0; l < 8; ++l) acc[l] = e[i + l];
        for (int o = 0; o <= 2 * R; ++o) {
          const float* const rp = row.data() + static_cast<size_t>(o) * C1;
          const int32_t* const b = lb.data() + i + o;
          for (int l = 0; l < 8; ++l) acc[l] += rp[cls[la[i + l] + b[l]]];
        }
        for (int l = 0; l < 8; ++l) e[i + l] = acc[l];
      }
      benchmark::DoNotOptimize(e.data());
    }
  }
  set_rate(state, static_cast<double>(size) * size);
}

void BM_DensityLookupFloor(benchmark::State& state) { lookup_floor_bench(state, 0); }
void BM_DensityLevelsLookupFloor(benchmark::State& state) {
  lookup_floor_bench(state, static_cast<int>(state.range(2)));
}

// The fast density on rows x columns of a gradient image: how the cost per
// pixel follows the height of the columns the pairs are made of.
void BM_DensityShape(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  const std::vector<float> features = kep_test::photo_gradient_features(cols, rows, 3);
  image_t im{const_cast<float*>(features.data()), rows, cols, 1};
  const kep::QuickshiftWindow w = kep::quickshift_window(im, 6, 2);
  std::vector<float> E(static_cast<size_t>(rows) * cols);
  for (auto _ : state) {
    kep::quickshift_density(kep_test::on(best_target()), im, 6, w.R_loop, E.data());
    benchmark::DoNotOptimize(E.data());
  }
  set_rate(state, static_cast<double>(rows) * cols);
}

// The floor: the fast exponential alone, once for every distinct pair of a
// pixel's window ((R+1)(2R+1) - R with the symmetry), for every pixel.
void BM_DensityFloor(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const float sigma = static_cast<float>(state.range(1));
  const int R = static_cast<int>(std::ceil(3 * sigma));
  const double pairs = static_cast<double>(R + 1) * (2 * R + 1) - R;
  const double total = pairs * size * size;
  // Kernel arguments as they occur: -D / (2 sigma^2) for spatial and feature
  // steps of the window.
  std::vector<float> x(1 << 14), y(x.size());
  kep_test::Lcg rng(9);
  const float den = (sigma + sigma) * sigma;
  for (float& v : x) {
    const int d1 = static_cast<int>(rng.next() % (2 * R + 1)) - R;
    const int d2 = static_cast<int>(rng.next() % (R + 1));
    const float f = static_cast<float>(rng.uniform() * 8.0);
    v = -(static_cast<float>(d1 * d1 + d2 * d2) + f * f) / den;
  }
  const SimdTarget target = best_target();
  const size_t rounds = static_cast<size_t>(total / x.size()) + 1;
  for (auto _ : state) {
    for (size_t r = 0; r < rounds; ++r) {
      kep::exp_narrow(kep_test::on(target), x.data(), y.data(), x.size());
      benchmark::DoNotOptimize(y.data());
    }
  }
  set_rate(state, static_cast<double>(size) * size);
  state.counters["exp/s"] = benchmark::Counter(static_cast<double>(rounds) * x.size(),
                                               benchmark::Counter::kIsIterationInvariantRate);
}

// ---------------------------------------------------------------- linking

void BM_Link(benchmark::State& state, bool literal) {
  const int size = static_cast<int>(state.range(0));
  const float tau = static_cast<float>(state.range(1));
  const GradientInput& g = gradient_input(size);
  image_t im{const_cast<float*>(g.features.data()), g.N1, g.N2, 1};
  const size_t n = static_cast<size_t>(size) * size;
  std::vector<float> E(n), map(n), gaps(n);
  const kep::QuickshiftWindow w = kep::quickshift_window(im, 6, tau);
  kep::quickshift_density(kep_test::on(best_target()), im, 6, w.R_loop, E.data());
  const SimdTarget target = literal ? SimdTarget::kLiteral : best_target();
  for (auto _ : state) {
    kep::quickshift_link(kep_test::on(target), im, w.tR_loop, w.tau2, E.data(), map.data(), nullptr,
                            gaps.data());
    benchmark::DoNotOptimize(map.data());
  }
  set_rate(state, static_cast<double>(n));
}

// ---------------------------------------------------------------- gradient

void BM_Gradient(benchmark::State& state, bool literal) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const uint32_t bands = static_cast<uint32_t>(state.range(1));
  if (literal && size >= 2048 && bands >= 100 && !std::getenv("KEP_BENCH_LITERAL_2048")) {
    state.SkipWithError("literal 100-band gradient at 2048x2048 skipped (KEP_BENCH_LITERAL_2048=1)");
    return;
  }
  const std::vector<double> in =
      kep_test::bordered(kep_test::photo_like(size, size, bands, 5), size, size, bands);
  std::vector<uint8_t> out(size_t{size} * size);
  const SimdTarget target = literal ? SimdTarget::kLiteral : best_target();
  for (auto _ : state) {
    kep::computeRCMG(kep_test::on(target), in.data(), out.data(), size, size, bands);
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, static_cast<double>(size) * size);
}

// ---------------------------------------------------------------- segmentation products

// The parent map of a real segmentation (sigma 6, tau 2) of a gradient image.
const std::vector<float>& parent_map(int size) {
  static std::vector<std::pair<int, std::vector<float>>> cache;
  for (auto& e : cache)
    if (e.first == size) return e.second;
  const GradientInput& g = gradient_input(size);
  image_t im{const_cast<float*>(g.features.data()), g.N1, g.N2, 1};
  const size_t n = static_cast<size_t>(size) * size;
  std::vector<float> E(n), map(n), gaps(n);
  kep::quickshift(kep_test::on(best_target()), im, 6, 2, map.data(), nullptr, gaps.data(), E.data(),
                  false);
  cache.emplace_back(size, std::move(map));
  return cache.back().second;
}

void BM_Flatten(benchmark::State& state, bool literal) {
  const int size = static_cast<int>(state.range(0));
  std::vector<float> map = parent_map(size);
  const unsigned int n = static_cast<unsigned int>(map.size());
  for (auto _ : state) {
    int* flat = literal ? map_to_flatmap(map.data(), n)
                        : kep::map_to_flatmap(kep_test::on(best_target()), map.data(), n);
    benchmark::DoNotOptimize(flat);
    std::free(flat);
  }
  set_rate(state, n);
}

std::vector<int32_t> flat_labels(int size) {
  std::vector<float> map = parent_map(size);
  int* flat = kep::map_to_flatmap(kep_test::on(best_target()), map.data(),
                                  static_cast<unsigned int>(map.size()));
  std::vector<int32_t> labels(flat, flat + map.size());
  std::free(flat);
  return labels;
}

// The label text dump.
void BM_ExportRaw(benchmark::State& state, bool literal) {
  const int size = static_cast<int>(state.range(0));
  std::vector<int32_t> labels = flat_labels(size);
  const std::string path = scratch_dir() + "/plugins/output/segmentacion.txt";
  std::fflush(stdout);
  for (auto _ : state) {
    char* p = const_cast<char*>(path.c_str());
    testing_quiet_begin();
    const int r = literal
                      ? exportRAW(labels.data(), size, size, p)
                      : kep::exportRAW(kep_test::on(best_target()), labels.data(), size, size, p);
    testing_quiet_end();
    benchmark::DoNotOptimize(r);
  }
  set_rate(state, static_cast<double>(size) * size);
}

// The boundary map and the boundary PGM.
void BM_ExportLines(benchmark::State& state, bool literal) {
  const int size = static_cast<int>(state.range(0));
  std::vector<int32_t> labels = flat_labels(size);
  std::vector<int32_t> lines(labels.size());
  const std::string path = scratch_dir() + "/plugins/output/lineasKEP.pgm";
  for (auto _ : state) {
    char* p = const_cast<char*>(path.c_str());
    testing_quiet_begin();
    int r;
    if (literal) {
      basin2lines(labels.data(), lines.data(), size, size);
      r = exportPGM(lines.data(), p, size, size);
    } else {
      kep::basin2lines(kep_test::on(best_target()), labels.data(), lines.data(), size, size);
      r = kep::exportPGM(kep_test::on(best_target()), lines.data(), p, size, size);
    }
    testing_quiet_end();
    benchmark::DoNotOptimize(r);
  }
  set_rate(state, static_cast<double>(size) * size);
}

// The mean-value image of the gradient features over their labels, and its
// PNM file.
void BM_MeanImage(benchmark::State& state, bool literal) {
  const int size = static_cast<int>(state.range(0));
  const std::vector<int32_t> labels = flat_labels(size);
  const GradientInput& g = gradient_input(size);
  const image_t im{const_cast<float*>(g.features.data()), g.N1, g.N2, 1};
  const std::string path = scratch_dir() + "/plugins/output/RCMG-cpu.pnm";
  for (auto _ : state) {
    int roots = 0, nonzero = 0;
    testing_quiet_begin();
    if (literal) {
      const image_t out = kep::mean_value_image(im, labels.data(), &roots, &nonzero);
      write_image(out, path.c_str());
      std::free(out.I);
    } else {
      const kep::Execution on = kep_test::on(best_target());
      const image_t out = kep::mean_value_image(on, im, labels.data(), &roots, &nonzero);
      kep::write_image(on, out, path.c_str());
      std::free(out.I);
    }
    testing_quiet_end();
    benchmark::DoNotOptimize(roots);
  }
  set_rate(state, static_cast<double>(size) * size);
}

// ---------------------------------------------------------------- whole run

// size 0: the shipped photograph; otherwise a photo-like square of that size.
void BM_Run(benchmark::State& state, bool literal) {
  uint32_t size = static_cast<uint32_t>(state.range(0));
  const int sigma = static_cast<int>(state.range(1));
  if (skip_slow_literal(state, literal, static_cast<int>(size))) return;
  uint32_t width = size, height = size;
  const std::vector<double> bv =
      size == 0 ? scene_bands(width, height) : kep_test::photo_like(size, size, 3, 21);
  use_path(literal);
  kep_bench::measure_run(state, width, height, 3, bv, sigma, 2);
  unsetenv("KEP_SIMD");
}

// ---------------------------------------------------------------- registration

void density_args(benchmark::internal::Benchmark* b) {
  for (int size : {256, 512, 2048})
    for (int sigma : {3, 6, 10, 20}) b->Args({size, sigma});
  b->Unit(benchmark::kMillisecond)->MinTime(0.2);
}

// The gradient posterized to 4, 8 and 15 levels: tables small enough for
// vector registers where the target has them.
void few_level_args(benchmark::internal::Benchmark* b) {
  for (int size : {256, 512})
    for (int sigma : {3, 6, 10})
      for (int levels : {4, 8, 15}) b->Args({size, sigma, levels});
  b->Unit(benchmark::kMillisecond)->MinTime(0.2);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Density, literal, Method::kLiteral)->Apply(density_args);
BENCHMARK_CAPTURE(BM_Density, fast, Method::kFast)->Apply(density_args);
BENCHMARK_CAPTURE(BM_Density, fast_exponential, Method::kFastExponential)->Apply(density_args);
BENCHMARK_CAPTURE(BM_Density, fast_from_memory, Method::kFastFromMemory)->Apply(density_args);
BENCHMARK(BM_DensityFloor)->Apply(density_args);
BENCHMARK(BM_DensityLookupFloor)->Apply(density_args);
BENCHMARK(BM_DensityShape)
    ->Args({256, 4096})
    ->Args({1024, 1024})
    ->Args({4096, 256})
    ->ArgNames({"rows", "columns"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DensityLevels, fast, Method::kFast)->Apply(few_level_args);
BENCHMARK_CAPTURE(BM_DensityLevels, fast_from_memory, Method::kFastFromMemory)
    ->Apply(few_level_args);
BENCHMARK(BM_DensityLevelsLookupFloor)->Apply(few_level_args);
// Windows covering the whole image: the tables made per column step.
BENCHMARK_CAPTURE(BM_Density, fast, Method::kFast)
    ->Args({512, 9999})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Link, literal, true)
    ->ArgsProduct({{256, 512, 2048}, {2, 5}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Link, fast, false)
    ->ArgsProduct({{256, 512, 2048}, {2, 5}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Gradient, literal, true)
    ->ArgsProduct({{256, 512, 2048}, {3, 100}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Gradient, fast, false)
    ->ArgsProduct({{256, 512, 2048}, {3, 100}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Flatten, literal, true)->Arg(256)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Flatten, fast, false)->Arg(256)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportRaw, literal, true)->Arg(256)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportRaw, fast, false)->Arg(256)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportLines, literal, true)->Arg(256)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportLines, fast, false)->Arg(256)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MeanImage, literal, true)->Arg(256)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MeanImage, fast, false)->Arg(256)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Run, literal, true)
    ->ArgsProduct({{0, 256, 512, 2048}, {3, 6, 10, 20}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Run, fast, false)
    ->ArgsProduct({{0, 256, 512, 2048}, {3, 6, 10, 20}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

BENCHMARK_MAIN();
