/*
 * Separates GDAL's general options from the other arguments, has GDAL's own processor apply them
 * and keeps a copy for gdal_general_arguments. The caller's args are replaced only when the
 * processor succeeds and the program is to go on.
 */
#include "gdal_options.h"

#include <cpl_string.h>
#include <gdal.h>

#include "failures.h"
#include "gdal_support.h"

namespace kep_host {
namespace {

std::vector<std::string> g_taken;

}  // namespace

std::optional<int> take_gdal_general_options(std::vector<std::string>& args) {
  std::vector<std::string> taken, rest;
  bool formats = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Keeps the "--" as well, so a --config after it stays an ordinary argument.
      rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    const std::size_t values = arg == "--config" ? 2 : arg == "--debug" ? 1 : 0;
    if (values > 0) {
      if (i + values >= args.size())
        throw UsageError("", arg + (values == 2 ? " needs KEY VALUE" : " needs ON, OFF or a name"));
      taken.insert(taken.end(), args.begin() + static_cast<long>(i),
                   args.begin() + static_cast<long>(i + values + 1));
      i += values;
    } else if (arg == "--formats") {
      formats = true;
    } else {
      rest.push_back(arg);
    }
  }
  if (taken.empty() && !formats) return std::nullopt;
  initialise_gdal();
  CPLStringList argv;
  // The processor takes the first element for the program's name.
  argv.AddString("kep-host");
  for (const std::string& arg : taken) argv.AddString(arg.c_str());
  if (formats) argv.AddString("--formats");
  char** given = argv.StealList();
  char** list = given;
  // The processor hands back a new list and leaves the one given alone.
  const int status = GDALGeneralCmdLineProcessor(CSLCount(list), &list, 0);
  if (list != given) CSLDestroy(list);
  CSLDestroy(given);
  // Zero means the program is done, as after --formats; a negative status is an error and becomes
  // exit status 2.
  if (status <= 0) return status == 0 ? 0 : 2;
  g_taken = taken;
  args = rest;
  return std::nullopt;
}

const std::vector<std::string>& gdal_general_arguments() { return g_taken; }

}  // namespace kep_host
