/*
 * Draws the region boundaries over a stretched view of the image as a PNG, and writes the labels
 * as a GeoTIFF. Both writers first build their pixels in memory, then let GDAL fill a temporary
 * file beside the target, check the collected errors once the dataset is closed, and rename the
 * file by commit(). The temporary file's name is kept in a global buffer for the SIGINT and
 * SIGTERM handler, so one such file can be pending at a time.
 */
#include "picture_writer.h"

#include <cpl_conv.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "gdal_support.h"
#include "kep_host_lib.h"

namespace kep_host {
namespace {

namespace fs = std::filesystem;

// A unique temporary file beside path; removed on destruction unless
// committed by renaming it to path.
// The temporary file being written, for the signal handler below: an
// interrupted run must not leave it behind.
char g_pending_temp[4096];
// The actions in force before the temporary file was made; both the handler and release() put them
// back.
struct sigaction g_previous_int, g_previous_term;

// Deletes the pending file, then raises the signal again under the restored actions, so the caller
// sees the usual end by signal.
void remove_pending_temp(int signal_number) {
  if (g_pending_temp[0] != '\0') ::unlink(g_pending_temp);
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  ::raise(signal_number);
}

// Owns one temporary file from construction until commit() or destruction. Living in the target's
// directory, it can be renamed without crossing file systems.
class TemporaryBeside {
 public:
  TemporaryBeside(const std::string& path, const char* what) : path_(path) {
    check_output_path(path, what);
    const fs::path target(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // For "out/a.png" the pattern is "out/.a.png.XXXXXX.part". mkstemps replaces the six X and
    // needs the length of the ".part" suffix, which is 5.
    std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX.part")).string();
    const int fd = ::mkstemps(pattern.data(), 5);
    if (fd < 0)
      throw Failure(std::string("cannot write ") + what + " " + path + ": " + std::strerror(errno));
    ::close(fd);
    temp_ = pattern;
    // A name too long for the buffer is left out of the signal handling; the destructor still
    // deletes the file.
    if (temp_.size() < sizeof g_pending_temp) {
      std::memcpy(g_pending_temp, temp_.c_str(), temp_.size() + 1);
      struct sigaction action {};
      action.sa_handler = remove_pending_temp;
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGINT, &action, &g_previous_int);
      ::sigaction(SIGTERM, &action, &g_previous_term);
    }
  }
  ~TemporaryBeside() {
    // After a commit temp_ is empty and nothing is deleted. Otherwise the file goes first and the
    // signals are handed back afterwards, so an interrupt in between is still handled.
    if (!temp_.empty()) ::unlink(temp_.c_str());
    release();
  }
  const std::string& temp() const { return temp_; }

  void commit(const char* what) {
    // mkstemps made the file private; the picture is an ordinary output.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(temp_.c_str(), 0666 & ~mask);
    // On failure temp_ keeps its name, so the destructor still removes the file.
    if (std::rename(temp_.c_str(), path_.c_str()) != 0)
      throw Failure(std::string("cannot write ") + what + " " + path_ + ": " +
                    std::strerror(errno));
    temp_.clear();
    release();
  }

 private:
  // Hands the signals back once the temporary file is gone or renamed.
  void release() {
    // Nothing is pending after an earlier release or when the name was too long, and then the
    // saved actions must not be applied.
    if (g_pending_temp[0] == '\0') return;
    ::sigaction(SIGINT, &g_previous_int, nullptr);
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    g_pending_temp[0] = '\0';
  }

  std::string path_;
  std::string temp_;
};

// Maps band values to bytes: lo..hi to 0..255, clamped; non-finite to 0.
struct Stretch {
  // Equal limits, the default included, mean there is no range to stretch.
  double lo = 0, hi = 0;
  uint8_t operator()(double v) const {
    // Comes first, since a NaN cannot be rounded to a byte.
    if (!std::isfinite(v)) return 0;
    // A band with one value becomes mid grey, and the division by zero below is avoided.
    if (!(hi > lo)) return 128;
    // With lo 100 and hi 300, the value 150 gives 0.25 * 255 = 63.75 and is rounded to 64, while
    // 400 gives 382.5 and is clamped to 255.
    const double t = (v - lo) / (hi - lo) * 255.0;
    return static_cast<uint8_t>(std::clamp(std::lround(t), 0L, 255L));
  }
};

// The 2%-98% range of the finite values, from at most about a million of them.
Stretch percentile_stretch(std::vector<double> values) {
  Stretch s;
  // Must come before the selection: a NaN has no place in the order that nth_element relies on.
  values.erase(
      std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
      values.end());
  if (values.empty()) return s;
  // For 1000 values the ranks are 20 and 980. Below 50 values the low rank is 0, which is the
  // minimum.
  const std::size_t low_rank = values.size() * 2 / 100;
  const std::size_t high_rank = std::min(values.size() - 1, values.size() * 98 / 100);
  // nth_element puts the right value at the wanted rank without sorting the rest, which is enough
  // here.
  std::nth_element(values.begin(), values.begin() + low_rank, values.end());
  s.lo = values[low_rank];
  std::nth_element(values.begin(), values.begin() + high_rank, values.end());
  s.hi = values[high_rank];
  // Happens when nearly all values are equal: with 990 zeros and 10 nines both ranks hold 0, and
  // the full range 0 to 9 is used instead. If that is flat too, Stretch returns mid grey.
  if (!(s.hi > s.lo)) {
    const auto [min, max] = std::minmax_element(values.begin(), values.end());
    s.lo = *min;
    s.hi = *max;
  }
  return s;
}

}  // namespace

void check_output_path(const std::string& path, const char* what) {
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    throw Failure(std::string("cannot write ") + what + " " + path + ": the directory " +
                  dir.string() + " does not exist");
  if (fs::is_directory(target, ec))
    throw Failure(std::string("cannot write ") + what + " " + path + ": it is a directory");
  // The finished picture replaces the target by a rename: never a device,
  // pipe or socket (as root that would replace /dev/full itself).
  const fs::file_status status = fs::status(target, ec);
  if (fs::exists(status) && !fs::is_regular_file(status))
    throw Failure(std::string("cannot write ") + what + " " + path + ": it is not a regular file");
}

// The image samples are addressed row by row, but labels are column-major, so the two need
// different index formulas.
void write_preview(const std::string& path, image_struct* image, const uint32_t* labels,
                   const std::vector<uint32_t>& display_bands) {
  const uint32_t W = get_image_width(image);
  const uint32_t H = get_image_height(image);
  const uint32_t bands = get_image_bands(image);
  const std::size_t N = std::size_t{W} * H;
  const double* data = get_image_data(image);
  const bool pv = get_image_data_type(image) == PV;
  auto sample = [&](uint32_t b, std::size_t rowmajor) {
    // With 3 bands, 12 pixels, b = 1 and pixel 6, the PV layout reads data[6 * 3 + 1] = data[19],
    // and the other one reads data[1 * 12 + 6] = data[18].
    return pv ? data[rowmajor * bands + b] : data[b * N + rowmajor];
  };

  std::vector<uint32_t> chosen = display_bands;
  // Three bands make a colour picture and one makes a grey one; for another count the first band
  // is shown. Band numbers count from 0 here.
  if (chosen.size() != 3 && chosen.size() != 1) chosen = {0};
  for (uint32_t b : chosen)
    if (b >= bands) chosen = {0};
  const uint32_t shown = static_cast<uint32_t>(chosen.size());
  // Thins out the samples for the percentiles: 2,500,000 pixels give a step of 2 and 1,250,000
  // samples. The lower bound of 1 keeps the loop below moving on small images.
  const std::size_t step = std::max<std::size_t>(1, N / 1000000);
  // Three planes of N bytes, red, green and blue, each row by row. The spacings passed to RasterIO
  // further down depend on this layout.
  std::vector<uint8_t> rgb(N * 3);
  for (uint32_t i = 0; i < shown; ++i) {
    const uint32_t b = chosen[i];
    std::vector<double> values;
    values.reserve(N / step + 1);
    for (std::size_t p = 0; p < N; p += step) values.push_back(sample(b, p));
    // Each band gets its own range, so bands of very different scale are all visible.
    const Stretch stretch = percentile_stretch(std::move(values));
    for (std::size_t p = 0; p < N; ++p) {
      const uint8_t v = stretch(sample(b, p));
      if (shown == 3) {
        rgb[i * N + p] = v;
      } else {
        // Equal values in the three planes show as grey.
        rgb[p] = rgb[N + p] = rgb[2 * N + p] = v;
      }
    }
  }
  // A pixel lies on a boundary when its right or lower neighbour belongs to
  // another region.
  for (uint32_t r = 0; r < H; ++r) {
    for (uint32_t c = 0; c < W; ++c) {
      const uint32_t label = labels[r + std::size_t{H} * c];
      // The bounds are tested before the neighbour is read, so the last column and row stay inside
      // the array. Looking right and down alone marks one side of a boundary and keeps the line
      // thin.
      const bool edge = (c + 1 < W && labels[r + std::size_t{H} * (c + 1)] != label) ||
                        (r + 1 < H && labels[r + 1 + std::size_t{H} * c] != label);
      if (edge) {
        const std::size_t p = std::size_t{r} * W + c;
        // Red replaces the stretched colour, so this has to follow the band loop.
        rgb[p] = 255;
        rgb[N + p] = 0;
        rgb[2 * N + p] = 0;
      }
    }
  }

  TemporaryBeside temp(path, "the preview");
  // Everything the picture holds goes into the file itself, never into an
  // .aux.xml beside the temporary name.
  CPLConfigOptionSetter no_side_files("GDAL_PAM_ENABLED", "NO", false);
  GdalErrorCollector errors(true);
  // The PNG driver can only copy an existing dataset, so the pixels first go into one held in
  // memory.
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDriver* png = GetGDALDriverManager()->GetDriverByName("PNG");
  if (!mem || !png)
    throw Failure("cannot write the preview " + path + ": GDAL lacks the PNG driver");
  DatasetPtr source(
      mem->Create("", static_cast<int>(W), static_cast<int>(H), 3, GDT_Byte, nullptr));
  if (!source ||
      source->RasterIO(GF_Write, 0, 0, static_cast<int>(W), static_cast<int>(H), rgb.data(),
                       static_cast<int>(W), static_cast<int>(H), GDT_Byte, 3, nullptr, 1,
                       static_cast<GSpacing>(W), static_cast<GSpacing>(N), nullptr) != CE_None)
    throw Failure("cannot write the preview " + path + ": " + errors.message("out of memory"));
  {
    // The block closes the PNG before the errors are checked, as closing may still write.
    DatasetPtr out(
        png->CreateCopy(temp.temp().c_str(), source.get(), FALSE, nullptr, nullptr, nullptr));
    if (!out)
      throw Failure("cannot write the preview " + path + ": " +
                    errors.message("the PNG driver failed"));
  }
  // Catches errors that GDAL reported without returning a failure, before the target is replaced.
  if (errors.failed())
    throw Failure("cannot write the preview " + path + ": " + errors.message(""));
  temp.commit("the preview");
}

void write_labels(const std::string& path, const uint32_t* labels, uint32_t width, uint32_t height,
                  const Georeference& georeference) {
  const std::size_t N = std::size_t{width} * height;
  std::vector<uint32_t> rows(N);
  // With width 3 and height 2, the pixel at row 1, column 0 moves from labels[1] to rows[3].
  for (std::size_t c = 0; c < width; ++c)
    for (std::size_t r = 0; r < height; ++r) rows[r * width + c] = labels[r + height * c];

  TemporaryBeside temp(path, "the labels");
  CPLConfigOptionSetter no_side_files("GDAL_PAM_ENABLED", "NO", false);
  GdalErrorCollector errors(true);
  GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!gtiff) throw Failure("cannot write the labels " + path + ": GDAL lacks the GTiff driver");
  const char* create_options[] = {"COMPRESS=LZW", "BIGTIFF=IF_SAFER", nullptr};
  {
    DatasetPtr out(gtiff->Create(temp.temp().c_str(), static_cast<int>(width),
                                 static_cast<int>(height), 1, GDT_UInt32,
                                 const_cast<char**>(create_options)));
    if (!out)
      throw Failure("cannot write the labels " + path + ": " +
                    errors.message("the GTiff driver failed"));
    if (georeference.has_geotransform) {
      // SetGeoTransform gets a copy because georeference is const.
      std::array<double, 6> transform = georeference.geotransform;
      out->SetGeoTransform(transform.data());
    }
    if (!georeference.projection_wkt.empty())
      out->SetProjection(georeference.projection_wkt.c_str());
    // Left unset when the source did not say whether its pixels stand for areas or points.
    if (!georeference.area_or_point.empty())
      out->SetMetadataItem(GDALMD_AREA_OR_POINT, georeference.area_or_point.c_str());
    out->GetRasterBand(1)->SetDescription("region label (column-major index of the region's root)");
    if (out->RasterIO(GF_Write, 0, 0, static_cast<int>(width), static_cast<int>(height),
                      rows.data(), static_cast<int>(width), static_cast<int>(height), GDT_UInt32, 1,
                      nullptr, 0, 0, 0, nullptr) != CE_None)
      throw Failure("cannot write the labels " + path + ": " +
                    errors.message("GDAL reported a write error"));
    // Pushes cached blocks out while the dataset is open, so that write errors reach the collector
    // before the check below.
    out->FlushCache();
  }
  if (errors.failed()) throw Failure("cannot write the labels " + path + ": " + errors.message(""));
  temp.commit("the labels");
}

}  // namespace kep_host
