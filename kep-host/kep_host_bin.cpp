// kep-host: the command-line host of the KEP quick-shift plug-in.
#include <gdal.h>

#include "kep_host_lib.h"

int main(int argc, char** argv) {
  const int status = kep_host::main_entry(argc, argv);
  // Joins GDAL's worker threads (decoding, compression) and frees its
  // drivers before the process ends, so that nothing is left running.
  GDALDestroy();
  return status;
}
