#include "region_tracer.h"

#include <algorithm>
#include <numeric>

#include "base/parallel_for.h"
#include "failures.h"
#include "labels_writer.h"

namespace kep_host {
namespace {

// A pixel's sides in the order a ring goes round a lone pixel: clockwise on
// the picture (rows down), the pixel on the right hand.
enum Side : uint8_t { kTop, kRight, kBottom, kLeft };
// Per side: the direction of travel, the neighbour across it, its end corner.
constexpr int kAheadR[4] = {0, 1, 0, -1}, kAheadC[4] = {1, 0, -1, 0};
constexpr int kOutR[4] = {-1, 0, 1, 0}, kOutC[4] = {0, 1, 0, -1};
constexpr uint32_t kEndX[4] = {1, 1, 0, 0}, kEndY[4] = {0, 1, 1, 0};

// Columns of a band at least this wide, so that few rings cross bands.
constexpr std::size_t kMinBandColumns = 64;

// A side of the pixel at row r, column c, as a ring runs along it.
struct Edge {
  uint32_t r, c;
  uint8_t side;
};

// The rings of one band of columns [c0, c1): those that stay in it, and the
// pieces (chains) of those that cross into a neighbouring band.
struct Chain {
  uint64_t entry;   // its first edge, whose ring comes from another band
  uint64_t onward;  // the edge after its last, in another band
  std::size_t begin, end;  // its corners in the band's vertices
  bool shell;
};
struct BandRing {
  std::size_t begin, end;
  uint32_t pixel;  // a pixel of its piece
  bool shell;
};
struct Band {
  uint32_t c0 = 0, c1 = 0;
  std::vector<Edge> exits_left, exits_right;  // the edges a ring goes on to in the bands beside
  std::vector<Chain> chains;
  std::vector<BandRing> rings;
  std::vector<RingVertex> vertices;
};

// A traced ring and where it sorts: by region row, piece, shell first, first vertex.
struct RingRecord {
  uint32_t row, piece;
  bool shell;
  RingVertex first;
  uint32_t store;
  std::size_t begin, count, start;
};

bool ring_before(const RingRecord& a, const RingRecord& b) {
  if (a.piece != b.piece) return a.piece < b.piece;
  if (a.shell != b.shell) return a.shell;
  if (a.first.x != b.first.x) return a.first.x < b.first.x;
  return a.first.y < b.first.y;
}

class Tracer {
 public:
  Tracer(const uint32_t* labels, uint32_t width, uint32_t height, unsigned threads)
      : labels_(labels), W_(width), H_(height), N_(std::size_t{width} * height) {
    const unsigned parts = kep::part_count(W_, std::max(threads, 1u), kMinBandColumns);
    bands_.resize(parts);
    for (unsigned i = 0; i < parts; ++i) {
      bands_[i].c0 = static_cast<uint32_t>(kep::part_begin(W_, parts, i));
      bands_[i].c1 = static_cast<uint32_t>(kep::part_begin(W_, parts, i + 1));
    }
  }

  RegionRings trace(const std::vector<uint32_t>& region_labels);

 private:
  std::size_t index(uint32_t r, uint32_t c) const { return r + std::size_t{H_} * c; }
  uint64_t key(Edge e) const { return (uint64_t{index(e.r, e.c)} << 2) | e.side; }
  // The label at row r, column c; kNoDataLabel outside the raster.
  uint32_t at(int64_t r, int64_t c) const {
    return r < 0 || c < 0 || r >= H_ || c >= W_ ? kNoDataLabel : labels_[index(r, c)];
  }
  bool boundary(uint32_t r, uint32_t c, unsigned side) const {
    return at(int64_t{r} + kOutR[side], int64_t{c} + kOutC[side]) != labels_[index(r, c)];
  }

  // The edge after e along its ring; corner: the ring turns at e's end.
  Edge next(Edge e, bool& corner) const;
  void find_pieces();
  uint32_t find_root(uint32_t p);
  void find_exits(Band& band) const;
  void trace_band(Band& band, const std::vector<Edge>& entries);
  std::size_t follow(Band& band, Edge start, bool& shell, Edge& onward);
  std::vector<RingVertex> join_chains(std::vector<RingRecord>& records) const;

  const uint32_t* labels_;
  uint32_t W_, H_;
  std::size_t N_;
  std::vector<uint32_t> piece_;    // per pixel: its 4-connected piece's first pixel
  std::vector<uint8_t> visited_;   // per pixel: a bit per side a ring has run along
  std::vector<Band> bands_;
};

Edge Tracer::next(Edge e, bool& corner) const {
  const unsigned s = e.side;
  const uint32_t label = labels_[index(e.r, e.c)];
  const int64_t dr = int64_t{e.r} + kAheadR[s], dc = int64_t{e.c} + kAheadC[s];
  const int64_t br = dr + kOutR[s], bc = dc + kOutC[s];
  const bool ahead = at(dr, dc) == label, beyond = at(br, bc) == label;
  const auto br32 = static_cast<uint32_t>(br), bc32 = static_cast<uint32_t>(bc);
  // The pixel beyond the corner, diagonal to e's when the one ahead is not
  // the label, carries the ring on only when one piece holds both.
  if (beyond && (ahead || piece_[index(e.r, e.c)] == piece_[index(br32, bc32)])) {
    corner = true;
    return {br32, bc32, static_cast<uint8_t>((s + 3) & 3)};
  }
  if (ahead) {
    corner = false;
    return {static_cast<uint32_t>(dr), static_cast<uint32_t>(dc), e.side};
  }
  corner = true;
  return {e.r, e.c, static_cast<uint8_t>((s + 1) & 3)};
}

uint32_t Tracer::find_root(uint32_t p) {
  while (piece_[p] != p) {
    piece_[p] = piece_[piece_[p]];
    p = piece_[p];
  }
  return p;
}

// piece_: every pixel's 4-connected piece of its label, named by its first
// pixel (the least index). Each band is joined on its own, then the bands
// across their seams (roots only), then every pixel takes its final root.
void Tracer::find_pieces() {
  piece_.resize(N_);
  kep::run_parts(static_cast<unsigned>(bands_.size()), [&](unsigned b) {
    const Band& band = bands_[b];
    const auto unite = [&](uint32_t a, uint32_t c) {
      a = find_root(a), c = find_root(c);
      if (a != c) piece_[std::max(a, c)] = std::min(a, c);
    };
    for (uint32_t c = band.c0; c < band.c1; ++c)
      for (uint32_t r = 0; r < H_; ++r) {
        const auto p = static_cast<uint32_t>(index(r, c));
        piece_[p] = p;
        const uint32_t label = labels_[p];
        if (label == kNoDataLabel) continue;
        if (r > 0 && labels_[p - 1] == label) unite(p, p - 1);
        if (c > band.c0 && labels_[p - H_] == label) unite(p, p - H_);
      }
    // A pixel's parent is an earlier pixel, already pointing at its root.
    for (std::size_t p = index(0, band.c0); p < index(0, band.c1); ++p)
      piece_[p] = piece_[piece_[p]];
  });
  std::vector<uint32_t> joined;
  for (std::size_t b = 1; b < bands_.size(); ++b) {
    const uint32_t c = bands_[b].c0;
    for (uint32_t r = 0; r < H_; ++r) {
      const std::size_t p = index(r, c);
      if (labels_[p] == kNoDataLabel || labels_[p] != labels_[p - H_]) continue;
      const uint32_t a = find_root(piece_[p]), e = find_root(piece_[p - H_]);
      if (a == e) continue;
      piece_[std::max(a, e)] = std::min(a, e);
      joined.push_back(std::max(a, e));
    }
  }
  for (uint32_t root : joined) piece_[root] = find_root(root);
  // Every pixel points at a root of its own band, which points at the final one.
  kep::run_parts(static_cast<unsigned>(bands_.size()), [&](unsigned b) {
    for (std::size_t p = index(0, bands_[b].c0); p < index(0, bands_[b].c1); ++p)
      if (piece_[p] != p) piece_[p] = piece_[piece_[p]];
  });
}

// The edges of band's outer columns whose ring goes on in the band beside.
void Tracer::find_exits(Band& band) const {
  const uint32_t outer[2] = {band.c0, band.c1 - 1};
  for (unsigned i = 0; i < (band.c1 - band.c0 > 1 ? 2u : 1u); ++i)
    for (uint32_t r = 0; r < H_; ++r) {
      const uint32_t c = outer[i];
      if (labels_[index(r, c)] == kNoDataLabel) continue;
      for (uint8_t s = 0; s < 4; ++s) {
        if (!boundary(r, c, s)) continue;
        bool corner;
        const Edge n = next({r, c, s}, corner);
        if (n.c < band.c0) band.exits_left.push_back(n);
        if (n.c >= band.c1) band.exits_right.push_back(n);
      }
    }
}

// Runs along the ring from start, marking its edges and keeping its
// corners, until it leaves the band (onward: the edge it goes on to) or
// comes back to start (onward = start). Returns where its corners begin.
std::size_t Tracer::follow(Band& band, Edge start, bool& shell, Edge& onward) {
  const std::size_t begin = band.vertices.size();
  shell = false;
  Edge e = start;
  for (;;) {
    const std::size_t p = index(e.r, e.c);
    visited_[p] |= static_cast<uint8_t>(1u << e.side);
    // A piece's first pixel has its shell on the left: nothing of the
    // piece lies in an earlier column.
    if (e.side == kLeft && piece_[p] == p) shell = true;
    bool corner;
    const Edge n = next(e, corner);
    if (corner) band.vertices.push_back({e.c + kEndX[e.side], e.r + kEndY[e.side]});
    if (n.c < band.c0 || n.c >= band.c1 || (n.r == start.r && n.c == start.c && n.side == start.side)) {
      onward = n;
      return begin;
    }
    e = n;
  }
}

// The chains of band from entries, then the rings that stay in it.
void Tracer::trace_band(Band& band, const std::vector<Edge>& entries) {
  for (const Edge& entry : entries) {
    bool shell;
    Edge onward;
    const std::size_t begin = follow(band, entry, shell, onward);
    band.chains.push_back({key(entry), key(onward), begin, band.vertices.size(), shell});
  }
  for (uint32_t c = band.c0; c < band.c1; ++c)
    for (uint32_t r = 0; r < H_; ++r) {
      const std::size_t p = index(r, c);
      if (labels_[p] == kNoDataLabel || visited_[p] == 0xF) continue;
      for (uint8_t s = 0; s < 4; ++s) {
        if ((visited_[p] >> s) & 1 || !boundary(r, c, s)) continue;
        bool shell;
        Edge onward;
        const std::size_t begin = follow(band, {r, c, s}, shell, onward);
        band.rings.push_back({begin, band.vertices.size(), static_cast<uint32_t>(p), shell});
      }
    }
}

// The rings that cross bands, their chains joined end to start, as records
// into the returned vertices (store: the number of bands).
std::vector<RingVertex> Tracer::join_chains(std::vector<RingRecord>& records) const {
  struct Link {
    uint64_t entry;
    uint32_t band, chain;
  };
  std::vector<Link> links;
  for (uint32_t b = 0; b < bands_.size(); ++b)
    for (uint32_t i = 0; i < bands_[b].chains.size(); ++i)
      links.push_back({bands_[b].chains[i].entry, b, i});
  std::sort(links.begin(), links.end(),
            [](const Link& a, const Link& b) { return a.entry < b.entry; });
  const auto find = [&](uint64_t entry) -> std::size_t {
    const auto it = std::lower_bound(links.begin(), links.end(), entry,
                                     [](const Link& l, uint64_t e) { return l.entry < e; });
    if (it == links.end() || it->entry != entry)
      throw Failure("cannot trace the regions: a ring breaks off at a band's edge");
    return static_cast<std::size_t>(it - links.begin());
  };
  std::vector<uint8_t> used(links.size(), 0);
  std::vector<RingVertex> vertices;
  for (std::size_t first = 0; first < links.size(); ++first) {
    if (used[first]) continue;
    RingRecord record{};
    record.store = static_cast<uint32_t>(bands_.size());
    record.begin = vertices.size();
    record.piece = static_cast<uint32_t>(links[first].entry >> 2);
    for (std::size_t at = first; !used[at];) {
      used[at] = 1;
      const Chain& chain = bands_[links[at].band].chains[links[at].chain];
      const auto& from = bands_[links[at].band].vertices;
      vertices.insert(vertices.end(), from.begin() + static_cast<std::ptrdiff_t>(chain.begin),
                      from.begin() + static_cast<std::ptrdiff_t>(chain.end));
      record.shell = record.shell || chain.shell;
      at = find(chain.onward);
    }
    record.count = vertices.size() - record.begin;
    records.push_back(record);  // piece: still a pixel of it
  }
  return vertices;
}

RegionRings Tracer::trace(const std::vector<uint32_t>& region_labels) {
  find_pieces();
  visited_.assign(N_, 0);
  const auto parts = static_cast<unsigned>(bands_.size());
  kep::run_parts(parts, [&](unsigned b) { find_exits(bands_[b]); });
  kep::run_parts(parts, [&](unsigned b) {
    std::vector<Edge> entries;
    if (b > 0) entries = bands_[b - 1].exits_right;
    if (b + 1 < parts)
      entries.insert(entries.end(), bands_[b + 1].exits_left.begin(),
                     bands_[b + 1].exits_left.end());
    trace_band(bands_[b], entries);
  });

  std::vector<RingRecord> records;
  RegionRings result;
  result.storage.resize(parts + 1);
  result.storage[parts] = join_chains(records);
  for (unsigned b = 0; b < parts; ++b)
    for (const BandRing& ring : bands_[b].rings)
      records.push_back({0, ring.pixel, ring.shell, {}, b, ring.begin, ring.end - ring.begin, 0});
  for (unsigned b = 0; b < parts; ++b) result.storage[b] = std::move(bands_[b].vertices);

  // Each ring's region row, piece and least vertex.
  kep::parallel_for(parts, records.size(), 4096, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      RingRecord& record = records[i];
      const uint32_t label = labels_[record.piece];
      const auto row = std::lower_bound(region_labels.begin(), region_labels.end(), label);
      if (row == region_labels.end() || *row != label)
        throw Failure("cannot trace the regions: a label without a region");
      record.row = static_cast<uint32_t>(row - region_labels.begin());
      record.piece = piece_[record.piece];
      const RingVertex* v = result.storage[record.store].data() + record.begin;
      std::size_t least = 0;
      for (std::size_t k = 1; k < record.count; ++k)
        if (v[k].x < v[least].x || (v[k].x == v[least].x && v[k].y < v[least].y)) least = k;
      record.start = least;
      record.first = v[least];
    }
  });

  // By row (counted), then by piece, shell and first vertex within a row.
  const std::size_t R = region_labels.size();
  std::vector<std::size_t> row_begin(R + 1, 0);
  for (const RingRecord& record : records) ++row_begin[record.row + 1];
  std::partial_sum(row_begin.begin(), row_begin.end(), row_begin.begin());
  std::vector<RingRecord> sorted(records.size());
  {
    std::vector<std::size_t> fill(row_begin.begin(), row_begin.end() - 1);
    for (const RingRecord& record : records) sorted[fill[record.row]++] = record;
  }
  records = std::vector<RingRecord>();
  kep::parallel_for(parts, R, 4096, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t row = r0; row < r1; ++row)
      if (row_begin[row + 1] - row_begin[row] > 1)
        std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(row_begin[row]),
                  sorted.begin() + static_cast<std::ptrdiff_t>(row_begin[row + 1]), ring_before);
  });

  result.polygon_begin.resize(R + 1);
  result.rings.reserve(sorted.size());
  for (std::size_t row = 0; row < R; ++row) {
    result.polygon_begin[row] = result.ring_begin.size();
    for (std::size_t k = row_begin[row]; k < row_begin[row + 1]; ++k) {
      const RingRecord& record = sorted[k];
      const bool new_piece = k == row_begin[row] || record.piece != sorted[k - 1].piece;
      if (new_piece != record.shell)
        throw Failure("cannot trace the regions: a piece without one shell");
      if (new_piece) result.ring_begin.push_back(k);
      result.rings.push_back(
          {result.storage[record.store].data() + record.begin, record.count, record.start});
    }
    if (result.polygon_begin[row] == result.ring_begin.size())
      throw Failure("cannot trace the regions: a region without a ring");
  }
  result.polygon_begin[R] = result.ring_begin.size();
  result.ring_begin.push_back(sorted.size());
  return result;
}

}  // namespace

RegionRings trace_regions(const uint32_t* labels, uint32_t width, uint32_t height,
                          const std::vector<uint32_t>& region_labels, unsigned threads) {
  if (width == 0 || height == 0) return RegionRings{{0}, {0}, {}, {}};
  return Tracer(labels, width, height, threads).trace(region_labels);
}

}  // namespace kep_host
