#include "outputs.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "label_overviews.h"
#include "output_formats.h"
#include "preview_writer.h"
#include "region_polygons.h"
#include "region_stats.h"
#include "workdir.h"

namespace kep_host {

namespace fs = std::filesystem;

namespace {

// The side of the labels written to check their format before the run.
constexpr uint32_t kProbeSize = 16;

// The side files a format writes beside its file, as far as they are known:
// extensions that replace the file's own.
struct SideFiles {
  const char* format;
  std::vector<const char*> extensions;
};
const SideFiles kSideFiles[] = {
    {"ENVI", {".hdr"}},
    {"EHdr", {".hdr", ".prj", ".stx", ".clr"}},
    {"ESRI Shapefile", {".shx", ".dbf", ".prj", ".cpg"}},
    {"MapInfo File", {".dat", ".id", ".map"}},
    {"CSV", {".csvt", ".prj"}},
};

// Adds path, written by option in format, and its known side files (a
// raster's GDAL .aux.xml among them) to files.
void add_with_side_files(std::vector<NamedOutput>& files, const char* option,
                         const std::string& path, const std::string& format, bool raster) {
  files.push_back({option, path});
  if (raster) files.push_back({option, path + ".aux.xml"});
  const fs::path file(path);
  for (const SideFiles& side : kSideFiles)
    if (format == side.format)
      for (const char* extension : side.extensions)
        files.push_back({option, (file.parent_path() / (file.stem().string() + extension)).string()});
}

}  // namespace

std::vector<NamedOutput> OutputPlan::files() const {
  std::vector<NamedOutput> files;
  if (!preview.empty()) {
    const fs::path path(preview);
    // A georeferenced preview's side files: GDAL's .aux.xml and the world file.
    add_with_side_files(files, "--preview", preview, "PNG", true);
    files.push_back({"--preview", (path.parent_path() / (path.stem().string() + ".wld")).string()});
  }
  if (!labels.path.empty()) add_with_side_files(files, "--labels", labels.path, labels.format, true);
  if (!polygons.empty()) add_with_side_files(files, "--polygons", polygons, polygons_format, false);
  if (!stats.empty()) add_with_side_files(files, "--stats", stats, stats_format, false);
  return files;
}

OutputPlan plan_outputs(const RunOptions& options, const std::string& image_path,
                        const std::string& workdir) {
  const fs::path dir(workdir);
  OutputPlan plan;
  plan.input = image_path;
  plan.trust = {options.read.allow_network, options.read.allow_vrt_raw, options.read.allow_outside};
  if (options.write_preview) {
    plan.preview = options.preview_path ? *options.preview_path : (dir / kPreviewName).string();
    if (raster_format_for(plan.preview, "", "--preview", GDT_Byte, "PNG") != "PNG")
      throw UsageError("run", "--preview " + plan.preview +
                                  ": the preview is a PNG picture; name it FILE.png");
  }
  if (options.write_labels) {
    plan.labels.path = options.labels_path ? *options.labels_path : (dir / kLabelsName).string();
    plan.labels.format = raster_format_for(plan.labels.path, options.labels_format,
                                           "--labels-format", GDT_UInt32, "GTiff");
    check_creation_options(plan.labels.format, options.labels_options, "-co");
    if (plan.labels.format == "COG") check_overview_options(options.labels_options);
    plan.labels.creation_options = options.labels_options;
  }
  if (options.polygons_path) {
    plan.polygons = *options.polygons_path;
    plan.polygons_format =
        vector_format_for(plan.polygons, options.polygons_format, "--polygons-format", "GPKG");
  } else if (!options.polygons_format.empty()) {
    throw UsageError("run", "--polygons-format needs --polygons FILE");
  }
  if (options.stats_path) {
    plan.stats = *options.stats_path;
    plan.stats_format = table_format_for(plan.stats, options.stats_format, "--stats-format");
  } else if (!options.stats_format.empty()) {
    throw UsageError("run", "--stats-format needs --stats FILE");
  }
  // Named outputs are what the user keeps; the plug-in's files go with them
  // only when asked for.
  plan.plugin_files = options.plugin_files.value_or(
      !options.preview_path && !options.labels_path && !options.polygons_path &&
      !options.stats_path);
  const std::vector<NamedOutput> files = plan.files();
  check_output_collisions(files, image_path, (dir / "plugins" / "output").string(),
                          workdir_lock_path(workdir));
  check_output_directories(files, workdir);
  return plan;
}

namespace {

// The labels output of plan with the run's metadata.
LabelsOutput labels_output(const OutputPlan& plan, const RunFacts& facts) {
  LabelsOutput output = plan.labels;
  output.threads = facts.threads;
  output.metadata = {{"KEP_SIGMA", facts.sigma},
                     {"KEP_TAU", facts.tau},
                     {"KEP_PLUGIN_VERSION", facts.plugin_version},
                     {facts.own_plugin ? "KEP_SIMD" : "KEP_SIMD_REQUESTED", facts.simd}};
  return output;
}

// Runs write, which writes into a set that is never committed (its files
// go with it), turning its Failure into the UsageError of a format that
// refuses what it is given. The set is in GDAL's memory when the driver
// writes there, so that only the format can fail, else beside the output.
template <typename Write>
void probe(const std::string& format, const std::string& detail, Write write) {
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(format.c_str());
  try {
    OutputSet set(driver && driver->GetMetadataItem(GDAL_DCAP_VIRTUALIO) != nullptr);
    write(set);
  } catch (const Failure& e) {
    throw UsageError("run", std::string(e.what()) + " (found before the run: the " + format +
                                " format" + detail + ")");
  }
}

// " with -co A -co B", or "" for no options.
std::string options_text(const std::vector<std::string>& options) {
  std::string text;
  for (const std::string& item : options) text += (text.empty() ? " with -co " : " -co ") + item;
  return text;
}

// A few labels as the run's: column-major pixel indices, the first one
// masked when the scene has masked pixels, 64-bit when the run's are.
class ProbeLabels final : public LabelRows {
 public:
  ProbeLabels(uint32_t width, uint32_t height, bool masked, bool wide)
      : width_(width), height_(height), masked_(masked), wide_(wide) {}
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  bool wide() const override { return wide_; }
  void read(uint32_t y0, uint32_t rows, uint64_t* labels) override {
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c = 0; c < width_; ++c)
        labels[std::size_t{r} * width_ + c] = (y0 + r) + uint64_t{height_} * c;
    if (masked_ && y0 == 0) labels[0] = wide_ ? kNoDataLabel64 : kNoDataLabel;
  }

 private:
  uint32_t width_, height_;
  bool masked_, wide_;
};

// One region with the run's fields, as region_table makes them.
RegionTable probe_table(const RasterImage& raster) {
  RegionTable table;
  table.labels = {0};
  table.pixels = {1};
  table.band_names = band_field_names(raster.bands);
  table.mean.assign(table.band_names.size(), 0.0);
  table.stddev.assign(table.band_names.size(), 0.0);
  table.has_area = raster.georeference.has_geotransform;
  table.pixel_area = 1;
  return table;
}

// The rows after which a region is closed for the run's tau; a tau that
// does not read as a number keeps every region open to the last row.
uint32_t reach_of(const std::string& tau, uint32_t height) {
  char* end = nullptr;
  const double value = std::strtod(tau.c_str(), &end);
  return end == tau.c_str() ? std::max(height, 1u) : region_reach(value);
}

// The run's bands over labels one pixel wide, every sample zero, for a
// layer made to try its format.
class ZeroSamples final : public RegionSamples {
 public:
  explicit ZeroSamples(const RasterImage& raster) : names_(band_field_names(raster.bands)) {}
  const std::vector<std::string>& band_names() const override { return names_; }
  void read(uint32_t, uint32_t rows, double* out, std::size_t band_stride) override {
    for (std::size_t k = 0; k < names_.size(); ++k) std::fill_n(out + k * band_stride, rows, 0.0);
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace

void check_outputs(const OutputPlan& plan, const RasterImage& raster, const RunFacts& facts,
                   const LabelsShape& shape) {
  if (!plan.preview.empty()) check_output_path(plan.preview, "the preview");
  if (!plan.labels.path.empty()) check_output_path(plan.labels.path, "the labels");
  if (!plan.polygons.empty()) check_output_path(plan.polygons, "the polygons");
  if (!plan.stats.empty()) check_output_path(plan.stats, "the statistics");
  if (!plan.labels.path.empty()) {
    const uint32_t w = std::min(raster.width, kProbeSize), h = std::min(raster.height, kProbeSize);
    ProbeLabels labels(w, h, shape.masked, shape.wide);
    probe(plan.labels.format,
          options_text(plan.labels.creation_options) +
              (shape.wide ? ", UInt64 labels" : ", UInt32 labels"),
          [&](OutputSet& set) {
            write_labels(set, labels_output(plan, facts), labels, shape.masked,
                         raster.georeference);
          });
  }
  const RegionTable table = probe_table(raster);
  if (!plan.stats.empty())
    probe(plan.stats_format, ", a table without geometry", [&](OutputSet& set) {
      write_region_layer(set, plan.stats, plan.stats_format, "the statistics", table);
    });
  if (!plan.polygons.empty())
    probe(plan.polygons_format,
          raster.georeference.projection_wkt.empty() ? ", polygons without a CRS"
                                                     : ", polygons in the input's CRS",
          [&](OutputSet& set) {
            // The region of one pixel, with the run's fields.
            const uint32_t label = static_cast<uint32_t>(table.labels[0]);
            ColumnMajorLabels pixel(&label, 1, 1);
            ZeroSamples samples(raster);
            RegionPolygons polygons(pixel, raster.georeference, region_reach(1), 1,
                                    kPolygonStripBytes, &samples);
            write_region_polygons(set, plan.polygons, plan.polygons_format, "the polygons",
                                  polygons, 1, raster.georeference.projection_wkt);
          });
}

void write_outputs(OutputSet& set, const OutputPlan& plan, RasterImage& raster,
                   const RunLabels& labels, const RunFacts& facts) {
  const uint32_t H = raster.height;
  if (!plan.preview.empty())
    write_preview(set, plan.preview, raster.image.get(), labels.whole, raster.display_bands,
                  raster.valid, raster.georeference, facts.threads);
  raster.image.reset();
  if (!plan.labels.path.empty())
    write_labels(set, labels_output(plan, facts), labels.rows, labels.masked,
                 raster.georeference);
  // With the polygons, the statistics are their rows; alone, a pass of their own.
  const bool both = !plan.stats.empty() && !plan.polygons.empty();
  if (!plan.stats.empty() && !both) {
    const RegionTable table =
        region_table(facts.threads, raster, labels.rows, plan.input, plan.trust);
    write_region_layer(set, plan.stats, plan.stats_format, "the statistics", table,
                       facts.threads);
  }
  if (!plan.polygons.empty()) {
    // Each region's row summed as its polygon is traced, in one pass.
    SourceSamples samples(raster, plan.input, plan.trust, facts.threads);
    RegionPolygons polygons(labels.rows, raster.georeference, reach_of(facts.tau, H),
                            facts.threads, kPolygonStripBytes, &samples);
    const std::size_t regions =
        labels.regions ? *labels.regions : std::size_t{raster.width} * raster.height;
    RegionTable table = polygons.frame();
    write_region_polygons(set, plan.polygons, plan.polygons_format, "the polygons", polygons,
                          regions, raster.georeference.projection_wkt, facts.threads,
                          both ? &table : nullptr);
    if (both) {
      sort_by_label(table);
      write_region_layer(set, plan.stats, plan.stats_format, "the statistics", table,
                         facts.threads);
    }
  }
}

}  // namespace kep_host
