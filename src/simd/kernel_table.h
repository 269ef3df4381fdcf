// Kernel tables: each dispatched kernel family has one table with an entry
// per path, the literal one first, then one per target of the list in
// simd_targets.h. A fast file fills it in its once-only block from the
// per-target passes Highway's foreach_target.h makes over the file, so the
// entries follow from the list; a call takes the entry of the run's path,
// and a path without an entry is an error, never a fallback.
//
// Every entry records, from inside its own code, which implementation ran
// (last_kernel_run), so that tests can prove that forcing a target runs
// that target's code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "simd/simd_config.h"
#include "simd/simd_target.h"

namespace kep {

// The dispatched kernel families.
enum class Kernel {
  kGradient,       // compute_rcmg
  kDensity,        // quickshift_density
  kLink,           // quickshift_link
  kExpNarrow,      // exp_narrow
  kFlatten,        // flatten_forest and map_to_flatmap
  kLabelText,      // exportRAW
  kBoundaryMap,    // basin2lines
  kBoundaryImage,  // exportPGM
  kMeanImage,      // mean_value_image
  kImageConvert,   // image_to_matlab and write_image
};
constexpr std::size_t kKernelCount = 10;

const char* kernel_name(Kernel kernel);

// Notes that implementation `name` of a kernel ran: a target name of the
// list, "literal", or "portable" for fast code compiled once for every target.
void record_kernel_run(Kernel kernel, const char* name);

// The implementation the latest call of the kernel ran ("" before any).
const char* last_kernel_run(Kernel kernel);

// A kernel asked for on a path whose table has no entry for it.
class MissingKernel : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
[[noreturn]] void missing_kernel(Kernel kernel, SimdTarget target);

// The target of the list compiled as Highway target hwy_target; kLiteral
// for a Highway target outside the list.
constexpr SimdTarget simd_target_of_hwy(int64_t hwy_target) {
#define KEP_SIMD_MATCH_(enumerator, name, hwy, check) \
  if (hwy_target == (hwy)) return SimdTarget::enumerator;
  KEP_SIMD_TARGETS(KEP_SIMD_MATCH_)
#undef KEP_SIMD_MATCH_
  return SimdTarget::kLiteral;
}

// record_kernel_run for the code of Highway target kHwyTarget.
template <int64_t kHwyTarget>
void record_target_run(Kernel kernel) {
  static_assert(simd_target_of_hwy(kHwyTarget) != SimdTarget::kLiteral,
                "a Highway target outside the list was compiled");
  record_kernel_run(kernel, simd_target_name(simd_target_of_hwy(kHwyTarget)));
}

// The kernels of a family compiled for Highway target kHwyTarget: none,
// unless that target's pass over the fast file declared them with
// KEP_KERNELS_OF_THIS_TARGET.
template <class Kernels, int64_t kHwyTarget>
struct TargetKernels {
  static const Kernels* get() { return nullptr; }
};

// In a per-target pass, at namespace kep: `object` (of type Kernels) is the
// entry of HWY_TARGET.
#define KEP_KERNELS_OF_THIS_TARGET(Kernels, object)   \
  template <>                                         \
  struct TargetKernels<Kernels, HWY_TARGET> {         \
    static const Kernels* get() { return &(object); } \
  }

template <class Kernels>
using KernelTable = std::array<const Kernels*, kSimdTargetCount>;

// The table of a family, indexed by SimdTarget: the literal entry, then
// every target of the list (null where it was not compiled).
template <class Kernels>
KernelTable<Kernels> make_kernel_table(const Kernels* literal) {
#define KEP_SIMD_TABLE_ENTRY_(enumerator, name, hwy, check) , TargetKernels<Kernels, (hwy)>::get()
  return KernelTable<Kernels>{{literal KEP_SIMD_TARGETS(KEP_SIMD_TABLE_ENTRY_)}};
#undef KEP_SIMD_TABLE_ENTRY_
}

// The table of a family whose fast code is plain C++ compiled once: the
// literal entry, then `portable` for every target of the list.
template <class Kernels>
KernelTable<Kernels> make_portable_kernel_table(const Kernels* literal, const Kernels* portable) {
  KernelTable<Kernels> table;
  table.fill(portable);
  table[static_cast<std::size_t>(SimdTarget::kLiteral)] = literal;
  return table;
}

// The table's entry for the target; throws MissingKernel when it has none.
template <class Kernels>
const Kernels& kernel_entry(const KernelTable<Kernels>& table, Kernel kernel, SimdTarget target) {
  const std::size_t i = static_cast<std::size_t>(target);
  const Kernels* entry = i < table.size() ? table[i] : nullptr;
  if (!entry) missing_kernel(kernel, target);
  return *entry;
}

}  // namespace kep
