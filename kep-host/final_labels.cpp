/*
 * Finishes a label raster in place: masking, then merging small regions, then renumbering. Masking
 * comes first so that the merge finds masked pixels outside every region, and numbering last so
 * that it covers the regions that remain. MergeSamples hands the merge a callback that reads the
 * input's samples on demand.
 */
#include "final_labels.h"

#include <memory>
#include <vector>

#include "gdal_support.h"
#include "labels_writer.h"
#include "regions/region_merge_fast.h"
#include "region_stats.h"
#include "source_strips.h"

namespace kep_host {

static_assert(kNoDataLabel == kep::kNoRegion, "a masked pixel is outside every region");

namespace {

// The input's samples as the plug-in was given them (before its scaling),
// read again a strip at a time when the merge asks: the file is opened only
// when some two regions touch.
class MergeSamples {
 public:
  MergeSamples(const RasterImage& raster, const std::string& input, const InputTrust& trust)
      : raster_(raster), input_(input), trust_(trust), strip_(strip_rows(raster, kRegionStripBytes)) {}

  // The callback captures this, so the rows returned must not be used once this object is gone.
  kep::SampleRows rows() {
    return {static_cast<uint32_t>(raster_.bands.size()), strip_,
            [this](uint32_t row0, uint32_t count) { return read(row0, count); }};
  }

 private:
  kep::SampleStrip read(uint32_t row0, uint32_t count) {
    if (!reader_) {
      errors_ = std::make_unique<GdalErrorCollector>(true);
      confinement_ = std::make_unique<InputConfinement>(input_, trust_);
      reader_ = std::make_unique<SourceReader>(raster_, *confinement_, *errors_,
                                               "the merge of small regions", false);
      samples_.resize(std::size_t{raster_.width} * strip_ * raster_.bands.size());
    }
    // Follows the rows asked for, not strip_: 1000 pixels by 10 rows give a stride of 10000.
    const std::size_t band_stride = std::size_t{raster_.width} * count;
    reader_->read(row0, count, samples_.data(), band_stride);
    // Points into samples_, which the next read overwrites.
    return {samples_.data(), band_stride};
  }

  const RasterImage& raster_;
  const std::string& input_;
  const InputTrust& trust_;
  uint32_t strip_;
  // Declared in this order so that the reader, built from the other two, is destroyed before them.
  std::unique_ptr<GdalErrorCollector> errors_;
  std::unique_ptr<InputConfinement> confinement_;
  std::unique_ptr<SourceReader> reader_;
  std::vector<double> samples_;
};

}  // namespace

uint64_t finish_labels(uint32_t* labels, const RasterImage& raster, const LabelSteps& steps,
                       const std::string& input, const InputTrust& trust,
                       const kep::Execution& execution) {
  const uint32_t W = raster.width, H = raster.height;
  // Stays 0 when neither step runs, hence the need for steps.any().
  uint64_t regions = 0;
  mask_labels(labels, W, H, raster.valid);
  if (steps.min_size > 1) {
    MergeSamples samples(raster, input, trust);
    regions = kep::merge_small_regions(execution, labels, W, H, samples.rows(), steps.min_size);
  }
  if (steps.relabel) regions = kep::relabel_in_raster_order(execution, labels, W, H);
  return regions;
}

}  // namespace kep_host
