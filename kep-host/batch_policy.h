// What a batch of runs is given, computed once for kep-host batch and for
// the Python package's local pool (through its extension), so that the two
// name working directories and share the machine alike. Standard C++ and
// the core's base alone: the extension compiles it too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kep_host {

// The working directory name for an image: its file name without the
// extension, with characters that would make a path or a mess replaced;
// "image" when nothing is left.
std::string workdir_name(const std::string& image);

// One working directory name per image: its workdir_name, numbered ("-2",
// "-3", ...) when two clash.
std::vector<std::string> workdir_names(const std::vector<std::string>& images);

// How the runs of a batch share the machine.
struct BatchPolicy {
  unsigned jobs = 1;          // runs at once
  unsigned threads = 1;       // each run's threads when left to kep-host: usable CPUs / jobs
  unsigned memory_share = 1;  // runs sharing the memory: jobs
};

// The policy for images runs, jobs_asked at once (0: one per usable CPU),
// never more at once than there are images, and at least one.
BatchPolicy batch_policy(unsigned jobs_asked, std::size_t images);

}  // namespace kep_host
