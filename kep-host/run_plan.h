// Whether a run is made whole (the plug-in on the image in memory) or by
// tiles with the core's tiled pipeline, and with what tile: decided from
// the image's size and the memory the run may use, before a pixel is read.
#pragma once

#include <cstdint>
#include <string>

#include "memory_budget.h"
#include "options.h"

namespace kep_host {

// The memory a run may use: --memory (binary multiples: 2G is 2 GiB), else
// memory_budget's share.
MemoryBudget run_budget(const RunOptions& options);

// The tile of a run (0: whole) on an image of shape's size, within budget:
// --tile SIZE by tiles of SIZE; --tile auto whole when the whole run fits,
// else by the largest tile that fits; without --tile whole. scratch_in_memory:
// the tile store's folder is in memory (tmpfs), so its files count as memory.
// whole_problem: why the plug-in cannot segment the image (empty when it
// can), which leaves only tiles. Throws Failure naming path when the run
// chosen does not fit, or cannot be made.
uint32_t plan_tile(const RunOptions& options, const TiledShape& shape, const MemoryBudget& budget,
                   bool scratch_in_memory, const std::string& path,
                   const std::string& whole_problem = "");

// Throws Failure naming path and steps (the options asked for, e.g.
// "--min-size") unless the region steps' records of the `regions` regions a
// run found fit in budget beside what the run was planned to hold (tile 0:
// whole; scratch_in_memory as for plan_tile).
void check_region_steps_memory(const TiledShape& shape, uint32_t tile, bool scratch_in_memory,
                               uint64_t regions, const MemoryBudget& budget,
                               const std::string& path, const std::string& steps);

// Whether the files made in dir (or, while it is not there, in the folder
// it will be made in) take memory rather than disk: a tmpfs or ramfs.
bool in_memory_folder(const std::string& dir);

}  // namespace kep_host
