/*
 * Serves rectangles from a scene held in memory and gathers the tiles' results into scene-wide
 * arrays. Each read or write first passes check_inside, then copies row by row with 64-bit
 * indices. Labels change layout on the way, from row-major rectangles to a column-major scene,
 * while the 8-bit images stay row-major.
 */
#include "tiled/memory_tiles.h"

#include <algorithm>
#include <stdexcept>

namespace kep::tiled {
namespace {

// Refuses a rectangle that is empty or reaches beyond a W x H scene.
void check_inside(const Rect& rect, uint32_t W, uint32_t H) {
  // The sums are made in 64 bits: in 32, column 4294967295 plus width 2 would wrap to 1 and pass.
  if (rect.width == 0 || rect.height == 0 || uint64_t{rect.col} + rect.width > W ||
      uint64_t{rect.row} + rect.height > H)
    throw std::logic_error("a rectangle outside the scene");
}

// Copies a rectangle's row-major bytes into a scene-wide row-major array.
void put_rows(const Rect& rect, const uint8_t* bytes, uint32_t width, std::vector<uint8_t>& to) {
  for (uint64_t r = 0; r < rect.height; ++r)
    std::copy_n(bytes + r * rect.width, rect.width, to.data() + (rect.row + r) * width + rect.col);
}

// Puts rect's row-major labels into the column-major scene array to.
void put_columns(const Rect& rect, const uint64_t* labels, uint32_t height,
                 std::vector<uint64_t>& to) {
  // For a scene 4 rows high and a rectangle at row 1, column 2, its pixel r = 1, c = 0 goes to (1
  // + 1) + 4 * 2 = 10.
  for (uint64_t r = 0; r < rect.height; ++r)
    for (uint64_t c = 0; c < rect.width; ++c)
      to[(rect.row + r) + uint64_t{height} * (rect.col + c)] = labels[r * rect.width + c];
}

}  // namespace

void SamplesReader::read_samples(const Rect& rect, double* samples) {
  const uint32_t W = samples_.width, H = samples_.height;
  check_inside(rect, W, H);
  // Bands lie H rows apart in the scene but rect.height rows apart in the output, hence the two
  // different strides.
  for (uint64_t b = 0; b < samples_.bands; ++b)
    for (uint64_t r = 0; r < rect.height; ++r)
      std::copy_n(samples_.data + (b * H + rect.row + r) * W + rect.col, rect.width,
                  samples + (b * rect.height + r) * rect.width);
}

void SamplesReader::read_mask(const Rect& rect, uint8_t* valid) {
  const uint32_t W = samples_.width;
  // The mask pointer is not tested here, so has_mask() must be true before this call.
  check_inside(rect, W, samples_.height);
  for (uint64_t r = 0; r < rect.height; ++r)
    std::copy_n(valid_ + (rect.row + r) * W + rect.col, rect.width, valid + r * rect.width);
}

void LabelsWriter::write(const Rect& rect, const uint64_t* labels) {
  check_inside(rect, width_, height_);
  put_columns(rect, labels, height_, labels_);
}

void LabelsWriter::write_unmasked(const Rect& rect, const uint64_t* labels) {
  // The array is empty unless the writer was made with products, so wants_unmasked() must be true
  // first; the same goes for the three image writers below.
  check_inside(rect, width_, height_);
  put_columns(rect, labels, height_, unmasked_);
}

void LabelsWriter::write_gradient(const Rect& rect, const uint8_t* gradient) {
  check_inside(rect, width_, height_);
  put_rows(rect, gradient, width_, gradient_);
}

void LabelsWriter::write_boundaries(const Rect& rect, const uint8_t* lines) {
  check_inside(rect, width_, height_);
  put_rows(rect, lines, width_, boundaries_);
}

void LabelsWriter::write_mean(const Rect& rect, const uint8_t* mean) {
  check_inside(rect, width_, height_);
  put_rows(rect, mean, width_, mean_);
}

}  // namespace kep::tiled
