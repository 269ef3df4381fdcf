#include "final_labels.h"

#include <optional>

#include "labels_writer.h"
#include "regions/region_merge_fast.h"
#include "source_strips.h"

namespace kep_host {

static_assert(kNoDataLabel == kep::kNoRegion, "a masked pixel is outside every region");

uint64_t finish_labels(uint32_t* labels, const RasterImage& raster, const LabelSteps& steps,
                       const std::string& input, const InputTrust& trust,
                       const kep::Execution& execution) {
  const uint32_t W = raster.width, H = raster.height;
  uint64_t regions = 0;
  mask_labels(labels, W, H, raster.valid);
  if (steps.min_size > 1) {
    // Opened only when some region is to merge (the merge reads only then).
    std::optional<SourceStrips> source;
    kep::SampleRows rows;
    rows.bands = static_cast<uint32_t>(raster.bands.size());
    rows.strip_rows = SourceStrips::rows_for(raster);
    rows.read = [&](uint32_t row0, uint32_t count) {
      if (!source) source.emplace(raster, input, trust, "the merge of small regions");
      return kep::SampleStrip{source->read(row0, count), std::size_t{W} * count};
    };
    regions = kep::merge_small_regions(execution, labels, W, H, rows, steps.min_size);
  }
  if (steps.relabel) regions = kep::relabel_in_raster_order(execution, labels, W, H);
  return regions;
}

}  // namespace kep_host
