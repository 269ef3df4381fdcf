// The images of a batch: the files named, and the images in the folders named.
#pragma once

#include <string>
#include <vector>

#include "failures.h"
#include "options.h"

namespace kep_host {

// Every input that is a folder stands for its files (its subfolders' too
// with recursive), in name order: those matching one of the include globs,
// or with none given, those GDAL recognises as rasters (so that side-car
// files such as .aux.xml or world files are left out). What kep-host made
// is never taken, so that a rerun takes the same images: the --out folder
// and the summary, kep-host's private directories, and in any working
// directory the files under kep-host's own names and plugins/ (see
// is_workdir_file). Other inputs are kept as given, but for a file kep-host
// wrote (left out with a note unless quiet); a run that cannot read one
// reports it. Throws Failure for a folder that cannot be read or holds no
// image (the --out folder and a working directory may hold none), and when
// no image is left.
std::vector<std::string> batch_images(const BatchOptions& options);

}  // namespace kep_host
