#include "raster_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "gdal_support.h"
#include "kep_plugin.h"

namespace kep_host {

std::string size_problem(uint64_t width, uint64_t height, uint64_t bands) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels, " +
                           std::to_string(bands) + (bands == 1 ? " band" : " bands");
  if (width == 0 || height == 0 || bands == 0) return "the image is empty (" + size + ")";
  constexpr uint64_t kLimit32 = KEP_SAMPLE_LIMIT;
  constexpr uint64_t kLimit31 = KEP_PIXEL_LIMIT;
  // 128-bit products: with up to 2^32 of each factor none can overflow.
  using Wide = unsigned __int128;
  if (Wide{width} * height >= kLimit31)
    return "the image is too large for the plug-in (" + size +
           "): it segments fewer than 2^31 pixels";
  if (Wide{bands} * (width + 2) * (height + 2) >= kLimit32)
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
  if (VSIStatL(layout.osRawFilename.c_str(), &info) != 0) return;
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

// Refuses an image whose run would need more memory than the machine has:
// the host's doubles, the plug-in's bordered copy of them, and about ten
// 4-byte arrays per pixel in the plug-in and for the pictures. Better a clear
// refusal than the kernel's out-of-memory killer halfway through.
void check_memory(const std::string& path, uint64_t width, uint64_t height, uint64_t bands) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return;
  const double physical = static_cast<double>(pages) * static_cast<double>(page_size);
  const double need = 8.0 * bands * width * height + 8.0 * bands * (width + 2) * (height + 2) +
                      40.0 * width * height;
  if (need > physical)
    throw Failure("cannot segment " + path + ": it would need about " +
                  std::to_string(static_cast<long long>(need / (1024.0 * 1024.0))) +
                  " MiB of memory, more than this machine's " +
                  std::to_string(static_cast<long long>(physical / (1024.0 * 1024.0))) + " MiB");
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

}  // namespace

RasterImage read_raster(const std::string& path, const ReadOptions& options, bool quiet) {
  struct stat info {};
  // GDAL also opens names that are not files (/vsizip/..., NETCDF:...:var),
  // so only an existing local path is checked up front.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    throw Failure("cannot read " + path + ": it is a directory");
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT && path.find(':') == std::string::npos &&
      path.rfind("/vsi", 0) != 0)
    throw Failure("cannot read " + path + ": no such file");

  GdalErrorCollector errors(quiet);
  const std::string data_file = envi_data_file(path);
  DatasetPtr dataset(GDALDataset::Open(data_file.c_str(),
                                       GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR));
  if (!dataset)
    throw Failure("cannot read " + path + ": " +
                  errors.message("GDAL does not recognise it as a raster image"));

  RasterImage result;
  result.driver = dataset->GetDriver() ? dataset->GetDriver()->GetDescription() : "unknown";
  const int band_count = dataset->GetRasterCount();
  if (band_count <= 0) {
    std::string reason = "cannot read " + path + ": it holds no raster bands";
    char** subdatasets = dataset->GetMetadata("SUBDATASETS");
    if (const char* first = CSLFetchNameValue(subdatasets, "SUBDATASET_1_NAME"))
      reason += std::string(" (it has subdatasets; name one, e.g. ") + first + ")";
    throw Failure(reason);
  }
  // A paletted band holds colour indices, not intensities: it is seen as
  // the colours it stands for (red, green, blue, or grey).
  GDALColorTable* palette = nullptr;
  int palette_channels = 0;
  if (band_count == 1) {
    palette = dataset->GetRasterBand(1)->GetColorTable();
    if (palette && palette->GetPaletteInterpretation() == GPI_RGB)
      palette_channels = 3;
    else if (palette && palette->GetPaletteInterpretation() == GPI_Gray)
      palette_channels = 1;
    else
      palette = nullptr;
  }
  result.palette_expanded = palette != nullptr;
  result.source_band_count = static_cast<uint32_t>(palette ? palette_channels : band_count);
  const int source_bands = static_cast<int>(result.source_band_count);
  const int x_size = dataset->GetRasterXSize();
  const int y_size = dataset->GetRasterYSize();
  result.width = x_size > 0 ? static_cast<uint32_t>(x_size) : 0;
  result.height = y_size > 0 ? static_cast<uint32_t>(y_size) : 0;

  if (options.bands.empty()) {
    for (int b = 1; b <= source_bands; ++b) result.bands.push_back(static_cast<uint32_t>(b));
  } else {
    for (uint32_t b : options.bands)
      if (b > result.source_band_count)
        throw Failure("cannot use band " + std::to_string(b) + " of " + path + ": it has " +
                      std::to_string(source_bands) + (source_bands == 1 ? " band" : " bands") +
                      (palette ? " (its palette's colours)" : ""));
    result.bands = options.bands;
  }
  const std::string problem = size_problem(result.width, result.height, result.bands.size());
  if (!problem.empty()) throw Failure("cannot segment " + path + ": " + problem);

  check_memory(path, result.width, result.height, result.bands.size());
  check_raw_file_size(path, *dataset);

  result.data_type = GDALGetDataTypeName(
      dataset->GetRasterBand(palette ? 1 : static_cast<int>(result.bands[0]))->GetRasterDataType());
  const uint32_t bands = static_cast<uint32_t>(result.bands.size());
  const data_type_enum layout = options.layout == Layout::kPV ? PV : BV;
  result.image = global_data::make_image(result.width, result.height, bands, layout);
  if (!result.image) {
    const double mib = 8.0 * result.width * result.height * bands / (1024.0 * 1024.0);
    throw Failure("cannot read " + path + ": not enough memory for its " +
                  std::to_string(static_cast<long long>(mib)) + " MiB of samples");
  }

  const GSpacing sample = sizeof(double);
  const GSpacing pixels = GSpacing{x_size} * y_size;
  const GSpacing pixel_space = layout == PV ? sample * bands : sample;
  const GSpacing line_space = pixel_space * x_size;
  const GSpacing band_space = layout == PV ? sample : sample * pixels;
  double* data = get_image_data(result.image.get());
  CPLErr status = CE_None;
  if (!palette) {
    std::vector<int> band_map(result.bands.begin(), result.bands.end());
    status = dataset->RasterIO(GF_Read, 0, 0, x_size, y_size, data, x_size, y_size, GDT_Float64,
                               static_cast<int>(bands), band_map.data(), pixel_space, line_space,
                               band_space, nullptr);
  } else {
    std::vector<int32_t> indices(static_cast<std::size_t>(pixels));
    status = dataset->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, x_size, y_size, indices.data(),
                                                 x_size, y_size, GDT_Int32, 0, 0, nullptr);
    const std::size_t step_pixel = static_cast<std::size_t>(pixel_space / sample);
    const std::size_t step_band = static_cast<std::size_t>(band_space / sample);
    for (uint32_t k = 0; k < bands; ++k) {
      const uint32_t channel = result.bands[k];  // 1: c1 (red or grey), 2: c2, 3: c3
      for (std::size_t p = 0; p < indices.size(); ++p) {
        const GDALColorEntry* entry = palette->GetColorEntry(indices[p]);
        const short value = !entry         ? 0
                            : channel == 1 ? entry->c1
                            : channel == 2 ? entry->c2
                                           : entry->c3;
        data[p * step_pixel + k * step_band] = value;
      }
    }
  }
  if (status != CE_None || errors.failed())
    throw Failure("cannot read the pixels of " + path + ": " +
                  errors.message("GDAL reported a read error"));

  result.display_bands = display_bands(*dataset, result.bands, palette != nullptr);

  Georeference& geo = result.georeference;
  geo.has_geotransform = dataset->GetGeoTransform(geo.geotransform.data()) == CE_None;
  if (const char* wkt = dataset->GetProjectionRef()) geo.projection_wkt = wkt;
  if (const char* aop = dataset->GetMetadataItem(GDALMD_AREA_OR_POINT)) geo.area_or_point = aop;
  return result;
}

}  // namespace kep_host
