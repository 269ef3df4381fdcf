#include "region_tracer.h"

#include <algorithm>
#include <limits>

#include "failures.h"

namespace kep_host {
namespace {

// A pixel's sides in the order a ring goes round a lone pixel: clockwise on
// the picture (rows down), the pixel on the right hand.
enum Side : uint8_t { kTop, kRight, kBottom, kLeft };
// Per side: the direction of travel, the neighbour across it, its end corner.
constexpr int kAheadR[4] = {0, 1, 0, -1}, kAheadC[4] = {1, 0, -1, 0};
constexpr int kOutR[4] = {-1, 0, 1, 0}, kOutC[4] = {0, 1, 0, -1};
constexpr uint32_t kEndX[4] = {1, 1, 0, 0}, kEndY[4] = {0, 1, 1, 0};

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

bool vertex_before(RingVertex a, RingVertex b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }

}  // namespace

// A side of the pixel at row r, column c of the run `run`, as a ring runs along it.
struct RegionTracer::Edge {
  uint32_t r, c;
  uint8_t side;
  std::size_t run;
};

void RegionTracer::index_rows() {
  const std::vector<RegionRun>& runs = *runs_;
  if (runs.empty()) throw Failure("cannot trace a region without pixels");
  top_ = runs.front().row;
  bottom_ = runs.back().row;
  row_begin_.assign(std::size_t{bottom_} - top_ + 2, 0);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RegionRun& run = runs[i];
    const bool ordered = i == 0 || run.row > runs[i - 1].row ||
                         (run.row == runs[i - 1].row && run.begin > runs[i - 1].end);
    if (!ordered || run.begin >= run.end || run.row < top_ || run.row > bottom_)
      throw Failure("cannot trace a region: its runs of pixels are out of order");
    ++row_begin_[run.row - top_ + 1];
  }
  for (std::size_t r = 1; r < row_begin_.size(); ++r) row_begin_[r] += row_begin_[r - 1];
}

std::size_t RegionTracer::find(int64_t r, int64_t c) const {
  if (r < top_ || r > bottom_ || c < 0) return kNone;
  const auto first = runs_->begin() + static_cast<std::ptrdiff_t>(row_begin_[r - top_]);
  const auto last = runs_->begin() + static_cast<std::ptrdiff_t>(row_begin_[r - top_ + 1]);
  const auto it = std::upper_bound(
      first, last, c, [](int64_t column, const RegionRun& run) { return column < run.end; });
  return it != last && it->begin <= c ? static_cast<std::size_t>(it - runs_->begin()) : kNone;
}

std::size_t RegionTracer::root(std::size_t run) {
  while (piece_[run] != run) {
    piece_[run] = piece_[piece_[run]];
    run = piece_[run];
  }
  return run;
}

// piece_: the runs of each 4-connected piece joined, those of a row to the
// overlapping ones of the next.
void RegionTracer::find_pieces() {
  piece_.resize(runs_->size());
  for (std::size_t i = 0; i < runs_->size(); ++i) piece_[i] = i;
  for (uint32_t r = top_; r < bottom_; ++r) {
    std::size_t a = row_begin_[r - top_], b = row_begin_[r - top_ + 1];
    const std::size_t a_end = b, b_end = row_begin_[r - top_ + 2];
    while (a < a_end && b < b_end) {
      if ((*runs_)[a].begin < (*runs_)[b].end && (*runs_)[b].begin < (*runs_)[a].end) {
        const std::size_t x = root(a), y = root(b);
        if (x != y) piece_[std::max(x, y)] = std::min(x, y);
      }
      if ((*runs_)[a].end < (*runs_)[b].end)
        ++a;
      else
        ++b;
    }
  }
}

void RegionTracer::skip_straight(Edge& e) const {
  const RegionRun& run = (*runs_)[e.run];
  if (e.side == kTop) {
    // Along the run to the right until a pixel of the row above.
    uint32_t last = run.end - 1;
    if (e.r > top_ && e.c + 1 < run.end) {
      const std::size_t r = e.r - 1 - top_;
      const auto first = runs_->begin() + static_cast<std::ptrdiff_t>(row_begin_[r]);
      const auto end = runs_->begin() + static_cast<std::ptrdiff_t>(row_begin_[r + 1]);
      const auto above = std::upper_bound(first, end, e.c + 1,
                                          [](uint32_t c, const RegionRun& a) { return c < a.end; });
      if (above != end) last = std::min(last, std::max(above->begin, e.c + 1) - 1);
    }
    e.c = std::max(e.c, last);
  } else if (e.side == kBottom) {
    // Along the run to the left until a pixel of the row below.
    uint32_t last = run.begin;
    if (e.r < bottom_ && e.c > run.begin) {
      const std::size_t r = e.r + 1 - top_;
      const auto first = runs_->begin() + static_cast<std::ptrdiff_t>(row_begin_[r]);
      const auto end = runs_->begin() + static_cast<std::ptrdiff_t>(row_begin_[r + 1]);
      // The last run below that starts left of e's pixel.
      const auto after = std::upper_bound(
          first, end, e.c - 1, [](uint32_t c, const RegionRun& b) { return c < b.begin; });
      if (after != first) last = std::max(last, std::min(std::prev(after)->end - 1, e.c - 1) + 1);
    }
    e.c = std::min(e.c, last);
  }
}

RegionTracer::Edge RegionTracer::next(const Edge& e, bool& corner) {
  const unsigned s = e.side;
  const int64_t dr = int64_t{e.r} + kAheadR[s], dc = int64_t{e.c} + kAheadC[s];
  const int64_t br = dr + kOutR[s], bc = dc + kOutC[s];
  const std::size_t ahead = find(dr, dc), beyond = find(br, bc);
  // The pixel beyond the corner, diagonal to e's when the one ahead is not
  // the region's, carries the ring on only when one piece holds both.
  if (beyond != kNone && (ahead != kNone || root(e.run) == root(beyond))) {
    corner = true;
    return {static_cast<uint32_t>(br), static_cast<uint32_t>(bc), static_cast<uint8_t>((s + 3) & 3),
            beyond};
  }
  if (ahead != kNone) {
    corner = false;
    return {static_cast<uint32_t>(dr), static_cast<uint32_t>(dc), e.side, ahead};
  }
  corner = true;
  return {e.r, e.c, static_cast<uint8_t>((s + 1) & 3), e.run};
}

void RegionTracer::follow(const Edge& start) {
  const std::size_t begin = traced_.size();
  Edge e = start;
  for (;;) {
    if (e.side == kLeft) visited_[e.run] |= 1;
    if (e.side == kRight) visited_[e.run] |= 2;
    skip_straight(e);
    bool corner;
    const Edge n = next(e, corner);
    if (corner) traced_.push_back({e.c + kEndX[e.side], e.r + kEndY[e.side]});
    if (n.r == start.r && n.c == start.c && n.side == start.side) break;
    e = n;
  }
  const auto first = traced_.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto least = std::min_element(first, traced_.end(), vertex_before);
  std::rotate(first, least, traced_.end());
  records_.push_back({start.run, *first, {}, begin, traced_.size()});
}

void RegionTracer::order(RegionRings& rings) {
  // Each piece's least vertex: its shell's.
  piece_least_.assign(runs_->size(), RingVertex{~0u, ~0u});
  for (RingRecord& record : records_) {
    record.piece = root(record.piece);
    if (vertex_before(record.least, piece_least_[record.piece]))
      piece_least_[record.piece] = record.least;
  }
  for (RingRecord& record : records_) record.piece_least = piece_least_[record.piece];
  std::sort(records_.begin(), records_.end(), [](const RingRecord& a, const RingRecord& b) {
    if (a.piece != b.piece) return vertex_before(a.piece_least, b.piece_least);
    return vertex_before(a.least, b.least);
  });
  rings.vertices.clear();
  rings.ring_begin.assign(1, 0);
  rings.polygon_begin.assign(1, 0);
  for (std::size_t k = 0; k < records_.size(); ++k) {
    if (k > 0 && records_[k].piece != records_[k - 1].piece) rings.polygon_begin.push_back(k);
    rings.vertices.insert(rings.vertices.end(),
                          traced_.begin() + static_cast<std::ptrdiff_t>(records_[k].begin),
                          traced_.begin() + static_cast<std::ptrdiff_t>(records_[k].end));
    rings.ring_begin.push_back(rings.vertices.size());
  }
  rings.polygon_begin.push_back(records_.size());
}

void RegionTracer::trace(const std::vector<RegionRun>& runs, RegionRings& rings) {
  runs_ = &runs;
  index_rows();
  find_pieces();
  visited_.assign(runs.size(), 0);
  traced_.clear();
  records_.clear();
  // Every ring runs along a left or a right side of some run.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RegionRun& run = runs[i];
    if (!(visited_[i] & 1)) follow({run.row, run.begin, kLeft, i});
    if (!(visited_[i] & 2)) follow({run.row, run.end - 1, kRight, i});
  }
  order(rings);
}

}  // namespace kep_host
