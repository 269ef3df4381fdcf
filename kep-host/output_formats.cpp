#include "output_formats.h"

#include <cctype>
#include <filesystem>
#include <sstream>

#include "failures.h"

namespace kep_host {
namespace {

std::string lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// The extension of path's file name, lower case, without the dot; "" if none.
std::string extension_of(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return lower(name.substr(dot + 1));
}

bool has_word(const char* list, const std::string& word) {
  if (!list) return false;
  std::istringstream words(list);
  std::string item;
  while (words >> item)
    if (lower(item) == word) return true;
  return false;
}

// Formats whose file would not hold the data: MEM and Memory keep it in
// memory, and a VRT of kep-host's in-memory labels would only point there.
bool holds_no_data(GDALDriver* driver) {
  const std::string name = driver->GetDescription();
  return name == "MEM" || name == "Memory" || name == "VRT";
}

// Whether driver writes files of kind: a raster is copied (CreateCopy, or
// Create under it), a vector layer is made in a new dataset (Create).
bool writes(GDALDriver* driver, const char* kind) {
  const bool raster = std::string(kind) == GDAL_DCAP_RASTER;
  return !holds_no_data(driver) && driver->GetMetadataItem(kind) != nullptr &&
         (driver->GetMetadataItem(GDAL_DCAP_CREATE) != nullptr ||
          (raster && driver->GetMetadataItem(GDAL_DCAP_CREATECOPY) != nullptr));
}

// The first registered driver of kind that writes files with extension
// (GTiff before COG for .tif, as GDAL registers them), or null.
GDALDriver* driver_for_extension(const std::string& extension, const char* kind) {
  GDALDriverManager* manager = GetGDALDriverManager();
  for (int i = 0; i < manager->GetDriverCount(); ++i) {
    GDALDriver* driver = manager->GetDriver(i);
    if (writes(driver, kind) &&
        (has_word(driver->GetMetadataItem(GDAL_DMD_EXTENSIONS), extension) ||
         has_word(driver->GetMetadataItem(GDAL_DMD_EXTENSION), extension)))
      return driver;
  }
  return nullptr;
}

std::string writer_list(const char* kind) {
  std::string list;
  GDALDriverManager* manager = GetGDALDriverManager();
  for (int i = 0; i < manager->GetDriverCount(); ++i)
    if (writes(manager->GetDriver(i), kind))
      list += (list.empty() ? "" : ", ") + std::string(manager->GetDriver(i)->GetDescription());
  return list;
}

// Resolves the driver for path as both public functions do.
GDALDriver* resolve(const std::string& path, const std::string& format, const char* option,
                    const char* kind, const char* kind_text, const char* fallback) {
  if (!format.empty()) {
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(format.c_str());
    if (driver && holds_no_data(driver))
      throw UsageError("run", std::string(option ? option : "") + ": the " + format +
                                  " format writes no file that holds the data (writers: " +
                                  writer_list(kind) + ")");
    if (!driver || !writes(driver, kind))
      throw UsageError("run", std::string(option ? option : "") + ": GDAL has no " + kind_text +
                                  " writer called '" + format + "' (writers: " +
                                  writer_list(kind) + ")");
    return driver;
  }
  const std::string extension = extension_of(path);
  if (extension.empty()) {
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(fallback);
    if (!driver) throw UsageError("run", std::string("GDAL lacks the ") + fallback + " driver");
    return driver;
  }
  GDALDriver* driver = driver_for_extension(extension, kind);
  if (!driver)
    throw UsageError("run", path + ": no " + std::string(kind_text) +
                                " format GDAL writes has the extension ." + extension +
                                (option ? std::string("; name the format with ") + option : ""));
  return driver;
}

}  // namespace

std::string raster_format_for(const std::string& path, const std::string& format,
                              const char* option, GDALDataType type, const char* fallback) {
  GDALDriver* driver = resolve(path, format, option, GDAL_DCAP_RASTER, "raster", fallback);
  const char* types = driver->GetMetadataItem(GDAL_DMD_CREATIONDATATYPES);
  if (types && !has_word(types, lower(GDALGetDataTypeName(type))))
    throw UsageError("run", path + ": the " + std::string(driver->GetDescription()) +
                                " format cannot hold " + GDALGetDataTypeName(type) +
                                " values; name a .tif file or another format with " + option);
  return driver->GetDescription();
}

std::string vector_format_for(const std::string& path, const std::string& format,
                              const char* option, const char* fallback) {
  return resolve(path, format, option, GDAL_DCAP_VECTOR, "vector", fallback)->GetDescription();
}

std::string table_format_for(const std::string& path, const std::string& format,
                             const char* option) {
  if (!format.empty()) return vector_format_for(path, format, option, "CSV");
  const std::string extension = extension_of(path);
  GDALDriver* claimed = driver_for_extension(extension, GDAL_DCAP_VECTOR);
  // A .txt file is text whichever driver also claims the extension (Geoconcept).
  if (extension.empty() || extension == "txt" || !claimed ||
      std::string(claimed->GetDescription()) == "CSV")
    return "CSV";
  throw UsageError("run", path + ": the table is written as CSV unless " + option +
                              " names another format, and ." + extension + " names a " +
                              claimed->GetDescription() + " file; give " + option + " " +
                              claimed->GetDescription() + ", or name a .csv file");
}

void check_creation_options(const std::string& format, const std::vector<std::string>& options,
                            const char* option) {
  for (const std::string& item : options) {
    const std::size_t eq = item.find('=');
    if (eq == 0 || eq == std::string::npos)
      throw UsageError("run", std::string(option) + " takes NAME=VALUE, not '" + item + "'");
  }
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(format.c_str());
  if (!driver || options.empty()) return;
  std::vector<char*> list;
  for (const std::string& item : options) list.push_back(const_cast<char*>(item.c_str()));
  list.push_back(nullptr);
  // GDAL tells of a name the driver does not know or a value out of its
  // range as a warning; the last one is the reason given.
  CPLErrorReset();
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const bool valid = GDALValidateCreationOptions(driver, list.data()) != FALSE;
  const std::string reason = CPLGetLastErrorMsg();
  CPLPopErrorHandler();
  CPLErrorReset();
  if (!valid)
    throw UsageError("run", std::string(option) + ": " + reason + " (the " + format +
                                " format's creation options: gdalinfo --format " + format + ")");
}

const char* creation_option(const std::vector<std::string>& options, const char* name) {
  const std::string wanted = lower(name);
  for (const std::string& item : options) {
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos && lower(item.substr(0, eq)) == wanted)
      return item.c_str() + eq + 1;
  }
  return nullptr;
}

}  // namespace kep_host
