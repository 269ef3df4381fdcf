// kep-host run: one image through the plug-in, in its own working directory.
#pragma once

#include "options.h"

namespace kep_host {

// Returns the process exit status or throws Failure.
int run_run_command(const RunOptions& options);

}  // namespace kep_host
