/*
 * Keeps a scene's gradients and resolutions in two unlinked scratch files and moves rectangles
 * between them and row-major buffers. The put and get calls go through put_rows and get_rows,
 * which turn a rectangle's row into a byte offset and hand it to write_at or read_at. Those two
 * return an error number, which fail turns into an exception. Offsets travel with the transfer, so
 * the descriptors' own file positions play no part.
 */
#include "tiled/file_tile_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kep::tiled {
namespace {

// Bytes of one pixel in each file (a double gradient, a 64-bit resolution).
constexpr uint64_t kPixelBytes = 8;

}  // namespace

int write_at(int fd, const void* from, uint64_t size, uint64_t offset) {
  const char* data = static_cast<const char*>(from);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would repeat forever, so it ends the loop with an error
    // of its own.
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    data += n, size -= static_cast<uint64_t>(n), offset += static_cast<uint64_t>(n);
  }
  return 0;
}

int read_at(int fd, void* to, uint64_t size, uint64_t offset) {
  char* data = static_cast<char*>(to);
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // The end of the file may come partway: of 16 bytes wanted with 8 left, the first pread gives
    // 8, the next 0, and the last 8 are zeroed.
    if (n == 0) {
      std::memset(data, 0, size);
      return 0;
    }
    data += n, size -= static_cast<uint64_t>(n), offset += static_cast<uint64_t>(n);
  }
  return 0;
}

uint64_t file_store_bytes(uint32_t width, uint32_t height) {
  return 2 * kPixelBytes * width * height;
}

FileTileStore::FileTileStore(const std::string& folder, uint32_t width)
    : folder_(folder), width_(width) {
  // The destructor does not run when a constructor throws, so this descriptor has to be closed by
  // hand if the second file fails.
  gradients_ = make_file("gradients");
  try {
    resolutions_ = make_file("resolutions");
  } catch (...) {
    ::close(gradients_);
    throw;
  }
}

int FileTileStore::make_file(const char* name) const {
  const std::string path = folder_ + "/" + name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail(std::string("could not make the file ") + name, errno);
  // The open descriptor keeps the nameless file alive; closing it gives the disk space back.
  if (::unlink(path.c_str()) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    fail(std::string("could not unlink the file ") + name, error);
  }
  return fd;
}

FileTileStore::~FileTileStore() {
  if (gradients_ >= 0) ::close(gradients_);
  if (resolutions_ >= 0) ::close(resolutions_);
}

void FileTileStore::fail(const std::string& doing, int error) const {
  throw std::runtime_error("the tile store in " + folder_ + ": " + doing + ": " +
                           std::strerror(error));
}

void FileTileStore::put_rows(int fd, const Rect& rect, const void* data, const char* what) {
  const char* bytes = static_cast<const char*>(data);
  const uint64_t row_bytes = kPixelBytes * rect.width;
  for (uint32_t r = 0; r < rect.height; ++r) {
    // Widened before the sum so that large scenes do not wrap. With width_ 100, a rectangle at row
    // 2, column 5 has its row r = 1 at 8 * (3 * 100 + 5) = 2440.
    const uint64_t at = kPixelBytes * ((uint64_t{rect.row} + r) * width_ + rect.col);
    if (const int error = write_at(fd, bytes + r * row_bytes, row_bytes, at))
      fail(std::string("could not write the ") + what, error);
  }
}

void FileTileStore::get_rows(int fd, const Rect& rect, void* data, const char* what) {
  char* bytes = static_cast<char*>(data);
  const uint64_t row_bytes = kPixelBytes * rect.width;
  for (uint32_t r = 0; r < rect.height; ++r) {
    const uint64_t at = kPixelBytes * ((uint64_t{rect.row} + r) * width_ + rect.col);
    if (const int error = read_at(fd, bytes + r * row_bytes, row_bytes, at))
      fail(std::string("could not read the ") + what, error);
  }
}

void FileTileStore::put_gradients(const Rect& rect, const double* gradients) {
  put_rows(gradients_, rect, gradients, "gradients");
}
void FileTileStore::get_gradients(const Rect& rect, double* gradients) {
  get_rows(gradients_, rect, gradients, "gradients");
}
void FileTileStore::put_resolutions(const Rect& rect, const uint64_t* resolutions) {
  put_rows(resolutions_, rect, resolutions, "resolutions");
}
void FileTileStore::get_resolutions(const Rect& rect, uint64_t* resolutions) {
  get_rows(resolutions_, rect, resolutions, "resolutions");
}
uint64_t FileTileStore::resolution_at(uint32_t row, uint32_t col) {
  uint64_t resolution = 0;
  // Rect takes the column first, the reverse of this method's arguments.
  get_rows(resolutions_, Rect{col, row, 1, 1}, &resolution, "resolutions");
  return resolution;
}

}  // namespace kep::tiled
