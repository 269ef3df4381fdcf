/*
 * Renders the rows of a batch as one CSV or JSON text, built whole in memory, and puts it in place
 * through a temporary output. write_summary treats whatever is not .csv as JSON, so a path has to
 * pass summary_format_known first.
 */
#include "batch_summary.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "failures.h"
#include "json_text.h"
#include "output_paths.h"

namespace kep_host {
namespace {

std::string extension_of(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  // Lower-cased so that .CSV matches; the unsigned char parameter is needed because std::tolower
  // is undefined for negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return ext;
}

// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char ch : text) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return quoted + "\"";
}

template <typename T>
std::string optional_text(const std::optional<T>& value) {
  // An absent value gives an empty field, which keeps it apart from a real 0.
  if (!value) return {};
  std::ostringstream out;
  out << *value;
  return out.str();
}

// The file of that kind the run wrote, or "".
std::string output_of(const RunResult& result, const char* kind) {
  const auto found = result.outputs.find(kind);
  return found == result.outputs.end() ? std::string() : found->second;
}

std::string csv_text(const std::vector<BatchRow>& rows) {
  std::ostringstream out;
  out << "image,status,regions,valid_pixels,width,height,bands,mask,sigma,tau,seconds,"
         "workdir,error,polygons,stats\n";
  for (const BatchRow& row : rows) {
    const RunResult& r = row.result;
    std::ostringstream seconds;
    seconds.precision(3);
    seconds << std::fixed << row.seconds;
    // Must follow the order of the header above, since nothing else ties a value to its column.
    const std::vector<std::string> fields = {
        row.image,  row.status,  optional_text(r.regions), optional_text(r.valid_pixels),
        optional_text(r.width), optional_text(r.height), optional_text(r.bands), r.mask,
        r.sigma,    r.tau,       seconds.str(),            row.workdir,
        r.ok ? std::string() : r.error, output_of(r, "polygons"), output_of(r, "stats")};
    for (std::size_t i = 0; i < fields.size(); ++i)
      out << (i ? "," : "") << csv_field(fields[i]);
    out << "\n";
  }
  return out.str();
}

std::string json_text(const std::vector<BatchRow>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const BatchRow& row : rows) {
    nlohmann::ordered_json object = {{"image", row.image},
                                     {"status", row.status},
                                     {"workdir", row.workdir},
                                     {"wall_seconds", row.seconds}};
    // On an equal key update overwrites, so the result's value would replace one of the four set
    // above.
    object.update(to_json(row.result));
    list.push_back(object);
  }
  return dump_json(list, 2) + "\n";
}

}  // namespace

bool summary_format_known(const std::string& path) {
  const std::string ext = extension_of(path);
  return ext == ".csv" || ext == ".json";
}

void write_summary(const std::string& path, const std::vector<BatchRow>& rows) {
  TemporaryOutput output(path, "the summary");
  {
    std::ofstream out(output.temp(), std::ios::binary);
    out << (extension_of(path) == ".csv" ? csv_text(rows) : json_text(rows));
    // Closed before the test because buffered bytes may reach the disk only now, and a full disk
    // would show only then.
    out.close();
    if (!out) throw Failure("cannot write the summary " + path);
  }
  // Reached only once the stream is closed and found good; a Failure above leaves the output
  // uncommitted.
  output.commit();
}

}  // namespace kep_host
