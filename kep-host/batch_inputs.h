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
// files such as .aux.xml or world files are left out). Other inputs are
// kept as given; a run that cannot read one reports it. Throws Failure for
// a folder that cannot be read or holds no image.
std::vector<std::string> batch_images(const BatchOptions& options);

}  // namespace kep_host
