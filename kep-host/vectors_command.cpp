// kep-host vectors: reads a labels raster a strip at a time and writes its
// regions' polygons and table with the outputs of kep-host run, from the
// same input image, read as run reads it.
#include "vectors_command.h"

#include <gdal_priv.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "base/execution.h"
#include "failures.h"
#include "input_guard.h"
#include "json_text.h"
#include "label_rows.h"
#include "output_paths.h"
#include "outputs.h"
#include "raster_reader.h"
#include "resources.h"
#include "workdir.h"

namespace kep_host {
namespace {

namespace fs = std::filesystem;

// The labels of a raster kep-host wrote: one UInt32 or UInt64 band, its
// NoData value read as the NoData label of its width.
class RasterLabels final : public LabelRows {
 public:
  // Opens path, confined to its own folder. Throws UsageError for a file
  // that cannot be opened or is not a labels raster.
  explicit RasterLabels(const std::string& path) : path_(path) {
    {
      const InputConfinement confinement(path, InputTrust{});
      dataset_.reset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    }
    if (!dataset_)
      throw UsageError("vectors", "cannot open the labels " + path + ": " + CPLGetLastErrorMsg());
    GDALRasterBand* band = dataset_->GetRasterCount() == 1 ? dataset_->GetRasterBand(1) : nullptr;
    const GDALDataType type = band ? band->GetRasterDataType() : GDT_Unknown;
    if (type != GDT_UInt32 && type != GDT_UInt64)
      throw UsageError("vectors",
                       path + " is not a labels raster: it has " +
                           std::to_string(dataset_->GetRasterCount()) + " band(s)" +
                           (band ? std::string(" of ") + GDALGetDataTypeName(type) : "") +
                           ", not one band of UInt32 or UInt64 labels");
    band_ = band;
    wide_ = type == GDT_UInt64;
    int has_nodata = 0;
    if (wide_) {
      nodata_ = band->GetNoDataValueAsUInt64(&has_nodata);
    } else {
      const double value = band->GetNoDataValue(&has_nodata);
      has_nodata = has_nodata && value >= 0 && value <= 4294967295.0 &&
                   value == static_cast<double>(static_cast<uint64_t>(value));
      nodata_ = has_nodata ? static_cast<uint64_t>(value) : 0;
    }
    has_nodata_ = has_nodata != 0;
  }

  uint32_t width() const override { return static_cast<uint32_t>(dataset_->GetRasterXSize()); }
  uint32_t height() const override { return static_cast<uint32_t>(dataset_->GetRasterYSize()); }
  bool wide() const override { return wide_; }

  void read(uint32_t y0, uint32_t rows, uint64_t* labels) override {
    if (band_->RasterIO(GF_Read, 0, static_cast<int>(y0), static_cast<int>(width()),
                        static_cast<int>(rows), labels, static_cast<int>(width()),
                        static_cast<int>(rows), GDT_UInt64, 0, 0, nullptr) != CE_None)
      throw Failure("cannot read rows " + std::to_string(y0) + " to " +
                    std::to_string(y0 + rows - 1) + " of the labels " + path_ + ": " +
                    CPLGetLastErrorMsg());
    const uint64_t nodata_label = wide_ ? kNoDataLabel64 : kep::base::kNoDataLabel;
    if (!has_nodata_) return;
    for (std::size_t i = 0, n = std::size_t{rows} * width(); i < n; ++i)
      if (labels[i] == nodata_) labels[i] = nodata_label;
  }

  // The labels' tau as the run recorded it (KEP_TAU), or empty.
  std::string tau() const {
    const char* value = dataset_->GetMetadataItem("KEP_TAU");
    return value ? value : "";
  }

 private:
  struct Closer {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
  };
  std::string path_;
  std::unique_ptr<GDALDataset, Closer> dataset_;
  GDALRasterBand* band_ = nullptr;
  bool wide_ = false;
  bool has_nodata_ = false;
  uint64_t nodata_ = 0;
};

// The threads for the outputs: --threads, else KEP_THREADS, else every core
// this process may use, as run takes them.
unsigned output_threads(const std::string& threads) {
  export_run_threads(threads);
  const kep::ExecutionChoice execution = kep::execution_from_environment();
  if (!execution.ok) throw UsageError("vectors", execution.error);
  return execution.execution.threads;
}

// What make returns; its usage errors, which run's checks name as run's,
// named as this command's.
template <class Make>
auto as_vectors(const Make& make) {
  try {
    return make();
  } catch (const UsageError& e) {
    throw UsageError("vectors", e.what());
  }
}

// Throws UsageError when a planned file is the labels raster itself.
void check_labels_kept(const OutputPlan& plan, const std::string& labels) {
  for (const NamedOutput& file : plan.files()) {
    std::error_code ec;
    if (fs::equivalent(file.path, labels, ec))
      throw UsageError("vectors", file.option + " " + file.path +
                                      " names the labels raster, which it would overwrite");
  }
}

}  // namespace

int run_vectors_command(const VectorsOptions& options) {
  const RunOptions& run = options.run;
  const std::string image_path = image_or_sample(run.image, "name an image with --image");
  std::error_code ec;
  if (!fs::exists(options.labels, ec))
    throw UsageError("vectors", "the labels " + options.labels + " do not exist");
  const unsigned threads = output_threads(run.threads);
  // The labels' folder stands for run's working directory: no output may
  // replace its lock or plug-in files.
  const std::string folder = fs::path(absolute(options.labels)).parent_path().string();
  const OutputPlan plan = as_vectors([&] { return plan_outputs(run, image_path, folder); });
  check_labels_kept(plan, options.labels);
  RasterLabels labels(options.labels);

  ReadOptions read = run.read;
  read.threads = threads;
  const FilesCheck check_files = [&](const std::vector<std::string>& files) {
    check_input_collisions(plan.files(), image_path, files);
  };
  RasterSource source(
      image_path, read, run.quiet,
      [](uint32_t, uint32_t, uint32_t, const std::string&) { return false; }, check_files);
  source.close();
  RasterImage& raster = source.raster();
  if (raster.width != labels.width() || raster.height != labels.height())
    throw UsageError("vectors", "the labels " + options.labels + " are " +
                                    std::to_string(labels.width()) + " x " +
                                    std::to_string(labels.height()) + " pixels, the image " +
                                    image_path + " read " + std::to_string(raster.width) + " x " +
                                    std::to_string(raster.height) +
                                    ": name the image, bands and window the run read");

  RunFacts facts;
  facts.tau = labels.tau();
  facts.threads = threads;
  // No labels raster is written here, the one output whose checks and
  // writing ask whether some pixel is masked.
  const LabelsShape shape{false, labels.wide()};
  as_vectors([&] {
    check_outputs(plan, raster, facts, shape);
    return 0;
  });
  OutputSet set;
  write_outputs(set, plan, raster, RunLabels{labels, nullptr, shape.masked, std::nullopt}, facts);
  set.commit();

  nlohmann::ordered_json result;
  result["ok"] = true;
  result["labels"] = absolute(options.labels);
  result["input"] = image_path;
  if (!plan.polygons.empty()) result["polygons"] = absolute(plan.polygons);
  if (!plan.stats.empty()) result["stats"] = absolute(plan.stats);
  if (run.json)
    std::cout << dump_json(result, 2) << std::endl;
  else if (!run.quiet)
    for (const char* kind : {"polygons", "stats"})
      if (result.contains(kind))
        std::cout << result[kind].get<std::string>() << " (" << kind << ")\n";
  return 0;
}

}  // namespace kep_host
