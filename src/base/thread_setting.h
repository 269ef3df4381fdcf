// KEP_THREADS, the threads a run may use, header-only so that the host
// library's services and the core read the one setting the same way.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace kep::base {

constexpr unsigned kMaxThreads = 1024;

// CPUs this process may run on, from its affinity mask.
inline unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The CPUs a quota of quota_us per period_us allows, rounded up (at least
// 1); 0 when there is no quota (none, negative, or not a number).
inline unsigned quota_cpus(const std::string& quota_us, const std::string& period_us) {
  char* end = nullptr;
  const double q = std::strtod(quota_us.c_str(), &end);
  if (end == quota_us.c_str()) return 0;
  const double p = std::strtod(period_us.c_str(), &end);
  if (end == period_us.c_str() || !(q > 0) || !(p > 0)) return 0;
  const double cpus = q / p;
  if (!(cpus < kMaxThreads)) return kMaxThreads;
  return cpus < 1 ? 1 : static_cast<unsigned>(cpus + 0.999);
}

// The first whitespace-separated words of the file at path (none when it
// cannot be read).
inline bool read_words(const std::string& path, std::string& first, std::string* second) {
  std::ifstream in(path);
  return static_cast<bool>(second ? in >> first >> *second : in >> first);
}

// The CPU quota of the cgroup file system at root, rounded up; 0 when none:
// cgroup v2's cpu.max ("max PERIOD" or "QUOTA PERIOD"), else cgroup v1's
// cpu.cfs_quota_us and cpu.cfs_period_us (quota -1: none) in the cpu
// controller's directory.
inline unsigned cgroup_cpus(const std::string& root = "/sys/fs/cgroup") {
  std::string quota, period;
  if (read_words(root + "/cpu.max", quota, &period)) return quota_cpus(quota, period);
  for (const char* dir : {"/cpu", "/cpu,cpuacct", ""}) {
    const std::string base = root + dir + "/cpu.cfs_";
    if (read_words(base + "quota_us", quota, nullptr) &&
        read_words(base + "period_us", period, nullptr))
      return quota_cpus(quota, period);
  }
  return 0;
}

// The CPUs this process may use: its affinity, capped by the CPU quota of
// the cgroup file system at cgroup_root; from 1 to kMaxThreads. kep-host
// batch, KEP_THREADS=auto and the Python package all count them so.
inline unsigned usable_cpus(const std::string& cgroup_root = "/sys/fs/cgroup") {
  unsigned n = affinity_cpus();
  const unsigned quota = cgroup_cpus(cgroup_root);
  if (quota && quota < n) n = quota;
  return n < 1 ? 1 : (n > kMaxThreads ? kMaxThreads : n);
}

// KEP_THREADS: unset or empty -> 1; "auto" -> the usable CPUs; else 1..1024.
// False, with the reason in error, for any other value.
inline bool threads_from_environment(unsigned& threads, std::string& error) {
  const char* value = std::getenv("KEP_THREADS");
  if (!value || !*value) {
    threads = 1;
    return true;
  }
  if (std::strcmp(value, "auto") == 0) {
    threads = usable_cpus();
    return true;
  }
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  if (errno == 0 && end != value && *end == '\0' && value[0] >= '0' && value[0] <= '9' && n >= 1 &&
      n <= static_cast<long>(kMaxThreads)) {
    threads = static_cast<unsigned>(n);
    return true;
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "KEP_THREADS=%.40s is not valid (use a whole number from 1 to %u, or auto)", value,
                kMaxThreads);
  error = text;
  return false;
}

}  // namespace kep::base
