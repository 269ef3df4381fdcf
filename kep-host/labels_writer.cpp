#include "labels_writer.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <memdataset.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "failures.h"
#include "label_overviews.h"
#include "output_formats.h"
#include "output_paths.h"

namespace kep_host {
namespace {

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

// A MEM band over the column-major labels whose overviews are the bands of
// other datasets: a driver that copies its source's overviews (COG) takes
// these, instead of computing its own.
class LabelsBandWithOverviews final : public MEMRasterBand {
 public:
  LabelsBandWithOverviews(GDALDataset* dataset, const uint32_t* labels, uint32_t height,
                          std::vector<GDALRasterBand*> overviews)
      : MEMRasterBand(dataset, 1, reinterpret_cast<GByte*>(const_cast<uint32_t*>(labels)),
                      GDT_UInt32, GSpacing{4} * height, 4, FALSE),
        overviews_(std::move(overviews)) {}
  int GetOverviewCount() override { return static_cast<int>(overviews_.size()); }
  GDALRasterBand* GetOverview(int i) override {
    return i >= 0 && i < GetOverviewCount() ? overviews_[static_cast<std::size_t>(i)] : nullptr;
  }

 private:
  std::vector<GDALRasterBand*> overviews_;
};

// The labels as the source of a copy, with their overview levels when the
// format makes overviews; the members own what the dataset points at.
struct LabelsSource {
  std::vector<LabelLevel> levels;
  std::vector<DatasetPtr> level_datasets;
  DatasetPtr dataset;
};

// Makes source.dataset over labels, with the overviews the COG driver would
// make taken label by label (see label_overviews.h).
void make_labels_source(LabelsSource& source, const LabelsOutput& output, const uint32_t* labels,
                        uint32_t width, uint32_t height, const Georeference& georeference) {
  if (output.format == "COG")
    source.levels = label_overviews(labels, width, height,
                                    cog_overview_sizes(width, height, output.creation_options));
  if (source.levels.empty()) {
    source.dataset = labels_dataset(labels, width, height, georeference);
    return;
  }
  std::vector<GDALRasterBand*> overviews;
  for (const LabelLevel& level : source.levels) {
    source.level_datasets.push_back(
        labels_dataset(level.labels.data(), level.width, level.height, Georeference{}));
    overviews.push_back(source.level_datasets.back()->GetRasterBand(1));
  }
  source.dataset.reset(MEMDataset::Create("", static_cast<int>(width), static_cast<int>(height),
                                          0, GDT_UInt32, nullptr));
  if (!source.dataset) throw Failure("out of memory");
  auto* band =
      new LabelsBandWithOverviews(source.dataset.get(), labels, height, std::move(overviews));
  static_cast<MEMDataset*>(source.dataset.get())->AddMEMBand(GDALRasterBand::ToHandle(band));
  describe_labels(*source.dataset, georeference);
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

void write_labels(OutputSet& set, const LabelsOutput& output, const uint32_t* labels, uint32_t width,
                  uint32_t height, const Georeference& georeference) {
  const std::string& path = output.path;
  const std::string fail = "cannot write the labels " + path + ": ";
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(output.format.c_str());
  if (!driver) throw Failure(fail + "GDAL lacks the " + output.format + " driver");
  std::vector<std::string> options = output.creation_options;
  if (output.format == "GTiff") {
    default_option(driver, options, "COMPRESS", "LZW");
    default_option(driver, options, "BIGTIFF", "IF_SAFER");
  }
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
  LabelsSource source;
  make_labels_source(source, output, labels, width, height, georeference);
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
  if (std::find(labels, labels + std::size_t{width} * height, kNoDataLabel) !=
      labels + std::size_t{width} * height) {
    DatasetPtr written(GDALDataset::Open(temp.temp().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    int has_nodata = 0;
    const double nodata =
        written ? written->GetRasterBand(1)->GetNoDataValue(&has_nodata) : 0.0;
    if (!has_nodata || nodata != kNoDataLabel)
      throw Failure(fail + "the " + output.format + " format does not keep the NoData value " +
                    std::to_string(kNoDataLabel) + " of the masked pixels (it reads back as " +
                    (has_nodata ? CPLSPrintf("%.10g", nodata) : "none") +
                    "); name a .tif file or another format with --labels-format");
  }
}

}  // namespace kep_host
