// How much memory a run may use here, and how much a run of a given size
// needs: kep-host refuses a run that cannot fit before it reads a pixel.
#pragma once

#include <cstdint>
#include <string>

namespace kep_host {

struct MemoryBudget {
  double bytes = 0;    // < 0: no limit could be told
  std::string limit;   // what bounds it, e.g. "the 512 MiB address-space limit"
};

// The smallest of: the memory available (MemAvailable), what is left under
// this process's address-space and data limits, and what is left under its
// cgroup's memory limit (memory.max, or v1's limit_in_bytes, its reclaimable
// file cache counted as free); divided by share, the runs that draw on it at
// once.
MemoryBudget memory_budget(unsigned share);

// Whether the region steps (--min-size, --relabel) follow the
// segmentation, and on which path: the literal code keeps its regions in
// node-based containers, several times the fast code's memory.
enum class RegionSteps { kNone, kFast, kLiteral };

// The peak memory of a run of kep-host on a W x H image of the given bands,
// in bytes (see the figures measured in memory_budget.cpp): all but the
// region steps' records, which depend on the regions the run finds.
double run_memory_estimate(uint64_t width, uint64_t height, uint64_t bands,
                           RegionSteps steps = RegionSteps::kNone);

// The region steps' records of `regions` regions of the given bands, in
// bytes, beside a run's estimate (0 without the steps).
double region_records_estimate(uint64_t regions, uint64_t bands, RegionSteps steps);

// What a tiled run depends on besides its tile.
struct TiledShape {
  uint64_t width = 0, height = 0, bands = 0;
  float sigma = 6, tau = 2;
  unsigned threads = 1;  // the run's: up to that many tiles at once
  RegionSteps steps = RegionSteps::kNone;  // on the whole labels
};

// What a tiled run by tiles of `tile` pixels holds at its peak, in bytes:
// in memory (all but the region steps' records, as the whole run's
// estimate), and in its scratch files (the tile store and the labels).
struct TiledNeeds {
  double memory = 0, disk = 0;
};
TiledNeeds tiled_run_estimate(const TiledShape& shape, uint32_t tile);

// Why a run that needs `need` bytes does not fit in budget ("it would need
// about N MiB of memory, more than the M MiB this run may use (limit)"), or
// empty when it fits or no limit could be told.
std::string memory_shortfall(double need, const MemoryBudget& budget);

}  // namespace kep_host
