// Kernel tables: each kernel family compiled per target has one table with
// an entry per path, the literal one first, then one per target of the list
// in simd_targets.h. A fast file fills it in its once-only block from the
// per-target passes Highway's foreach_target.h makes over the file, so the
// entries follow from the list; a call takes the entry of the run's path,
// and a path without an entry is an error, never a fallback.
//
// Every entry carries the name of the code it holds ("literal", or the
// target whose pass compiled it: kernel_name_of_target), and the call notes
// that name in the run's record (kernel_record.h), so that tests can prove
// that forcing a target runs that target's code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "base/execution.h"
#include "simd/kernel_record.h"
#include "simd/simd_config.h"
#include "simd/simd_target.h"

namespace kep {

// A kernel asked for on a path whose table has no entry for it.
class MissingKernel : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
// Throws MissingKernel for the family (kernel_name) on the target's path.
[[noreturn]] void missing_kernel(const char* family, SimdTarget target);

// The target of the list compiled as Highway target hwy_target; kLiteral
// for a Highway target outside the list.
constexpr SimdTarget simd_target_of_hwy(int64_t hwy_target) {
#define KEP_SIMD_MATCH_(enumerator, name, hwy, check) \
  if (hwy_target == (hwy)) return SimdTarget::enumerator;
  KEP_SIMD_TARGETS(KEP_SIMD_MATCH_)
#undef KEP_SIMD_MATCH_
  return SimdTarget::kLiteral;
}

// The name of the code of Highway target kHwyTarget, as its entries carry
// it: the target's name in the list.
template <int64_t kHwyTarget>
constexpr const char* kernel_name_of_target() {
  static_assert(simd_target_of_hwy(kHwyTarget) != SimdTarget::kLiteral,
                "a Highway target outside the list was compiled");
#define KEP_SIMD_NAME_(enumerator, name, hwy, check) \
  if (kHwyTarget == (hwy)) return name;
  KEP_SIMD_TARGETS(KEP_SIMD_NAME_)
#undef KEP_SIMD_NAME_
  return "literal";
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

// The table's entry for the target; throws MissingKernel (naming the
// family) when it has none.
template <class Kernels>
const Kernels& table_entry(const KernelTable<Kernels>& table, const char* family,
                           SimdTarget target) {
  const std::size_t i = static_cast<std::size_t>(target);
  const Kernels* entry = i < table.size() ? table[i] : nullptr;
  if (!entry) missing_kernel(family, target);
  return *entry;
}

// The table's entry for the run's path, its name (Kernels::name) noted in
// the run's record; throws MissingKernel when it has none.
template <class Kernels>
const Kernels& kernel_entry(const KernelTable<Kernels>& table, Kernel kernel,
                            const Execution& execution) {
  const Kernels& entry = table_entry(table, kernel_name(kernel), execution.simd);
  note_kernel_run(execution, kernel, entry.name);
  return entry;
}

}  // namespace kep
