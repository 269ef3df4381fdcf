// The literal merge of small regions: ordered maps and sets, each step the
// rule itself, read off the containers' order.
#include "regions/region_merge_cpu.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace kep {
namespace {

struct Region {
  uint32_t pixels = 0;
  std::vector<double> sums;       // per band
  std::set<uint32_t> neighbours;  // the labels of the regions it touches
  bool flat = true;               // every pixel has `value`
  std::vector<double> value;      // per band, its first pixel's samples
};

using Regions = std::map<uint32_t, Region>;

// The regions of labels with their pixel counts and neighbours.
Regions regions_of(const uint32_t* labels, uint32_t W, uint32_t H) {
  Regions regions;
  for (uint32_t c = 0; c < W; ++c)
    for (uint32_t r = 0; r < H; ++r) {
      const std::size_t p = r + std::size_t{H} * c;
      const uint32_t a = labels[p];
      if (a == kNoRegion) continue;
      ++regions[a].pixels;
      auto touch = [&](std::size_t q) {
        const uint32_t b = labels[q];
        if (b == kNoRegion || b == a) return;
        regions[a].neighbours.insert(b);
        regions[b].neighbours.insert(a);
      };
      if (r + 1 < H) touch(p + 1);
      if (c + 1 < W) touch(p + H);
    }
  return regions;
}

// Whether two pixels' samples are equal in every band (NaN equals nothing).
bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!(a[k] == b[k])) return false;
  return true;
}

// Adds every pixel's samples to its region's sums, in raster order, and
// notes whether they are all the same.
void add_samples(Regions& regions, const uint32_t* labels, uint32_t W, uint32_t H,
                 const SampleRows& samples) {
  for (auto& [label, region] : regions) region.sums.assign(samples.bands, 0.0);
  for (uint32_t row0 = 0; row0 < H; row0 += samples.strip_rows) {
    const uint32_t rows = std::min(samples.strip_rows, H - row0);
    const SampleStrip strip = samples.read(row0, rows);
    for (uint32_t y = 0; y < rows; ++y)
      for (uint32_t c = 0; c < W; ++c) {
        const uint32_t label = labels[(row0 + y) + std::size_t{H} * c];
        if (label == kNoRegion) continue;
        Region& region = regions.at(label);
        std::vector<double> pixel(samples.bands);
        for (uint32_t k = 0; k < samples.bands; ++k) {
          pixel[k] = strip.data[k * strip.band_stride + std::size_t{y} * W + c];
          region.sums[k] += pixel[k];
        }
        if (region.value.empty()) region.value = pixel;
        region.flat = region.flat && same_values(region.value, pixel);
      }
  }
}

// The squared distance between the means of a and b; NaN counts as infinite.
double mean_distance(const Region& a, const Region& b) {
  double d = 0;
  for (std::size_t k = 0; k < a.sums.size(); ++k) {
    const double diff = a.sums[k] / a.pixels - b.sums[k] / b.pixels;
    d += diff * diff;
  }
  return std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
}

// The neighbour of region `label` with the nearest mean, the lower label
// among equals.
uint32_t nearest_neighbour(const Regions& regions, const Region& region) {
  uint32_t nearest = kNoRegion;
  double best = 0;
  for (const uint32_t n : region.neighbours) {  // ascending labels
    const double d = mean_distance(region, regions.at(n));
    if (nearest == kNoRegion || d < best) {
      nearest = n;
      best = d;
    }
  }
  return nearest;
}

// Whether a and b are both flat at the same values.
bool flat_alike(const Region& a, const Region& b) {
  return a.flat && b.flat && same_values(a.value, b.value);
}

// The flat areas: the groups of flat regions linked by touching at the same
// values, each in ascending labels.
std::vector<std::vector<uint32_t>> flat_areas(const Regions& regions) {
  std::vector<std::vector<uint32_t>> areas;
  std::set<uint32_t> seen;
  for (const auto& [label, region] : regions) {
    if (!region.flat || !seen.insert(label).second) continue;
    std::vector<uint32_t> area = {label};
    for (std::size_t i = 0; i < area.size(); ++i) {
      const Region& member = regions.at(area[i]);
      for (const uint32_t n : member.neighbours)
        if (flat_alike(member, regions.at(n)) && seen.insert(n).second) area.push_back(n);
    }
    std::sort(area.begin(), area.end());
    areas.push_back(area);
  }
  return areas;
}

// Joins the regions of a flat area into its largest (the lower label among
// equals), which takes their pixels, their neighbours and their sums, added
// in label order to the first's; notes each joined label in `joined`.
void join_area(Regions& regions, const std::vector<uint32_t>& area,
               std::map<uint32_t, uint32_t>& joined) {
  uint32_t keeper = area[0];
  for (const uint32_t m : area)
    if (regions.at(m).pixels > regions.at(keeper).pixels) keeper = m;
  Region whole = regions.at(keeper);
  whole.pixels = 0;
  whole.sums = regions.at(area[0]).sums;
  whole.neighbours.clear();
  for (std::size_t i = 0; i < area.size(); ++i) {
    const Region& member = regions.at(area[i]);
    whole.pixels += member.pixels;
    if (i > 0)
      for (std::size_t k = 0; k < whole.sums.size(); ++k) whole.sums[k] += member.sums[k];
    for (const uint32_t n : member.neighbours) {
      if (std::binary_search(area.begin(), area.end(), n)) continue;
      whole.neighbours.insert(n);
      Region& other = regions.at(n);
      other.neighbours.erase(area[i]);
      other.neighbours.insert(keeper);
    }
  }
  for (const uint32_t m : area)
    if (m != keeper) {
      regions.erase(m);
      joined[m] = keeper;
    }
  regions.at(keeper) = std::move(whole);
}

}  // namespace

uint32_t merge_small_regions(uint32_t* labels, uint32_t width, uint32_t height,
                             const SampleRows& samples, uint32_t min_size) {
  Regions regions = regions_of(labels, width, height);
  const bool touching = std::any_of(regions.begin(), regions.end(), [](const auto& entry) {
    return !entry.second.neighbours.empty();
  });
  if (min_size <= 1 || !touching) return static_cast<uint32_t>(regions.size());
  add_samples(regions, labels, width, height, samples);
  std::map<uint32_t, uint32_t> joined;  // a merged label -> the label it joined
  for (const std::vector<uint32_t>& area : flat_areas(regions))
    if (area.size() > 1) join_area(regions, area, joined);

  // The regions that are to merge, by (pixels, label): the first goes next.
  std::set<std::pair<uint32_t, uint32_t>> queue;
  for (const auto& [label, region] : regions)
    if (region.pixels < min_size && !region.neighbours.empty())
      queue.insert({region.pixels, label});
  while (!queue.empty()) {
    const uint32_t label = queue.begin()->second;
    queue.erase(queue.begin());
    Region& small = regions.at(label);
    const uint32_t target = nearest_neighbour(regions, small);
    Region& big = regions.at(target);
    queue.erase({big.pixels, target});
    big.pixels += small.pixels;
    for (std::size_t k = 0; k < big.sums.size(); ++k) big.sums[k] += small.sums[k];
    for (const uint32_t n : small.neighbours) {
      Region& other = regions.at(n);
      other.neighbours.erase(label);
      if (n == target) continue;
      other.neighbours.insert(target);
      big.neighbours.insert(n);
    }
    if (big.pixels < min_size && !big.neighbours.empty()) queue.insert({big.pixels, target});
    regions.erase(label);
    joined[label] = target;
  }

  for (std::size_t p = 0; p < std::size_t{width} * height; ++p)
    for (auto it = joined.find(labels[p]); it != joined.end(); it = joined.find(labels[p]))
      labels[p] = it->second;
  return static_cast<uint32_t>(regions.size());
}

uint32_t relabel_in_raster_order(uint32_t* labels, uint32_t width, uint32_t height) {
  std::map<uint32_t, uint32_t> number;
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t c = 0; c < width; ++c) {
      const uint32_t label = labels[r + std::size_t{height} * c];
      if (label != kNoRegion) number.emplace(label, static_cast<uint32_t>(number.size() + 1));
    }
  for (std::size_t p = 0; p < std::size_t{width} * height; ++p)
    if (labels[p] != kNoRegion) labels[p] = number.at(labels[p]);
  return static_cast<uint32_t>(number.size());
}

}  // namespace kep
