// Opening the plug-in and reading its parameter fields, for every command.
#pragma once

#include <memory>
#include <string>

#include "plugin_loader.h"

namespace kep_host {

// Opens the plug-in at path, or the default one when path is empty. Throws
// Failure with the loader's reason.
std::unique_ptr<host_loader::Plugin> open_plugin(const std::string& path);

// Whether plugin is kep-host's own: the very file of the plug-in beside it
// (the default), whatever path named it.
bool is_own_plugin(const host_loader::Plugin& plugin);

// A field of the parameter block as text: up to its first NUL, other
// non-printable bytes escaped.
std::string field_text(const unsigned char* field, std::size_t size);

}  // namespace kep_host
