/*
 * Chooses the SIMD target and thread count of a run, from fixed defaults or from the environment.
 * KEP_SIMD is read first, so its refusal returns before KEP_THREADS is looked at; ok turns true
 * only after both.
 */
#include "base/execution.h"

#include <cstdlib>

#include "base/thread_setting.h"

namespace kep {

Execution default_execution() {
  Execution e;
  SimdTarget best = SimdTarget::kLiteral;
  supported_simd_targets(&best, 1);
  e.simd = best;
  e.threads = 1;
  return e;
}

ExecutionChoice execution_from_environment() {
  ExecutionChoice choice;
  const SimdSelection simd = simd_selection(std::getenv("KEP_SIMD"));
  if (!simd.ok) {
    choice.error = simd.error;
    return choice;
  }
  unsigned threads = 1;
  if (!kep::base::threads_from_environment(threads, choice.error)) return choice;
  choice.ok = true;
  choice.execution.simd = simd.target;
  choice.execution.threads = threads;
  return choice;
}

}  // namespace kep
