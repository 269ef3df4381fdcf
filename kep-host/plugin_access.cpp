// Opening the plug-in and reading its parameter fields, for every command.
#include "plugin_access.h"

#include <cstdio>
#include <filesystem>

#include "failures.h"
#include "resources.h"

namespace kep_host {

std::unique_ptr<host_loader::Plugin> open_plugin(const std::string& path) {
  std::string chosen = path;
  if (chosen.empty()) {
    chosen = default_plugin_path();
    if (chosen.empty())
      throw Failure("cannot find the plug-in libkep_quickshift.so (looked for " +
                    plugin_search_text() + "); name it with --plugin PATH");
  }
  // Made absolute by text alone: "a/../b" ends in "b" without links being looked up. If the
  // working directory cannot be read, ec is set and the path stays as given.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(chosen, ec);
  if (!ec) chosen = absolute.lexically_normal().string();
  std::string error;
  std::unique_ptr<host_loader::Plugin> plugin = host_loader::Plugin::open(chosen, error);
  if (!plugin) throw Failure(error);
  return plugin;
}

bool is_own_plugin(const host_loader::Plugin& plugin) {
  const std::string own = default_plugin_path();
  // equivalent compares the files themselves, so a link to the default plug-in counts as it; with
  // ec, a failed lookup gives false instead of throwing.
  std::error_code ec;
  return !own.empty() && std::filesystem::equivalent(plugin.path(), own, ec);
}

std::string field_text(const unsigned char* field, std::size_t size) {
  std::string text;
  // The size bound comes first, so a field filled to its end needs no NUL.
  for (std::size_t i = 0; i < size && field[i] != 0; ++i) {
    const unsigned char ch = field[i];
    // The backslash is escaped too, as \x5c, so that one in the result always starts an escape.
    if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
      text += static_cast<char>(ch);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", ch);
      text += escaped;
    }
  }
  return text;
}

}  // namespace kep_host
