// kep-host's region statistics (--stats) on a 20-megapixel photograph (the
// shipped one tiled, mirrored at every seam) as a GeoTIFF: the table read
// again from the file and summed, then written as CSV, on one thread, on
// every CPU this process may use, and the serial sums kept as the oracle.
// Counters: the table's and the writing's seconds, the regions.
#include <benchmark/benchmark.h>
#include <gdal_priv.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/thread_setting.h"
#include "bench_support.h"
#include "gdal_support.h"
#include "output_paths.h"
#include "pipeline/segment.h"
#include "raster_reader.h"
#include "region_stats.h"

namespace {

// The photograph width x (width * 4 / 5) as a Byte GeoTIFF in the scratch
// directory, its labels (kep::segment at sigma 6, tau 2) and the raster as
// kep-host reads it (its host image released, as before the statistics).
struct StatsInput {
  std::string path;
  kep_host::RasterImage raster;
  std::vector<uint32_t> labels;
};

const StatsInput& stats_input(uint32_t width) {
  static std::vector<std::pair<uint32_t, StatsInput>> cache;
  for (const auto& [w, in] : cache)
    if (w == width) return in;
  cache.emplace_back(width, StatsInput{});
  StatsInput& in = cache.back().second;
  const uint32_t height = width * 4 / 5;
  uint32_t w = 0, h = 0;
  const std::vector<double>& scene = kep_bench::scene_bands(w, h);
  const std::vector<double> bv = kep_bench::mirror_tiled(scene, w, h, 3, width, height);
  kep_host::initialise_gdal();
  in.path = kep_bench::scratch_dir() + "/stats-" + std::to_string(width) + ".tif";
  {
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    kep_host::DatasetPtr out(driver->Create(in.path.c_str(), static_cast<int>(width),
                                            static_cast<int>(height), 3, GDT_Byte, nullptr));
    const double utm[6] = {500000, 1, 0, 4000000, 0, -1};
    out->SetGeoTransform(const_cast<double*>(utm));
    out->SetProjection("EPSG:32630");
    for (int b = 0; b < 3; ++b)
      if (out->GetRasterBand(b + 1)->RasterIO(
              GF_Write, 0, 0, static_cast<int>(width), static_cast<int>(height),
              const_cast<double*>(bv.data() + static_cast<std::size_t>(b) * width * height),
              static_cast<int>(width), static_cast<int>(height), GDT_Float64, 0, 0,
              nullptr) != CE_None)
        return in;
  }
  kep::SegmentOptions options;
  in.labels = kep::segment(kep::Samples{bv.data(), width, height, 3}, options).labels;
  in.raster = kep_host::read_raster(in.path, {}, true);
  in.raster.image.reset();
  return in;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// range(0): the width (the height is 4/5 of it); range(1): threads, 0 for
// every usable CPU, -1 for the serial sums (the CSV on one thread).
void BM_RegionStats(benchmark::State& state) {
  const StatsInput& in = stats_input(static_cast<uint32_t>(state.range(0)));
  if (in.labels.empty()) {
    state.SkipWithError("cannot make the input");
    return;
  }
  const bool serial = state.range(1) < 0;
  const unsigned threads = serial                ? 1u
                           : state.range(1) == 0 ? kep::base::usable_cpus()
                                                 : static_cast<unsigned>(state.range(1));
  double table_seconds = 0, write_seconds = 0;
  std::size_t regions = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    kep_host::ColumnMajorLabels labels(in.labels.data(), in.raster.width, in.raster.height);
    const kep_host::RegionTable table =
        serial ? kep_host::region_table(in.raster, labels, in.path, {})
               : kep_host::region_table(threads, in.raster, labels, in.path, {});
    table_seconds += seconds_since(start);
    const auto written = std::chrono::steady_clock::now();
    {
      // Never committed: the file goes with the set.
      kep_host::OutputSet set;
      kep_host::write_region_layer(set, kep_bench::scratch_dir() + "/regions.csv", "CSV",
                                   "the statistics", table, threads);
    }
    write_seconds += seconds_since(written);
    regions = table.labels.size();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["table_s"] = table_seconds / n;
  state.counters["write_s"] = write_seconds / n;
  state.counters["regions"] = static_cast<double>(regions);
  state.counters["threads"] = threads;
}

void stats_args(benchmark::internal::Benchmark* b) {
  b->Args({256, 3});  // for the smoke test
  for (const int threads : {-1, 1, 0}) b->Args({5000, threads});
  // No argument names: the smoke test's filter /256/3 takes the first.
  b->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(3)
      ->ComputeStatistics(
          "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
}

BENCHMARK(BM_RegionStats)->Apply(stats_args);

}  // namespace
