// Which GDAL driver writes each of kep-host's own files: the format named on
// the command line, else the one the file's extension names. A name whose
// extension says one thing while the file would hold another is refused
// (a UsageError, exit 2) rather than written with the wrong bytes.
#pragma once

#include <gdal_priv.h>

#include <string>
#include <vector>

namespace kep_host {

// The short name of the raster driver that writes path, holding bands of
// type. format: the driver named by option (null: the format cannot be
// named; "" when not given; then the
// extension decides, and a name without one gets fallback). Throws
// UsageError for an unknown format, an extension no raster writer takes, or
// a driver that cannot write type.
std::string raster_format_for(const std::string& path, const std::string& format,
                              const char* option, GDALDataType type, const char* fallback);

// The same for vector output (tables with or without geometry).
std::string vector_format_for(const std::string& path, const std::string& format,
                              const char* option, const char* fallback);

// The vector format of a table without geometry at path: format, named by
// option, else CSV whatever the extension, save one that names another
// vector format's file (.gpkg, .xlsx), which is refused (UsageError) rather
// than holding CSV.
std::string table_format_for(const std::string& path, const std::string& format,
                             const char* option);

// Checks creation options of format (a GDAL driver): each NAME=VALUE, a name
// the driver knows with a value it takes (GDALValidateCreationOptions).
// Throws UsageError naming option.
void check_creation_options(const std::string& format, const std::vector<std::string>& options,
                            const char* option);

// The value of NAME in NAME=VALUE options (case-insensitive name), or null.
const char* creation_option(const std::vector<std::string>& options, const char* name);

}  // namespace kep_host
