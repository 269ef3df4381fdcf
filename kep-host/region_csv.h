// The region table as CSV, written by kep-host itself: GDAL's CSV driver
// spends most of a large table's time in its per-feature work on one
// thread, while the same bytes can be formatted on every thread.
#pragma once

#include <string>

#include "region_stats.h"

namespace kep_host {

// Writes table to file as GDAL's CSV driver writes the layer of
// write_region_layer (STRING_QUOTING=IF_NEEDED, CREATE_CSVT=YES): a header
// of the column names, one line per region (integers in decimal, doubles as
// "%.15g" in the C locale), and the column types (Integer, Real) in the
// .csvt beside it (Integer64 for wide labels); lines end in "\n". The numbers are formatted on up to
// `threads` threads. Throws Failure naming what and path, the name file
// will have once in place.
void write_region_csv(const std::string& file, const std::string& path, const char* what,
                      const RegionTable& table, unsigned threads);

}  // namespace kep_host
