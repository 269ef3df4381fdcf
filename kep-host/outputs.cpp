#include "outputs.h"

#include <filesystem>

#include "output_formats.h"
#include "preview_writer.h"
#include "region_polygons.h"
#include "region_stats.h"
#include "workdir.h"

namespace kep_host {

namespace fs = std::filesystem;

namespace {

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
    check_creation_options(options.labels_options, "-co");
    plan.labels.creation_options = options.labels_options;
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(plan.labels.format.c_str());
    std::vector<char*> list;
    for (const std::string& item : plan.labels.creation_options)
      list.push_back(const_cast<char*>(item.c_str()));
    list.push_back(nullptr);
    // Unknown names get GDAL's warning, as in GDAL's own utilities.
    GDALValidateCreationOptions(driver, list.data());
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
    plan.stats_format = vector_format_for(plan.stats, "", nullptr, "CSV");
  }
  check_output_collisions(plan.files(), image_path, (dir / "plugins" / "output").string(),
                          workdir_lock_path(workdir));
  return plan;
}

void check_outputs_writable(const OutputPlan& plan) {
  if (!plan.preview.empty()) check_output_path(plan.preview, "the preview");
  if (!plan.labels.path.empty()) check_output_path(plan.labels.path, "the labels");
  if (!plan.polygons.empty()) check_output_path(plan.polygons, "the polygons");
  if (!plan.stats.empty()) check_output_path(plan.stats, "the statistics");
}

void write_outputs(OutputSet& set, const OutputPlan& plan, RasterImage& raster, uint32_t* labels,
                   const RunFacts& facts) {
  const uint32_t W = raster.width, H = raster.height;
  mask_labels(labels, W, H, raster.valid);
  if (!plan.preview.empty())
    write_preview(set, plan.preview, raster.image.get(), labels, raster.display_bands, raster.valid,
                  raster.georeference, facts.threads);
  raster.image.reset();
  if (!plan.labels.path.empty()) {
    LabelsOutput labels_output = plan.labels;
    labels_output.threads = facts.threads;
    labels_output.metadata = {{"KEP_SIGMA", facts.sigma},
                              {"KEP_TAU", facts.tau},
                              {"KEP_PLUGIN_VERSION", facts.plugin_version},
                              {facts.own_plugin ? "KEP_SIMD" : "KEP_SIMD_REQUESTED", facts.simd}};
    write_labels(set, labels_output, labels, W, H, raster.georeference);
  }
  if (plan.polygons.empty() && plan.stats.empty()) return;
  const RegionTable table = region_table(facts.threads, raster, labels, plan.input, plan.trust);
  if (!plan.stats.empty())
    write_region_layer(set, plan.stats, plan.stats_format, "the statistics", table, nullptr, "",
                       facts.threads);
  if (!plan.polygons.empty()) {
    std::vector<std::unique_ptr<OGRGeometry>> polygons =
        region_polygons(labels, W, H, raster.georeference, table);
    write_region_layer(set, plan.polygons, plan.polygons_format, "the polygons", table, &polygons,
                       raster.georeference.projection_wkt);
  }
}

}  // namespace kep_host
