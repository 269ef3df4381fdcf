#include "region_polygons.h"

#include <gdal_alg.h>
#include <ogrsf_frmts.h>

#include "failures.h"
#include "gdal_support.h"
#include "labels_writer.h"

namespace kep_host {

std::vector<std::unique_ptr<OGRGeometry>> region_polygons(const uint32_t* labels, uint32_t width,
                                                          uint32_t height,
                                                          const Georeference& georeference,
                                                          const RegionTable& table) {
  GdalErrorCollector errors(true);
  DatasetPtr raster = labels_dataset(labels, width, height, georeference);
  GDALDriver* memory = GetGDALDriverManager()->GetDriverByName("Memory");
  if (!memory) throw Failure("GDAL lacks the Memory vector driver");
  DatasetPtr pieces(memory->Create("", 0, 0, 0, GDT_Unknown, nullptr));
  OGRLayer* layer = pieces ? pieces->CreateLayer("pieces", nullptr, wkbPolygon, nullptr) : nullptr;
  OGRFieldDefn field("label", OFTInteger64);
  if (!layer || layer->CreateField(&field) != OGRERR_NONE)
    throw Failure("cannot polygonize the labels: " + errors.message("out of memory"));
  // Every 4-connected piece of one label becomes a polygon; masked pixels
  // (the band's NoData) none. Labels are pixel indices below 2^31, so
  // polygonize's 32-bit integers hold them.
  GDALRasterBand* band = raster->GetRasterBand(1);
  if (GDALPolygonize(band, band->GetMaskBand(), OGRLayer::ToHandle(layer), 0, nullptr, nullptr,
                     nullptr) != CE_None)
    throw Failure("cannot polygonize the labels: " + errors.message("GDAL failed"));

  // Two pieces of one label never share an edge (they would be one piece),
  // so their union is the multipolygon that collects them.
  std::vector<std::unique_ptr<OGRGeometry>> regions(table.labels.size());
  for (auto& region : regions) region = std::make_unique<OGRMultiPolygon>();
  layer->ResetReading();
  while (OGRFeature* piece = layer->GetNextFeature()) {
    std::unique_ptr<OGRFeature> owned(piece);
    const long row = table.row_of(static_cast<uint32_t>(piece->GetFieldAsInteger64(0)));
    OGRGeometry* geometry = piece->StealGeometry();
    if (row < 0 || !geometry) {
      delete geometry;
      throw Failure("cannot polygonize the labels: a piece of no region");
    }
    static_cast<OGRMultiPolygon*>(regions[static_cast<std::size_t>(row)].get())
        ->addGeometryDirectly(geometry);
  }
  return regions;
}

}  // namespace kep_host
