// The regions as polygons, each one MultiPolygon of its 4-connected pieces
// (region_tracer.h) in the georeference's coordinates (pixel coordinates
// when there is none), traced from labels read a strip of rows at a time.
//
// A region's runs of pixels are gathered while it is open; it is closed,
// traced and handed over once no later row can hold it. Every pixel's
// parent lies within tau, masked pixels among them (they take part in the
// forest, then lose their label), so a region with no pixel in `reach`
// consecutive rows (floor(tau) + 1) is closed when none of its pixels has a
// masked pixel within reach - 1 rows and columns, else only once `reach`
// consecutive rows without a masked pixel have passed: a path through
// masked pixels could bring it back. Each region's row of the table (see
// region_stats.h) is summed in the same pass, from the bands' samples of the
// same strips, while it is open, and handed over with its rings. Memory
// grows by a strip and the runs and sums of the regions still open, and by
// a bit per label value met (a region met again once closed is refused),
// never by the region's table.
#pragma once

#include <ogr_geometry.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "georeference.h"
#include "label_rows.h"
#include "pixel_areas.h"
#include "region_stats.h"
#include "region_tracer.h"

namespace kep_host {

// The labels a strip holds at a time: as many rows as fit in this many bytes.
constexpr std::size_t kPolygonStripBytes = std::size_t{16} << 20;

// The rows without a region after which it is closed, for labels whose
// pixels lie within tau of their parents: floor(tau) + 1, at least 2 (the
// merged and joined regions are 8-connected).
uint32_t region_reach(double tau);

// The strips in flight at once: one taken, one gathered, one written.
constexpr unsigned kRegionBatchBuffers = 3;

// Regions closed together: their rows, by ascending label, and per row its
// rings; buffer (below kRegionBatchBuffers) tells it from the batches in
// flight with it.
struct RegionBatch {
  RegionTable table;
  std::vector<const RegionRings*> rings;
  unsigned buffer;
};

class RegionPolygons {
 public:
  // The regions of labels (which outlives this), placed by georeference,
  // closed after reach rows without them (see above; labels.height() keeps
  // every region open to the end), on up to `threads` threads (0: one);
  // their statistics of the bands of samples (which outlives this; none:
  // no band).
  RegionPolygons(LabelRows& labels, const Georeference& georeference, uint32_t reach,
                 unsigned threads, std::size_t strip_bytes = kPolygonStripBytes,
                 RegionSamples* samples = nullptr);

  // The columns of the regions' rows, without rows.
  const RegionTable& frame() const { return frame_; }

  // Reads the labels and calls write(rows, r, rings) for every region once
  // closed, r its row of rows; the regions closed together by ascending
  // label. The order depends on strip_bytes only, never on the threads.
  // Throws Failure for a label met again beyond the reach, or what write,
  // the labels or the samples throw.
  void trace(const std::function<void(const RegionTable& rows, std::size_t r,
                                      const RegionRings& rings)>& write);

  // The same, the regions closed together handed over at once (valid
  // during the call). prepare(regions), unless empty, gets each batch
  // first, on another thread while the batch before is written (one call
  // at a time): work for write that needs no order, such as making the
  // rows' blobs, kept by buffer.
  void trace_batches(const std::function<void(const RegionBatch& regions)>& write,
                     const std::function<void(const RegionBatch& regions)>& prepare = {});

  // The MultiPolygon of rings (one thread at a time: it reuses one buffer).
  std::unique_ptr<OGRGeometry> polygon(const RegionRings& rings) const;

  // The same MultiPolygon as ISO WKB, little-endian, appended to out, and
  // its bounds in box. Any number of threads at a time.
  void wkb(const RegionRings& rings, std::vector<unsigned char>& out, OGREnvelope& box) const;

 private:
  // Vertex v through the geotransform.
  OGRRawPoint point(RingVertex v) const;

  LabelRows& labels_;
  RegionSamples* samples_;
  PixelAreas areas_;
  RegionTable frame_;
  std::array<double, 6> transform_{0, 1, 0, 0, 0, 1};
  uint32_t reach_;
  unsigned threads_;
  std::size_t strip_bytes_;
  mutable std::vector<OGRRawPoint> points_;  // one ring's, reused
};

}  // namespace kep_host
