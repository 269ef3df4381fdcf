// Reads any raster GDAL can open into the host image handed to the plug-in:
// every selected band as doubles, in PV or BV layout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "failures.h"
#include "georeference.h"
#include "image_store.h"
#include "options.h"
#include "tiled/tile_io.h"

class GDALDataset;

namespace kep_host {

struct RasterImage {
  global_data::ImagePtr image;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> bands;     // the source band numbers used, 1-based
  uint32_t source_band_count = 0;  // a paletted band counts as its colours
  // The part of the source read (--srcwin, --projwin; else the whole): the
  // image is width x height pixels from column x_offset, row y_offset of the
  // source_width x source_height raster, georeference placed for it.
  uint32_t x_offset = 0, y_offset = 0;
  uint32_t source_width = 0, source_height = 0;
  bool palette_expanded = false;
  // Bands of image (0-based) to show in a preview: red, green, blue, or one grey.
  std::vector<uint32_t> display_bands;
  std::string gdal_name;  // what GDAL opened (an ENVI header's data file); for re-reading
  std::string driver;     // GDAL's short driver name
  std::string data_type;  // of the first band, e.g. "UInt16"
  Georeference georeference;
  // Which pixels hold data, row-major (r*W + c): 1 valid, 0 masked out by the
  // input's mask (nodata value, alpha band, mask band). Empty: every pixel is valid.
  std::vector<uint8_t> valid;
  std::string mask_kind = "none";  // what the mask came from, for the summary
  uint64_t valid_pixels = 0;       // the pixels valid (all of them without a mask)
};

// Why an image of this size cannot be segmented, or empty when it can: the
// plug-in's index arithmetic needs W*H and bands*(W+2)*(H+2) below 2^32 and
// W*H below 2^31.
std::string size_problem(uint64_t width, uint64_t height, uint64_t bands);

// Called with every file the opened input is made of (see read_raster);
// may throw to stop the run before a pixel is read.
using FilesCheck = std::function<void(const std::vector<std::string>& files)>;

// Opens and reads path, confined as options allow (see input_guard.h), after
// checking that the run fits in the memory this run may use (memory_share:
// the runs sharing it at once). check_files, if given, sees the files GDAL
// reads for the input (GDALGetFileList, and that of each of them GDAL opens:
// a VRT's sources at any depth, their masks and overviews) once it is open.
// Masked samples are set to their band's mean of the valid samples, and
// valid tells which pixels they are. Throws Failure naming the file and the
// cause, UsageError for a window (--srcwin, --projwin) it cannot take.
RasterImage read_raster(const std::string& path, const ReadOptions& options, bool quiet,
                        unsigned memory_share = 1, const FilesCheck& check_files = {});

// Decides from the size of the image to be read (its width, height and
// bands), before a pixel is read, whether it is read whole, told why the
// plug-in cannot segment it (see size_problem; empty when it can, else it
// can be taken by tiles alone); may throw Failure to refuse it.
using WholeChoice = std::function<bool(uint32_t width, uint32_t height, uint32_t bands,
                                       const std::string& whole_problem)>;

// An input opened and inspected as read_raster reads it: when choose_whole
// says so, its samples and mask (a byte a pixel) read into raster(); else
// its valid pixels only counted, in strips, and samples and mask read on
// request a rectangle at a time. Refused when every pixel is masked. GDAL's
// errors are collected while it lives.
class RasterSource {
 public:
  RasterSource(const std::string& path, const ReadOptions& options, bool quiet,
               const WholeChoice& choose_whole, const FilesCheck& check_files);
  ~RasterSource();
  RasterSource(const RasterSource&) = delete;
  RasterSource& operator=(const RasterSource&) = delete;

  RasterImage& raster() { return raster_; }
  // Closes the file (raster() stays), ending the collection of GDAL's errors.
  void close();
  // The samples of rect of the image (the window read), planar: band b, row
  // r, column c at samples[(b * rect.height + r) * rect.width + c], masked
  // samples as the file holds them; with valid, the validity of its pixels
  // too (row-major, 0 masked). Throws Failure naming the rectangle and the
  // file.
  void read(const kep::tiled::Rect& rect, double* samples, uint8_t* valid = nullptr);
  // The validity of rect's pixels alone (its samples read for the nodata
  // values). Throws Failure as read does.
  void read_mask(const kep::tiled::Rect& rect, uint8_t* valid);

 private:
  struct Open;
  std::string path_;
  RasterImage raster_;
  // Why rect could not be read: the message of a failed read.
  std::string tile_failure(const kep::tiled::Rect& rect) const;
  std::unique_ptr<Open> open_;
  std::vector<double> mask_samples_;  // read_mask's samples, one rectangle
};

}  // namespace kep_host
