// The fast flattening and the flattening's kernel table.
#include <cstdlib>
#include <new>

#include "segmentation/flatten.h"
#include "simd/kernel_table.h"

namespace kep {

void flatten_forest_fast(int* flatmap, unsigned int size) {
  // Every pixel ends with its tree's root whatever the order of the work, so
  // any way of finding the roots gives the literal result. Two in-place
  // jumping passes, one ascending (it collapses the runs of parents below a
  // pixel) and one descending (the runs above), leave almost every pixel at
  // its root; a last ascending pass follows what is left to the root and
  // points the path at it.
  int* const f = flatmap;
  for (unsigned int p = 0; p < size; ++p) f[p] = f[f[p]];
  for (unsigned int p = size; p-- > 0;) f[p] = f[f[p]];
  for (unsigned int p = 0; p < size; ++p) {
    int root = f[p];
    if (f[root] == root) continue;
    while (f[root] != root) root = f[root];
    int x = static_cast<int>(p);
    while (f[x] != root) {
      const int next = f[x];
      f[x] = root;
      x = next;
    }
  }
}

int* map_to_flatmap_fast(float* map, unsigned int size) {
  int* flatmap = static_cast<int*>(std::malloc((size == 0 ? 1 : size) * sizeof(int)));
  if (!flatmap) throw std::bad_alloc();
  for (unsigned int p = 0; p < size; ++p) flatmap[p] = static_cast<int>(map[p]);
  flatten_forest_fast(flatmap, size);
  return flatmap;
}

namespace {

// The entry of a path in the flattening's kernel table.
struct FlattenKernels {
  void (*flatten)(int* flatmap, unsigned int size);
  int* (*to_flatmap)(float* map, unsigned int size);
};

void flatten_literal(int* flatmap, unsigned int size) {
  record_kernel_run(Kernel::kFlatten, "literal");
  flatten_forest_literal(flatmap, size);
}
int* to_flatmap_literal(float* map, unsigned int size) {
  record_kernel_run(Kernel::kFlatten, "literal");
  return map_to_flatmap_literal(map, size);
}
void flatten_portable(int* flatmap, unsigned int size) {
  record_kernel_run(Kernel::kFlatten, "portable");
  flatten_forest_fast(flatmap, size);
}
int* to_flatmap_portable(float* map, unsigned int size) {
  record_kernel_run(Kernel::kFlatten, "portable");
  return map_to_flatmap_fast(map, size);
}
const FlattenKernels kLiteral = {&flatten_literal, &to_flatmap_literal};
const FlattenKernels kPortable = {&flatten_portable, &to_flatmap_portable};

const FlattenKernels& kernels(const Execution& execution) {
  static const KernelTable<FlattenKernels> table = make_portable_kernel_table(&kLiteral, &kPortable);
  return kernel_entry(table, Kernel::kFlatten, execution.simd);
}

}  // namespace

void flatten_forest(const Execution& execution, int* flatmap, unsigned int size) {
  kernels(execution).flatten(flatmap, size);
}

int* map_to_flatmap(const Execution& execution, float* map, unsigned int size) {
  return kernels(execution).to_flatmap(map, size);
}

}  // namespace kep
