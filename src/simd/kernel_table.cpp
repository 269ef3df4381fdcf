#include "simd/kernel_table.h"

#include <atomic>
#include <string>

namespace kep {
namespace {

std::atomic<const char*> g_last_run[kKernelCount];

}  // namespace

const char* kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::kGradient: return "gradient";
    case Kernel::kDensity: return "density";
    case Kernel::kLink: return "linking";
    case Kernel::kExpNarrow: return "exponential";
    case Kernel::kFlatten: return "flattening";
    case Kernel::kLabelText: return "label text";
    case Kernel::kBoundaryMap: return "boundary map";
    case Kernel::kBoundaryImage: return "boundary image";
    case Kernel::kMeanImage: return "mean image";
    case Kernel::kImageConvert: return "image conversion";
  }
  return "?";
}

void record_kernel_run(Kernel kernel, const char* name) {
  g_last_run[static_cast<std::size_t>(kernel)].store(name, std::memory_order_relaxed);
}

const char* last_kernel_run(Kernel kernel) {
  const char* name = g_last_run[static_cast<std::size_t>(kernel)].load(std::memory_order_relaxed);
  return name ? name : "";
}

void missing_kernel(Kernel kernel, SimdTarget target) {
  throw MissingKernel(std::string("no ") + kernel_name(kernel) + " kernel for the " +
                      simd_target_name(target) + " path");
}

}  // namespace kep
