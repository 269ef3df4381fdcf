/*
 * Keeps a lazily made scratch directory and a decoded photograph for the life of the program, and
 * times whole pipeline runs on samples the caller supplies. A measured run changes the process's
 * working directory and file descriptor 1 and then puts both back, so it affects the whole process
 * while it lasts. Samples are band-sequential throughout: band, then row, then column.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <fstream>

#include "bench_memory.h"
#include "image/Image.h"
#include "image_store.h"
#include "plugin/run_driver.h"
#include "test_support.h"

namespace kep_bench {
namespace {
int saved_stdout = -1;
}  // namespace

// Flushes first so that text already buffered still reaches the real output. One descriptor is
// saved, so begin and end must pair up and cannot nest.
void testing_quiet_begin() {
  std::fflush(stdout);
  saved_stdout = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  close(null_fd);
}

// The flush comes before the switch back, so text still buffered from the quiet stretch goes to
// /dev/null too.
void testing_quiet_end() {
  std::fflush(stdout);
  dup2(saved_stdout, 1);
  close(saved_stdout);
}

std::string scratch_dir() {
  // Removed with what the runs left in it when the program ends: it lives
  // in memory.
  struct Scratch {
    std::string path;
    ~Scratch() {
      // Takes the failure of a removal, which would otherwise be thrown out of a destructor.
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  };
  static Scratch dir;
  if (dir.path.empty()) {
    // Memory-backed when available, so that file-system writeback stays out
    // of the writers' figures.
    char pattern[] = "/dev/shm/kep-bench-XXXXXX";
    // The path stays empty here, so nothing is removed at exit and the next call tries again.
    if (!mkdtemp(pattern)) return ".";
    dir.path = pattern;
    mkdir((dir.path + "/plugins").c_str(), 0755);
    mkdir((dir.path + "/plugins/output").c_str(), 0755);
  }
  return dir.path;
}

const std::vector<double>& scene_bands(uint32_t& W, uint32_t& H) {
  static std::vector<double> bv;
  static uint32_t w = 0, h = 0;
  if (bv.empty()) {
    Image picture;
    std::ifstream in(std::string(KEP_SAMPLE_DIR_BENCH) + "/scene.ppm", std::ios::binary);
    in >> picture;
    w = picture.getWidth();
    h = picture.getHeight();
    const uint32_t bands = picture.getPixelSize();
    bv.resize(size_t{bands} * w * h);
    for (uint32_t b = 0; b < bands; ++b)
      for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c) bv[(size_t{b} * h + r) * w + c] = picture.getPixelPt(c, r)[b];
  }
  W = w;
  H = h;
  return bv;
}

std::vector<double> mirror_tiled(const std::vector<double>& bv, uint32_t w, uint32_t h,
                                 uint32_t bands, uint32_t width, uint32_t height) {
  std::vector<double> out(size_t{bands} * width * height);
  // Odd tiles run backwards: with n = 4, x = 3, 4, 5 give 3, 3, 2, so the edge pixel repeats at
  // the seam.
  auto fold = [](uint32_t x, uint32_t n) {
    const uint32_t t = x / n, r = x % n;
    return t % 2 == 0 ? r : n - 1 - r;
  };
  for (uint32_t b = 0; b < bands; ++b)
    for (uint32_t r = 0; r < height; ++r) {
      const double* src = bv.data() + (size_t{b} * h + fold(r, h)) * w;
      double* dst = out.data() + (size_t{b} * height + r) * width;
      for (uint32_t c = 0; c < width; ++c) dst[c] = src[fold(c, w)];
    }
  return out;
}

void measure_run(benchmark::State& state, uint32_t width, uint32_t height, uint32_t bands,
                 const std::vector<double>& bv, int sigma, int tau) {
  const std::string previous = get_current_dir_name();
  if (chdir(scratch_dir().c_str()) != 0) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const auto block = kep_test::parameter_block(std::to_string(sigma), std::to_string(tau));
  std::size_t peak = 0;
  // Quiet the run's notices on standard output for the measurement.
  testing_quiet_begin();
  for (auto _ : state) {
    state.PauseTiming();
    global_data::ImagePtr image = kep_test::make_host_image(width, height, bands, BV, bv);
    guint32* labels = nullptr;
    char* message = nullptr;
    // Taken once the host image exists, so that the peak less this base leaves the image out.
    const std::size_t base = heap_in_use();
    reset_heap_peak();
    state.ResumeTiming();
    const uint32_t status = kep::run_segmentation(image.get(), &labels, block.data(), &message);
    state.PauseTiming();
    peak = heap_peak() - base;
    if (status != 0) state.SkipWithError("run failed");
    std::free(labels);
    std::free(message);
    image.reset();
    // The timer must be running again when the loop takes its next step; the frees above stay
    // untimed.
    state.ResumeTiming();
  }
  testing_quiet_end();
  if (chdir(previous.c_str()) != 0) state.SkipWithError("cannot return");
  const double n = static_cast<double>(width) * height;
  // The rate scales by the iterations: 20 megapixels at 2 s an iteration give 10 MP/s.
  state.counters["MP/s"] =
      benchmark::Counter(n * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["runs/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  // The host image lies outside the run's own peak: the host holds it anyway.
  const double host = n * bands * sizeof(double);
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_B/px"] = static_cast<double>(peak) / n;
  state.counters["host_MB"] = host / 1e6;
  state.counters["host_B/px"] = host / n;
}

}  // namespace kep_bench
