#include "batch_inputs.h"

#include <fnmatch.h>
#include <gdal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "gdal_support.h"

namespace kep_host {
namespace {

namespace fs = std::filesystem;

// An overview or mask file GDAL reads with the image it is named after
// (X.ovr, X.msk beside X): a TIFF GDAL recognises, but no image of its own.
bool side_file(const fs::path& file) {
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  std::error_code ec;
  return (extension == ".ovr" || extension == ".msk") &&
         fs::is_regular_file(file.parent_path() / file.stem(), ec);
}

bool gdal_raster(const fs::path& file) {
  static const bool registered = (initialise_gdal(), true);  // once, when first needed
  (void)registered;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const bool raster = GDALIdentifyDriverEx(file.c_str(), GDAL_OF_RASTER, nullptr, nullptr);
  CPLPopErrorHandler();
  return raster;
}

bool matches(const fs::path& file, const std::vector<std::string>& include) {
  const std::string name = file.filename().string();
  return std::any_of(include.begin(), include.end(), [&](const std::string& glob) {
    return ::fnmatch(glob.c_str(), name.c_str(), 0) == 0;
  });
}

bool wanted(const fs::path& file, const std::vector<std::string>& include) {
  if (include.empty()) return !side_file(file) && gdal_raster(file);
  return matches(file, include);
}

// A folder that is one dataset (a Zarr store): an image, not a folder of them.
bool dataset_folder(const fs::path& folder, const std::vector<std::string>& include) {
  return (include.empty() || matches(folder, include)) && gdal_raster(folder);
}

std::vector<std::string> folder_images(const std::string& folder, const BatchOptions& options) {
  std::vector<std::string> images;
  std::error_code ec;
  // Whether entry is taken as an image; a dataset folder is, and is not entered.
  auto take = [&](const fs::directory_entry& entry) {
    std::error_code ignored;
    const bool image = entry.is_directory(ignored)
                           ? dataset_folder(entry.path(), options.include)
                           : entry.is_regular_file(ignored) && wanted(entry.path(), options.include);
    if (image) images.push_back(entry.path().string());
    return image;
  };
  if (options.recursive) {
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (take(*it) && it->is_directory(ec)) it.disable_recursion_pending();
  } else {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) take(*it);
  }
  if (ec) throw Failure("cannot read the folder " + folder + ": " + ec.message());
  std::sort(images.begin(), images.end());
  if (images.empty())
    throw Failure("the folder " + folder + " holds no image" +
                  (options.include.empty() ? std::string(" GDAL recognises")
                                           : std::string(" matching --include")) +
                  (options.recursive ? "" : " (--recursive takes its subfolders too)"));
  return images;
}

}  // namespace

std::vector<std::string> batch_images(const BatchOptions& options) {
  std::vector<std::string> images;
  for (const std::string& input : options.inputs) {
    std::error_code ec;
    if (fs::is_directory(input, ec)) {
      const std::vector<std::string> found = folder_images(input, options);
      images.insert(images.end(), found.begin(), found.end());
    } else {
      images.push_back(input);
    }
  }
  return images;
}

}  // namespace kep_host
