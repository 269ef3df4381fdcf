// What the extension's modules share: how a call executes and how the
// core's refusals become Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "base/execution.h"
#include "pipeline/segment.h"
#include "plugin/kep_plugin.h"

// How a call executes: KEP_SIMD and KEP_THREADS as the plug-in reads them,
// threads (when not 0) overriding the thread count. Without either, every
// usable CPU, as kep-host's default --threads auto gives the plug-in.
kep::Execution call_execution(unsigned threads);

// Runs work without the GIL. A refusal of the core becomes MemoryError
// (status 2, or memory exhausted) or ValueError, with the plug-in's message.
template <typename Work>
void run_released(Work&& work) {
  bool refused = false, out_of_memory = false;
  std::string message;
  {
    pybind11::gil_scoped_release release;
    try {
      work();
    } catch (...) {
      const kep::RunFailure failure = kep::current_failure();
      refused = true;
      out_of_memory = failure.status == KEP_RESULT_OUT_OF_MEMORY;
      message = failure.message;
    }
  }
  if (!refused) return;
  PyErr_SetString(out_of_memory ? PyExc_MemoryError : PyExc_ValueError, message.c_str());
  throw pybind11::error_already_set();
}

// Adds the tiled passes (tiled_module.cpp) to the module.
void add_tiled_passes(pybind11::module_& m);
