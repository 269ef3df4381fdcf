/*
 * Turns the column-major region labels into a row-major raster and writes it as a one-band
 * GeoTIFF. The pixels are rearranged in memory first. GDAL then fills a file in the temporary
 * place that TemporaryOutput provides, and commit() moves it to the final path. The dataset has to
 * be closed and the collected GDAL errors looked at before the commit, so that a failed write ends
 * in Failure and leaves the target as it was.
 */
#include "labels_writer.h"

#include <cpl_conv.h>

#include <array>
#include <vector>

#include "gdal_support.h"
#include "kep_host_lib.h"
#include "output_paths.h"

namespace kep_host {

// A throw anywhere before commit() leaves the cleanup to the destructor of TemporaryOutput.
void write_labels(const std::string& path, const uint32_t* labels, uint32_t width, uint32_t height,
                  const Georeference& georeference) {
  const std::size_t N = std::size_t{width} * height;
  // With width 4 and height 3, the pixel at row 1, column 2 is read from labels[1 + 3 * 2] =
  // labels[7] and stored in rows[1 * 4 + 2] = rows[6].
  std::vector<uint32_t> rows(N);
  for (std::size_t c = 0; c < width; ++c)
    for (std::size_t r = 0; r < height; ++r) rows[r * width + c] = labels[r + height * c];

  TemporaryOutput temp(path, "the labels");
  CPLConfigOptionSetter no_side_files("GDAL_PAM_ENABLED", "NO", false);
  GdalErrorCollector errors(true);
  GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!gtiff) throw Failure("cannot write the labels " + path + ": GDAL lacks the GTiff driver");
  const char* create_options[] = {"COMPRESS=LZW", "BIGTIFF=IF_SAFER", nullptr};
  {
    // The inner block closes the dataset before errors.failed() is asked, because GDAL can still
    // write, and fail, while closing.
    DatasetPtr out(gtiff->Create(temp.temp().c_str(), static_cast<int>(width),
                                 static_cast<int>(height), 1, GDT_UInt32,
                                 const_cast<char**>(create_options)));
    if (!out)
      throw Failure("cannot write the labels " + path + ": " +
                    errors.message("the GTiff driver failed"));
    if (georeference.has_geotransform) {
      std::array<double, 6> transform = georeference.geotransform;
      out->SetGeoTransform(transform.data());
    }
    if (!georeference.projection_wkt.empty())
      out->SetProjection(georeference.projection_wkt.c_str());
    if (!georeference.area_or_point.empty())
      out->SetMetadataItem(GDALMD_AREA_OR_POINT, georeference.area_or_point.c_str());
    out->GetRasterBand(1)->SetDescription("region label (column-major index of the region's root)");
    if (out->RasterIO(GF_Write, 0, 0, static_cast<int>(width), static_cast<int>(height),
                      rows.data(), static_cast<int>(width), static_cast<int>(height), GDT_UInt32, 1,
                      nullptr, 0, 0, 0, nullptr) != CE_None)
      throw Failure("cannot write the labels " + path + ": " +
                    errors.message("GDAL reported a write error"));
    out->FlushCache();
  }
  if (errors.failed()) throw Failure("cannot write the labels " + path + ": " + errors.message(""));
  temp.commit();
}

}  // namespace kep_host
