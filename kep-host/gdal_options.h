// GDAL's general options, taken anywhere on kep-host's command line as
// GDAL's own utilities take them: --config KEY VALUE, --debug ON|OFF|WHAT,
// --formats.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kep_host {

// Takes the general options out of args (those before a "--") and applies
// them with GDALGeneralCmdLineProcessor. Returns the exit status when the
// program is done (--formats lists the drivers: 0); otherwise nothing.
// Throws UsageError for an option without its value.
std::optional<int> take_gdal_general_options(std::vector<std::string>& args);

// The general options taken, as given (--config and --debug), for batch
// to pass on to every run it starts.
const std::vector<std::string>& gdal_general_arguments();

}  // namespace kep_host
