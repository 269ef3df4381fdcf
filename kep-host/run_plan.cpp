/*
 * Works out how much memory a run may hold and whether the image is taken whole or by tiles, from
 * size estimates alone. run_budget gives the ceiling, plan_tile holds the estimates against it,
 * and check_region_steps_memory makes the comparison again with the same planned figure once the
 * number of regions is known. An empty text from memory_shortfall means that the need fits. A run
 * that does not fit ends in a thrown Failure, never in a special return value.
 */
#include "run_plan.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <filesystem>
#include <iterator>

#include "failures.h"

namespace kep_host {
namespace {

// The tiles --tile auto tries, largest first: a larger tile repeats less of
// its halo's work.
constexpr uint32_t kAutoTiles[] = {4096, 3072, 2048, 1536, 1024, 768, 512,
                                   384,  256,  192,  128,  96,   64};

// What a tiled run by tiles of `tile` holds in the memory the budget bounds.
double tiled_memory(const TiledShape& shape, uint32_t tile, bool scratch_in_memory) {
  // The disk part counts only when the scratch folder is itself in memory: 1 GiB of memory and 3
  // GiB of files make 4 GiB there, but 1 GiB on a real disk.
  const TiledNeeds needs = tiled_run_estimate(shape, tile);
  return needs.memory + (scratch_in_memory ? needs.disk : 0.0);
}

// What a run by tiles of `tile` (0: whole) was planned to hold.
double planned_memory(const TiledShape& shape, uint32_t tile, bool scratch_in_memory) {
  // Tile 0 must be caught here, since it means a whole run and not a tile size. The whole estimate
  // has no disk part, so scratch_in_memory changes nothing for it.
  return tile ? tiled_memory(shape, tile, scratch_in_memory)
              : run_memory_estimate(shape.width, shape.height, shape.bands, shape.steps);
}

}  // namespace

MemoryBudget run_budget(const RunOptions& options) {
  // The budget carries a text of where it came from beside the number; zero bytes means that
  // --memory sets no limit here.
  if (options.memory_bytes > 0) return {options.memory_bytes, "--memory " + options.memory_text};
  return memory_budget(options.memory_share);
}

bool in_memory_folder(const std::string& dir) {
  // A folder not made yet will be made in the nearest one that is there.
  std::error_code error;
  // Made absolute first, because the parent of a relative name such as "out" is empty and the
  // climb would end nowhere.
  std::filesystem::path folder = std::filesystem::absolute(dir, error);
  // With only /data there, /data/a/b climbs to /data; at the root no relative part is left, which
  // ends the loop.
  while (!std::filesystem::exists(folder, error) && folder.has_relative_path())
    folder = folder.parent_path();
  struct statfs info {};
  // A folder that statfs cannot look at counts as disk, so its files are left out of the memory
  // need.
  return ::statfs(folder.c_str(), &info) == 0 &&
         (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC);
}

uint32_t plan_tile(const RunOptions& options, const TiledShape& shape, const MemoryBudget& budget,
                   bool scratch_in_memory, const std::string& path,
                   const std::string& whole_problem) {
  const std::string refusal = "cannot segment " + path + ": ";
  // A given size is taken or refused as it stands, never swapped for a smaller one, and
  // whole_problem plays no part in it.
  if (options.tile) {
    const std::string shortfall =
        memory_shortfall(tiled_memory(shape, options.tile, scratch_in_memory), budget);
    if (!shortfall.empty())
      throw Failure(refusal + "by tiles of " + std::to_string(options.tile) + " pixels " +
                    shortfall + "; take smaller tiles, or --tile auto");
    return options.tile;
  }
  // What the plug-in cannot segment only tiles can.
  if (!whole_problem.empty() && !options.tile_auto) throw Failure(refusal + whole_problem);
  // Holds the reason against a whole run, empty when there is none. The plug-in's own reason comes
  // first, and then no estimate is made.
  const std::string whole =
      !whole_problem.empty()
          ? whole_problem
          : memory_shortfall(planned_memory(shape, 0, scratch_in_memory), budget);
  if (whole.empty()) return 0;
  if (!options.tile_auto)
    throw Failure(refusal + whole + "; --tile auto segments it by tiles, in less memory");
  // The first size that fits is the largest that fits only because kAutoTiles runs downwards; keep
  // that order when adding sizes.
  for (const uint32_t tile : kAutoTiles)
    if (memory_shortfall(tiled_memory(shape, tile, scratch_in_memory), budget).empty()) return tile;
  // The last entry has to be the smallest tile, since the message reports its shortfall as the
  // best that tiling can do.
  const uint32_t smallest = kAutoTiles[std::size(kAutoTiles) - 1];
  throw Failure(refusal + "even by tiles of " + std::to_string(smallest) + " pixels " +
                memory_shortfall(tiled_memory(shape, smallest, scratch_in_memory), budget));
}

void check_region_steps_memory(const TiledShape& shape, uint32_t tile, bool scratch_in_memory,
                               uint64_t regions, const MemoryBudget& budget,
                               const std::string& path, const std::string& steps) {
  // The region records come on top of the planned figure, not in place of it, so tile and
  // scratch_in_memory must be those the run was planned with.
  const double need = planned_memory(shape, tile, scratch_in_memory) +
                      region_records_estimate(regions, shape.bands, shape.steps);
  const std::string shortfall = memory_shortfall(need, budget);
  if (shortfall.empty()) return;
  throw Failure("cannot take the " + std::to_string(regions) + " regions of " + path +
                " through " + steps + ": " + shortfall + "; --memory SIZE sets what a run may use");
}

}  // namespace kep_host
