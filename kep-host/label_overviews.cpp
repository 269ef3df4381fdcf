#include "label_overviews.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "failures.h"
#include "output_formats.h"

namespace kep_host {
namespace {

// COG's block size when BLOCKSIZE is not given.
constexpr uint32_t kDefaultCogBlock = 512;

std::string upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// The whole number of option name, or fallback when it is not given or is
// not a whole number from least up.
long number_option(const std::vector<std::string>& options, const char* name, long least,
                   long fallback) {
  const char* text = creation_option(options, name);
  if (!text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= least ? value : fallback;
}

// The source index of destination index d of a level of size to, from a
// level of size from: GDAL's nearest pick, the same double arithmetic.
uint32_t nearest(uint32_t d, uint32_t from, uint32_t to) {
  const double ratio = static_cast<double>(from) / static_cast<double>(to);
  return static_cast<uint32_t>(0.5 + static_cast<double>(d) * ratio);
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> cog_overview_sizes(
    uint32_t width, uint32_t height, const std::vector<std::string>& creation_options) {
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  const char* overviews = creation_option(creation_options, "OVERVIEWS");
  if (overviews && upper(overviews) == "NONE") return sizes;
  const long block = number_option(creation_options, "BLOCKSIZE", 1, kDefaultCogBlock);
  const long count = number_option(creation_options, "OVERVIEW_COUNT", 0, -1);
  uint32_t w = width, h = height;
  while (count >= 0 ? static_cast<long>(sizes.size()) < count : w > block || h > block) {
    if (w == 1 && h == 1) break;
    w = std::max<uint32_t>(1, w / 2);
    h = std::max<uint32_t>(1, h / 2);
    sizes.emplace_back(w, h);
  }
  return sizes;
}

std::vector<LabelLevel> label_overviews(uint32_t width, uint32_t height,
                                        const std::vector<std::pair<uint32_t, uint32_t>>& sizes) {
  std::vector<LabelLevel> levels;
  levels.reserve(sizes.size());
  LabelLevel above{width, height, std::vector<uint32_t>(height), std::vector<uint32_t>(width)};
  for (uint32_t r = 0; r < height; ++r) above.rows[r] = r;
  for (uint32_t c = 0; c < width; ++c) above.columns[c] = c;
  // Index d of a level of size to, from the level above of size from,
  // traced to the full resolution through the above level's own picks.
  auto picks = [](const std::vector<uint32_t>& from, uint32_t to) {
    std::vector<uint32_t> out(to);
    for (uint32_t d = 0; d < to; ++d)
      out[d] = from[nearest(d, static_cast<uint32_t>(from.size()), to)];
    return out;
  };
  for (const auto& [w, h] : sizes) {
    LabelLevel level{w, h, picks(above.rows, h), picks(above.columns, w)};
    levels.push_back(level);
    above = std::move(level);
  }
  return levels;
}

void check_overview_options(const std::vector<std::string>& creation_options) {
  const char* overviews = creation_option(creation_options, "OVERVIEWS");
  if (overviews && upper(overviews) == "IGNORE_EXISTING")
    throw UsageError("run", "-co OVERVIEWS=IGNORE_EXISTING: GDAL would compute the labels' "
                            "overviews through single precision, which changes labels of 2^24 "
                            "and above; kep-host makes them exact (leave OVERVIEWS out, or NONE)");
  const char* tiling = creation_option(creation_options, "TILING_SCHEME");
  if (tiling && upper(tiling) != "CUSTOM")
    throw UsageError("run", std::string("-co TILING_SCHEME=") + tiling +
                                ": kep-host does not reproject the labels (their overviews would "
                                "not be exact)");
  for (const char* name : {"RESAMPLING", "OVERVIEW_RESAMPLING"}) {
    const char* value = creation_option(creation_options, name);
    if (value && upper(value) != "NEAREST" && upper(value) != "NEAR")
      throw UsageError("run", std::string("-co ") + name + "=" + value +
                                  ": the labels' overviews are taken by nearest label (a label "
                                  "is a name, not a quantity to resample)");
  }
}

}  // namespace kep_host
