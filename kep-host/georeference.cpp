/*
 * Carries a raster's placement from one GDAL dataset to another. read_georeference copies it into
 * values that own their text and so can outlast the dataset; set_georeference writes back only the
 * parts that are present.
 */
#include "georeference.h"

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>

namespace kep_host {

Georeference read_georeference(GDALDataset& dataset) {
  Georeference geo;
  // GDAL may fill in a default transform even when it reports failure, so the flag decides, not
  // the values.
  geo.has_geotransform = dataset.GetGeoTransform(geo.geotransform.data()) == CE_None;
  if (const char* wkt = dataset.GetProjectionRef()) geo.projection_wkt = wkt;
  if (const char* aop = dataset.GetMetadataItem(GDALMD_AREA_OR_POINT)) geo.area_or_point = aop;
  const GDAL_GCP* gcps = dataset.GetGCPs();
  for (int i = 0; gcps && i < dataset.GetGCPCount(); ++i)
    geo.gcps.push_back({gcps[i].pszId ? gcps[i].pszId : "", gcps[i].pszInfo ? gcps[i].pszInfo : "",
                        gcps[i].dfGCPPixel, gcps[i].dfGCPLine, gcps[i].dfGCPX, gcps[i].dfGCPY,
                        gcps[i].dfGCPZ});
  if (const char* wkt = dataset.GetGCPProjection()) geo.gcp_projection_wkt = wkt;
  return geo;
}

bool places_pixels(const std::array<double, 6>& geotransform) {
  const std::array<double, 6>& t = geotransform;
  // Zero when the transform flattens the pixels onto a line or a point. A step of 10 by -10
  // without rotation gives -100; the isfinite test rejects NaN, which would pass as nonzero.
  const double determinant = t[1] * t[5] - t[2] * t[4];
  return std::isfinite(determinant) && determinant != 0;
}

void set_georeference(GDALDataset& dataset, const Georeference& georeference) {
  if (georeference.has_geotransform) {
    std::array<double, 6> transform = georeference.geotransform;
    dataset.SetGeoTransform(transform.data());
  }
  if (!georeference.projection_wkt.empty())
    dataset.SetProjection(georeference.projection_wkt.c_str());
  if (!georeference.area_or_point.empty())
    dataset.SetMetadataItem(GDALMD_AREA_OR_POINT, georeference.area_or_point.c_str());
  if (!georeference.gcps.empty()) {
    std::vector<GDAL_GCP> gcps(georeference.gcps.size());
    for (std::size_t i = 0; i < gcps.size(); ++i) {
      const GroundControlPoint& point = georeference.gcps[i];
      // Borrows the text of georeference, which stays alive through the SetGCPs call below.
      gcps[i] = {const_cast<char*>(point.id.c_str()), const_cast<char*>(point.info.c_str()),
                 point.pixel, point.line, point.x, point.y, point.z};
    }
    OGRSpatialReference srs;
    // With an empty or unreadable WKT the points are still set, without a reference system.
    const bool has_srs = !georeference.gcp_projection_wkt.empty() &&
                         srs.importFromWkt(georeference.gcp_projection_wkt.c_str()) == OGRERR_NONE;
    dataset.SetGCPs(static_cast<int>(gcps.size()), gcps.data(), has_srs ? &srs : nullptr);
  }
}

}  // namespace kep_host
