#include "batch_inputs.h"

#include <fnmatch.h>
#include <gdal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "gdal_support.h"
#include "temporaries.h"
#include "workdir.h"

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

// What kep-host made, which a batch never takes: the output folder and
// the summary of this batch, and whatever kep-host writes under its own
// names anywhere (see is_workdir_file; private directories).
class OwnOutputs {
 public:
  explicit OwnOutputs(const BatchOptions& options)
      : out_dir_(options.out_dir), summary_(options.summary_path) {}

  // A folder not to enter.
  bool folder(const fs::path& dir) const {
    return same(dir, out_dir_) || is_private_dir(dir.string()) ||
           (dir.filename() == "plugins" && is_workdir(dir.parent_path().string()));
  }
  bool file(const fs::path& file) const {
    return same(file, summary_) || is_workdir_file(file.string());
  }
  // A folder named on the command line that may hold no image of its own:
  // the output folder (a shell's "in/*" names it) or a working directory.
  bool may_be_empty(const fs::path& dir) const {
    return same(dir, out_dir_) || is_workdir(dir.string());
  }

 private:
  static bool same(const fs::path& a, const std::string& b) {
    std::error_code ec;
    return !b.empty() && fs::equivalent(a, b, ec);
  }
  std::string out_dir_, summary_;
};

std::vector<std::string> folder_images(const std::string& folder, const BatchOptions& options,
                                       const OwnOutputs& own) {
  std::vector<std::string> images;
  std::error_code ec;
  // Takes entry when it is an image. True when it is not to be entered: an
  // image (a dataset folder is one) or a folder of kep-host's outputs.
  auto visit = [&](const fs::directory_entry& entry) {
    std::error_code ignored;
    if (entry.is_directory(ignored)) {
      if (own.folder(entry.path())) return true;
      if (!dataset_folder(entry.path(), options.include)) return false;
    } else if (own.file(entry.path()) || !entry.is_regular_file(ignored) ||
               !wanted(entry.path(), options.include)) {
      return false;
    }
    images.push_back(entry.path().string());
    return true;
  };
  if (options.recursive) {
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (visit(*it) && it->is_directory(ec)) it.disable_recursion_pending();
  } else {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) visit(*it);
  }
  if (ec) throw Failure("cannot read the folder " + folder + ": " + ec.message());
  std::sort(images.begin(), images.end());
  if (images.empty() && !own.may_be_empty(folder))
    throw Failure("the folder " + folder + " holds no image" +
                  (options.include.empty() ? std::string(" GDAL recognises")
                                           : std::string(" matching --include")) +
                  (options.recursive ? "" : " (--recursive takes its subfolders too)"));
  return images;
}

}  // namespace

std::vector<std::string> batch_images(const BatchOptions& options) {
  const OwnOutputs own(options);
  std::vector<std::string> images;
  for (const std::string& input : options.inputs) {
    std::error_code ec;
    if (fs::is_directory(input, ec)) {
      const std::vector<std::string> found = folder_images(input, options, own);
      images.insert(images.end(), found.begin(), found.end());
    } else if (own.file(input)) {
      if (!options.quiet)
        std::fprintf(stderr, "kep-host: leaving out %s, a file kep-host wrote\n", input.c_str());
    } else {
      images.push_back(input);
    }
  }
  if (images.empty()) throw Failure("no image to segment: every input is kep-host's own output");
  return images;
}

}  // namespace kep_host
