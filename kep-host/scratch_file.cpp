/*
 * Keeps a file that has no name any more and lives only through its open descriptor, which the
 * destructor closes. Writes go to given offsets, append uses the tracked size as its offset, and
 * every system error ends in fail, which throws with the file's former name.
 */
#include "scratch_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "failures.h"
#include "tiled/file_tile_store.h"

namespace kep_host {

ScratchFile::ScratchFile(const std::string& folder, const std::string& stem,
                         const std::string& what)
    : what_(what) {
  std::string name = folder + "/" + stem + "-XXXXXX";
  // mkostemp writes the chosen characters over the X's, so it needs a buffer of its own that ends
  // in a null.
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  // mkostemp: a new file of mode 0600 (O_EXCL), never one that is there.
  fd_ = ::mkostemp(path.data(), O_CLOEXEC);
  path_ = path.data();
  if (fd_ < 0) fail("could not make the file", errno);
  if (::unlink(path_.c_str()) != 0) {
    // Saved before close can change it.
    const int error = errno;
    ::close(fd_);
    // A constructor that throws gets no destructor call, so the descriptor has to be closed here.
    fd_ = -1;
    fail("could not unlink the file", error);
  }
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ScratchFile::fail(const std::string& doing, int error) const {
  throw Failure(what_ + " scratch file " + path_ + ": " + doing + ": " + std::strerror(error));
}

uint64_t ScratchFile::append(const void* data, std::size_t bytes) {
  // The old end is where the data starts. If the write throws, size_ has not moved and the next
  // append begins at the same offset.
  const uint64_t at = size_;
  write(data, bytes, at);
  return at;
}

void ScratchFile::write(const void* data, std::size_t bytes, uint64_t offset) {
  if (const int error = kep::tiled::write_at(fd_, data, bytes, offset))
    fail("could not write " + std::to_string(bytes) + " bytes at " + std::to_string(offset), error);
  // Writing inside the file must not shrink its size: of 100 bytes, 10 written at 20 leave 100,
  // and 10 written at 95 make 105.
  size_ = std::max(size_, offset + bytes);
}

void ScratchFile::read(void* data, std::size_t bytes, uint64_t offset) const {
  if (const int error = kep::tiled::read_at(fd_, data, bytes, offset))
    fail("could not read " + std::to_string(bytes) + " bytes at " + std::to_string(offset), error);
}

}  // namespace kep_host
