// kep-host batch: many images, each segmented by a child "kep-host run".
#pragma once

#include "options.h"

namespace kep_host {

// Returns the process exit status or throws Failure.
int run_batch_command(const BatchOptions& options);

}  // namespace kep_host
