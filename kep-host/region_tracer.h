// One region's boundary traced from its runs of pixels: every 4-connected
// piece of the region becomes a polygon, a ring of pixel corners around it
// and one around each hole, as GDAL's polygonize makes them.
//
// The rings run along the pixel edges between the region and whatever is
// not it (another label, a masked pixel, the raster's edge). Where two
// pixels of the region touch only at a corner they belong to one piece only
// when 4-connected by other pixels: then the rings part there (the shell and
// the hole it encloses touch at that corner), else the two pieces' rings
// each turn round their own pixel. So no ring passes a corner twice.
//
// A ring has only its corners (no point in the middle of a straight run),
// starts at its least vertex (by x, then y) and keeps the direction it is
// traced in (the region on the right hand, rows down); a polygon's shell
// comes first, then its holes by their first vertex; a region's polygons
// come by their first pixel (column-major). A piece's shell holds the least
// vertex of all its rings (the top left corner of its first pixel), so both
// orders are one: by the piece's least vertex, then by the ring's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kep_host {

// A pixel corner: column x in [0, W], row y in [0, H].
struct RingVertex {
  uint32_t x, y;
};

// The pixels [begin, end) of a row of one region.
struct RegionRun {
  uint32_t row, begin, end;
};

// One region's polygons: polygon j has the rings [polygon_begin[j],
// polygon_begin[j + 1]), its shell first; ring k the vertices
// [ring_begin[k], ring_begin[k + 1]), from its least vertex on, not closed.
struct RegionRings {
  std::vector<RingVertex> vertices;
  std::vector<std::size_t> ring_begin{0};
  std::vector<std::size_t> polygon_begin{0};
  std::size_t polygons() const { return polygon_begin.size() - 1; }
};

// Traces regions one after another, keeping its scratch from one to the next.
class RegionTracer {
 public:
  // Traces the region of runs (by row, then by column, none empty, none
  // touching another of its row) into rings (replaced). Throws Failure if
  // they are not so.
  void trace(const std::vector<RegionRun>& runs, RegionRings& rings);

 private:
  struct Edge;
  // A traced ring: its piece, its least vertex and where its vertices are.
  struct RingRecord {
    std::size_t piece;
    RingVertex least, piece_least;
    std::size_t begin, end;
  };

  void index_rows();
  // The run of row r that holds column c, or none (SIZE_MAX).
  std::size_t find(int64_t r, int64_t c) const;
  std::size_t root(std::size_t run);
  void find_pieces();
  // e moved along its straight run of top or bottom sides to its last one.
  void skip_straight(Edge& e) const;
  // The edge after e along its ring; corner: the ring turns at e's end.
  Edge next(const Edge& e, bool& corner);
  // Follows the ring from start, marking its runs' sides, into traced_.
  void follow(const Edge& start);
  // The rings of traced_, by piece and least vertex, into rings.
  void order(RegionRings& rings);

  const std::vector<RegionRun>* runs_ = nullptr;
  uint32_t top_ = 0, bottom_ = 0;       // the rows of the runs
  std::vector<std::size_t> row_begin_;  // per row from top_: its first run
  std::vector<std::size_t> piece_;      // per run: union-find of the 4-connected pieces
  std::vector<uint8_t> visited_;        // per run: bit 0 its left side traced, bit 1 its right
  std::vector<RingVertex> traced_, piece_least_;
  std::vector<RingRecord> records_;
};

}  // namespace kep_host
