// A tile store in scratch files, for scenes whose 16 bytes a pixel do not
// fit in memory: the gradients and the resolutions each in a file of the
// scene's pixels, row-major, written and read back a rectangle's rows at a
// time. Plain POSIX files in a folder the caller gives (and removes).
#pragma once

#include <cstdint>
#include <string>

#include "tiled/tile_store.h"

namespace kep::tiled {

// Writes all of size bytes at offset of file fd, on as many writes as it
// takes; 0, or the errno of the failure (ENOSPC for a write that wrote none).
int write_at(int fd, const void* data, uint64_t size, uint64_t offset);
// Reads all of size bytes at offset (zeros past the end of the file, where
// nothing was written); 0, or the errno of the failure.
int read_at(int fd, void* data, uint64_t size, uint64_t offset);

// The bytes the store's files take for a W x H scene.
uint64_t file_store_bytes(uint32_t width, uint32_t height);

// The store of a scene `width` pixels wide. Makes its two files in folder
// (never one that is there already) and unlinks them at once, so that they go
// with the store however the run ends. Every failure (a full disk, say) throws
// std::runtime_error naming the folder and the system's reason.
class FileTileStore final : public TileStore {
 public:
  FileTileStore(const std::string& folder, uint32_t width);
  ~FileTileStore() override;
  FileTileStore(const FileTileStore&) = delete;
  FileTileStore& operator=(const FileTileStore&) = delete;
  void put_gradients(const Rect& rect, const double* gradients) override;
  void get_gradients(const Rect& rect, double* gradients) override;
  void put_resolutions(const Rect& rect, const uint64_t* resolutions) override;
  void get_resolutions(const Rect& rect, uint64_t* resolutions) override;
  uint64_t resolution_at(uint32_t row, uint32_t col) override;

 private:
  // A new file in the folder, unlinked at once; its descriptor.
  int make_file(const char* name) const;
  void put_rows(int fd, const Rect& rect, const void* data, const char* what);
  void get_rows(int fd, const Rect& rect, void* data, const char* what);
  [[noreturn]] void fail(const std::string& doing, int error) const;
  std::string folder_;
  uint32_t width_;
  int gradients_ = -1, resolutions_ = -1;  // descriptors of the unlinked files
};

}  // namespace kep::tiled
