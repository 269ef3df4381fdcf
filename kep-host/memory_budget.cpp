#include "memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "tiled/file_tile_store.h"
#include "tiled/tiled_segment.h"

namespace kep_host {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// What a run allocates beyond what the process holds when it checks (its
// libraries are loaded by then). Peak resident sizes of kep-host run
// (/usr/bin/time -v, labels and preview written), against the size:
//   1000 x 1000 x 100 Float32 ENVI cube:   1,631 MiB
//   4608 x 3456 RGB JPEG (15.9 MP):        1,121 MiB
//   a 40 x 30 PNG:                            44 MiB (libraries and GDAL)
// fit 16 bytes per pixel and band (the host's doubles, and the plug-in's
// bordered copy of them or the planar copy a pixel-interleaved image is
// converted into) plus about 25 bytes per pixel (the gradient, its float
// features, parent map, gaps, densities, flattened labels, the label array
// handed back, the mask). The figures below round these up a little.
constexpr double kBytesPerPixelBand = 16;
constexpr double kBytesPerPixel = 28;
constexpr double kBaseBytes = 16 * kMiB;  // decoders, writers, messages

// The region steps (--min-size, --relabel) after the segmentation, while the
// host image and the labels are held: a region id per pixel, known before
// the run, and per region its records (count, sums per band, first samples,
// neighbours, chains), counted once the segmentation has told the regions
// (a run can have a region per pixel: sigma or tau 0, a flat image). Peak
// resident sizes of kep-host run
// --min-size 50 at sigma 0 on the 1000 x 800 photograph (800,000 regions),
// beyond those without the steps, on 1, 3 and 6 bands: 108, 149 and 202
// MiB (141, 195 and 265 bytes a region); the literal code 385, 396 and 442
// MiB (505, 519 and 579 bytes a region).
constexpr double kMergeBytesPerPixel = 4;
struct RegionCost {
  double bytes, bytes_per_band;
};
constexpr RegionCost kFastRegion = {128, 28};
constexpr RegionCost kLiteralRegion = {520, 24};

// A tiled run (src/tiled/tiled_segment.h lists what it holds), fitted to
// peak resident sizes of kep-host run --tile so as to stay above them (the
// 5000 x 4000 photograph as a GeoTIFF, sigma 2 to 12, tau 2, beyond the 47
// MiB a run holds when it checks: 159 MiB on one thread at every tile from
// 128 to 1024, estimated 219 by tiles of 512; on 15 threads 264 MiB by tiles
// of 512, 593 by 1024 and 775 by 2048, estimated 364, 839 and 1280; so each
// worker holds about 26 bytes a pixel of its tile and halo; on 200
// megapixels, three bands, sigma 6, by tiles of 1536 on 15 threads, 1.17 to
// 1.25 GiB, in the gradients' and quick shift's passes, within the 2 GiB it
// was planned for):
// a bit a pixel for the regions of a masked scene (the labels and the mask
// are not held whole, but for the polygons and statistics, which are not
// counted; the region steps' labels are); the strips of the first two passes (about tile^2 pixels, at least a
// row: a sample's 8 bytes and the mask); per worker (up to a thread per
// tile) the largest of a tile's arrays in its three passes; the exits (16
// bytes each, in two lists while they are joined: 40) of the pixels within
// the link's reach of a tile's inner edges; GDAL's block cache for the
// reads, and as bounded while the labels are written; and the slack of the
// workers' heaps, which keep some of what their tiles freed.
constexpr double kTiledHeldBytesPerPixel = 0.125;
constexpr double kStripBytesPerSample = 8;
constexpr double kStripBytesPerPixel = 1;
// Pass 3: a tile with its one-pixel halo: samples, validity, the gradient
// plane and the core's gradients.
constexpr double kGradientBytesPerSample = 8;
constexpr double kGradientBytesPerPixel = 17;
// Pass 4: the tile with quick shift's halo (gradients, bytes, features,
// densities, links, gaps, the density kernels' columns), then, once those
// are freed, the tile's own forest, exits and resolutions.
constexpr double kQuickShiftBytesPerPixel = 30;
constexpr double kForestBytesPerTilePixel = 24;
// Pass 6: a tile's resolutions, labels, validity and the copies of them.
constexpr double kLabelBytesPerTilePixel = 19;
constexpr double kExitBytes = 40;
constexpr double kReadCacheBytes = 48 * kMiB;
constexpr double kTiledBaseBytes = 48 * kMiB;
// The scratch files: the tile store, and the labels beside it (4 bytes a
// pixel, 8 from 2^32 - 1 pixels on; for the plug-in's files 8 more).
constexpr double kLabelFileBytes = 16;

std::string mib_text(double bytes) {
  return std::to_string(static_cast<long long>(std::ceil(bytes / kMiB))) + " MiB";
}

// A number from the first line of a file ("max" and unreadable files: none).
double number_in(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text == "max") return -1;
  try {
    return std::stod(text);
  } catch (...) {
    return -1;
  }
}

// The value of "key value" in a file such as memory.stat (kB-suffixed in meminfo).
double field_in(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  double value;
  while (in >> name >> value) {
    if (name == key) return value;
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

void consider(MemoryBudget& budget, double bytes, const std::string& limit) {
  if (bytes < 0) return;
  bytes = std::max(bytes, 0.0);
  if (budget.bytes < 0 || bytes < budget.bytes) budget = {bytes, limit};
}

// Pages of this process's address space and data, from /proc/self/statm.
void used_pages(double& address_space, double& data) {
  std::ifstream in("/proc/self/statm");
  double size = 0, resident = 0, shared = 0, text = 0, lib = 0, data_pages = 0;
  if (in >> size >> resident >> shared >> text >> lib >> data_pages) {
    const double page = static_cast<double>(::sysconf(_SC_PAGE_SIZE));
    address_space = size * page;
    data = data_pages * page;
  }
}

// Headroom under the memory limits of the cgroup this process is in and of
// every cgroup above it.
void consider_cgroups(MemoryBudget& budget) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    const bool v2 = controllers.empty();
    if (!v2 && controllers.find("memory") == std::string::npos) continue;
    // v2 alone is mounted at /sys/fs/cgroup; beside v1, at .../unified.
    const std::string mount = !v2 ? "/sys/fs/cgroup/memory"
                              : ::access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0
                                  ? "/sys/fs/cgroup"
                                  : "/sys/fs/cgroup/unified";
    while (true) {
      const std::string dir = mount + (path == "/" ? "" : path);
      const double limit = number_in(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
      // v1 reports "no limit" as a huge number.
      if (limit > 0 && limit < 1e18) {
        const double used = number_in(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
        const double cache = field_in(dir + "/memory.stat", v2 ? "inactive_file" : "total_inactive_file");
        consider(budget, limit - std::max(used, 0.0) + std::max(cache, 0.0),
                 "the " + mib_text(limit) + " memory limit of the cgroup " +
                     (path.empty() ? "/" : path));
      }
      if (path.empty() || path == "/") break;
      path = path.substr(0, path.rfind('/'));
    }
  }
}

}  // namespace

MemoryBudget memory_budget(unsigned share) {
  MemoryBudget budget{-1, {}};
  const double available_kib = field_in("/proc/meminfo", "MemAvailable:");
  if (available_kib >= 0) consider(budget, available_kib * 1024.0, "the memory available (MemAvailable)");
  double address_space = 0, data = 0;
  used_pages(address_space, data);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    consider(budget, static_cast<double>(limit.rlim_cur) - address_space,
             "what is left of the " + mib_text(static_cast<double>(limit.rlim_cur)) +
                 " address-space limit (ulimit -v)");
  if (::getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    consider(budget, static_cast<double>(limit.rlim_cur) - data,
             "what is left of the " + mib_text(static_cast<double>(limit.rlim_cur)) +
                 " data-size limit (ulimit -d)");
  consider_cgroups(budget);
  if (budget.bytes >= 0 && share > 1) {
    budget.bytes /= share;
    budget.limit += " shared by " + std::to_string(share) + " runs at once";
  }
  return budget;
}

// The region steps' arrays of a scene of `pixels` pixels known before the
// segmentation: a region id each.
double merge_bytes(double pixels, RegionSteps steps) {
  return steps == RegionSteps::kNone ? 0 : pixels * kMergeBytesPerPixel;
}

double region_records_estimate(uint64_t regions, uint64_t bands, RegionSteps steps) {
  if (steps == RegionSteps::kNone) return 0;
  const RegionCost cost = steps == RegionSteps::kLiteral ? kLiteralRegion : kFastRegion;
  return static_cast<double>(regions) *
         (cost.bytes + cost.bytes_per_band * static_cast<double>(bands));
}

double run_memory_estimate(uint64_t width, uint64_t height, uint64_t bands, RegionSteps steps) {
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  return pixels * (kBytesPerPixel + kBytesPerPixelBand * static_cast<double>(bands)) +
         merge_bytes(pixels, steps) + kBaseBytes;
}

TiledNeeds tiled_run_estimate(const TiledShape& shape, uint32_t tile) {
  const double W = static_cast<double>(shape.width), H = static_cast<double>(shape.height);
  const double bands = static_cast<double>(shape.bands), t = tile;
  const double pixels = W * H;
  const kep::tiled::TileHalos halos =
      kep::tiled::tile_halos(static_cast<uint32_t>(shape.width),
                             static_cast<uint32_t>(shape.height), shape.sigma, shape.tau);
  // A tile with a halo, clipped by the scene.
  const auto grown = [&](double halo) {
    return std::min(t + 2 * halo, W) * std::min(t + 2 * halo, H);
  };
  const double tile_pixels = std::min(t, W) * std::min(t, H);
  const double tiles = std::ceil(W / t) * std::ceil(H / t);
  const double workers = std::max(1.0, std::min<double>(shape.threads, tiles));
  const double worker =
      std::max({grown(1) * (kGradientBytesPerSample * bands + kGradientBytesPerPixel),
                grown(static_cast<double>(halos.quick_shift)) * kQuickShiftBytesPerPixel,
                tile_pixels * kForestBytesPerTilePixel,
                grown(1) * kLabelBytesPerTilePixel});
  const double strip =
      std::max(W, std::min(t * t, pixels)) * (kStripBytesPerSample * bands + kStripBytesPerPixel);
  // Exits lie within the link's reach inside a tile's edges that face another tile.
  const double exits =
      std::min(pixels, pixels * 4 * static_cast<double>(halos.link) / t) * kExitBytes;
  TiledNeeds needs;
  needs.memory = pixels * kTiledHeldBytesPerPixel + strip + workers * worker + exits +
                 kReadCacheBytes + kTiledBaseBytes + merge_bytes(pixels, shape.steps);
  needs.disk = static_cast<double>(kep::tiled::file_store_bytes(
                   static_cast<uint32_t>(shape.width), static_cast<uint32_t>(shape.height))) +
               pixels * kLabelFileBytes;
  return needs;
}

std::string memory_shortfall(double need, const MemoryBudget& budget) {
  if (budget.bytes < 0 || need <= budget.bytes) return {};
  const auto mib = [](double bytes) {
    return std::to_string(static_cast<long long>(bytes / kMiB));
  };
  return "it would need about " + mib(need) + " MiB of memory, more than the " +
         mib(budget.bytes) + " MiB this run may use (" + budget.limit + ")";
}

}  // namespace kep_host
