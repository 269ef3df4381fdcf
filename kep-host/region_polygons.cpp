#include "region_polygons.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async_task.h"
#include "base/parallel_for.h"
#include "failures.h"
#include "labels_writer.h"
#include "little_endian.h"

namespace kep_host {
namespace {

// Rows of a strip one thread cuts into runs at least.
constexpr std::size_t kMinRowsPerPart = 8;

// A region still open: its runs so far, its last row, whether a masked
// pixel lies near one of its pixels.
struct OpenRegion {
  uint64_t label = 0;
  std::vector<RegionRun> runs;
  uint32_t last_row = 0;
  bool near_mask = false;
};

// A run of a strip with its label, for the thread that keeps its region.
struct LabelledRun {
  uint64_t label;
  RegionRun run;
  bool near_mask;
};

// The thread of `owners` that keeps the region of label.
unsigned owner_of(uint64_t label, unsigned owners) {
  return static_cast<unsigned>(((label * 0x9E3779B97F4A7C15ull) >> 32) % owners);
}

// The rows [first(), end()) of labels held, row-major, with per row its
// count of masked pixels and, where it has any, their running count along
// the row; rows are read in order and dropped from the front.
class LabelWindow {
 public:
  LabelWindow(LabelRows& labels, uint64_t nodata)
      : labels_(labels), W_(labels.width()), nodata_(nodata) {}
  uint32_t first() const { return first_; }
  uint32_t end() const { return end_; }
  const uint64_t* row(uint32_t r) const {
    return labels_buffer_.data() + std::size_t{r - first_} * W_;
  }
  // Whether row r has a masked pixel in the columns [c0, c1) (clipped).
  bool masked(uint32_t r, int64_t c0, int64_t c1) const {
    if (masked_[r - first_] == 0) return false;
    const uint32_t* count = counts_.data() + std::size_t{r - first_} * (W_ + 1);
    const auto a = static_cast<std::size_t>(std::max<int64_t>(c0, 0));
    const auto b = static_cast<std::size_t>(std::min<int64_t>(c1, W_));
    return a < b && count[b] != count[a];
  }
  bool has_masked(uint32_t r) const { return masked_[r - first_] != 0; }

  // Drops the rows before keep, then reads up to row end (excluded).
  void advance(uint32_t keep, uint32_t end, unsigned threads) {
    const std::size_t kept = end_ - std::min(keep, end_);
    const std::size_t drop = end_ - kept - first_;
    if (kept != 0) {  // the buffers are empty before the first read
      std::memmove(labels_buffer_.data(), labels_buffer_.data() + drop * W_,
                   kept * W_ * sizeof(uint64_t));
      std::memmove(counts_.data(), counts_.data() + drop * (W_ + 1),
                   kept * (W_ + 1) * sizeof(uint32_t));
      std::memmove(masked_.data(), masked_.data() + drop, kept * sizeof(uint32_t));
    }
    first_ = end_ - static_cast<uint32_t>(kept);
    const std::size_t rows = std::size_t{end} - first_;
    labels_buffer_.resize(rows * W_);
    counts_.resize(rows * (W_ + 1));
    masked_.resize(rows);
    const uint32_t y0 = end_;
    if (end > y0) labels_.read(y0, end - y0, labels_buffer_.data() + std::size_t{y0 - first_} * W_);
    end_ = end;
    kep::parallel_for(threads, end - y0, kMinRowsPerPart, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) count_masked(y0 + static_cast<uint32_t>(i));
    });
  }

 private:
  void count_masked(uint32_t r) {
    const uint64_t* labels = row(r);
    uint32_t* count = counts_.data() + std::size_t{r - first_} * (W_ + 1);
    uint32_t n = 0;
    for (uint32_t c = 0; c < W_; ++c) n += labels[c] == nodata_;
    masked_[r - first_] = n;
    if (n == 0) return;
    count[0] = 0;
    for (uint32_t c = 0; c < W_; ++c) count[c + 1] = count[c] + (labels[c] == nodata_);
  }

  LabelRows& labels_;
  const uint32_t W_;
  const uint64_t nodata_;
  uint32_t first_ = 0, end_ = 0;
  std::vector<uint64_t> labels_buffer_;
  std::vector<uint32_t> counts_;  // W + 1 per row
  std::vector<uint32_t> masked_;  // per row
};

// A region closed in a strip, traced.
struct ClosedRegion {
  uint64_t label;
  RegionRings rings;
};

constexpr unsigned kBuffers = kRegionBatchBuffers;

// A region's runs gathered above this are let go once it is traced, so
// that a place once holding a large region does not keep its memory.
constexpr std::size_t kKeptRuns = 4096;

// The regions one thread keeps: those open, in places reused as regions
// close and found by label in an open-addressing table (linear probing,
// a place freed by shifting back the labels after it), with their sums by
// place; those closed in the strip, traced, with their rows, their rings'
// memory reused.
class OwnedRegions {
 public:
  OwnedRegions(const RegionTable& frame, const PixelAreas& areas)
      : sums_(frame.band_names.size(), areas), rows_{frame, frame, frame} {}

  // The place of the open region of label, a new one if none.
  uint32_t place(uint64_t label) {
    if ((count_ + 1) * 2 > keys_.size()) grow();
    std::size_t i = slot(label);
    while (places_[i] != kFree && keys_[i] != label) i = (i + 1) & mask_;
    if (places_[i] == kFree) {
      if (free_.empty()) {
        free_.push_back(static_cast<uint32_t>(open_.size()));
        open_.emplace_back();
        sums_.grow(open_.size());
      }
      keys_[i] = label;
      places_[i] = free_.back();
      free_.pop_back();
      open_[places_[i]].label = label;
      ++count_;
    }
    return places_[i];
  }
  OpenRegion& open(uint32_t place) { return open_[place]; }

  // Adds the run of region `place`, its pixels' samples at samples[k *
  // band_stride + column] for band k, to the region's runs and sums.
  void add(uint32_t place, const RegionRun& run, const double* samples, std::size_t band_stride) {
    open_[place].runs.push_back(run);
    for (uint32_t c = run.begin; c < run.end; ++c)
      sums_.add(place, samples + c, band_stride, run.row, c);
  }

  // Traces the regions is_closed(region) says are, with their rows, into
  // buffer (one of kBuffers, so that one is written and one gathered while
  // the next fills), and lets
  // them go; they are closed(buffer, k) with row k of rows(buffer) for k
  // below closed_count(buffer) until the next call for that buffer.
  template <class IsClosed>
  void close(unsigned buffer, const IsClosed& is_closed) {
    std::vector<ClosedRegion>& closed = closed_[buffer];
    std::size_t& closed_count = closed_count_[buffer];
    RegionTable& rows = rows_[buffer];
    closed_count = 0;
    for (std::size_t at = 0; at < open_.size(); ++at) {
      OpenRegion& region = open_[at];
      if (region.runs.empty() || !is_closed(region)) continue;
      if (closed_count == closed.size()) closed.emplace_back();
      if (closed_count >= rows.labels.size()) resize_rows(rows, closed_count * 2 + 16);
      ClosedRegion& done = closed[closed_count];
      done.label = region.label;
      tracer_.trace(region.runs, done.rings);
      rows.labels[closed_count] = region.label;
      sums_.finish(rows, closed_count, at);
      ++closed_count;
      sums_.clear(at);
      region.runs.clear();
      if (region.runs.capacity() > kKeptRuns) region.runs.shrink_to_fit();
      region.near_mask = false;
      erase(region.label);
      free_.push_back(static_cast<uint32_t>(at));
    }
  }
  // Lets go of every region's memory.
  void release() {
    std::vector<OpenRegion>().swap(open_);
    for (std::vector<ClosedRegion>& closed : closed_) std::vector<ClosedRegion>().swap(closed);
  }
  const ClosedRegion& closed(unsigned buffer, std::size_t k) const { return closed_[buffer][k]; }
  const RegionTable& rows(unsigned buffer) const { return rows_[buffer]; }
  std::size_t closed_count(unsigned buffer) const { return closed_count_[buffer]; }

 private:
  static constexpr uint32_t kFree = ~0u;
  std::size_t slot(uint64_t label) const {
    return static_cast<std::size_t>((label * 0x9E3779B97F4A7C15ull) >> 24) & mask_;
  }
  void grow() {
    std::vector<uint64_t> keys = std::move(keys_);
    std::vector<uint32_t> places = std::move(places_);
    const std::size_t size = std::max<std::size_t>(256, keys.size() * 2);
    keys_.assign(size, 0);
    places_.assign(size, kFree);
    mask_ = size - 1;
    for (std::size_t j = 0; j < keys.size(); ++j)
      if (places[j] != kFree) {
        std::size_t i = slot(keys[j]);
        while (places_[i] != kFree) i = (i + 1) & mask_;
        keys_[i] = keys[j];
        places_[i] = places[j];
      }
  }
  void erase(uint64_t label) {
    std::size_t i = slot(label);
    while (keys_[i] != label || places_[i] == kFree) i = (i + 1) & mask_;
    // Each label after it in its cluster moves back if its own slot allows.
    for (std::size_t j = (i + 1) & mask_; places_[j] != kFree; j = (j + 1) & mask_) {
      const std::size_t home = slot(keys_[j]);
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        keys_[i] = keys_[j];
        places_[i] = places_[j];
        i = j;
      }
    }
    places_[i] = kFree;
    --count_;
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> places_;  // per slot, the region's place in open_, or kFree
  std::size_t mask_ = 0, count_ = 0;
  std::vector<OpenRegion> open_;
  RegionSums sums_;               // by place
  std::vector<uint32_t> free_;  // places without a region
  std::vector<ClosedRegion> closed_[kBuffers];
  RegionTable rows_[kBuffers];  // per buffer, the closed regions' rows
  std::size_t closed_count_[kBuffers] = {};
  RegionTracer tracer_;
};

// The labels of the regions handed over: a bit per label value, in pages
// of 4096 labels made as labels are met.
class MetLabels {
 public:
  // Marks label; whether it was marked already.
  bool mark(uint64_t label) {
    // Labels come by ascending label in a batch: mostly the page before.
    if (!page_ || label / kPageLabels != page_number_) {
      page_number_ = label / kPageLabels;
      page_ = &pages_[page_number_];
    }
    uint64_t& word = (*page_)[label % kPageLabels / 64];
    const uint64_t bit = uint64_t{1} << (label % 64);
    const bool was = (word & bit) != 0;
    word |= bit;
    return was;
  }

 private:
  static constexpr std::size_t kPageLabels = 4096, kWords = kPageLabels / 64;
  std::unordered_map<uint64_t, std::array<uint64_t, kWords>> pages_;
  std::array<uint64_t, kWords>* page_ = nullptr;  // of page_number_
  uint64_t page_number_ = 0;
};

}  // namespace

uint32_t region_reach(double tau) {
  const double steps = std::isfinite(tau) ? std::max(std::floor(tau), 1.0) : 1.0;
  return static_cast<uint32_t>(std::min(steps, 4.0e9)) + 1;
}

RegionPolygons::RegionPolygons(LabelRows& labels, const Georeference& georeference, uint32_t reach,
                               unsigned threads, std::size_t strip_bytes, RegionSamples* samples)
    : labels_(labels),
      samples_(samples),
      areas_(georeference, labels.height()),
      frame_(region_frame(labels.wide(), georeference, areas_,
                          samples ? samples->band_names() : std::vector<std::string>())),
      reach_(std::max(reach, 1u)),
      threads_(std::max(threads, 1u)),
      strip_bytes_(strip_bytes) {
  if (georeference.has_geotransform) transform_ = georeference.geotransform;
}

void RegionPolygons::trace(
    const std::function<void(const RegionTable&, std::size_t, const RegionRings&)>& write) {
  trace_batches([&](const RegionBatch& regions) {
    for (std::size_t r = 0; r < regions.rings.size(); ++r)
      write(regions.table, r, *regions.rings[r]);
  });
}

void RegionPolygons::trace_batches(const std::function<void(const RegionBatch&)>& write,
                                   const std::function<void(const RegionBatch&)>& prepare) {
  const uint32_t W = labels_.width(), H = labels_.height();
  const uint64_t nodata = labels_.wide() ? kNoDataLabel64 : kNoDataLabel;
  if (W == 0 || H == 0) return;
  // Masked pixels this near a region's may join it to a later row.
  const uint32_t radius = reach_ - 1;
  const uint32_t strip = static_cast<uint32_t>(
      std::clamp<std::size_t>(strip_bytes_ / (std::size_t{W} * sizeof(uint64_t)), 1, H));
  // The strips are taken on all threads but one, which hands the regions over.
  const unsigned workers = std::max(threads_ - 1, 1u);
  const unsigned owners = workers;
  std::vector<OwnedRegions> owned;
  owned.reserve(owners);
  for (unsigned o = 0; o < owners; ++o) owned.emplace_back(frame_, areas_);
  MetLabels met;
  LabelWindow window(labels_, nodata);
  // The bands' samples of the rows runs are taken from, band-major: a
  // strip's, and the last strip's reach further, to the last row.
  const std::size_t B = frame_.band_names.size();
  const std::size_t sample_rows = std::min<std::size_t>(H, std::size_t{strip} + radius);
  std::vector<double> samples(B ? std::size_t{W} * sample_rows * B : 0);
  // Per buffer, the regions closed into it by ascending label.
  RegionBatch batches[kBuffers] = {{frame_, {}, 0}, {frame_, {}, 1}, {frame_, {}, 2}};
  std::vector<std::pair<uint64_t, std::pair<uint32_t, uint32_t>>> closed;  // label, owner, k
  // The regions the owners closed into buffer gathered into its batch.
  const auto gather = [&](unsigned buffer) {
    closed.clear();
    for (unsigned o = 0; o < owners; ++o)
      for (std::size_t k = 0; k < owned[o].closed_count(buffer); ++k)
        closed.push_back({owned[o].closed(buffer, k).label, {o, static_cast<uint32_t>(k)}});
    std::sort(closed.begin(), closed.end());
    RegionBatch& batch = batches[buffer];
    resize_rows(batch.table, closed.size());
    batch.rings.clear();
    for (std::size_t i = 0; i < closed.size(); ++i) {
      const auto [o, k] = closed[i].second;
      // A region comes back only where the labels break the reach.
      if (met.mark(closed[i].first))
        throw Failure("cannot trace the regions: region " + std::to_string(closed[i].first) +
                      " has pixels more than the reach beyond its others");
      copy_row(batch.table, i, owned[o].rows(buffer), k);
      batch.rings.push_back(&owned[o].closed(buffer, k).rings);
    }
    if (prepare && !closed.empty()) prepare(batch);
  };
  // Per part of a strip's rows i and owner o, at i * owners + o: the part's runs that o keeps.
  std::vector<std::vector<LabelledRun>> runs;
  // The last row ending `reach_` rows without a masked pixel, if any.
  int64_t clear_end = -1;
  uint32_t clear_rows = 0;

  // Reads the strip from row P, cuts it into runs, sums their samples,
  // closes the regions it can into buffer; returns the row the next strip
  // starts at.
  const auto take_strip = [&](uint32_t P, unsigned buffer) -> uint32_t {
    // Runs are taken from rows [P, next), the window holding the rows
    // within radius of them.
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(H, uint64_t{P} + strip + radius));
    window.advance(P >= radius ? P - radius : 0, end, workers);
    const uint32_t next = end == H ? H : end - radius;
    const std::size_t band_stride = std::size_t{W} * (next - P);
    if (B) samples_->read(P, next - P, samples.data(), band_stride);
    for (uint32_t r = P; r < next; ++r) {
      clear_rows = window.has_masked(r) ? 0 : clear_rows + 1;
      if (clear_rows >= reach_) clear_end = r;
    }
    // The strip's runs, cut on the threads by rows, each for its owner.
    const unsigned parts = kep::part_count(next - P, workers, kMinRowsPerPart);
    if (runs.size() < std::size_t{parts} * owners) runs.resize(std::size_t{parts} * owners);
    kep::run_parts(parts, [&](unsigned i) {
      for (unsigned o = 0; o < owners; ++o) runs[std::size_t{i} * owners + o].clear();
      const auto r0 = static_cast<uint32_t>(P + kep::part_begin(next - P, parts, i));
      const auto r1 = static_cast<uint32_t>(P + kep::part_begin(next - P, parts, i + 1));
      const int64_t lo = int64_t{0}, hi = int64_t{H} - 1;
      for (uint32_t r = r0; r < r1; ++r) {
        const uint64_t* labels = window.row(r);
        for (uint32_t c = 0; c < W;) {
          const uint64_t label = labels[c];
          uint32_t e = c + 1;
          while (e < W && labels[e] == label) ++e;
          if (label != nodata) {
            bool near = false;
            for (int64_t y = std::max(lo, int64_t{r} - radius);
                 y <= std::min(hi, int64_t{r} + radius) && !near; ++y)
              near =
                  window.masked(static_cast<uint32_t>(y), int64_t{c} - radius, int64_t{e} + radius);
            runs[std::size_t{i} * owners + owner_of(label, owners)].push_back(
                {label, {r, c, e}, near});
          }
          c = e;
        }
      }
    });

    // Each owner adds its runs in row order and traces the regions it closes.
    const uint32_t last = next - 1;
    kep::run_parts(owners, [&](unsigned o) {
      OwnedRegions& regions = owned[o];
      for (unsigned i = 0; i < parts; ++i)
        for (const LabelledRun& run : runs[std::size_t{i} * owners + o]) {
          const uint32_t place = regions.place(run.label);
          regions.add(place, run.run,
                      samples.data() + std::size_t{run.run.row - P} * W, band_stride);
          OpenRegion& region = regions.open(place);
          region.last_row = run.run.row;
          region.near_mask = region.near_mask || run.near_mask;
        }
      regions.close(buffer, [&](const OpenRegion& region) {
        const int64_t seen = region.near_mask ? clear_end : int64_t{last};
        return next == H || seen >= int64_t{region.last_row} + reach_;
      });
    });
    return next;
  };

  // Hands over the regions closed into buffer.
  const auto hand_over = [&](unsigned buffer) {
    if (!batches[buffer].rings.empty()) write(batches[buffer]);
  };

  // Strip i's regions are written while those of strip i + 1 are gathered
  // and strip i + 2 is taken.
  uint32_t P = take_strip(0, 0);
  std::future<void> gathering = start_task(gather, 0u);
  std::future<uint32_t> taking;
  if (P < H) taking = start_task(take_strip, P, 1u);
  for (unsigned i = 0;; ++i) {
    gathering.get();
    const bool more = taking.valid();
    if (more) {
      P = taking.get();
      gathering = start_task(gather, (i + 1) % kBuffers);
      if (P < H) taking = start_task(take_strip, P, (i + 2) % kBuffers);
    }
    // Should it throw, the futures' ends wait for the tasks.
    hand_over(i % kBuffers);
    if (!more) break;
  }
  // Each region's runs and rings are vectors of their own: let go on the
  // threads.
  kep::run_parts(owners, [&](unsigned o) { owned[o].release(); });
}

OGRRawPoint RegionPolygons::point(RingVertex v) const {
  const auto& t = transform_;
  // The pixel corner through the geotransform, as GDAL's polygonize puts it.
  const double x = v.x, y = v.y;
  return {t[0] + x * t[1] + y * t[2], t[3] + x * t[4] + y * t[5]};
}

std::unique_ptr<OGRGeometry> RegionPolygons::polygon(const RegionRings& rings) const {
  std::vector<OGRRawPoint>& points = points_;
  auto regions = std::make_unique<OGRMultiPolygon>();
  for (std::size_t j = 0; j < rings.polygons(); ++j) {
    auto polygon = std::make_unique<OGRPolygon>();
    for (std::size_t k = rings.polygon_begin[j]; k < rings.polygon_begin[j + 1]; ++k) {
      const std::size_t v0 = rings.ring_begin[k], v1 = rings.ring_begin[k + 1];
      points.clear();
      for (std::size_t i = v0; i < v1; ++i) points.push_back(point(rings.vertices[i]));
      points.push_back(point(rings.vertices[v0]));
      auto ring = std::make_unique<OGRLinearRing>();
      ring->setPoints(static_cast<int>(points.size()), points.data());
      polygon->addRingDirectly(ring.release());
    }
    regions->addGeometryDirectly(polygon.release());
  }
  return regions;
}

namespace {

// A WKB geometry's head at out: little-endian, its type, its count of parts.
unsigned char* put_head(unsigned char* out, uint32_t type, std::size_t parts) {
  *out = 1;
  put_le(out + 1, type, 4);
  put_le(out + 5, parts, 4);
  return out + 9;
}

}  // namespace

void RegionPolygons::wkb(const RegionRings& rings, std::vector<unsigned char>& out,
                         OGREnvelope& box) const {
  box = OGREnvelope();
  const std::size_t polygons = rings.polygons();
  // Its size first, so that out grows once.
  std::size_t bytes = 9 + 9 * polygons + 16 * rings.vertices.size();
  bytes += (4 + 16) * (rings.ring_begin.size() - 1);
  const std::size_t at = out.size();
  out.resize(at + bytes);
  unsigned char* o = put_head(out.data() + at, wkbMultiPolygon, polygons);
  for (std::size_t j = 0; j < polygons; ++j) {
    o = put_head(o, wkbPolygon, rings.polygon_begin[j + 1] - rings.polygon_begin[j]);
    for (std::size_t k = rings.polygon_begin[j]; k < rings.polygon_begin[j + 1]; ++k) {
      const std::size_t v0 = rings.ring_begin[k], v1 = rings.ring_begin[k + 1];
      put_le(o, v1 - v0 + 1, 4);
      o += 4;
      // Round the ring and back to its first vertex.
      for (std::size_t i = v0; i <= v1; ++i) {
        const OGRRawPoint p = point(rings.vertices[i < v1 ? i : v0]);
        put_le(o, p.x);
        put_le(o + 8, p.y);
        o += 16;
        box.Merge(p.x, p.y);
      }
    }
  }
}

}  // namespace kep_host
