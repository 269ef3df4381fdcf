// What one run found out, as the JSON object of "run --json" and of the
// result.json a batch run leaves in its working directory.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kep_host {

struct RunResult {
  bool ok = false;
  std::string error;  // empty when ok
  std::string input;
  std::string driver;
  std::optional<uint32_t> width, height, bands;
  std::string layout;
  std::string mask;  // what the validity mask came from ("none": every pixel valid)
  std::optional<uint64_t> valid_pixels;
  std::string sigma, tau;  // the texts handed to the plug-in
  std::optional<uint64_t> regions;  // distinct labels over the valid pixels
  std::optional<double> seconds;    // the plug-in's run
  std::optional<uint32_t> tile;     // run by tiles of that size; unset: whole
  // KEP_SIMD and KEP_THREADS as the plug-in reads them: the path it takes
  // and the threads it may use when it is kep-host's own plug-in, which
  // reads them by the same code; only what was asked of a foreign one.
  std::string simd;                 // "": unknown
  std::optional<unsigned> threads;
  bool own_plugin = true;  // the JSON names them simd/threads, else *_requested
  std::string plugin_version;  // "": none ran (a tiled run)
  // What segmented the image when it was not the plug-in: "tiled core", the
  // core's pipeline in kep-host, of core_version. The JSON has both only then.
  std::string segmenter, core_version;
  std::string gdal_version;
  std::optional<uint32_t> result;  // the plug-in's result code, once it ran
  // Files written, by kind, as absolute paths: workdir, gradient,
  // labels_text, boundaries, mean_image, preview, labels, polygons, stats.
  std::map<std::string, std::string> outputs;
};

nlohmann::ordered_json to_json(const RunResult& result);

// Reads back what to_json wrote; throws nlohmann::json::exception on a
// malformed object.
RunResult result_from_json(const nlohmann::json& object);

// Writes the object to path under a temporary name, renamed when complete.
// Throws Failure naming the file.
void write_result_file(const std::string& path, const RunResult& result);

}  // namespace kep_host
