// main_entry: parse, dispatch, and turn every failure into one message and
// an exit status (0 done, 1 failed, 2 bad command line).
#include "kep_host_lib.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>

#include "batch_command.h"
#include "failures.h"
#include "gdal_options.h"
#include "gdal_support.h"
#include "info_command.h"
#include "options.h"
#include "parent_process.h"
#include "run_command.h"
#include "vectors_command.h"

namespace kep_host {

int main_entry(int argc, char** argv) {
  // Output into a closed pipe (kep-host run | head) must not kill a run
  // halfway through writing its files; the writes just fail.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (const std::optional<int> done = take_gdal_general_options(args)) return *done;
    const Command command = parse_arguments(args);
    switch (command.kind) {
      case Command::Kind::kHelp:
        std::cout << command.help_text << std::flush;
        return 0;
      case Command::Kind::kInfo:
        return run_info_command(command.info);
      case Command::Kind::kRun:
        end_with_parent(command.run.parent_pid);
        initialise_gdal();
        return run_run_command(command.run);
      case Command::Kind::kBatch:
        end_with_parent(command.batch.parent_pid);
        return run_batch_command(command.batch);
      case Command::Kind::kVectors:
        initialise_gdal();
        return run_vectors_command(command.vectors);
    }
    return 0;
  } catch (const UsageError& e) {
    std::cout.flush();
    std::fprintf(stderr, "%s\nkep-host%s%s: %s\n", usage_line(e.command()).c_str(),
                 e.command().empty() ? "" : " ", e.command().c_str(), e.what());
    return 2;
  } catch (const Failure& e) {
    std::cout.flush();
    std::fprintf(stderr, "kep-host: %s\n", e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    std::fprintf(stderr, "kep-host: out of memory\n");
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::fprintf(stderr, "kep-host: %s\n", e.what());
    return 1;
  }
}

}  // namespace kep_host
