// How one call of the pipeline executes: the instruction-set path and the
// number of threads. Read from the environment once per run (KEP_SIMD,
// KEP_THREADS) and passed down to every stage as a value; no stage reads the
// environment itself. No setting changes a result bit.
#pragma once

#include <string>

#include "simd/simd_target.h"

namespace kep {

class KernelRecord;  // simd/kernel_record.h

struct Execution {
  SimdTarget simd = SimdTarget::kLiteral;
  unsigned threads = 1;  // 1: the caller's thread only, no thread is created
  // Where the kernels note which implementation they ran; none when null.
  KernelRecord* record = nullptr;
};

// Result of reading the environment.
struct ExecutionChoice {
  bool ok = false;
  Execution execution;  // meaningful when ok
  std::string error;    // why a value was refused, when !ok
};

// Reads KEP_SIMD and KEP_THREADS now. Unset or empty variables give the best
// target this processor runs and one thread.
ExecutionChoice execution_from_environment();

// The best target this processor runs and one thread.
Execution default_execution();

}  // namespace kep
