// Stand-in host library: an image of doubles in PV or BV layout.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "base/large_array.h"
#include "base/sample_scale.h"
#include "base/thread_setting.h"
#include "image_store.h"

namespace {

// An allocator whose resize() leaves new doubles unset, for buffers whose
// every element is written next (a zero-fill would touch every page twice).
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  // Needed because the rebind inherited from std::allocator, where the standard still has it,
  // would lead back to std::allocator.
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  // An image's samples on huge pages where the kernel has them.
  T* allocate(std::size_t n) {
    // The advice comes before the first write, while the pages of a large new block are usually
    // still untouched.
    T* p = std::allocator<T>::allocate(n);
    kep::base::advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  // U without parentheses leaves a double unset, where U() would set it to zero. resize() comes
  // through here.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  // Construction from a value, as in assign(count, 0.0), still stores that value.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace

// With n = width * height, sample b of pixel p lies at b * n + p in BV and at p * bands + b in the
// other layout.
struct _image_struct {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bands = 0;
  data_type_enum layout = BV;
  std::vector<double, UninitialisedAllocator<double>> data;
};

namespace global_data {
namespace {

// Returns null when the size overflows or memory runs out, so no exception reaches the caller.
image_struct* new_image(uint32_t width, uint32_t height, uint32_t bands, data_type_enum layout,
                        bool zero) {
  const std::size_t max = std::numeric_limits<std::size_t>::max() / sizeof(double);
  std::size_t count = std::size_t{width} * height;
  // Compared by division, since the product itself could wrap round; zero bands skip the division
  // and give an empty image.
  if (bands != 0 && count > max / bands) return nullptr;
  count *= bands;
  try {
    auto* image = new image_struct;
    image->width = width;
    image->height = height;
    image->bands = bands;
    image->layout = layout;
    try {
      if (zero)
        image->data.assign(count, 0.0);
      else
        image->data.resize(count);
    } catch (...) {
      // The image exists already when its samples cannot be allocated, so it is deleted here.
      delete image;
      return nullptr;
    }
    return image;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

image_struct* create_image(uint32_t width, uint32_t height, uint32_t bands,
                           data_type_enum layout) {
  return new_image(width, height, bands, layout, true);
}

// The samples hold no defined values until the caller has written them.
image_struct* create_image_uninitialised(uint32_t width, uint32_t height, uint32_t bands,
                                         data_type_enum layout) {
  return new_image(width, height, bands, layout, false);
}

void destroy_image(image_struct* image) { delete image; }

std::size_t sample_count(const image_struct* image) { return image->data.size(); }

}  // namespace global_data

extern "C" {

guint32 get_image_width(image_struct* image) { return image->width; }
guint32 get_image_height(image_struct* image) { return image->height; }
guint32 get_image_bands(image_struct* image) { return image->bands; }
data_type_enum get_image_data_type(image_struct* image) { return image->layout; }
// The pointer stays good until the image is destroyed or exchange_pv_bv() swaps in another buffer.
gdouble* get_image_data(image_struct* image) { return image->data.data(); }

// Reorders into a second buffer, so both are in memory for a time. With 2 pixels and 3 bands,
// index 3 (pixel 1, band 0) moves to index 1. If the buffer cannot be had, the image stays
// unchanged.
gboolean exchange_pv_bv(image_struct* image, gchar* error) {
  if (image->layout == BV) return TRUE;
  const std::size_t pixels = std::size_t{image->width} * image->height;
  const std::size_t bands = image->bands;
  decltype(image->data) planar;
  try {
    planar.resize(image->data.size());  // every element is written below
  } catch (...) {
    // A caller that passes error must give it room for 255 bytes.
    if (error) std::snprintf(error, 255, "exchange_pv_bv: out of memory");
    return FALSE;
  }
  for (std::size_t p = 0; p < pixels; ++p)
    for (std::size_t b = 0; b < bands; ++b) planar[b * pixels + p] = image->data[p * bands + b];
  // The old samples go with planar at the return, so pointers taken from get_image_data() before
  // are no longer good.
  image->data.swap(planar);
  image->layout = BV;
  return TRUE;
}

gboolean image_scale_0_1(image_struct* image) {
  // The run's KEP_THREADS setting; a value the plug-in refuses gives one.
  unsigned threads = 1;
  std::string unused;
  // Set again, whatever the refused call left in threads.
  if (!kep::base::threads_from_environment(threads, unused)) threads = 1;
  // Source and target are the same array: the samples are scaled in place.
  kep::base::scale_samples_0_1(image->data.data(), image->data.data(), image->data.size(),
                                 threads);
  return TRUE;
}

}  // extern "C"
