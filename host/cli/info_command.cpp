// kep-host info: what the plug-in says about itself, through its descriptor
// entry points only.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <vector>

#include "commands.h"
#include "kep_host_lib.h"
#include "resources.h"

namespace kep_host {

// Returns a loaded plug-in or throws a Failure, so callers need no null check. An empty path means
// the default location.
std::unique_ptr<host_loader::Plugin> open_plugin(const std::string& path) {
  std::string chosen = path;
  if (chosen.empty()) {
    chosen = default_plugin_path();
    if (chosen.empty())
      throw Failure("cannot find the plug-in libkep_quickshift.so (looked for " +
                    plugin_search_text() + "); name it with --plugin PATH");
  }
  std::error_code ec;
  // An absolute path keeps its meaning when the working directory changes. If it cannot be worked
  // out, the path is tried as given.
  const std::filesystem::path absolute = std::filesystem::absolute(chosen, ec);
  if (!ec) chosen = absolute.lexically_normal().string();
  std::string error;
  std::unique_ptr<host_loader::Plugin> plugin = host_loader::Plugin::open(chosen, error);
  if (!plugin) throw Failure(error);
  return plugin;
}

// Makes a field's raw bytes printable, up to the first zero byte or size. The backslash is escaped
// as well, so an escape cannot be confused with field text: the bytes 31 5c 09 (hex) give
// 1\x5c\x09.
std::string field_text(const unsigned char* field, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size && field[i] != 0; ++i) {
    const unsigned char ch = field[i];
    if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
      text += static_cast<char>(ch);
    } else {
      // An escape takes four characters and the terminator, which fits in 8.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", ch);
      text += escaped;
    }
  }
  return text;
}

namespace {

// The plug-in's description, indented under its heading.
std::string indented(const std::string& text) {
  std::istringstream lines(text);
  std::string line, out;
  while (std::getline(lines, line)) {
    // Tabs in the description become blanks so the layout survives any terminal.
    std::string expanded;
    for (char ch : line) expanded += ch == '\t' ? std::string("    ") : std::string(1, ch);
    // An empty line stays empty instead of becoming four trailing blanks.
    out += expanded.empty() ? "\n" : "    " + expanded + "\n";
  }
  return out;
}

}  // namespace

int run_info_command(const InfoOptions& options) {
  std::unique_ptr<host_loader::Plugin> plugin = open_plugin(options.plugin_path);
  const host_loader::PluginApi& api = plugin->api();
  // The plug-in's answers bound the loops below; a broken one must not make
  // the host allocate or print without end.
  constexpr unsigned kMaxParameters = 64;
  // Also keeps size + 1 below from wrapping round to 0 for the largest size.
  constexpr unsigned kMaxFieldSize = 4096;

  std::ostringstream out;
  out << "Plug-in:      " << plugin->path() << "\n"
      << "Category:     " << api.ambito() << "\n"
      << "Name:         " << plugin->name() << "\n"
      << "Author:       " << plugin->author() << "\n"
      << "Version:      " << plugin->version() << "\n"
      << "Description:\n"
      << indented(plugin->description());
  const guint32 count = api.num_param();
  out << "Parameters:   " << count << ", in a block of " << api.tamano_total_param() << " bytes\n";
  static const char* const kHostOption[] = {"--sigma", "--tau"};
  // The limit of 64 also keeps i within the guint8 that the entry points take.
  for (guint32 i = 0; i < count && i < kMaxParameters; ++i) {
    const guint32 size = api.parametros(static_cast<guint8>(i));
    out << "    " << i;
    if (i < 2) out << " (" << kHostOption[i] << ")";
    out << ": " << size << " bytes, default ";
    if (size > kMaxFieldSize) {
      out << "not shown (field too large)\n";
      // Only this parameter's default is left out; the ones after it are still listed.
      continue;
    }
    // The extra byte and the zero fill let field_text stop early at a default shorter than its
    // field.
    std::vector<unsigned char> field(size + 1, 0);
    if (api.parametro_data(static_cast<guint8>(i), field.data()) != 0) {
      out << "none (the plug-in reports an error)\n";
      continue;
    }
    out << "\"" << field_text(field.data(), size) << "\"\n";
  }
  // With 70 parameters, 64 are listed and this line says "6 more".
  if (count > kMaxParameters) out << "    ... (" << count - kMaxParameters << " more)\n";
  std::cout << out.str() << std::flush;
  return 0;
}

}  // namespace kep_host
