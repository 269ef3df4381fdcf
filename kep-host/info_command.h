// kep-host info: what the plug-in says about itself.
#pragma once

#include "options.h"

namespace kep_host {

// Returns the process exit status or throws Failure.
int run_info_command(const InfoOptions& options);

}  // namespace kep_host
