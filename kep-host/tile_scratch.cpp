/*
 * Compares the free space of the scratch directory's file system with the bytes needed, and throws
 * a Failure when it is short or cannot be told.
 */
#include "tile_scratch.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "failures.h"

namespace kep_host {
namespace {

// Bytes as whole MiB for messages, rounded up or down.
std::string mib_text(uint64_t bytes, bool up) {
  // Need rounds up and free space down, so a shortage always shows: 1 byte needed reads 1 MiB,
  // 1048575 bytes free reads 0 MiB.
  return std::to_string((bytes + (up ? (uint64_t{1} << 20) - 1 : 0)) >> 20) + " MiB";
}

}  // namespace

void check_scratch_space(const std::string& dir, uint64_t need) {
  struct statvfs disk {};
  if (::statvfs(dir.c_str(), &disk) != 0)
    throw Failure("cannot tell the free space of the scratch directory " + dir + ": " +
                  std::strerror(errno));
  const uint64_t free_bytes = uint64_t{disk.f_bavail} * disk.f_frsize;
  if (free_bytes < need)
    throw Failure("the tile store needs " + mib_text(need, true) + " in the scratch directory " +
                  dir + ", which has " + mib_text(free_bytes, false) +
                  " free; name another with --scratch");
}

}  // namespace kep_host
