#include "raster_reader.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/masked_pixels.h"
#include "base/size_limits.h"
#include "gdal_support.h"
#include "input_guard.h"
#include "memory_budget.h"
#include "kep_plugin.h"
#include "raster_window.h"

namespace kep_host {

std::string size_problem(uint64_t width, uint64_t height, uint64_t bands) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels, " +
                           std::to_string(bands) + (bands == 1 ? " band" : " bands");
  const kep::base::SizeExcess excess = kep::base::size_excess(width, height, bands);
  if (excess.empty) return "the image is empty (" + size + ")";
  if (excess.pixels)
    return "the image is too large for the plug-in (" + size +
           "): it segments fewer than 2^31 pixels";
  if (excess.samples)
    return "the image is too large for the plug-in (" + size +
           "): bands x (width+2) x (height+2) must stay below 2^32";
  return {};
}

namespace {

// GDAL reads the missing end of a raw raster file (ENVI, PNM, EHdr, ...) as
// zeros without a word: refuse a file shorter than its header says.
void check_raw_file_size(const std::string& path, GDALDataset& dataset) {
  GDALDataset::RawBinaryLayout layout;
  if (!dataset.GetRawBinaryLayout(layout)) return;
  VSIStatBufL info;
  // A device (trusted) has no size to compare with.
  if (VSIStatL(layout.osRawFilename.c_str(), &info) != 0 || !VSI_ISREG(info.st_mode)) return;
  const GIntBig W = dataset.GetRasterXSize(), H = dataset.GetRasterYSize();
  const GIntBig bands = dataset.GetRasterCount();
  if (W <= 0 || H <= 0 || bands <= 0) return;
  auto reach = [](GIntBig count, GIntBig step) { return step > 0 ? (count - 1) * step : 0; };
  // Offsets may step backwards (bottom-up rasters); the end lies at the
  // farthest corner of the raster.
  const GIntBig needed = static_cast<GIntBig>(layout.nImageOffset) +
                         reach(W, layout.nPixelOffset) + reach(H, layout.nLineOffset) +
                         reach(bands, layout.nBandOffset) + GDALGetDataTypeSizeBytes(layout.eDataType);
  if (static_cast<GIntBig>(info.st_size) < needed)
    throw Failure("cannot read " + path + ": " + layout.osRawFilename + " holds " +
                  std::to_string(static_cast<long long>(info.st_size)) +
                  " bytes, its header describes " + std::to_string(static_cast<long long>(needed)));
}

// Refuses an image whose run would not fit in the memory this run may use,
// before a pixel is read: better a clear refusal than an allocation failing
// deep in the run or the kernel's out-of-memory killer.
void check_memory(const std::string& path, uint64_t width, uint64_t height, uint64_t bands,
                  unsigned memory_share) {
  const std::string shortfall =
      memory_shortfall(run_memory_estimate(width, height, bands), memory_budget(memory_share));
  if (!shortfall.empty()) throw Failure("cannot segment " + path + ": " + shortfall);
}

// An ENVI cube is opened through its data file; people often name the .hdr
// header instead, so that is taken to mean the data file beside it.
std::string envi_data_file(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return path;
  std::string extension = path.substr(dot);
  for (char& ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (extension != ".hdr") return path;
  const std::string stem = path.substr(0, dot);
  for (const char* suffix : {"", ".img", ".dat", ".raw", ".bsq", ".bil", ".bip", ".bin", ".IMG",
                             ".DAT", ".RAW", ".BSQ", ".BIL", ".BIP", ".BIN"}) {
    struct stat info {};
    const std::string candidate = stem + suffix;
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
  }
  return path;
}

// The bands a preview shows: those the file marks red, green and blue when
// all three were selected (as for an ENVI cube's default bands), else the
// first three, else the first as grey.
std::vector<uint32_t> display_bands(GDALDataset& dataset, const std::vector<uint32_t>& selected,
                                    bool palette) {
  if (selected.size() < 3) return {0};
  if (!palette) {
    int found[3] = {-1, -1, -1};
    for (std::size_t k = 0; k < selected.size(); ++k) {
      const GDALColorInterp interp =
          dataset.GetRasterBand(static_cast<int>(selected[k]))->GetColorInterpretation();
      const int slot = interp == GCI_RedBand     ? 0
                       : interp == GCI_GreenBand ? 1
                       : interp == GCI_BlueBand  ? 2
                                                 : -1;
      if (slot >= 0 && found[slot] < 0) found[slot] = static_cast<int>(k);
    }
    if (found[0] >= 0 && found[1] >= 0 && found[2] >= 0)
      return {static_cast<uint32_t>(found[0]), static_cast<uint32_t>(found[1]),
              static_cast<uint32_t>(found[2])};
  }
  return {0, 1, 2};
}

// Sets a GDAL configuration option while it lives (unless keep_set and the
// user has set it, e.g. in the environment).
class ScopedConfig {
 public:
  ScopedConfig(const char* key, const char* value, bool keep_set = false) : key_(key) {
    const char* old = CPLGetConfigOption(key, nullptr);
    if (old) old_ = old;
    if (!(keep_set && old)) CPLSetConfigOption(key, value);
  }
  ~ScopedConfig() { CPLSetConfigOption(key_, old_ ? old_->c_str() : nullptr); }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;

 private:
  const char* key_;
  std::optional<std::string> old_;
};

const char* file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Refuses what kep-host does not open: a directory GDAL reads no raster
// from, a missing file, a FIFO or device (it may never end), a name on the
// network. GDAL also opens
// names that are not files (/vsizip/..., /vsistdin/, NETCDF:...:var), so only
// an existing local path is checked for its kind.
void check_input_name(const std::string& path, const ReadOptions& options) {
  if (!options.allow_network && names_network(path))
    throw Failure("cannot read " + path +
                  ": it is on the network, and kep-host reads local files unless "
                  "--allow-network or --trust-input is given");
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    // Some datasets are directories (a Zarr store, an ArcInfo grid): GDAL says which.
    if (S_ISDIR(info.st_mode)) {
      CPLPushErrorHandler(CPLQuietErrorHandler);
      const bool dataset =
          GDALIdentifyDriverEx(path.c_str(), GDAL_OF_RASTER, nullptr, nullptr) != nullptr;
      CPLPopErrorHandler();
      if (!dataset)
        throw Failure("cannot read " + path +
                      ": it is a directory (kep-host batch takes the images in a folder)");
    } else if (!S_ISREG(info.st_mode) && !options.allow_outside) {
      throw Failure("cannot read " + path + ": it is " + file_kind(info.st_mode) +
                    ", not a regular file (--trust-input reads it anyway)");
    }
  } else if (errno == ENOENT && path.find(':') == std::string::npos &&
             path.rfind("/vsi", 0) != 0) {
    throw Failure("cannot read " + path + ": no such file");
  }
}

// Where a selected band's validity comes from: a nodata value compared with
// its samples, a mask band, or both.
struct BandMask {
  std::optional<double> nodata;
  GDALDataType type = GDT_Unknown;
  GDALRasterBand* mask_band = nullptr;  // null when none, or another band reads it
};

// The masks of the source bands used (band 1 for a palette), as GDAL
// reports them, the nodata values given (one for all, or one per band)
// replacing the files'; what they come from goes to kind.
std::vector<BandMask> plan_masks(GDALDataset& dataset, const std::vector<int>& source_bands,
                                 const std::vector<double>& nodata, std::string& kind) {
  std::vector<BandMask> plan;
  std::vector<std::string> kinds;
  bool dataset_mask_taken = false;
  auto add_kind = [&](const char* name) {
    if (std::find(kinds.begin(), kinds.end(), name) == kinds.end()) kinds.push_back(name);
  };
  for (std::size_t k = 0; k < source_bands.size(); ++k) {
    GDALRasterBand* band = dataset.GetRasterBand(source_bands[k]);
    int flags = band->GetMaskFlags();
    BandMask mask;
    mask.type = band->GetRasterDataType();
    // Compared on the samples read, in the band's own type, as GDAL's
    // nodata mask does: no second decoding of the band.
    if (!nodata.empty()) {
      mask.nodata = nodata[nodata.size() == 1 ? 0 : k];
      add_kind("nodata");
      if (flags & GMF_NODATA) flags = GMF_ALL_VALID;  // the file's nodata, replaced
    } else if (flags == GMF_NODATA) {
      mask.nodata = band->GetNoDataValue();
      add_kind("nodata");
      flags = GMF_ALL_VALID;
    }
    if (!(flags & GMF_ALL_VALID)) {
      const bool per_dataset = (flags & GMF_PER_DATASET) != 0;
      if (!per_dataset || !dataset_mask_taken) mask.mask_band = band->GetMaskBand();
      dataset_mask_taken = dataset_mask_taken || per_dataset;
      add_kind(flags & GMF_ALPHA ? "alpha" : flags & GMF_NODATA ? "nodata" : "mask");
    }
    plan.push_back(mask);
  }
  kind.clear();
  for (const std::string& k : kinds) kind += (kind.empty() ? "" : "+") + k;
  if (kind.empty()) kind = "none";
  return plan;
}

// Whether a sample equals the band's nodata value, compared in the band's
// type (a Float32 band's nodata is rounded to float; NaN matches NaN).
bool is_nodata(double sample, const BandMask& mask) {
  const double nodata = *mask.nodata;
  if (std::isnan(nodata)) return std::isnan(sample);
  if (mask.type == GDT_Float32 || mask.type == GDT_CFloat32)
    return static_cast<float>(sample) == static_cast<float>(nodata);
  return sample == nodata;
}

// Rows per strip of a whole-image read: a multiple of the block height,
// about 8 MiB of the source's samples (of every band, as a pixel-interleaved
// file decodes them together).
int strip_rows(GDALDataset& dataset, int first_band, uint64_t row_bytes) {
  int block_x = 0, block_y = 0;
  dataset.GetRasterBand(first_band)->GetBlockSize(&block_x, &block_y);
  const uint64_t block = static_cast<uint64_t>(std::max(block_y, 1));
  const uint64_t blocks = std::max<uint64_t>(1, (uint64_t{8} << 20) / std::max<uint64_t>(row_bytes * block, 1));
  return static_cast<int>(std::min<uint64_t>(block * blocks, static_cast<uint64_t>(dataset.GetRasterYSize())));
}

// Every file GDAL reads for dataset (its side files, a VRT's sources, the
// archive a name lies in) and, in turn, for each of them that GDAL opens as
// a raster: a VRT's source's mask or overviews, the sources of a VRT it uses.
std::vector<std::string> dataset_files(GDALDataset& dataset) {
  constexpr std::size_t kMostFiles = 4096;
  std::vector<std::string> files;
  auto add = [&files](const std::string& file) {
    if (files.size() < kMostFiles && std::find(files.begin(), files.end(), file) == files.end())
      files.push_back(file);
  };
  // A listed name may stand for another file: an archive (/vsizip/a.zip/x.tif).
  auto add_files_of = [&add](GDALDataset& of) {
    char** list = of.GetFileList();
    for (int i = 0; list && list[i]; ++i) {
      add(list[i]);
      add(base_file(list[i]));
    }
    CSLDestroy(list);
  };
  add_files_of(dataset);
  // Quietly: a side file that is no raster (an .aux.xml) is none of the run's business.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  for (std::size_t k = 1; k < files.size(); ++k) {
    // Never a FIFO or device (trusted): opening it may wait, or take its data.
    VSIStatBufL info;
    if (VSIStatL(files[k].c_str(), &info) != 0 || !VSI_ISREG(info.st_mode)) continue;
    DatasetPtr source(GDALDataset::Open(files[k].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (source) add_files_of(*source);
  }
  CPLPopErrorHandler();
  CPLErrorReset();
  return files;
}

// The raster bands of dataset; refuses a file that has none (naming its first
// subdataset, if it has some).
int raster_band_count(const std::string& path, GDALDataset& dataset) {
  const int band_count = dataset.GetRasterCount();
  if (band_count <= 0) {
    std::string reason = "cannot read " + path + ": it holds no raster bands";
    char** subdatasets = dataset.GetMetadata("SUBDATASETS");
    if (const char* first = CSLFetchNameValue(subdatasets, "SUBDATASET_1_NAME"))
      reason += std::string(" (it has subdatasets; name one, e.g. ") + first + ")";
    throw Failure(reason);
  }
  return band_count;
}

// A paletted band holds colour indices, not intensities: it is seen as the
// colours it stands for (red, green, blue, or grey). Returns the palette of
// a single paletted band, with the number of its colour channels, or null.
GDALColorTable* colour_palette(GDALDataset& dataset, int band_count, int& channels) {
  GDALColorTable* palette = nullptr;
  if (band_count == 1) {
    palette = dataset.GetRasterBand(1)->GetColorTable();
    if (palette && palette->GetPaletteInterpretation() == GPI_RGB)
      channels = 3;
    else if (palette && palette->GetPaletteInterpretation() == GPI_Gray)
      channels = 1;
    else
      palette = nullptr;
  }
  return palette;
}

// Notes the source's bands (a palette's as its colours) and its size.
// Returns the palette of a paletted band, or null.
GDALColorTable* describe_source(GDALDataset& dataset, int band_count, RasterImage& result) {
  int palette_channels = 0;
  GDALColorTable* const palette = colour_palette(dataset, band_count, palette_channels);
  result.palette_expanded = palette != nullptr;
  result.source_band_count = static_cast<uint32_t>(palette ? palette_channels : band_count);
  const int x_size = dataset.GetRasterXSize();
  const int y_size = dataset.GetRasterYSize();
  result.width = x_size > 0 ? static_cast<uint32_t>(x_size) : 0;
  result.height = y_size > 0 ? static_cast<uint32_t>(y_size) : 0;
  result.source_width = result.width;
  result.source_height = result.height;
  return palette;
}

// Warns, unless quiet, of a band --bands names more than once: most likely
// a slip, though it is used as given (the band weighs twice in the gradient).
void warn_repeated_bands(const std::vector<uint32_t>& bands, bool quiet) {
  if (quiet) return;
  std::vector<uint32_t> repeated;
  for (auto band = bands.begin(); band != bands.end(); ++band)
    if (std::count(bands.begin(), band, *band) == 1) repeated.push_back(*band);  // its second
  if (repeated.empty()) return;
  std::string list;
  for (uint32_t b : repeated) list += (list.empty() ? "" : ", ") + std::to_string(b);
  std::fprintf(stderr, "kep-host: warning: --bands names band%s %s more than once; each is used "
               "as often as named\n", repeated.size() == 1 ? "" : "s", list.c_str());
}

// Sets the bands the run uses: those named in options, or every one but an
// alpha band that masks the others. Refuses a band the file does not have.
void select_bands(const std::string& path, GDALDataset& dataset, const ReadOptions& options,
                  int band_count, const GDALColorTable* palette, bool quiet,
                  RasterImage& result) {
  const int source_bands = static_cast<int>(result.source_band_count);
  if (options.bands.empty()) {
    // An alpha band that masks the others is their mask, not data.
    for (int b = 1; b <= source_bands; ++b) {
      if (options.mask && !palette && band_count > 1 &&
          dataset.GetRasterBand(b)->GetColorInterpretation() == GCI_AlphaBand &&
          (dataset.GetRasterBand(b == 1 ? 2 : 1)->GetMaskFlags() & GMF_ALPHA))
        continue;
      result.bands.push_back(static_cast<uint32_t>(b));
    }
  } else {
    for (uint32_t b : options.bands)
      if (b > result.source_band_count)
        throw Failure("cannot use band " + std::to_string(b) + " of " + path + ": it has " +
                      std::to_string(source_bands) + (source_bands == 1 ? " band" : " bands") +
                      (palette ? " (its palette's colours)" : ""));
    warn_repeated_bands(options.bands, quiet);
    result.bands = options.bands;
  }
}

// Refuses an empty image, one that choose_whole refuses (told why the
// plug-in cannot segment it, if it cannot: then it may still be taken by
// tiles) or that it would read whole when the plug-in cannot segment it, or
// whose raw file is shorter than its header says. Returns whether it is to
// be read whole.
bool check_image_fits(const std::string& path, GDALDataset& dataset,
                      const WholeChoice& choose_whole, const RasterImage& result) {
  const std::string problem = size_problem(result.width, result.height, result.bands.size());
  const auto refuse = [&] { return Failure("cannot segment " + path + ": " + problem); };
  if (kep::base::size_excess(result.width, result.height, result.bands.size()).empty)
    throw refuse();
  const bool whole = choose_whole(result.width, result.height,
                                  static_cast<uint32_t>(result.bands.size()), problem);
  if (whole && !problem.empty()) throw refuse();
  check_raw_file_size(path, dataset);
  return whole;
}

// Notes the source's data type (of the first band read).
void note_data_type(GDALDataset& dataset, const GDALColorTable* palette, RasterImage& result) {
  result.data_type = GDALGetDataTypeName(
      dataset.GetRasterBand(palette ? 1 : static_cast<int>(result.bands[0]))->GetRasterDataType());
}

// Allocates the host image for the selected bands; every sample is written
// by the read that follows.
void allocate_image(const std::string& path, data_type_enum layout, RasterImage& result) {
  const uint32_t bands = static_cast<uint32_t>(result.bands.size());
  result.image = global_data::make_uninitialised_image(result.width, result.height, bands, layout);
  if (!result.image) {
    const double mib = 8.0 * result.width * result.height * bands / (1024.0 * 1024.0);
    throw Failure("cannot read " + path + ": not enough memory for its " +
                  std::to_string(static_cast<long long>(mib)) + " MiB of samples");
  }
}

// Warns, unless quiet, of a --nodata value that no sample of its band can
// hold (300 or 0.5 in a Byte band, NaN in an integer one): it masks nothing.
void warn_impossible_nodata(const std::string& path, GDALDataset& dataset,
                            const std::vector<int>& used_bands, const std::vector<double>& nodata,
                            bool quiet) {
  if (quiet || nodata.empty()) return;
  for (std::size_t k = 0; k < used_bands.size(); ++k) {
    const double value = nodata[nodata.size() == 1 ? 0 : k];
    const GDALDataType type = dataset.GetRasterBand(used_bands[k])->GetRasterDataType();
    if (GDALDataTypeIsFloating(type)) continue;
    int clamped = 0, rounded = 0;
    if (!std::isnan(value)) GDALAdjustValueToDataType(type, value, &clamped, &rounded);
    if (std::isnan(value) || clamped || rounded)
      std::fprintf(stderr,
                   "kep-host: warning: --nodata %.17g cannot occur in band %d of %s (%s): it "
                   "masks nothing there\n",
                   value, used_bands[k], path.c_str(), GDALGetDataTypeName(type));
  }
}

// Sets used_bands to the source bands read (for a palette: its index band)
// and returns their masks, as options allow; a masked image starts with
// every pixel valid (when whole: else the mask is read by rectangles).
// Refuses a list of nodata values that is not one per
// band, and warns of one no sample can hold unless quiet.
std::vector<BandMask> plan_validity(const std::string& path, GDALDataset& dataset,
                                    const ReadOptions& options, const GDALColorTable* palette,
                                    bool quiet, bool whole, std::vector<int>& used_bands,
                                    RasterImage& result) {
  if (palette)
    used_bands.push_back(1);
  else
    used_bands.assign(result.bands.begin(), result.bands.end());
  const std::size_t given = options.nodata.size();
  if (given > 1 && given != used_bands.size())
    throw Failure("--nodata gives " + std::to_string(given) + " values, and " + path +
                  " has " + std::to_string(used_bands.size()) +
                  (palette ? " paletted band" : used_bands.size() == 1 ? " band" : " bands") +
                  " to read: give one value for all, or one per band");
  warn_impossible_nodata(path, dataset, used_bands, options.nodata, quiet);
  std::vector<BandMask> masks;
  if (options.mask) masks = plan_masks(dataset, used_bands, options.nodata, result.mask_kind);
  if (result.mask_kind != "none" && whole)
    result.valid.assign(std::size_t{result.width} * result.height, 1);
  return masks;
}

// The bytes of one row of the source, of every band.
uint64_t source_row_bytes(GDALDataset& dataset, int band_count, uint32_t width) {
  uint64_t row_bytes = 0;
  for (int b = 1; b <= band_count; ++b)
    row_bytes += uint64_t{width} *
                 GDALGetDataTypeSizeBytes(dataset.GetRasterBand(b)->GetRasterDataType());
  return row_bytes;
}

// Where the samples of one strip go in the host image, and what a strip's
// read reuses from the one before.
struct StripTarget {
  GSpacing pixel_space = 0, line_space = 0, band_space = 0;
  std::size_t step_pixel = 0, step_band = 0;  // the same, in samples
  double* data = nullptr;
  std::vector<int32_t> indices;  // a palette's indices, one strip
  std::vector<uint8_t> strip_mask;
  std::vector<int> band_map;
};

// Reads the samples of the image's rectangle of width x n pixels from
// column c0, row r0 (a palette's as its colours) into strip. Returns GDAL's
// status.
CPLErr read_strip_samples(GDALDataset& dataset, const GDALColorTable* palette, int c0, int r0,
                          int width, int n, double* strip, const RasterImage& result,
                          StripTarget& target) {
  const uint32_t bands = static_cast<uint32_t>(result.bands.size());
  const std::size_t count = static_cast<std::size_t>(n) * width;
  const int x0 = static_cast<int>(result.x_offset) + c0;
  const int y0 = static_cast<int>(result.y_offset) + r0;
  CPLErr status = CE_None;
  if (!palette) {
    status = dataset.RasterIO(GF_Read, x0, y0, width, n, strip, width, n, GDT_Float64,
                              static_cast<int>(bands), target.band_map.data(), target.pixel_space,
                              target.line_space, target.band_space, nullptr);
  } else {
    target.indices.resize(count);
    status = dataset.GetRasterBand(1)->RasterIO(GF_Read, x0, y0, width, n, target.indices.data(),
                                                width, n, GDT_Int32, 0, 0, nullptr);
    for (uint32_t k = 0; k < bands; ++k) {
      const uint32_t channel = result.bands[k];  // 1: c1 (red or grey), 2: c2, 3: c3
      for (std::size_t p = 0; p < count; ++p) {
        const GDALColorEntry* entry = palette->GetColorEntry(target.indices[p]);
        const short value = !entry         ? 0
                            : channel == 1 ? entry->c1
                            : channel == 2 ? entry->c2
                                           : entry->c3;
        strip[p * target.step_pixel + k * target.step_band] = value;
      }
    }
  }
  return status;
}

// Clears the validity valid (row-major) of the pixels of rect, whose
// samples were just read into strip, that the bands' masks mask out, while
// status stays CE_None. Returns GDAL's status.
CPLErr mark_masked(const std::vector<BandMask>& masks, const GDALColorTable* palette,
                   const kep::tiled::Rect& rect, const double* strip, CPLErr status,
                   const RasterImage& result, StripTarget& target, uint8_t* valid) {
  const std::size_t count = rect.pixels();
  const int x0 = static_cast<int>(result.x_offset + rect.col);
  const int y0 = static_cast<int>(result.y_offset + rect.row);
  const int width = static_cast<int>(rect.width), n = static_cast<int>(rect.height);
  for (std::size_t k = 0; k < masks.size() && status == CE_None; ++k) {
    const BandMask& mask = masks[k];
    if (mask.nodata) {
      for (std::size_t p = 0; p < count; ++p) {
        const double value =
            palette ? target.indices[p] : strip[p * target.step_pixel + k * target.step_band];
        if (is_nodata(value, mask)) valid[p] = 0;
      }
    }
    if (mask.mask_band) {
      target.strip_mask.resize(count);
      status = mask.mask_band->RasterIO(GF_Read, x0, y0, width, n, target.strip_mask.data(),
                                        width, n, GDT_Byte, 0, 0, nullptr);
      for (std::size_t p = 0; p < count; ++p)
        if (target.strip_mask[p] == 0) valid[p] = 0;
    }
  }
  return status;
}

// Sets target to place the samples of a width x height rectangle planar
// (band, row, column) at data.
void plan_planar(uint32_t width, uint32_t height, double* data, const RasterImage& result,
                 StripTarget& target) {
  const GSpacing sample = sizeof(double);
  target.pixel_space = sample;
  target.line_space = sample * width;
  target.band_space = target.line_space * height;
  target.step_pixel = 1;
  target.step_band = std::size_t{width} * height;
  target.data = data;
  target.band_map.assign(result.bands.begin(), result.bands.end());
}

// Why a read failed: the confinement's refusal, else GDAL's report.
std::string read_failure(const GdalErrorCollector& errors, const InputConfinement& confinement) {
  const std::string refused = confinement.refusal();
  return refused.empty() ? errors.message("GDAL reported a read error") : refused;
}

// Reads every sample of the selected bands, strip by strip of rows, into
// the host image (when there is none, into a strip of its own, for the
// masks alone), and marks the pixels the masks mask out (in result.valid
// when it is there, else only counted). Returns the valid pixels. errors
// and confinement tell why a read failed.
uint64_t read_pixels(const std::string& path, GDALDataset& dataset, const GDALColorTable* palette,
                 data_type_enum layout, int rows, const std::vector<BandMask>& masks,
                 const GdalErrorCollector& errors, const InputConfinement& confinement,
                 RasterImage& result) {
  const uint32_t bands = static_cast<uint32_t>(result.bands.size());
  const std::size_t pixels = std::size_t{result.width} * result.height;
  const int height = static_cast<int>(result.height);
  const GSpacing sample = sizeof(double);
  StripTarget target;
  std::vector<double> own_strip;
  if (result.image) {
    target.pixel_space = layout == PV ? sample * bands : sample;
    target.line_space = target.pixel_space * result.width;
    target.band_space = layout == PV ? sample : sample * static_cast<GSpacing>(pixels);
    target.step_pixel = static_cast<std::size_t>(target.pixel_space / sample);
    target.step_band = static_cast<std::size_t>(target.band_space / sample);
    target.data = get_image_data(result.image.get());
    target.band_map.assign(result.bands.begin(), result.bands.end());
  } else {
    const uint32_t strip_height = static_cast<uint32_t>(std::min(rows, height));
    own_strip.resize(std::size_t{result.width} * strip_height * bands);
    plan_planar(result.width, strip_height, own_strip.data(), result, target);
  }
  std::vector<uint8_t> strip_valid;
  uint64_t valid_pixels = 0;
  for (int r0 = 0; r0 < height; r0 += rows) {
    const int n = std::min(rows, height - r0);
    const std::size_t first = static_cast<std::size_t>(r0) * result.width;
    const kep::tiled::Rect rect{0, static_cast<uint32_t>(r0), result.width,
                                static_cast<uint32_t>(n)};
    double* strip = result.image ? target.data + first * target.step_pixel : target.data;
    CPLErr status = read_strip_samples(dataset, palette, 0, r0, static_cast<int>(result.width),
                                       n, strip, result, target);
    if (result.valid.empty()) strip_valid.assign(rect.pixels(), 1);
    uint8_t* valid = result.valid.empty() ? strip_valid.data() : result.valid.data() + first;
    status = mark_masked(masks, palette, rect, strip, status, result, target, valid);
    if (status != CE_None || errors.failed())
      throw Failure("cannot read the pixels of " + path + ": " + read_failure(errors, confinement));
    valid_pixels += static_cast<uint64_t>(std::count(valid, valid + rect.pixels(), uint8_t{1}));
  }
  return valid_pixels;
}

// Drops the validity of an image with every pixel valid, and fills the
// masked samples of one with some masked (when it holds them); refuses one
// with none valid.
void apply_validity(const std::string& path, data_type_enum layout, RasterImage& result) {
  const std::size_t pixels = std::size_t{result.width} * result.height;
  const uint64_t valid_count = result.valid_pixels;
  if (valid_count == 0)
    throw Failure("cannot segment " + path + ": every pixel is masked (by its " +
                  result.mask_kind + "); --no-mask segments them all");
  if (valid_count == pixels)
    std::vector<uint8_t>().swap(result.valid);
  else if (result.image)
    kep::base::fill_masked(get_image_data(result.image.get()), pixels,
                     static_cast<uint32_t>(result.bands.size()),
                     layout == PV ? result.bands.size() : 1, layout == PV ? 1 : pixels,
                     result.valid.data());
}

// The georeference of the source, without a degenerate geotransform (all
// zero, or one that maps the pixels onto a line or a point): with it every
// polygon would collapse to a point, so the file is taken as not
// georeferenced, with a warning unless quiet.
Georeference source_georeference(const std::string& path, GDALDataset& dataset, bool quiet) {
  Georeference georeference = read_georeference(dataset);
  if (!georeference.has_geotransform || places_pixels(georeference.geotransform))
    return georeference;
  if (!quiet) {
    const std::array<double, 6>& t = georeference.geotransform;
    std::fprintf(stderr,
                 "kep-host: warning: %s has a degenerate geotransform (%.17g, %.17g, %.17g, "
                 "%.17g, %.17g, %.17g): taken as not georeferenced\n",
                 path.c_str(), t[0], t[1], t[2], t[3], t[4], t[5]);
  }
  georeference.has_geotransform = false;
  georeference.projection_wkt.clear();
  return georeference;
}

// Narrows result to the window the options choose, and places its
// georeference for it.
void take_window(const std::string& path, const ReadOptions& options, bool quiet,
                 RasterImage& result) {
  const RasterWindow window =
      choose_window(path, options, result.width, result.height, result.georeference, quiet);
  result.x_offset = window.x_offset;
  result.y_offset = window.y_offset;
  result.width = window.width;
  result.height = window.height;
  result.georeference = window_georeference(result.georeference, window);
}

// What read_dataset learns of the source besides result, for reading its
// pixels.
struct SourcePlan {
  const GDALColorTable* palette = nullptr;
  data_type_enum layout = BV;
  std::vector<BandMask> masks;
  int rows = 1;  // of a strip read at once
  uint64_t row_bytes = 0;
};

// Inspects the raster of an open dataset into result (everything but the
// checks of the name and the samples; the host image allocated when
// allocate).
SourcePlan inspect_dataset(const std::string& path, GDALDataset& dataset,
                           const ReadOptions& options, bool quiet, const WholeChoice& choose_whole,
                           RasterImage& result) {
  SourcePlan plan;
  result.driver = dataset.GetDriver() ? dataset.GetDriver()->GetDescription() : "unknown";
  const int band_count = raster_band_count(path, dataset);
  plan.palette = describe_source(dataset, band_count, result);
  result.georeference = source_georeference(path, dataset, quiet);
  if (result.width > 0 && result.height > 0) take_window(path, options, quiet, result);
  select_bands(path, dataset, options, band_count, plan.palette, quiet, result);
  const bool whole = check_image_fits(path, dataset, choose_whole, result);
  plan.layout = options.layout == Layout::kPV ? PV : BV;
  note_data_type(dataset, plan.palette, result);
  if (whole) allocate_image(path, plan.layout, result);

  std::vector<int> used_bands;  // source bands read (for a palette: its index band)
  plan.masks =
      plan_validity(path, dataset, options, plan.palette, quiet, whole, used_bands, result);
  plan.row_bytes = source_row_bytes(dataset, band_count, result.width);
  plan.rows = strip_rows(dataset, used_bands[0], plan.row_bytes);
  result.display_bands = display_bands(dataset, result.bands, plan.palette != nullptr);
  return plan;
}

// The most GDAL's block cache keeps while the pixels are read: some strips.
GIntBig read_cache_bytes(const SourcePlan& plan) {
  return std::max<GIntBig>(GIntBig{16} << 20, static_cast<GIntBig>(3 * plan.row_bytes * plan.rows));
}

// Reads the pixels of an inspected dataset into result: the samples into
// its host image when it has one, the mask whole with it (else only its
// valid pixels counted), refusing an image with every pixel masked. errors and confinement tell why a read failed.
void read_dataset(const std::string& path, GDALDataset& dataset, const SourcePlan& plan,
                  const GdalErrorCollector& errors, const InputConfinement& confinement,
                  RasterImage& result) {
  const bool masked = result.mask_kind != "none";
  result.valid_pixels = uint64_t{result.width} * result.height;
  if (!result.image && !masked) return;
  ScopedCacheMax cache(read_cache_bytes(plan));
  const uint64_t valid = read_pixels(path, dataset, plan.palette, plan.layout, plan.rows,
                                     plan.masks, errors, confinement, result);
  if (!masked) return;
  result.valid_pixels = valid;
  apply_validity(path, plan.layout, result);
}

}  // namespace

// An input open for reading: what reads it confined, its errors collected.
struct RasterSource::Open {
  Open(const std::string& path, const ReadOptions& options, bool quiet,
       const FilesCheck& check_files)
      : errors(quiet),
        // A decoder's report of corrupt data (a JPEG cut short) fails the read.
        jpeg_errors("GDAL_ERROR_ON_LIBJPEG_WARNING", "TRUE"),
        // Drivers that decode in parallel (GeoTIFF, JPEG 2000) use the run's
        // threads, unless GDAL_NUM_THREADS is set.
        decoders(options.threads ? std::to_string(options.threads) : "ALL_CPUS"),
        threads("GDAL_NUM_THREADS", decoders.c_str(), true),
        cache_sized((GDALGetCacheMax64(), true)),  // from the machine, before the confinement
        confinement(path, InputTrust{options.allow_network, options.allow_vrt_raw,
                                     options.allow_outside}),
        data_file(envi_data_file(path)) {
    dataset.reset(GDALDataset::Open(data_file.c_str(),
                                    GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR));
    if (!dataset) {
      const std::string refused = confinement.refusal();
      throw Failure("cannot read " + path + ": " +
                    (refused.empty() ? errors.message("GDAL does not recognise it as a raster image")
                                     : refused));
    }
    if (check_files) check_files(dataset_files(*dataset));
  }

  GdalErrorCollector errors;
  ScopedConfig jpeg_errors;
  std::string decoders;
  ScopedConfig threads;
  bool cache_sized;
  InputConfinement confinement;
  std::string data_file;
  DatasetPtr dataset;
  SourcePlan plan;
  std::optional<ScopedCacheMax> cache;
};

RasterSource::RasterSource(const std::string& path, const ReadOptions& options, bool quiet,
                           const WholeChoice& choose_whole, const FilesCheck& check_files)
    : path_(path) {
  check_input_name(path, options);
  open_ = std::make_unique<Open>(path, options, quiet, check_files);
  open_->plan = inspect_dataset(path, *open_->dataset, options, quiet, choose_whole, raster_);
  read_dataset(path, *open_->dataset, open_->plan, open_->errors, open_->confinement, raster_);
  raster_.gdal_name = open_->data_file;
  open_->cache.emplace(read_cache_bytes(open_->plan));
}

RasterSource::~RasterSource() = default;

void RasterSource::close() {
  open_.reset();
  // What GDAL held while reading goes back to the system.
  ::malloc_trim(0);
}

void RasterSource::read(const kep::tiled::Rect& rect, double* samples, uint8_t* valid) {
  StripTarget target;
  plan_planar(rect.width, rect.height, samples, raster_, target);
  CPLErr status = read_strip_samples(
      *open_->dataset, open_->plan.palette, static_cast<int>(rect.col), static_cast<int>(rect.row),
      static_cast<int>(rect.width), static_cast<int>(rect.height), samples, raster_, target);
  if (valid) {
    std::fill(valid, valid + rect.pixels(), uint8_t{1});
    status = mark_masked(open_->plan.masks, open_->plan.palette, rect, samples, status, raster_,
                         target, valid);
  }
  if (status != CE_None || open_->errors.failed()) throw Failure(tile_failure(rect));
}

void RasterSource::read_mask(const kep::tiled::Rect& rect, uint8_t* valid) {
  const std::vector<BandMask>& masks = open_->plan.masks;
  const bool nodata = std::any_of(masks.begin(), masks.end(),
                                  [](const BandMask& mask) { return mask.nodata.has_value(); });
  if (nodata) {
    mask_samples_.resize(rect.pixels() * raster_.bands.size());
    read(rect, mask_samples_.data(), valid);
    return;
  }
  // Mask bands alone: no sample is needed.
  StripTarget target;
  std::fill(valid, valid + rect.pixels(), uint8_t{1});
  const CPLErr status =
      mark_masked(masks, open_->plan.palette, rect, nullptr, CE_None, raster_, target, valid);
  if (status != CE_None || open_->errors.failed()) throw Failure(tile_failure(rect));
}

std::string RasterSource::tile_failure(const kep::tiled::Rect& rect) const {
  return "cannot read the tile of " + std::to_string(rect.width) + " x " +
         std::to_string(rect.height) + " pixels at column " + std::to_string(rect.col) +
         ", row " + std::to_string(rect.row) + " of " + path_ + ": " +
         read_failure(open_->errors, open_->confinement);
}

RasterImage read_raster(const std::string& path, const ReadOptions& options, bool quiet,
                        unsigned memory_share, const FilesCheck& check_files) {
  RasterImage result;
  {
    const WholeChoice fits = [&](uint32_t width, uint32_t height, uint32_t bands,
                                 const std::string& problem) {
      if (!problem.empty()) throw Failure("cannot segment " + path + ": " + problem);
      check_memory(path, width, height, bands, memory_share);
      return true;
    };
    RasterSource source(path, options, quiet, fits, check_files);
    result = std::move(source.raster());
  }
  // What GDAL held while reading (blocks, decoders) goes back to the system
  // before the run.
  ::malloc_trim(0);
  return result;
}

}  // namespace kep_host
