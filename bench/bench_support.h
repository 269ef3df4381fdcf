// Shared by the benchmarks: a scratch working directory, quiet standard
// output, the shipped photograph, and whole runs of the plug-in's pipeline.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kep_bench {

// A memory-backed working directory with plugins/output, made once.
std::string scratch_dir();

// Standard output to /dev/null between begin and end.
void testing_quiet_begin();
void testing_quiet_end();

// The shipped photograph (samples/scene.ppm) as band-sequential samples.
const std::vector<double>& scene_bands(uint32_t& W, uint32_t& H);

// Band-sequential samples of width x height made by tiling an image of w x h
// pixels, every other tile mirrored so that the seams are not edges.
std::vector<double> mirror_tiled(const std::vector<double>& bv, uint32_t w, uint32_t h,
                                 uint32_t bands, uint32_t width, uint32_t height);

// Runs the pipeline as `run` does, once per iteration, on a host image made
// from band-sequential samples bv (outside the timing), with the current
// KEP_SIMD and KEP_THREADS, in the scratch directory. Counters: MP/s, runs/s,
// the run's peak heap (peak_MB, and peak_B/px per pixel) and the host image
// it is handed (host_MB, host_B/px).
void measure_run(benchmark::State& state, uint32_t width, uint32_t height, uint32_t bands,
                 const std::vector<double>& bv, int sigma, int tau);

}  // namespace kep_bench
