/*
 * Names kernels for messages and keeps, in one atomic slot per kernel, the implementation last
 * noted.
 */
#include "simd/kernel_record.h"

namespace kep {

const char* kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::kGradient: return "gradient";
    case Kernel::kDensity: return "density";
    case Kernel::kLink: return "linking";
    case Kernel::kFlatten: return "flattening";
    case Kernel::kLabelText: return "label text";
    case Kernel::kBoundaryMap: return "boundary map";
    case Kernel::kBoundaryImage: return "boundary image";
    case Kernel::kMeanImage: return "mean image";
    case Kernel::kImageConvert: return "image conversion";
    case Kernel::kRegionMerge: return "region merge";
    case Kernel::kRelabel: return "relabelling";
  }
  // Reached only by a value outside the enumeration; a new kernel needs its case above.
  return "?";
}

void KernelRecord::note(Kernel kernel, const char* implementation) {
  // Only the pointer is stored, so the name must outlive the record, as string literals do.
  ran_[static_cast<std::size_t>(kernel)].store(implementation, std::memory_order_relaxed);
}

const char* KernelRecord::ran(Kernel kernel) const {
  const char* name = ran_[static_cast<std::size_t>(kernel)].load(std::memory_order_relaxed);
  return name ? name : "";
}

}  // namespace kep
