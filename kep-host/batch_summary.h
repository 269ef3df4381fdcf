// batch --summary FILE: one row per image, as CSV or JSON by the extension.
#pragma once

#include <string>
#include <vector>

#include "run_result.h"

namespace kep_host {

struct BatchRow {
  std::string image;
  std::string status;  // ok, failed, timed out, interrupted, not run
  std::string workdir;  // absolute
  double seconds = 0;  // the whole run, as batch timed it
  RunResult result;    // the run's own result; error holds the reason when it failed
};

// True when path names a summary kep-host can write (.csv or .json, any case).
bool summary_format_known(const std::string& path);

// Writes the rows to path under a temporary name. Throws Failure.
void write_summary(const std::string& path, const std::vector<BatchRow>& rows);

}  // namespace kep_host
