// Where kep-host finds its plug-in and the shipped sample: beside the
// installed binary first (../lib, ../share/kep_quickshift), then in the build
// tree it was compiled in.
#pragma once

#include <string>

namespace kep_host {

// Absolute path of the running executable, or empty when it cannot be told.
std::string executable_path();

// The default plug-in library; empty when none is found (the caller names the
// places it looked in its message, see plugin_search_text).
std::string default_plugin_path();
std::string plugin_search_text();

// The shipped sample image; empty when none is found.
std::string default_sample_path();
std::string sample_search_text();

// image, or the shipped sample when it is empty. Throws Failure naming the
// places looked in when there is none, ending with how to name an image.
std::string image_or_sample(const std::string& image, const std::string& how_to_name);

}  // namespace kep_host
