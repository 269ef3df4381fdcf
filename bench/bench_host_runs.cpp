// kep-host run as a user runs it, in a child process: whole against
// --tile auto --memory 2G on the same threads (every CPU), sigma 6, tau 2,
// on three-band Byte GeoTIFFs of 20, 80 and 200 megapixels made from the
// shipped photograph tiled and mirrored at every seam (written once into a
// cache folder beside the binary, KEP_BENCH_CACHE to put it elsewhere).
// Counters: wall seconds, the child's peak resident memory (ru_maxrss), the
// tile auto took (0: whole) and whether its labels.tif is byte for byte the
// whole run's (the whole run goes first). The 200 MP case needs about 16 GB
// for its whole run and runs only when the filter names it
// (--benchmark_filter=BM_HostRun/megapixels:200); run it under
// flock /work/wt/bigmem.lock on a shared machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gdal_priv.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string cache_dir() {
  const char* given = std::getenv("KEP_BENCH_CACHE");
  const fs::path dir = given && *given ? fs::path(given) : fs::path(KEP_BENCH_CACHE_DIR);
  fs::create_directories(dir);
  return dir.string();
}

// The photograph's rows, mirror-tiled to width x height, written as a tiled
// Byte GeoTIFF at path unless it is there already.
void write_scene(const std::string& path, uint32_t width, uint32_t height) {
  if (fs::exists(path)) return;
  uint32_t w = 0, h = 0;
  const std::vector<double>& photo = kep_bench::scene_bands(w, h);
  const uint32_t bands = 3;
  GDALAllRegister();
  const std::string part = path + ".part";
  const char* options[] = {"TILED=YES", "BIGTIFF=IF_SAFER", nullptr};
  GDALDataset* out = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
      part.c_str(), static_cast<int>(width), static_cast<int>(height), bands, GDT_Byte,
      const_cast<char**>(options));
  if (!out) return;
  auto fold = [](uint32_t x, uint32_t n) {
    const uint32_t t = x / n, r = x % n;
    return t % 2 == 0 ? r : n - 1 - r;
  };
  std::vector<uint8_t> row(width);
  bool ok = true;
  for (uint32_t b = 0; b < bands && ok; ++b)
    for (uint32_t r = 0; r < height && ok; ++r) {
      const double* src = photo.data() + (std::size_t{b} * h + fold(r, h)) * w;
      for (uint32_t c = 0; c < width; ++c) row[c] = static_cast<uint8_t>(src[fold(c, w)]);
      ok = out->GetRasterBand(static_cast<int>(b) + 1)
               ->RasterIO(GF_Write, 0, static_cast<int>(r), static_cast<int>(width), 1, row.data(),
                          static_cast<int>(width), 1, GDT_Byte, 0, 0) == CE_None;
    }
  GDALClose(GDALDataset::ToHandle(out));
  if (ok) fs::rename(part, path);
}

struct Child {
  int status = -1;
  double seconds = 0;
  long peak_kib = 0;
  std::string json;
};

// Runs kep-host with args, its standard output to out_path; waits for it.
Child run_host(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<std::string> all = {KEP_HOST_PATH_BENCH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  Child child;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    struct rusage usage {};
    int status = 0;
    wait4(pid, &status, 0, &usage);
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    child.peak_kib = usage.ru_maxrss;
  }
  child.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(out_path);
  child.json.assign(std::istreambuf_iterator<char>(in), {});
  return child;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// range(0): megapixels; range(1): 1 for --tile auto --memory 2G, 0 whole.
void BM_HostRun(benchmark::State& state) {
  const int megapixels = static_cast<int>(state.range(0));
  const bool tiled = state.range(1) != 0;
  if (megapixels >= 200 && benchmark::GetBenchmarkFilter().find(":200") == std::string::npos) {
    state.SkipWithError("opt-in: --benchmark_filter=BM_HostRun/megapixels:200");
    return;
  }
  const double scale = std::sqrt(megapixels / 20.0);
  const uint32_t width = static_cast<uint32_t>(std::lround(5000 * scale));
  const uint32_t height = static_cast<uint32_t>(std::lround(4000 * scale));
  const std::string dir = cache_dir();
  const std::string scene = dir + "/photo-" + std::to_string(megapixels) + "mp.tif";
  write_scene(scene, width, height);
  const std::string work =
      dir + "/run-" + std::to_string(megapixels) + (tiled ? "-auto" : "-whole");
  std::vector<std::string> args = {"run",          scene,
                                   "--workdir",    work,
                                   "--sigma",      "6",
                                   "--tau",        "2",
                                   "--threads",    "auto",
                                   "--json",       "-q",
                                   "--no-preview", "--no-plugin-files"};
  if (tiled) args.insert(args.end(), {"--tile", "auto", "--memory", "2G"});
  Child child;
  for (auto _ : state) child = run_host(args, work + ".json");
  if (child.status != 0) {
    state.SkipWithError(("kep-host failed: " + child.json).c_str());
    return;
  }
  const nlohmann::json object = nlohmann::json::parse(child.json, nullptr, false);
  state.counters["wall_s"] = child.seconds;
  state.counters["peak_MB"] = static_cast<double>(child.peak_kib) / 1024.0;
  state.counters["tile"] =
      object.is_object() && object["tile"].is_number() ? object["tile"].get<double>() : 0.0;
  if (tiled) {
    const std::string whole =
        file_bytes(dir + "/run-" + std::to_string(megapixels) + "-whole/labels.tif");
    state.counters["same_labels"] =
        !whole.empty() && whole == file_bytes(work + "/labels.tif") ? 1 : 0;
  }
}

BENCHMARK(BM_HostRun)
    ->ArgsProduct({{20, 80, 200}, {0, 1}})
    ->ArgNames({"megapixels", "auto"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
