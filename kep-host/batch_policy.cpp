/*
 * Derives distinct working directory names from image paths and divides the usable CPUs among the
 * runs of a batch. No directory is looked at, so names are distinct only within one list.
 */
#include "batch_policy.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/thread_setting.h"

namespace kep_host {

std::string workdir_name(const std::string& image) {
  std::string stem = std::filesystem::path(image).stem().string();
  for (char& ch : stem)
    if (ch == ':' || ch == '/' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) ch = '_';
  if (stem.empty() || stem == "." || stem == "..") stem = "image";
  return stem;
}

std::vector<std::string> workdir_names(const std::vector<std::string>& images) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const std::string& image : images) {
    const std::string stem = workdir_name(image);
    std::string name = stem;
    // Checks against numbered names too: a.tif, a.png and a-2.tif give a, a-2 and a-2-2.
    for (int n = 2; taken.count(name); ++n) name = stem + "-" + std::to_string(n);
    taken.insert(name);
    names.push_back(name);
  }
  return names;
}

BatchPolicy batch_policy(unsigned jobs_asked, std::size_t images) {
  const unsigned cpus = kep::base::usable_cpus();
  BatchPolicy policy;
  const std::size_t jobs = std::min<std::size_t>(jobs_asked ? jobs_asked : cpus, images);
  policy.jobs = static_cast<unsigned>(std::max<std::size_t>(1, jobs));
  // Rounds down, so 8 CPUs and 3 jobs give 2 threads each; more jobs than CPUs still give 1.
  policy.threads = std::max(1u, cpus / policy.jobs);
  policy.memory_share = policy.jobs;
  return policy;
}

}  // namespace kep_host
