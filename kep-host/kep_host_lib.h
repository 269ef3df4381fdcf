// kep-host as a library: the options (options.h), one function per command
// (info_command.h, run_command.h, batch_command.h) and main_entry, which runs
// them. kep_host_bin.cpp is only a main() around main_entry.
#pragma once

namespace kep_host {

// The whole program: parse, run, map failures to messages and exit codes.
int main_entry(int argc, char** argv);

}  // namespace kep_host
