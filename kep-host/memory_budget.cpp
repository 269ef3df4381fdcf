#include "memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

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

double run_memory_estimate(uint64_t width, uint64_t height, uint64_t bands) {
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  return pixels * (kBytesPerPixel + kBytesPerPixelBand * static_cast<double>(bands)) + kBaseBytes;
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
