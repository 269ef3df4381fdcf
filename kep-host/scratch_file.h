// A private scratch file of kep-host's: made in a folder under a name no
// file has and unlinked at once, so that it goes with the object however the
// run ends (and the folder holds nothing of it meanwhile). Written by
// appending or at offsets, read back at offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kep_host {

class ScratchFile {
 public:
  // Makes the file in folder, its name stem and six random characters;
  // what names what it holds in failures ("the spatial index's"). Throws
  // Failure naming the file and the system's reason.
  ScratchFile(const std::string& folder, const std::string& stem, const std::string& what);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Appends bytes at the end; returns the offset they start at. Throws
  // Failure naming the file (a full disk, say).
  uint64_t append(const void* data, std::size_t bytes);
  // Writes bytes at offset, the file growing to hold them. Throws Failure.
  void write(const void* data, std::size_t bytes, uint64_t offset);
  // Reads bytes at offset, all of them written before. Throws Failure.
  void read(void* data, std::size_t bytes, uint64_t offset) const;
  uint64_t size() const { return size_; }

 private:
  [[noreturn]] void fail(const std::string& doing, int error) const;
  std::string path_, what_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace kep_host
