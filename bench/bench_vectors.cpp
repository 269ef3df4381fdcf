// kep-host's vector stage on the 20-megapixel photograph (the shipped one
// tiled to 5000 x 4000, mirrored at every seam) at sigma 6, tau 2: the
// regions traced and made MultiPolygons (regions/s), on one thread and on
// every CPU this process may use; and the whole polygons file written by
// kep-host's writer in each vector format the README compares (features/s).
// The labels come from one segmentation, made once.
#include <benchmark/benchmark.h>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/thread_setting.h"
#include "bench_support.h"
#include "output_paths.h"
#include "pipeline/segment.h"
#include "region_polygons.h"
#include "region_stats.h"

namespace {

struct Regions {
  uint32_t width = 5000, height = 4000;
  std::vector<uint32_t> labels;  // column-major, as the plug-in hands them over
  kep_host::RegionTable table;   // labels and pixel counts, no bands
};

const Regions& photograph_regions() {
  static Regions in;
  if (!in.labels.empty()) return in;
  uint32_t w = 0, h = 0;
  const std::vector<double>& scene = kep_bench::scene_bands(w, h);
  const std::vector<double> bv = kep_bench::mirror_tiled(scene, w, h, 3, in.width, in.height);
  kep::SegmentOptions options;
  options.execution.threads = kep::base::usable_cpus();
  in.labels = kep::segment(kep::Samples{bv.data(), in.width, in.height, 3}, options).labels;
  std::vector<uint64_t> pixels(in.labels.size(), 0);
  for (uint32_t label : in.labels) ++pixels[label];
  for (std::size_t label = 0; label < pixels.size(); ++label)
    if (pixels[label]) {
      in.table.labels.push_back(static_cast<uint32_t>(label));
      in.table.pixels.push_back(pixels[label]);
    }
  return in;
}

unsigned threads_of(int64_t arg) {
  return arg == 0 ? kep::base::usable_cpus() : static_cast<unsigned>(arg);
}

// range(0): threads, 0 for every usable CPU. Traced, then each region's
// geometry made and dropped.
void BM_VectorStage(benchmark::State& state) {
  const Regions& in = photograph_regions();
  const unsigned threads = threads_of(state.range(0));
  for (auto _ : state) {
    const kep_host::RegionPolygons polygons(in.labels.data(), in.width, in.height, {}, in.table,
                                            threads);
    std::size_t parts = 0;
    for (std::size_t row = 0; row < polygons.size(); ++row)
      parts += static_cast<std::size_t>(polygons.polygon(row)->toMultiPolygon()->getNumGeometries());
    benchmark::DoNotOptimize(parts);
  }
  state.counters["regions/s"] = benchmark::Counter(
      static_cast<double>(in.table.labels.size()) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["regions"] = static_cast<double>(in.table.labels.size());
  state.counters["threads"] = threads;
}

const char* const kFormats[][2] = {{"GPKG", "gpkg"}, {"FlatGeobuf", "fgb"}, {"GeoJSON", "geojson"}};

// range(0): the format (kFormats); on every usable CPU. The tracing and the
// file, written as kep-host run --polygons writes it, into memory.
void BM_PolygonsFile(benchmark::State& state) {
  GDALAllRegister();
  const Regions& in = photograph_regions();
  const auto& format = kFormats[state.range(0)];
  const unsigned threads = kep::base::usable_cpus();
  const std::string path = kep_bench::scratch_dir() + "/regions." + format[1];
  for (auto _ : state) {
    const kep_host::RegionPolygons polygons(in.labels.data(), in.width, in.height, {}, in.table,
                                            threads);
    kep_host::OutputSet set;
    kep_host::write_region_layer(set, path, format[0], "the polygons", in.table, &polygons, "",
                                 threads);
    set.commit();
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetLabel(format[0]);
  state.counters["features/s"] = benchmark::Counter(
      static_cast<double>(in.table.labels.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_VectorStage)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", [](const std::vector<double>& v) {
      return *std::min_element(v.begin(), v.end());
    });
BENCHMARK(BM_PolygonsFile)->ArgName("format")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(1);

}  // namespace
