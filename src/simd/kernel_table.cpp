/*
 * Turns a failed table lookup into an exception, such as "no density kernel for the avx2 path".
 */
#include "simd/kernel_table.h"

#include <string>

namespace kep {

void missing_kernel(const char* family, SimdTarget target) {
  throw MissingKernel(std::string("no ") + family + " kernel for the " +
                      simd_target_name(target) + " path");
}

}  // namespace kep
