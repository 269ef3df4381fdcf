// Where a tiled run keeps its tile store: a private folder in the scratch
// directory (--scratch, else the working directory), checked for room first.
#pragma once

#include <cstdint>
#include <string>

namespace kep_host {

// Throws Failure when dir's free space (statvfs, as an unprivileged user
// has it) is short of need bytes, or cannot be told.
void check_scratch_space(const std::string& dir, uint64_t need);

}  // namespace kep_host
