// What a run's kernels ran. A run that wants to know points its Execution's
// record at a KernelRecord it owns; every dispatch point then notes there,
// for its kernel, the implementation it took: the target name of the entry
// it ran (named in that target's own pass), "literal", or "portable" for
// the code compiled once for every target. Nothing is kept anywhere else.
#pragma once

#include <atomic>
#include <cstddef>

#include "base/execution.h"

namespace kep {

// The kernels whose implementation a run notes.
enum class Kernel {
  kGradient,       // computeRCMG
  kDensity,        // quickshift_density
  kLink,           // quickshift_link
  kFlatten,        // flatten_forest and map_to_flatmap
  kLabelText,      // exportRAW
  kBoundaryMap,    // basin2lines
  kBoundaryImage,  // exportPGM
  kMeanImage,      // mean_value_image
  kImageConvert,   // image_to_matlab and write_image
  kRegionMerge,    // merge_small_regions
  kRelabel,        // relabel_in_raster_order
};
constexpr std::size_t kKernelCount = 11;

const char* kernel_name(Kernel kernel);

// The implementations the kernels of one run took, the latest call of each
// kernel winning. Shared by the run's threads.
class KernelRecord {
 public:
  void note(Kernel kernel, const char* implementation);
  // The implementation the latest call of the kernel took ("" before any).
  const char* ran(Kernel kernel) const;

 private:
  std::atomic<const char*> ran_[kKernelCount]{};
};

// Notes the implementation in the execution's record, when it has one.
inline void note_kernel_run(const Execution& execution, Kernel kernel, const char* implementation) {
  if (execution.record) execution.record->note(kernel, implementation);
}

// For the kernels with one portable fast form: true on the literal path.
// Notes "literal" or "portable" for the kernel accordingly.
inline bool on_literal_path(const Execution& execution, Kernel kernel) {
  const bool literal = execution.simd == SimdTarget::kLiteral;
  note_kernel_run(execution, kernel, literal ? "literal" : "portable");
  return literal;
}

}  // namespace kep
