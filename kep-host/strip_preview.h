// The preview of a run that holds neither the image nor its labels whole
// (run --tile): the PNG write_preview draws from the host image after the
// plug-in's run, byte for byte, made a strip of rows at a time.
#pragma once

#include <string>

#include "input_guard.h"
#include "label_rows.h"
#include "output_paths.h"
#include "raster_reader.h"

namespace kep_host {

// The extremes the run scaled the samples by to 0..1 (the host's
// image_scale_0_1 over the filled samples).
struct SampleScale {
  double lo = 0, hi = 0;
};

// Writes the preview of raster to path, into set: the source's shown bands
// read again by strips three times (for their extremes, their histograms and
// the picture), each sample scaled by scale as the plug-in scales it, the
// labels read by strips with a row below each for the boundaries, and for
// the mask (when raster has masked pixels): a pixel is masked where its
// label is NoData. Holds a strip of the source's bands, of the picture and
// of labels. input and trust confine the reading as for the first. Throws
// Failure naming path or the input.
void write_strip_preview(OutputSet& set, const std::string& path, const RasterImage& raster,
                         LabelRows& labels, const SampleScale& scale, const std::string& input,
                         const InputTrust& trust, unsigned threads);

}  // namespace kep_host
