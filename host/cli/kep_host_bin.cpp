// kep-host: the command-line host of the KEP quick-shift plug-in.
#include "kep_host_lib.h"

int main(int argc, char** argv) { return kep_host::main_entry(argc, argv); }
