/*
 * Turns a parent map into root labels by repeated pointer jumping and paints each region with its
 * mean colour. map_to_flatmap copies the float parents into ints and flattens them; imseg expects
 * such a flat map, lets mean_value_image sum, divide and spread the colours, then prints the
 * counts. Labels index the sum and count arrays directly, so each entry must lie below the pixel
 * count.
 */
#include "flatten_cpu.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>


namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

template <typename T>
std::unique_ptr<T[], FreeDeleter> calloc_array(std::size_t count) {
  // calloc may return null for zero elements, which would pass for a failure; the sums also rely
  // on starting at zero.
  T* p = static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)));
  if (!p) throw std::bad_alloc();
  return std::unique_ptr<T[], FreeDeleter>(p);
}

}  // namespace

void kep::flatten_forest(int* flatmap, unsigned int size) {
  bool changed = true;
  while (changed) {
    changed = false;
    // Updating in place, parents 0,0,1,2 collapse in one pass, but 1,2,3,3 need two; a further
    // pass finds no change and ends the loop.
    for (unsigned int p = 0; p < size; ++p) {
      if (flatmap[p] != flatmap[flatmap[p]]) changed = true;
      flatmap[p] = flatmap[flatmap[p]];
    }
  }
  for (unsigned int p = 0; p < size; ++p) assert(flatmap[p] == flatmap[flatmap[p]]);
}

int* map_to_flatmap(float* map, unsigned int size) {
  int* flatmap = static_cast<int*>(std::malloc((size == 0 ? 1 : size) * sizeof(int)));
  if (!flatmap) throw std::bad_alloc();
  for (unsigned int p = 0; p < size; ++p) flatmap[p] = static_cast<int>(map[p]);
  kep::flatten_forest(flatmap, size);
  return flatmap;
}

image_t kep::mean_value_image(image_t im, const int* flatmap, int* roots, int* nonzero_regions) {
  const int n = im.N1 * im.N2;
  const std::size_t total = static_cast<std::size_t>(n) * static_cast<std::size_t>(im.K);
  auto meancolor = calloc_array<float>(total);
  auto counts = calloc_array<float>(static_cast<std::size_t>(n));
  for (int p = 0; p < n; ++p) {
    const int l = flatmap[p];
    counts[l] += 1;
    for (int k = 0; k < im.K; ++k) meancolor[l + n * k] += im.I[p + n * k];
  }
  *roots = 0;
  for (int p = 0; p < n; ++p)
    if (flatmap[p] == p) ++*roots;
  int nonzero = 0;
  for (int p = 0; p < n; ++p) {
    // A label without pixels is skipped, which avoids dividing zero by zero.
    if (counts[p] > 0) {
      ++nonzero;
      for (int k = 0; k < im.K; ++k) meancolor[p + n * k] /= counts[p];
    }
  }
  *nonzero_regions = nonzero;

  // Copies the dimensions; only the feature pointer is replaced, so the input's array stays
  // untouched.
  image_t imout = im;
  auto features = calloc_array<float>(total);
  for (int p = 0; p < n; ++p)
    for (int k = 0; k < im.K; ++k) features[p + n * k] = meancolor[flatmap[p] + n * k];
  imout.I = features.release();
  return imout;
}

void kep::print_region_counts(int roots, int nonzero_regions) {
  std::printf("Roots: %d\n", roots);
  if (roots != nonzero_regions) std::printf("Nonzero: %d\n", nonzero_regions);
  assert(roots == nonzero_regions);
}

image_t imseg(image_t im, int* flatmap) {
  int roots = 0, nonzero = 0;
  const image_t imout = kep::mean_value_image(im, flatmap, &roots, &nonzero);
  kep::print_region_counts(roots, nonzero);
  return imout;
}
