#include "labels_writer.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <memdataset.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include "failures.h"
#include "label_overviews.h"
#include "output_formats.h"
#include "output_paths.h"

namespace kep_host {
namespace {

// GDAL's block cache while the labels are written: the written blocks go to
// the file as it fills instead of piling up to GDAL's default (5% of the
// machine's memory, whatever the run was planned to use); the run's
// estimates count this much for GDAL's cache.
constexpr GIntBig kWriteCacheBytes = GIntBig{48} << 20;

// Adds NAME=VALUE to options unless the user gave NAME, and only when the
// driver knows the option.
void default_option(GDALDriver* driver, std::vector<std::string>& options, const char* name,
                    const char* value) {
  const char* list = driver->GetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST);
  if (creation_option(options, name) || !list ||
      std::string(list).find(std::string("name='") + name + "'") == std::string::npos)
    return;
  options.push_back(std::string(name) + "=" + value);
}

// Gives dataset's first band, the labels, NoData kNoDataLabel and its
// description, and dataset the georeference.
void describe_labels(GDALDataset& dataset, const Georeference& georeference) {
  set_georeference(dataset, georeference);
  GDALRasterBand* band = dataset.GetRasterBand(1);
  band->SetNoDataValue(kNoDataLabel);
  band->SetDescription("region label (column-major index of the region's root)");
}

// A band of labels read from a LabelRows a row at a time (its block is one
// row): the full resolution, or an overview level whose pixels pick rows
// and columns of it. What the labels throw becomes GDAL's error.
class LabelRowsBand final : public GDALRasterBand {
 public:
  LabelRowsBand(GDALDataset* dataset, LabelRows& labels, const LabelLevel* level,
                std::vector<GDALRasterBand*> overviews)
      : labels_(labels), level_(level), overviews_(std::move(overviews)) {
    poDS = dataset;
    nBand = 1;
    nRasterXSize = static_cast<int>(level ? level->width : labels.width());
    nRasterYSize = static_cast<int>(level ? level->height : labels.height());
    eDataType = labels.wide() ? GDT_UInt64 : GDT_UInt32;
    eAccess = GA_ReadOnly;
    nBlockXSize = nRasterXSize;
    nBlockYSize = 1;
  }
  CPLErr IReadBlock(int, int y, void* data) override {
    try {
      read_row(y, 0, nRasterXSize, data);
      return CE_None;
    } catch (const std::exception& e) {
      CPLError(CE_Failure, CPLE_AppDefined, "%s", e.what());
      return CE_Failure;
    }
  }
  // Reads at full scale go straight to the caller's buffer a row at a
  // time, each row read only across the window's columns (a tiled copy reads
  // a row once a tile), not through GDAL's block cache, which would fill
  // with labels.
  CPLErr IRasterIO(GDALRWFlag flag, int x, int y, int w, int h, void* data, int buffer_w,
                   int buffer_h, GDALDataType type, GSpacing pixel_space, GSpacing line_space,
                   GDALRasterIOExtraArg* extra) override {
    if (flag != GF_Read || buffer_w != w || buffer_h != h || w <= 0)
      return GDALRasterBand::IRasterIO(flag, x, y, w, h, data, buffer_w, buffer_h, type,
                                       pixel_space, line_space, extra);
    const int size = GDALGetDataTypeSizeBytes(eDataType);
    block_.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(size));
    try {
      for (int r = 0; r < h; ++r) {
        read_row(y + r, x, w, block_.data());
        GDALCopyWords64(block_.data(), eDataType, size, static_cast<GByte*>(data) + r * line_space,
                        type, static_cast<int>(pixel_space), w);
      }
      return CE_None;
    } catch (const std::exception& e) {
      CPLError(CE_Failure, CPLE_AppDefined, "%s", e.what());
      return CE_Failure;
    }
  }
  double GetNoDataValue(int* has) override {
    if (has) *has = TRUE;
    return eDataType == GDT_UInt64 ? static_cast<double>(kNoDataLabel64) : kNoDataLabel;
  }
  uint64_t GetNoDataValueAsUInt64(int* has) override {
    if (has) *has = eDataType == GDT_UInt64;
    return kNoDataLabel64;
  }
  int GetOverviewCount() override { return static_cast<int>(overviews_.size()); }
  GDALRasterBand* GetOverview(int i) override {
    return i >= 0 && i < GetOverviewCount() ? overviews_[static_cast<std::size_t>(i)] : nullptr;
  }

 private:
  // Columns [x, x + w) of row y of this band into data, in its type: the
  // labels' row y, or the level's row y of picked rows and columns.
  void read_row(int y, int x, int w, void* data) {
    const auto column = [&](int c) {
      return level_ ? level_->columns[static_cast<std::size_t>(c)] : static_cast<uint32_t>(c);
    };
    const uint32_t row =
        level_ ? level_->rows[static_cast<std::size_t>(y)] : static_cast<uint32_t>(y);
    const uint32_t first = column(x);
    row_.resize(column(x + w - 1) - first + 1);
    labels_.read_columns(row, first, static_cast<uint32_t>(row_.size()), row_.data());
    for (int c = 0; c < w; ++c) {
      const uint64_t label = row_[column(x + c) - first];
      if (eDataType == GDT_UInt64)
        static_cast<uint64_t*>(data)[c] = label;
      else
        static_cast<uint32_t*>(data)[c] = static_cast<uint32_t>(label);
    }
  }

  LabelRows& labels_;
  const LabelLevel* level_;  // null: the full resolution
  std::vector<GDALRasterBand*> overviews_;
  std::vector<uint64_t> row_;  // the labels' columns a read spans
  std::vector<GByte> block_;   // a row as IRasterIO reads it
};

// A dataset of one LabelRowsBand. Its georeference and metadata are those
// of a MEM dataset of no band beside it, set as on the MEM dataset the
// labels were once copied from.
class LabelRowsDataset final : public GDALDataset {
 public:
  LabelRowsDataset(LabelRows& labels, const LabelLevel* level, const Georeference& georeference,
                   std::vector<GDALRasterBand*> overviews) {
    auto* band = new LabelRowsBand(this, labels, level, std::move(overviews));
    nRasterXSize = band->GetXSize();
    nRasterYSize = band->GetYSize();
    eAccess = GA_ReadOnly;
    meta_.reset(MEMDataset::Create("", nRasterXSize, nRasterYSize, 0, GDT_UInt32, nullptr));
    SetBand(1, band);
    if (!meta_) throw Failure("out of memory");
    set_georeference(*meta_, georeference);
    band->SetDescription("region label (column-major index of the region's root)");
  }
  CPLErr GetGeoTransform(double* transform) override { return meta_->GetGeoTransform(transform); }
  const OGRSpatialReference* GetSpatialRef() const override { return meta_->GetSpatialRef(); }
  int GetGCPCount() override { return meta_->GetGCPCount(); }
  const OGRSpatialReference* GetGCPSpatialRef() const override { return meta_->GetGCPSpatialRef(); }
  const GDAL_GCP* GetGCPs() override { return meta_->GetGCPs(); }
  char** GetMetadataDomainList() override { return meta_->GetMetadataDomainList(); }
  char** GetMetadata(const char* domain = "") override { return meta_->GetMetadata(domain); }
  const char* GetMetadataItem(const char* name, const char* domain = "") override {
    return meta_->GetMetadataItem(name, domain);
  }
  CPLErr SetMetadataItem(const char* name, const char* value, const char* domain = "") override {
    return meta_->SetMetadataItem(name, value, domain);
  }

 private:
  DatasetPtr meta_;
};

// The labels as the source of a copy, with their overview levels when the
// format makes overviews; the members own what the dataset points at.
struct LabelsSource {
  std::vector<LabelLevel> levels;
  std::vector<std::unique_ptr<LabelRowsDataset>> level_datasets;
  std::unique_ptr<LabelRowsDataset> dataset;
};

// Makes source.dataset over labels, with the overviews the COG driver would
// make taken label by label (see label_overviews.h).
void make_labels_source(LabelsSource& source, const LabelsOutput& output, LabelRows& labels,
                        const Georeference& georeference) {
  const uint32_t width = labels.width(), height = labels.height();
  if (output.format == "COG")
    source.levels =
        label_overviews(width, height, cog_overview_sizes(width, height, output.creation_options));
  std::vector<GDALRasterBand*> overviews;
  for (const LabelLevel& level : source.levels) {
    source.level_datasets.push_back(std::make_unique<LabelRowsDataset>(
        labels, &level, Georeference{}, std::vector<GDALRasterBand*>{}));
    overviews.push_back(source.level_datasets.back()->GetRasterBand(1));
  }
  source.dataset =
      std::make_unique<LabelRowsDataset>(labels, nullptr, georeference, std::move(overviews));
}

// Throws Failure unless the labels written at path read back with their
// NoData value (2^64-1 for wide labels, else kNoDataLabel).
void check_nodata_kept(const std::string& path, const std::string& format, bool wide,
                       const std::string& fail) {
  DatasetPtr written(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  GDALRasterBand* band = written ? written->GetRasterBand(1) : nullptr;
  int has_nodata = 0;
  std::string read_back = "none";
  if (wide) {
    const uint64_t nodata = band ? band->GetNoDataValueAsUInt64(&has_nodata) : 0;
    if (has_nodata && nodata == kNoDataLabel64) return;
    if (has_nodata) read_back = std::to_string(nodata);
  } else {
    const double nodata = band ? band->GetNoDataValue(&has_nodata) : 0.0;
    if (has_nodata && nodata == kNoDataLabel) return;
    if (has_nodata) read_back = CPLSPrintf("%.10g", nodata);
  }
  throw Failure(fail + "the " + format + " format does not keep the NoData value " +
                std::to_string(wide ? kNoDataLabel64 : uint64_t{kNoDataLabel}) +
                " of the masked pixels (it reads back as " + read_back +
                "); name a .tif file or another format with --labels-format");
}

}  // namespace

void mask_labels(uint32_t* labels, uint32_t width, uint32_t height,
                 const std::vector<uint8_t>& valid) {
  if (!valid.empty()) kep::base::mask_labels(labels, width, height, valid.data());
}

DatasetPtr labels_dataset(const uint32_t* labels, uint32_t width, uint32_t height,
                          const Georeference& georeference) {
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  if (!mem) throw Failure("GDAL lacks the MEM driver");
  DatasetPtr dataset(mem->Create("", static_cast<int>(width), static_cast<int>(height), 0,
                                 GDT_UInt32, nullptr));
  if (!dataset) throw Failure("out of memory");
  const std::string band_options[] = {
      data_pointer_option(labels),
      "PIXELOFFSET=" + std::to_string(std::size_t{4} * height), "LINEOFFSET=4"};
  const char* options[] = {band_options[0].c_str(), band_options[1].c_str(),
                           band_options[2].c_str(), nullptr};
  if (dataset->AddBand(GDT_UInt32, const_cast<char**>(options)) != CE_None)
    throw Failure("GDAL cannot wrap the label array");
  describe_labels(*dataset, georeference);
  return dataset;
}

void write_labels(OutputSet& set, const LabelsOutput& output, LabelRows& labels, bool masked,
                  const Georeference& georeference) {
  const std::string& path = output.path;
  const std::string fail = "cannot write the labels " + path + ": ";
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(output.format.c_str());
  if (!driver) throw Failure(fail + "GDAL lacks the " + output.format + " driver");
  std::vector<std::string> options = output.creation_options;
  if (output.format == "GTiff") default_option(driver, options, "COMPRESS", "LZW");
  // A GeoTIFF or COG of a large scene's labels can pass 4 GB compressed,
  // which GDAL's own default (IF_NEEDED) only foresees uncompressed.
  default_option(driver, options, "BIGTIFF", "IF_SAFER");
  // Labels are names, not quantities: an overview pixel takes one of them.
  default_option(driver, options, "RESAMPLING", "NEAREST");
  default_option(driver, options, "OVERVIEW_RESAMPLING", "NEAREST");
  default_option(driver, options, "NUM_THREADS",
                 output.threads ? std::to_string(output.threads).c_str() : "ALL_CPUS");
  std::vector<char*> option_list;
  for (std::string& item : options) option_list.push_back(item.data());
  option_list.push_back(nullptr);

  TemporaryOutput& temp = set.add(
      path, "the labels", {std::string(std::filesystem::path(path).filename()) + ".aux.xml"});
  GdalErrorCollector errors(true);
  ScopedCacheMax cache(kWriteCacheBytes);
  LabelsSource source;
  make_labels_source(source, output, labels, georeference);
  for (const auto& [key, value] : output.metadata)
    source.dataset->SetMetadataItem(key.c_str(), value.c_str());
  {
    DatasetPtr out(driver->CreateCopy(temp.temp().c_str(), source.dataset.get(), FALSE,
                                      option_list.data(), nullptr, nullptr));
    if (!out) throw Failure(fail + errors.message("the " + output.format + " driver failed"));
    out->FlushCache();
  }
  if (errors.failed()) throw Failure(fail + errors.message(""));
  // A format may keep NoData in a form that reads back as another value
  // (EHdr writes 4.2949673e+09): its masked pixels would read as a label.
  if (masked) check_nodata_kept(temp.temp(), output.format, labels.wide(), fail);
}

}  // namespace kep_host
