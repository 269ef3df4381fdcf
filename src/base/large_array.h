// Transparent huge pages for large arrays, header-only so that the host
// library's images and the core's per-pixel arrays share it.
//
// A fresh array's pages are made by the kernel one page fault at a time when
// first written: 4 KiB each, or 2 MiB where the array asks for huge pages
// (the kernel's "madvise" mode gives them only on request). For arrays of
// hundreds of megabytes that is a fifth of a run's time saved, and fewer
// translation misses in the passes over them. Only advice: where the kernel
// has no huge pages, nothing changes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace kep::base {

// Asks for huge pages for the whole 2 MiB pages inside [data, data + bytes)
// of an array of at least 4 MiB whose pages were not yet written.
inline void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (!data || bytes < 2 * kHuge) return;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// A large array of count elements of size bytes each, released with free:
// from calloc when zeroed, else (for an array whose every element is written
// before it is read) from malloc, with huge pages asked for as above. At
// least one element, so that an empty image still has an array to free.
// nullptr when it cannot be had.
inline void* allocate_large_array(std::size_t count, std::size_t size, bool zeroed) {
  const std::size_t n = count == 0 ? 1 : count;
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  void* p = zeroed ? std::calloc(n, size) : std::malloc(n * size);
  advise_huge_pages(p, n * size);
  return p;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// An array released with free.
template <typename T>
using LargeArray = std::unique_ptr<T[], FreeDeleter>;

// allocate_large_array's array of count elements of T, owned; null when it
// cannot be had.
template <typename T>
LargeArray<T> large_array(std::size_t count, bool zeroed) {
  return LargeArray<T>(static_cast<T*>(allocate_large_array(count, sizeof(T), zeroed)));
}

}  // namespace kep::base
