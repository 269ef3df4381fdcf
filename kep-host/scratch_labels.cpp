#include "scratch_labels.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failures.h"
#include "tiled/file_tile_store.h"
#include "tiled/tiled_segment.h"

namespace kep_host {

uint64_t ScratchLabels::bytes(uint32_t width, uint32_t height, bool wide) {
  return uint64_t{width} * height * (wide ? 8 : 4);
}

ScratchLabels::ScratchLabels(const std::string& folder, uint32_t width, uint32_t height, bool wide,
                             bool count_regions)
    : folder_(folder), width_(width), height_(height), wide_(wide) {
  const std::string path = folder + "/labels";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) fail("could not make the file", errno);
  if (::unlink(path.c_str()) != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    fail("could not unlink the file", error);
  }
  if (count_regions) seen_.assign(uint64_t{width} * height, false);
}

ScratchLabels::~ScratchLabels() {
  if (fd_ >= 0) ::close(fd_);
}

void ScratchLabels::fail(const std::string& doing, int error) const {
  throw Failure("the labels' scratch file in " + folder_ + ": " + doing + ": " +
                std::strerror(error));
}

void ScratchLabels::write(const kep::tiled::Rect& rect, const uint64_t* labels) {
  const uint64_t size = wide_ ? 8 : 4;
  narrow_.resize(wide_ ? 0 : rect.width);
  for (uint32_t r = 0; r < rect.height; ++r) {
    const uint64_t* row = labels + uint64_t{r} * rect.width;
    for (uint32_t c = 0; c < rect.width && !seen_.empty(); ++c)
      if (row[c] != kep::tiled::kNoDataLabel && !seen_[row[c]]) {
        seen_[row[c]] = true;
        ++regions_;
      }
    for (uint32_t c = 0; c < narrow_.size(); ++c) narrow_[c] = static_cast<uint32_t>(row[c]);
    const char* data =
        wide_ ? reinterpret_cast<const char*>(row) : reinterpret_cast<const char*>(narrow_.data());
    const uint64_t at = size * ((uint64_t{rect.row} + r) * width_ + rect.col);
    if (const int error = kep::tiled::write_at(fd_, data, size * rect.width, at))
      fail("could not write the labels", error);
  }
}

void ScratchLabels::read(uint32_t y0, uint32_t rows, uint64_t* labels) {
  read_span(uint64_t{y0} * width_, uint64_t{rows} * width_, labels);
}

void ScratchLabels::read_columns(uint32_t y, uint32_t x0, uint32_t count, uint64_t* labels) {
  read_span(uint64_t{y} * width_ + x0, count, labels);
}

void ScratchLabels::read_span(uint64_t at, uint64_t count, uint64_t* labels) {
  if (wide_) {
    if (const int error =
            kep::tiled::read_at(fd_, reinterpret_cast<char*>(labels), 8 * count, 8 * at))
      fail("could not read the labels", error);
    return;
  }
  narrow_.resize(count);
  if (const int error =
          kep::tiled::read_at(fd_, reinterpret_cast<char*>(narrow_.data()), 4 * count, 4 * at))
    fail("could not read the labels", error);
  for (uint64_t p = 0; p < count; ++p) labels[p] = narrow_[p];
}

}  // namespace kep_host
