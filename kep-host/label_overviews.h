// Overviews of the labels raster taken by kep-host itself, label by label:
// GDAL's own overview resampling passes 32-bit integers through single
// precision, which rounds every label of 2^24 and above to another value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kep_host {

// One overview level: its size, and for each of its rows and columns the
// row and column of the full-resolution labels its pixels take.
struct LabelLevel {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> rows, columns;
};

// The overview sizes the COG driver makes for a width x height raster with
// these creation options: each level half the one before (rounded down, at
// least 1 pixel), until one fits in a BLOCKSIZE block (default 512), or
// OVERVIEW_COUNT levels; none under OVERVIEWS=NONE.
std::vector<std::pair<uint32_t, uint32_t>> cog_overview_sizes(
    uint32_t width, uint32_t height, const std::vector<std::string>& creation_options);

// The levels of those sizes, each taken from the one before (the first from
// the full-resolution labels) by nearest label: row r of a level of height h
// is row floor(0.5 + r * H / h) of the level above of height H, as GDAL's
// nearest overview resampling picks it (columns alike), with the label
// copied exactly. Each level's picks are traced back to the full
// resolution, so that a level's row is read from one row of the labels.
std::vector<LabelLevel> label_overviews(uint32_t width, uint32_t height,
                                        const std::vector<std::pair<uint32_t, uint32_t>>& sizes);

// Throws UsageError for COG creation options under which GDAL would make the
// overviews itself (OVERVIEWS=IGNORE_EXISTING, a TILING_SCHEME that
// reprojects) or by another resampling than nearest label.
void check_overview_options(const std::vector<std::string>& creation_options);

}  // namespace kep_host
