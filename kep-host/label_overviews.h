// Overviews of the labels raster taken by kep-host itself, label by label:
// GDAL's own overview resampling passes 32-bit integers through single
// precision, which rounds every label of 2^24 and above to another value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kep_host {

// One overview level: its size and its labels, column-major (r + height*c).
struct LabelLevel {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> labels;
};

// The overview sizes the COG driver makes for a width x height raster with
// these creation options: each level half the one before (rounded down, at
// least 1 pixel), until one fits in a BLOCKSIZE block (default 512), or
// OVERVIEW_COUNT levels; none under OVERVIEWS=NONE.
std::vector<std::pair<uint32_t, uint32_t>> cog_overview_sizes(
    uint32_t width, uint32_t height, const std::vector<std::string>& creation_options);

// The levels of those sizes, each taken from the one before (the first from
// the column-major labels) by nearest label: row r of a level of height h
// is row floor(0.5 + r * H / h) of the level above of height H, as GDAL's
// nearest overview resampling picks it, with the label copied exactly.
std::vector<LabelLevel> label_overviews(const uint32_t* labels, uint32_t width, uint32_t height,
                                        const std::vector<std::pair<uint32_t, uint32_t>>& sizes);

// Throws UsageError for COG creation options under which GDAL would make the
// overviews itself (OVERVIEWS=IGNORE_EXISTING, a TILING_SCHEME that
// reprojects) or by another resampling than nearest label.
void check_overview_options(const std::vector<std::string>& creation_options);

}  // namespace kep_host
