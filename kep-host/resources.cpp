/*
 * Builds an ordered list of places for a shipped file and takes both the lookup and the text for
 * its failure message from that same list, so the message names the paths the lookup tries.
 * Nothing is kept between calls: the executable's location is read and the disk tested anew each
 * time.
 */
#include "resources.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "failures.h"

namespace kep_host {
namespace {

namespace fs = std::filesystem;

// Installed layout relative to the binary's directory, and build-tree
// fallbacks; all set by CMake.
#ifndef KEP_HOST_PLUGIN_FROM_BINDIR
#define KEP_HOST_PLUGIN_FROM_BINDIR "../lib/libkep_quickshift.so"
#endif
#ifndef KEP_HOST_SAMPLE_FROM_BINDIR
#define KEP_HOST_SAMPLE_FROM_BINDIR "../share/kep_quickshift/scene.ppm"
#endif
#ifndef KEP_HOST_BUILD_PLUGIN
#define KEP_HOST_BUILD_PLUGIN ""
#endif
#ifndef KEP_HOST_SOURCE_SAMPLE
#define KEP_HOST_SOURCE_SAMPLE ""
#endif

std::vector<std::string> candidates(const char* from_bindir, const char* build_tree) {
  std::vector<std::string> paths;
  const std::string exe = executable_path();
  // Without the executable's location only the installed path is left out. lexically_normal folds
  // the ".." as text, without the disk: from /opt/bin/kep-host, "../lib/x.so" gives /opt/lib/x.so.
  if (!exe.empty())
    paths.push_back((fs::path(exe).parent_path() / from_bindir).lexically_normal().string());
  if (build_tree[0] != '\0') paths.push_back(build_tree);
  return paths;
}

std::string first_existing(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // With an error_code a path that cannot be examined counts as not found instead of throwing,
    // and the next one is tried.
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
  }
  return {};
}

std::string joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path;
  return text.empty() ? "nowhere (the executable's location is unknown)" : text;
}

}  // namespace

std::string executable_path() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length must come from n.
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::string default_plugin_path() {
  return first_existing(candidates(KEP_HOST_PLUGIN_FROM_BINDIR, KEP_HOST_BUILD_PLUGIN));
}

std::string plugin_search_text() {
  return joined(candidates(KEP_HOST_PLUGIN_FROM_BINDIR, KEP_HOST_BUILD_PLUGIN));
}

std::string default_sample_path() {
  return first_existing(candidates(KEP_HOST_SAMPLE_FROM_BINDIR, KEP_HOST_SOURCE_SAMPLE));
}

std::string sample_search_text() {
  return joined(candidates(KEP_HOST_SAMPLE_FROM_BINDIR, KEP_HOST_SOURCE_SAMPLE));
}

std::string image_or_sample(const std::string& image, const std::string& how_to_name) {
  // A named image is returned as given, with no check that it exists.
  if (!image.empty()) return image;
  std::string sample = default_sample_path();
  if (sample.empty())
    throw Failure("cannot find the sample image scene.ppm (looked for " + sample_search_text() +
                  "); " + how_to_name);
  return sample;
}

}  // namespace kep_host
