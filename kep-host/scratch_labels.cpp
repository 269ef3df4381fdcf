/*
 * Stores labels handed over as 64-bit values in a flat file, 4 or 8 bytes each, and widens them
 * again on reading. Tiles may come in any order, since each row goes to its own place in the
 * scene. Writes and narrow reads share the buffer narrow_, so one object serves one thread at a
 * time.
 */
#include "scratch_labels.h"

#include "tiled/tiled_segment.h"

namespace kep_host {

uint64_t ScratchLabels::bytes(uint32_t width, uint32_t height, bool wide) {
  // Widened before multiplying: 70000 x 70000 is 4.9 billion pixels, more than 32 bits hold.
  return uint64_t{width} * height * (wide ? 8 : 4);
}

ScratchLabels::ScratchLabels(const std::string& folder, uint32_t width, uint32_t height, bool wide,
                             bool count_regions)
    : width_(width), height_(height), wide_(wide), file_(folder, "labels", "the labels'") {
  // An empty seen_ is also the sign that nothing is counted.
  if (count_regions) seen_.assign(uint64_t{width} * height, false);
}

void ScratchLabels::write(const kep::tiled::Rect& rect, const uint64_t* labels) {
  const uint64_t size = wide_ ? 8 : 4;
  narrow_.resize(wide_ ? 0 : rect.width);
  for (uint32_t r = 0; r < rect.height; ++r) {
    const uint64_t* row = labels + uint64_t{r} * rect.width;
    // Labels index seen_ directly, so when counting, each valid one must be below width * height.
    for (uint32_t c = 0; c < rect.width && !seen_.empty(); ++c)
      if (row[c] != kep::tiled::kNoDataLabel && !seen_[row[c]]) {
        seen_[row[c]] = true;
        ++regions_;
      }
    // Does nothing for wide labels, as narrow_ is then empty and the caller's row is written
    // directly.
    for (uint32_t c = 0; c < narrow_.size(); ++c) narrow_[c] = static_cast<uint32_t>(row[c]);
    const char* data =
        wide_ ? reinterpret_cast<const char*>(row) : reinterpret_cast<const char*>(narrow_.data());
    // In a scene 1000 wide, row 1 of a tile at row 512, column 256 starts at label 513 * 1000 +
    // 256 = 513256, or byte 2053024 with 4-byte labels.
    file_.write(data, size * rect.width, size * ((uint64_t{rect.row} + r) * width_ + rect.col));
  }
}

void ScratchLabels::read(uint32_t y0, uint32_t rows, uint64_t* labels) {
  read_span(uint64_t{y0} * width_, uint64_t{rows} * width_, labels);
}

void ScratchLabels::read_columns(uint32_t y, uint32_t x0, uint32_t count, uint64_t* labels) {
  read_span(uint64_t{y} * width_ + x0, count, labels);
}

void ScratchLabels::read_span(uint64_t at, uint64_t count, uint64_t* labels) {
  // Wide labels have the caller's own form and need no buffer in between.
  if (wide_) {
    file_.read(labels, 8 * count, 8 * at);
    return;
  }
  narrow_.resize(count);
  file_.read(narrow_.data(), 4 * count, 4 * at);
  for (uint64_t p = 0; p < count; ++p) labels[p] = narrow_[p];
}

}  // namespace kep_host
