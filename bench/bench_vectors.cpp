// kep-host's vector stage on the 20-megapixel photograph (the shipped one
// tiled to 5000 x 4000, mirrored at every seam) at sigma 6, tau 2: the
// regions traced and made MultiPolygons (regions/s), on one thread and on
// every CPU this process may use; and the whole polygons file written by
// kep-host's writer in each vector format the README compares (features/s);
// and how far the peak memory rises while 100 megapixels of block regions
// are traced by strips. The photograph's labels come from one segmentation,
// made once.
#include <benchmark/benchmark.h>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <sys/resource.h>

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
      in.table.labels.push_back(label);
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
    kep_host::ColumnMajorLabels labels(in.labels.data(), in.width, in.height);
    kep_host::RegionPolygons polygons(labels, {}, kep_host::region_reach(2), threads);
    std::size_t parts = 0;
    polygons.trace([&](const kep_host::RegionTable&, std::size_t,
                       const kep_host::RegionRings& rings) {
      parts +=
          static_cast<std::size_t>(polygons.polygon(rings)->toMultiPolygon()->getNumGeometries());
    });
    benchmark::DoNotOptimize(parts);
  }
  state.counters["regions/s"] = benchmark::Counter(
      static_cast<double>(in.table.labels.size()) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["regions"] = static_cast<double>(in.table.labels.size());
  state.counters["threads"] = threads;
}

// Blocks of 6 x 7 pixels over a side x side scene, column-major, each
// labelled by its first pixel as the plug-in labels a region by its root,
// every other band of blocks shifted so that no seam runs straight, and the
// table of them (no pixel counts).
struct BlockScene {
  uint32_t side = 0;
  std::vector<uint32_t> labels;
  kep_host::RegionTable table;
};

const BlockScene& block_scene(uint32_t side) {
  static BlockScene in;
  if (in.side == side) return in;
  in = BlockScene{side, std::vector<uint32_t>(std::size_t{side} * side), {}};
  for (uint32_t c = 0; c < side; ++c)
    for (uint32_t r = 0; r < side; ++r) {
      const uint32_t shift = (c / 7) % 2 * 3;
      const uint32_t r0 = r < shift ? 0 : (r - shift) / 6 * 6 + shift;
      in.labels[r + std::size_t{side} * c] = r0 + side * (c / 7 * 7);
    }
  std::vector<uint8_t> seen(in.labels.size(), 0);
  for (uint32_t label : in.labels) seen[label] = 1;
  for (std::size_t label = 0; label < seen.size(); ++label)
    if (seen[label]) in.table.labels.push_back(label);
  in.table.pixels.assign(in.table.labels.size(), 0);
  return in;
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// range(0): the scene's side. The regions traced and each made WKB on every
// usable CPU; counters: how far the peak memory rose over the labels and
// the table (run alone, as the peak is the process's), the regions.
void BM_PolygonsPeakMemory(benchmark::State& state) {
  const BlockScene& in = block_scene(static_cast<uint32_t>(state.range(0)));
  const long before = peak_kib();
  std::size_t bytes = 0;
  for (auto _ : state) {
    kep_host::ColumnMajorLabels labels(in.labels.data(), in.side, in.side);
    kep_host::RegionPolygons polygons(labels, {}, kep_host::region_reach(2),
                                      kep::base::usable_cpus());
    std::vector<unsigned char> wkb;
    OGREnvelope box;
    polygons.trace([&](const kep_host::RegionTable&, std::size_t,
                       const kep_host::RegionRings& rings) {
      polygons.wkb(rings, wkb, box);
      bytes += wkb.size();
    });
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["peak_rise_MiB"] = static_cast<double>(peak_kib() - before) / 1024;
  state.counters["regions"] = static_cast<double>(in.table.labels.size());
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
    kep_host::ColumnMajorLabels labels(in.labels.data(), in.width, in.height);
    kep_host::RegionPolygons polygons(labels, {}, kep_host::region_reach(2), threads);
    kep_host::OutputSet set;
    kep_host::write_region_polygons(set, path, format[0], "the polygons", polygons,
                                    in.table.labels.size(), "", threads);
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
// 100 megapixels: run alone (--benchmark_filter=BM_PolygonsPeakMemory), under
// the big-memory lock.
BENCHMARK(BM_PolygonsPeakMemory)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_PolygonsFile)->ArgName("format")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(1);

}  // namespace
