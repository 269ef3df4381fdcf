/*
 * Turns a RunResult into a JSON object, reads such an object back, and writes it to a file. Going
 * out, empty texts and unset optionals become null, so most keys are there whatever the run came
 * to; coming in, null and a missing key both give the empty value again. Whether the plug-in was
 * kep-host's own is not stored as such but told by which simd and threads keys are present, so
 * to_json and result_from_json must be changed together.
 */
#include "run_result.h"

#include <fstream>

#include "failures.h"
#include "json_text.h"
#include "output_paths.h"

namespace kep_host {
namespace {

using Json = nlohmann::ordered_json;

// An unset value is written as null and not as 0, so that a reader can tell "not known" from a
// real zero.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// sigma and tau as numbers when their text is one (it always is for values
// kep-host checked), else as the plug-in's text.
Json parameter(const std::string& text) {
  // Without this check an empty text would come out as "" instead of null.
  if (text.empty()) return nullptr;
  std::size_t used = 0;
  try {
    const long value = std::stol(text, &used);
    // The whole text must be used up: "12" becomes the number 12, while "0.5" stops after one
    // character of three and stays text. A text that is no number, or too large for long, makes
    // stol throw and stays text too.
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  return text;
}

template <typename T>
std::optional<T> optional_of(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  // Null and missing are the same here, but a value of the wrong kind, such as text for a number,
  // throws from get.
  if (found == object.end() || found->is_null()) return std::nullopt;
  return found->get<T>();
}

std::string text_of(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  // dump undoes what parameter did: a sigma stored as the number 5 comes back as the text "5".
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace

Json to_json(const RunResult& r) {
  // Starts as an object so that a run without outputs gives {} and not null.
  Json outputs = Json::object();
  for (const auto& [kind, path] : r.outputs) outputs[kind] = path;
  const bool own = r.own_plugin;
  // The keys keep this order in the output, as ordered_json does not sort them. The error is null
  // whenever ok is set, even if r.error holds text.
  Json object{{"ok", r.ok},
              {"error", r.ok ? Json(nullptr) : Json(r.error)},
              {"input", text_or_null(r.input)},
              {"driver", text_or_null(r.driver)},
              {"width", or_null(r.width)},
              {"height", or_null(r.height)},
              {"bands", or_null(r.bands)},
              {"layout", text_or_null(r.layout)},
              {"mask", text_or_null(r.mask)},
              {"valid_pixels", or_null(r.valid_pixels)},
              {"sigma", parameter(r.sigma)},
              {"tau", parameter(r.tau)},
              {"regions", or_null(r.regions)},
              {"seconds", or_null(r.seconds)},
              {"tile", or_null(r.tile)},
              {"simd", own ? text_or_null(r.simd) : Json(nullptr)},
              {"threads", own ? or_null(r.threads) : Json(nullptr)},
              {"plugin_version", text_or_null(r.plugin_version)},
              {"gdal_version", text_or_null(r.gdal_version)},
              {"result", or_null(r.result)},
              {"outputs", outputs}};
  if (!r.segmenter.empty()) {
    object["segmenter"] = r.segmenter;
    object["core_version"] = text_or_null(r.core_version);
  }
  // A foreign plug-in's choice is its own: kep-host knows only the request.
  if (!own) {
    // This key must be written for a foreign plug-in even when its value is null: its mere
    // presence is what result_from_json goes by.
    object["simd_requested"] = text_or_null(r.simd);
    object["threads_requested"] = or_null(r.threads);
  }
  return object;
}

RunResult result_from_json(const nlohmann::json& o) {
  RunResult r;
  // "ok" is the one key that has to be there; at throws without it, while the others may be
  // missing.
  r.ok = o.at("ok").get<bool>();
  r.error = text_of(o, "error");
  r.input = text_of(o, "input");
  r.driver = text_of(o, "driver");
  r.width = optional_of<uint32_t>(o, "width");
  r.height = optional_of<uint32_t>(o, "height");
  r.bands = optional_of<uint32_t>(o, "bands");
  r.layout = text_of(o, "layout");
  r.mask = text_of(o, "mask");
  r.valid_pixels = optional_of<uint64_t>(o, "valid_pixels");
  r.sigma = text_of(o, "sigma");
  r.tau = text_of(o, "tau");
  r.regions = optional_of<uint64_t>(o, "regions");
  r.seconds = optional_of<double>(o, "seconds");
  r.tile = optional_of<uint32_t>(o, "tile");
  // Decided before simd and threads are read, because it chooses the keys they are read from.
  r.own_plugin = !o.contains("simd_requested");
  r.simd = text_of(o, r.own_plugin ? "simd" : "simd_requested");
  r.threads = optional_of<unsigned>(o, r.own_plugin ? "threads" : "threads_requested");
  r.plugin_version = text_of(o, "plugin_version");
  r.segmenter = text_of(o, "segmenter");
  r.core_version = text_of(o, "core_version");
  r.gdal_version = text_of(o, "gdal_version");
  r.result = optional_of<uint32_t>(o, "result");
  // A missing or null "outputs" leaves the map empty, but a path in it that is not text throws.
  if (const auto outputs = o.find("outputs"); outputs != o.end() && outputs->is_object())
    for (const auto& [kind, path] : outputs->items()) r.outputs[kind] = path.get<std::string>();
  return r;
}

void write_result_file(const std::string& path, const RunResult& result) {
  TemporaryOutput output(path, "the result file");
  {
    std::ofstream out(output.temp(), std::ios::binary);
    out << dump_json(to_json(result), 2) << "\n";
    // Closed by hand so that a failure to write the last buffered bytes, as on a full disk, shows
    // in the stream's state; the destructor would hide it.
    out.close();
    if (!out) throw Failure("cannot write the result file " + path);
  }
  // Reached only after a complete write, with the stream already closed by the end of its block.
  output.commit();
}

}  // namespace kep_host
