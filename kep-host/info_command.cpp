// kep-host info: what the plug-in says about itself, through its descriptor
// entry points only.
#include "info_command.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

#include "plugin_access.h"
#include "resources.h"

namespace kep_host {

namespace {

// The plug-in's description, indented under its heading.
std::string indented(const std::string& text) {
  std::istringstream lines(text);
  std::string line, out;
  while (std::getline(lines, line)) {
    // Tabs in the description become blanks so the layout survives any terminal.
    std::string expanded;
    for (char ch : line) expanded += ch == '\t' ? std::string("    ") : std::string(1, ch);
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
  for (guint32 i = 0; i < count && i < kMaxParameters; ++i) {
    const guint32 size = api.parametros(static_cast<guint8>(i));
    out << "    " << i;
    if (i < 2) out << " (" << kHostOption[i] << ")";
    out << ": " << size << " bytes, default ";
    if (size > kMaxFieldSize) {
      out << "not shown (field too large)\n";
      continue;
    }
    std::vector<unsigned char> field(size + 1, 0);
    if (api.parametro_data(static_cast<guint8>(i), field.data()) != 0) {
      out << "none (the plug-in reports an error)\n";
      continue;
    }
    out << "\"" << field_text(field.data(), size) << "\"\n";
  }
  if (count > kMaxParameters) out << "    ... (" << count - kMaxParameters << " more)\n";
  std::cout << out.str() << std::flush;
  return 0;
}

}  // namespace kep_host
