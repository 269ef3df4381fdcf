// The fast merge of small regions and the fast raster-order numbering. The
// merge numbers the regions densely in label order, joins the flat areas
// through the pairs of touching regions, keeps the neighbours in flat
// arrays and the merged regions in a union-find forest, and takes them from
// a queue of buckets by size; its steps and its arithmetic are those of
// the literal code, so the labels are the same bits. What runs on threads
// gives the same result on any number: see each function.
#include "regions/region_merge_fast.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <vector>

#include "base/large_array.h"
#include "base/parallel_for.h"
#include "regions/region_merge_cpu.h"
#include "simd/kernel_record.h"

namespace kep {
namespace {

// No region: a masked pixel's id, the end of a chain.
constexpr uint32_t kNone = kNoRegion;
// Parts of the per-pixel passes hold at least this many pixels.
constexpr std::size_t kMinPixels = std::size_t{1} << 16;
// Rows of region ids made row-major at a time for the raster-order passes.
constexpr uint32_t kRowBlock = 256;

template <typename T>
kep::base::LargeArray<T> array_of(std::size_t count, bool zeroed) {
  kep::base::LargeArray<T> a = kep::base::large_array<T>(count, zeroed);
  if (!a) throw std::bad_alloc();
  return a;
}

// Adds one to a count and returns its value before: an atomic addition when
// several threads update the counts (sums of ones, the same in any order),
// a plain one when a single thread does.
inline uint32_t count_one(uint32_t* x, bool shared) {
  return shared ? __atomic_fetch_add(x, 1u, __ATOMIC_RELAXED) : (*x)++;
}

[[noreturn]] void bad_label() {
  throw std::invalid_argument("a label is neither a pixel index nor kNoRegion");
}

// Columns per part of the column passes, for parts of kMinPixels or more.
std::size_t min_columns(uint32_t H) { return std::max<std::size_t>(1, kMinPixels / std::max(H, 1u)); }

// The regions of a label image numbered 0, 1, ... in ascending label order
// (the lower id is the lower label), with their pixel counts. While the
// merge works, the label array holds every pixel's region id (kNone, equal
// to kNoRegion, for a masked pixel).
struct RegionIndex {
  std::vector<uint32_t> label_of;  // per region: its label
  std::vector<uint32_t> pixels;    // per region: its pixels
  uint32_t size() const { return static_cast<uint32_t>(label_of.size()); }
};

// Counts every label's pixels (the counts are sums of ones: the same in any
// order), numbers the labels in use by parts of the label range, each part
// starting after the labels in use before it, and writes every pixel's
// region id over its label.
RegionIndex index_regions(uint32_t* labels, std::size_t N, unsigned threads) {
  RegionIndex index;
  kep::base::LargeArray<uint32_t> id_of = array_of<uint32_t>(N, true);
  uint32_t* count = id_of.get();
  bool bad = false;
  const bool shared = part_count(N, threads, kMinPixels) > 1;
  parallel_for(threads, N, kMinPixels, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p) {
      const uint32_t label = labels[p];
      if (label == kNoRegion) continue;
      if (label >= N) {
        __atomic_store_n(&bad, true, __ATOMIC_RELAXED);
        continue;
      }
      count_one(count + label, shared);
    }
  });
  if (bad) bad_label();
  std::vector<std::size_t> used(std::max(threads, 1u) + 1, 0);
  const unsigned parts = parallel_parts(threads, N, kMinPixels, [&](unsigned part, std::size_t b,
                                                                     std::size_t e) {
    used[part + 1] = static_cast<std::size_t>(std::count_if(count + b, count + e,
                                                            [](uint32_t n) { return n != 0; }));
  });
  for (unsigned part = 0; part < parts; ++part) used[part + 1] += used[part];
  index.label_of.resize(used[parts]);
  index.pixels.resize(used[parts]);
  parallel_parts(threads, N, kMinPixels, [&](unsigned part, std::size_t b, std::size_t e) {
    uint32_t next = static_cast<uint32_t>(used[part]);
    for (std::size_t label = b; label < e; ++label) {
      if (count[label] == 0) continue;
      index.pixels[next] = count[label];
      index.label_of[next] = static_cast<uint32_t>(label);
      count[label] = next++;
    }
  });
  parallel_for(threads, N, kMinPixels, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p)
      if (labels[p] != kNoRegion) labels[p] = count[labels[p]];
  });
  return index;
}

// Every region's neighbours, each once in ascending order, at
// adjacency[begin[r], end[r]).
struct RegionGraph {
  std::vector<uint32_t> begin, end;
  std::vector<uint32_t> adjacency;
};

// The pairs of touching regions in columns [c0, c1) (each with the pixel on
// its left), a, b, a, b, ...: a pair is noted once per stretch of boundary,
// not where the pixels beside it in the column before (a pair across a row)
// or the row before (across a column) are the same pair.
std::vector<uint32_t> touching_pairs(const uint32_t* ids, uint32_t H, std::size_t c0,
                                     std::size_t c1) {
  std::vector<uint32_t> pairs;
  const uint32_t* before = c0 > 0 ? ids + H * (c0 - 1) : nullptr;
  for (std::size_t c = c0; c < c1; ++c) {
    const uint32_t* column = ids + H * c;
    for (uint32_t r = 0; r < H; ++r) {
      const uint32_t a = column[r];
      if (a == kNone) continue;
      if (r + 1 < H) {
        const uint32_t b = column[r + 1];
        if (b != kNone && b != a && !(before && before[r] == a && before[r + 1] == b)) {
          pairs.push_back(a);
          pairs.push_back(b);
        }
      }
      if (!before) continue;
      const uint32_t left = before[r];
      if (left != kNone && left != a && !(r > 0 && before[r - 1] == left && column[r - 1] == a)) {
        pairs.push_back(left);
        pairs.push_back(a);
      }
    }
    before = column;
  }
  return pairs;
}

// The touching pairs of every part of the columns, a part's on one thread.
using PairsByPart = std::vector<std::vector<uint32_t>>;

PairsByPart pairs_by_part(const uint32_t* ids, uint32_t W, uint32_t H, unsigned threads) {
  PairsByPart pairs(std::max(threads, 1u));
  const unsigned parts = parallel_parts(threads, W, min_columns(H),
                                        [&](unsigned part, std::size_t c0, std::size_t c1) {
                                          pairs[part] = touching_pairs(ids, H, c0, c1);
                                        });
  pairs.resize(parts);
  return pairs;
}

// The graph from the pairs of parts of the columns (a pair of one region
// left out), with the lists of the regions below min_size pixels alone (no
// other region's list is ever read): the lists are filled in any order, then
// sorted and cut to one entry per neighbour, so they are the same on any
// number of threads.
RegionGraph region_graph(const std::vector<uint32_t>& pixels, const PairsByPart& pairs,
                         uint32_t min_size, unsigned threads) {
  const uint32_t R = static_cast<uint32_t>(pixels.size());
  const unsigned parts = static_cast<unsigned>(pairs.size());
  const bool shared = parts > 1;
  auto small = [&](uint32_t r) { return pixels[r] < min_size; };
  RegionGraph graph;
  std::vector<uint32_t> cursor(std::size_t{R} + 1, 0);
  run_parts(parts, [&](unsigned part) {
    const std::vector<uint32_t>& p = pairs[part];
    for (std::size_t i = 0; i < p.size(); i += 2) {
      if (p[i] == p[i + 1]) continue;
      if (small(p[i])) count_one(&cursor[p[i] + 1], shared);
      if (small(p[i + 1])) count_one(&cursor[p[i + 1] + 1], shared);
    }
  });
  for (uint32_t r = 0; r < R; ++r) cursor[r + 1] += cursor[r];
  graph.begin.assign(cursor.begin(), cursor.end() - 1);
  graph.adjacency.resize(cursor[R]);
  run_parts(parts, [&](unsigned part) {
    const std::vector<uint32_t>& p = pairs[part];
    for (std::size_t i = 0; i < p.size(); i += 2) {
      if (p[i] == p[i + 1]) continue;
      if (small(p[i])) graph.adjacency[count_one(&cursor[p[i]], shared)] = p[i + 1];
      if (small(p[i + 1])) graph.adjacency[count_one(&cursor[p[i + 1]], shared)] = p[i];
    }
  });
  graph.end.resize(R);
  parallel_for(threads, R, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      uint32_t* first = graph.adjacency.data() + graph.begin[r];
      uint32_t* last = graph.adjacency.data() + cursor[r];
      std::sort(first, last);
      graph.end[r] = static_cast<uint32_t>(std::unique(first, last) - graph.adjacency.data());
    }
  });
  return graph;
}

// Region-major records of the regions' samples, 2 * bands + 2 doubles a
// region: its pixels so far (as a double), its band sums (the samples added
// in raster order), its first pixel's samples, and 1 once a pixel has
// differed from those (0 while it is flat). What a pixel updates is in one
// place.
struct RegionRecords {
  std::size_t bands = 0, stride = 0;
  std::vector<double> data;
  double* at(std::size_t r) { return &data[r * stride]; }
  const double* at(std::size_t r) const { return &data[r * stride]; }
  bool flat(std::size_t r) const { return at(r)[2 * bands + 1] == 0; }
};

// Adds one pixel's samples (values[k * stride], band k) to its region's
// record.
inline void add_pixel(double* record, const double* values, std::size_t stride, std::size_t B) {
  double* first = record + 1 + B;
  if (record[0] == 0)
    for (std::size_t k = 0; k < B; ++k) first[k] = values[k * stride];
  record[0] += 1;
  for (std::size_t k = 0; k < B; ++k) record[1 + k] += values[k * stride];
  double& mixed = record[1 + 2 * B];
  if (mixed == 0)
    for (std::size_t k = 0; k < B; ++k)
      if (!(first[k] == values[k * stride])) mixed = 1;
}

// Copies rows [y0, y0 + block) of the column-major region ids to ids, row
// by row, a few columns at a time so that both sides stay in the caches.
void rows_of_ids(const uint32_t* region_ids, uint32_t W, uint32_t H, uint32_t y0, uint32_t block,
                 uint32_t* ids, unsigned threads) {
  constexpr std::size_t kColumns = 16;
  parallel_for(threads, W, std::max<std::size_t>(kColumns, kMinPixels / block),
               [&](std::size_t c0, std::size_t c1) {
                 for (std::size_t cb = c0; cb < c1; cb += kColumns) {
                   const std::size_t ce = std::min(c1, cb + kColumns);
                   for (uint32_t y = 0; y < block; ++y)
                     for (std::size_t c = cb; c < ce; ++c)
                       ids[std::size_t{y} * W + c] = region_ids[H * c + y0 + y];
                 }
               });
}

// The regions' records. The regions are shared out among the threads by
// ranges of ids, each thread taking every pixel of its regions in raster
// order: a region's sums are added in the literal order, and its first
// pixel is the literal one, whichever thread holds it.
RegionRecords region_records(uint32_t R, const uint32_t* region_ids, uint32_t W, uint32_t H,
                             const SampleRows& samples, unsigned threads) {
  const std::size_t B = samples.bands;
  RegionRecords records{B, 2 * B + 2, std::vector<double>(R * (2 * B + 2), 0.0)};
  const unsigned owners = part_count(R, threads, 1024);
  std::vector<uint32_t> ids(std::size_t{W} * std::min(kRowBlock, H));
  for (uint32_t row0 = 0; row0 < H; row0 += samples.strip_rows) {
    const uint32_t rows = std::min(samples.strip_rows, H - row0);
    const SampleStrip strip = samples.read(row0, rows);
    for (uint32_t y0 = 0; y0 < rows; y0 += kRowBlock) {
      const uint32_t block = std::min(kRowBlock, rows - y0);
      rows_of_ids(region_ids, W, H, row0 + y0, block, ids.data(), threads);
      const std::size_t count = std::size_t{block} * W;
      const double* values = strip.data + std::size_t{y0} * W;
      run_parts(owners, [&](unsigned owner) {
        const uint32_t lo = static_cast<uint32_t>(part_begin(R, owners, owner));
        const uint32_t span = static_cast<uint32_t>(part_begin(R, owners, owner + 1)) - lo;
        for (std::size_t i = 0; i < count; ++i) {
          const uint32_t id = ids[i];
          if (id - lo >= span) continue;  // another's, or masked (kNone)
          add_pixel(records.at(id), values + i, strip.band_stride, B);
        }
      });
    }
  }
  return records;
}

// Regions by (pixels, id), the smallest first, for a use where every key
// put in comes after the last one taken: a bucket of ids per size, sorted
// when its turn comes.
class SizeQueue {
 public:
  void put(uint32_t pixels, uint32_t id) { buckets_[pixels].push_back(id); }
  // Calls take(pixels, id) for every entry in order, entries put meanwhile
  // included, and ahead(id, stage) for the entries to come: stage 0 for the
  // one kAhead entries on, 1 for half as far, 2 for a quarter.
  template <typename Take, typename Ahead>
  void drain(Take&& take, Ahead&& ahead) {
    while (!buckets_.empty()) {
      const auto bucket = buckets_.begin();
      std::vector<uint32_t>& ids = bucket->second;
      std::sort(ids.begin(), ids.end());
      const std::size_t n = ids.size();  // puts go to later buckets
      for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) ahead(ids[i + kAhead], 0);
        if (i + kAhead / 2 < n) ahead(ids[i + kAhead / 2], 1);
        if (i + kAhead / 4 < n) ahead(ids[i + kAhead / 4], 2);
        take(bucket->first, ids[i]);
      }
      buckets_.erase(bucket);
    }
  }

  static constexpr std::size_t kAhead = 16;

 private:
  std::map<uint32_t, std::vector<uint32_t>> buckets_;
};

// The root of x in a union-find forest (parent[x] == x at a root), halving
// the path on the way.
uint32_t find_root(std::vector<uint32_t>& parent, uint32_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// The merge proper: a union-find forest over the regions (a merged region
// points at the one it joined) and, per region, a chain of segments of
// neighbour entries, the regions they name found through the forest.
class Merger {
 public:
  // area: per region, the flat area it joined (join_flat_areas), or itself.
  Merger(std::vector<uint32_t>&& pixels, std::vector<uint32_t>&& area, RegionGraph&& graph,
         RegionRecords&& records)
      : pixels_(std::move(pixels)),
        adjacency_(std::move(graph.adjacency)),
        records_(std::move(records.data)),
        bands_(records.bands),
        stride_(records.stride),
        parent_(std::move(area)),
        tail_(pixels_.size()),
        segments_(pixels_.size()) {
    for (uint32_t r = 0; r < pixels_.size(); ++r) {
      tail_[r] = r;
      segments_[r] = {graph.begin[r], graph.end[r], kNone};
    }
  }

  // Merges while a region below min_size has a neighbour; returns the merges.
  // A merge makes the region joined larger than the one taken, so every key
  // put in comes after it (SizeQueue's condition).
  uint32_t run(uint32_t min_size) {
    SizeQueue queue;
    for (uint32_t r = 0; r < pixels_.size(); ++r)
      if (pixels_[r] < min_size && segments_[r].end > segments_[r].begin) queue.put(pixels_[r], r);
    uint32_t merges = 0;
    queue.drain(
        [&](uint32_t pixels, uint32_t a) {
          // An entry left from before the region grew or merged away.
          if (parent_[a] != a || pixels_[a] != pixels) return;
          gather_neighbours(a);
          if (neighbours_.empty()) return;  // it has none, nor ever will
          const uint32_t b = nearest(a);
          join(a, b, min_size);
          ++merges;
          if (pixels_[b] < min_size) queue.put(pixels_[b], b);
        },
        [&](uint32_t a, int stage) { prefetch(a, stage); });
    return merges;
  }

  // The region a region ended in.
  uint32_t find(uint32_t x) { return find_root(parent_, x); }

 private:
  struct Segment {
    uint32_t begin, end, next;
  };

  // Asks for what taking region a soon will read, in three steps as each
  // step's addresses come from the one before: its entries, its first
  // segment of neighbours, and those neighbours' entries. The regions are
  // taken in a sweep over the image, and without this every region's data
  // is a miss of the caches by the time it is read.
  void prefetch(uint32_t a, int stage) const {
    if (stage == 0) {
      __builtin_prefetch(&parent_[a]);
      __builtin_prefetch(&pixels_[a]);
      __builtin_prefetch(&segments_[a]);
      __builtin_prefetch(&records_[a * stride_]);
    } else if (stage == 1) {
      __builtin_prefetch(&adjacency_[segments_[a].begin]);
    } else {
      for (uint32_t i = segments_[a].begin; i < segments_[a].end; ++i) {
        __builtin_prefetch(&parent_[adjacency_[i]]);
        __builtin_prefetch(&records_[adjacency_[i] * stride_]);
      }
    }
  }

  // Puts the regions a touches in neighbours_, each once, ascending.
  void gather_neighbours(uint32_t a) {
    neighbours_.clear();
    for (uint32_t s = a; s != kNone; s = segments_[s].next)
      for (uint32_t i = segments_[s].begin; i < segments_[s].end; ++i) {
        const uint32_t n = find(adjacency_[i]);
        if (n != a) neighbours_.push_back(n);
      }
    std::sort(neighbours_.begin(), neighbours_.end());
    neighbours_.erase(std::unique(neighbours_.begin(), neighbours_.end()), neighbours_.end());
  }

  // The squared distance between a's mean (means_) and b's, as the
  // literal code computes it.
  double mean_distance(uint32_t b) const {
    const double* rb = &records_[b * stride_];
    double d = 0;
    for (std::size_t k = 1; k <= bands_; ++k) {
      const double diff = means_[k] - rb[k] / rb[0];
      d += diff * diff;
    }
    return std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
  }

  // The neighbour of a with the nearest mean, the lower among equals.
  uint32_t nearest(uint32_t a) {
    const double* ra = &records_[a * stride_];
    means_.resize(bands_ + 1);
    for (std::size_t k = 1; k <= bands_; ++k) means_[k] = ra[k] / ra[0];
    uint32_t best = neighbours_[0];
    double best_d = mean_distance(best);
    for (std::size_t i = 1; i < neighbours_.size(); ++i) {
      const double d = mean_distance(neighbours_[i]);
      if (d < best_d) {
        best = neighbours_[i];
        best_d = d;
      }
    }
    return best;
  }

  // a joins b: b takes its pixels, sums and neighbours (other than b; only
  // while it is below min_size, as a larger one's are never read).
  void join(uint32_t a, uint32_t b, uint32_t min_size) {
    parent_[a] = b;
    pixels_[b] += pixels_[a];
    double* ra = &records_[a * stride_];
    double* rb = &records_[b * stride_];
    rb[0] = pixels_[b];
    for (std::size_t k = 1; k <= bands_; ++k) rb[k] += ra[k];
    if (pixels_[b] >= min_size) return;
    const uint32_t begin = static_cast<uint32_t>(adjacency_.size());
    for (const uint32_t n : neighbours_)
      if (n != b) adjacency_.push_back(n);
    if (adjacency_.size() == begin) return;
    const uint32_t s = static_cast<uint32_t>(segments_.size());
    segments_.push_back({begin, static_cast<uint32_t>(adjacency_.size()), kNone});
    segments_[tail_[b]].next = s;
    tail_[b] = s;
  }

  std::vector<uint32_t> pixels_;
  std::vector<uint32_t> adjacency_;
  std::vector<double> records_;  // RegionRecords' data
  std::size_t bands_, stride_;
  std::vector<uint32_t> parent_;
  std::vector<uint32_t> tail_;  // per region, the last segment of its chain (the first is its own)
  std::vector<Segment> segments_;
  std::vector<uint32_t> neighbours_;
  std::vector<double> means_;  // per band (from 1), the mean of the region being taken
};

// Whether regions a and b are both flat at the same samples.
bool flat_alike(const RegionRecords& records, uint32_t a, uint32_t b) {
  if (!records.flat(a) || !records.flat(b)) return false;
  const double* fa = records.at(a) + 1 + records.bands;
  const double* fb = records.at(b) + 1 + records.bands;
  for (std::size_t k = 0; k < records.bands; ++k)
    if (!(fa[k] == fb[k])) return false;
  return true;
}

// The touching pairs that are both flat at the same samples, found part by
// part (in any order: only the areas they link matter). A byte per region
// says which are flat, so that most pairs need no records read.
std::vector<uint32_t> flat_pairs(const PairsByPart& pairs, const RegionRecords& records,
                                 unsigned threads) {
  const std::size_t R = records.data.size() / records.stride;
  std::vector<uint8_t> flat(R);
  parallel_for(threads, R, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) flat[r] = records.flat(r);
  });
  std::vector<std::vector<uint32_t>> found(pairs.size());
  run_parts(static_cast<unsigned>(pairs.size()), [&](unsigned part) {
    const std::vector<uint32_t>& p = pairs[part];
    for (std::size_t i = 0; i < p.size(); i += 2)
      if (flat[p[i]] && flat[p[i + 1]] && flat_alike(records, p[i], p[i + 1]))
        found[part].insert(found[part].end(), {p[i], p[i + 1]});
  });
  std::vector<uint32_t> all;
  for (const std::vector<uint32_t>& f : found) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// Per region, the region of its flat area that keeps it: the largest (the
// lower id among equals). Two sets of the forest join under the better of
// their roots, so a root is its set's best region in any order of the pairs.
// Sets joins to the number of regions joined.
std::vector<uint32_t> flat_areas(const std::vector<uint32_t>& flat,
                                 const std::vector<uint32_t>& pixels, uint32_t& joins) {
  std::vector<uint32_t> area(pixels.size());
  for (uint32_t r = 0; r < area.size(); ++r) area[r] = r;
  auto better = [&](uint32_t a, uint32_t b) {
    return pixels[a] > pixels[b] || (pixels[a] == pixels[b] && a < b);
  };
  joins = 0;
  if (flat.empty()) return area;
  for (std::size_t i = 0; i < flat.size(); i += 2) {
    const uint32_t a = find_root(area, flat[i]), b = find_root(area, flat[i + 1]);
    if (a == b) continue;
    if (better(a, b))
      area[b] = a;
    else
      area[a] = b;
    ++joins;
  }
  for (uint32_t r = 0; r < area.size(); ++r) area[r] = find_root(area, r);
  return area;
}

// Joins the flat areas before the merge (region_merge_cpu.h): the region
// that keeps an area takes its pixels and its sums, those of its regions
// added in id order to the first's, and every pair names the areas it
// joins. Returns per region the region that keeps its area; sets joins to
// the number of regions joined.
std::vector<uint32_t> join_flat_areas(PairsByPart& pairs, std::vector<uint32_t>& pixels,
                                      RegionRecords& records, unsigned threads, uint32_t& joins) {
  std::vector<uint32_t> area = flat_areas(flat_pairs(pairs, records, threads), pixels, joins);
  if (joins == 0) return area;
  const std::size_t R = pixels.size(), B = records.bands;
  std::vector<uint32_t> first(R, kNone);  // per area, its first region, holding the sums meanwhile
  for (uint32_t r = 0; r < R; ++r) {
    const uint32_t a = area[r];
    if (r != a) pixels[a] += pixels[r];
    if (first[a] == kNone) {
      first[a] = r;
      continue;
    }
    for (std::size_t k = 1; k <= B; ++k) records.at(first[a])[k] += records.at(r)[k];
  }
  for (uint32_t a = 0; a < R; ++a) {
    if (area[a] != a) continue;
    if (first[a] != a) std::copy_n(records.at(first[a]) + 1, B, records.at(a) + 1);
    records.at(a)[0] = pixels[a];
  }
  run_parts(static_cast<unsigned>(pairs.size()), [&](unsigned part) {
    for (uint32_t& r : pairs[part]) r = area[r];
  });
  return area;
}

// Writes over every pixel's region id the label of its region.
void write_labels(uint32_t* ids, std::size_t N, const std::vector<uint32_t>& label_of,
                  unsigned threads) {
  parallel_for(threads, N, kMinPixels, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p)
      if (ids[p] != kNone) ids[p] = label_of[ids[p]];
  });
}

// The merge on ids written over the labels (see RegionIndex), which become
// labels again however it ends.
uint32_t merge_fast(uint32_t* labels, uint32_t W, uint32_t H, const SampleRows& samples,
                    uint32_t min_size, unsigned threads) {
  const std::size_t N = std::size_t{W} * H;
  const RegionIndex index = index_regions(labels, N, threads);
  const uint32_t R = index.size();
  std::vector<uint32_t> final_label;
  uint32_t merges = 0;
  try {
    final_label = index.label_of;
    PairsByPart pairs = min_size > 1 ? pairs_by_part(labels, W, H, threads) : PairsByPart();
    const bool touching = std::any_of(pairs.begin(), pairs.end(),
                                      [](const std::vector<uint32_t>& p) { return !p.empty(); });
    if (touching) {
      RegionRecords records = region_records(R, labels, W, H, samples, threads);
      std::vector<uint32_t> pixels = index.pixels;
      uint32_t joins = 0;
      std::vector<uint32_t> area = join_flat_areas(pairs, pixels, records, threads, joins);
      RegionGraph graph = region_graph(pixels, pairs, min_size, threads);
      pairs.clear();
      Merger merger(std::move(pixels), std::move(area), std::move(graph), std::move(records));
      merges = joins + merger.run(min_size);
      for (uint32_t r = 0; r < R; ++r) final_label[r] = index.label_of[merger.find(r)];
    }
  } catch (...) {
    final_label = index.label_of;
    write_labels(labels, N, final_label, threads);
    throw;
  }
  write_labels(labels, N, final_label, threads);
  return R - merges;
}

// The raster-order numbering: each label's first raster position (the
// least r*W + c of its pixels: a minimum, the same in any order), those
// positions marked, then numbered in raster order by parts of the image,
// each part starting after the marks before it.
uint32_t relabel_fast(uint32_t* labels, uint32_t W, uint32_t H, unsigned threads) {
  const std::size_t N = std::size_t{W} * H;
  kep::base::LargeArray<uint32_t> first = array_of<uint32_t>(N, false);
  parallel_for(threads, N, kMinPixels, [&](std::size_t b, std::size_t e) {
    std::fill(first.get() + b, first.get() + e, kNone);
  });
  bool bad = false;
  const bool shared = part_count(W, threads, min_columns(H)) > 1;
  parallel_for(threads, W, min_columns(H), [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c)
      for (uint32_t r = 0; r < H; ++r) {
        const uint32_t label = labels[r + H * c];
        if (label == kNoRegion) continue;
        if (label >= N) {
          __atomic_store_n(&bad, true, __ATOMIC_RELAXED);
          continue;
        }
        const uint32_t position = static_cast<uint32_t>(r * std::size_t{W} + c);
        if (!shared) {
          first[label] = std::min(first[label], position);
          continue;
        }
        uint32_t seen = __atomic_load_n(&first[label], __ATOMIC_RELAXED);
        while (position < seen && !__atomic_compare_exchange_n(&first[label], &seen, position, true,
                                                               __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
      }
  });
  if (bad) bad_label();
  kep::base::LargeArray<uint8_t> starts = array_of<uint8_t>(N, true);
  parallel_for(threads, N, kMinPixels, [&](std::size_t b, std::size_t e) {
    for (std::size_t label = b; label < e; ++label)
      if (first[label] != kNone) starts[first[label]] = 1;
  });
  std::vector<uint32_t> before(std::max(threads, 1u) + 1, 0);
  const unsigned parts = parallel_parts(threads, N, kMinPixels, [&](unsigned part, std::size_t b,
                                                                     std::size_t e) {
    before[part + 1] = static_cast<uint32_t>(std::count(starts.get() + b, starts.get() + e, 1));
  });
  for (unsigned part = 0; part < parts; ++part) before[part + 1] += before[part];
  // first[] becomes the number of each label, found at its first position.
  parallel_parts(threads, N, kMinPixels, [&](unsigned part, std::size_t b, std::size_t e) {
    uint32_t number = before[part];
    for (std::size_t position = b; position < e; ++position)
      if (starts[position]) first[labels[position / W + H * (position % W)]] = ++number;
  });
  parallel_for(threads, N, kMinPixels, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p)
      if (labels[p] != kNoRegion) labels[p] = first[labels[p]];
  });
  return before[parts];
}

}  // namespace

uint32_t merge_small_regions(const Execution& execution, uint32_t* labels, uint32_t width,
                             uint32_t height, const SampleRows& samples, uint32_t min_size) {
  if (on_literal_path(execution, Kernel::kRegionMerge))
    return merge_small_regions(labels, width, height, samples, min_size);
  return merge_fast(labels, width, height, samples, min_size, execution.threads);
}

uint32_t relabel_in_raster_order(const Execution& execution, uint32_t* labels, uint32_t width,
                                 uint32_t height) {
  if (on_literal_path(execution, Kernel::kRelabel))
    return relabel_in_raster_order(labels, width, height);
  return relabel_fast(labels, width, height, execution.threads);
}

}  // namespace kep
