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

namespace global_data {

constexpr unsigned kMaxThreads = 1024;

// CPUs this process may run on, from its affinity mask.
inline unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The cgroup v2 CPU quota ("max" or "QUOTA PERIOD"), rounded up; 0 when none.
inline unsigned cgroup_cpus() {
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return 0;
  const double q = std::strtod(quota.c_str(), nullptr);
  const double p = std::strtod(period.c_str(), nullptr);
  if (!(q > 0) || !(p > 0)) return 0;
  const double cpus = q / p;
  return cpus < 1 ? 1 : static_cast<unsigned>(cpus + 0.999);
}

// The CPUs this process may use: its affinity, capped by its cgroup quota.
inline unsigned usable_cpus() {
  unsigned n = affinity_cpus();
  const unsigned quota = cgroup_cpus();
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

}  // namespace global_data
