/*
 * Forwards the process's allocation calls to glibc's own __libc_ functions and keeps two atomic
 * counters, bytes in use and their peak. Sizes come from malloc_usable_size, so rounding up by the
 * allocator is counted too.
 */
#include "bench_memory.h"

#include <malloc.h>

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> peak{0};

void note_alloc(void* p) {
  if (!p) return;
  const std::size_t now = in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t old = peak.load();
  // A failed exchange reloads old: with now 900 and old 700, another thread's 1000 ends the loop.
  while (now > old && !peak.compare_exchange_weak(old, now)) {
  }
}
void note_free(void* p) {
  if (p) in_use.fetch_sub(malloc_usable_size(p));
}
}  // namespace

// The executable's definitions take the place of the C library's for the
// whole process, shared libraries included.
extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  note_alloc(p);
  return p;
}
void* calloc(size_t n, size_t m) {
  void* p = __libc_calloc(n, m);
  note_alloc(p);
  return p;
}
void* realloc(void* q, size_t n) {
  // Read before the call, since q may be gone after it.
  const std::size_t old = q ? malloc_usable_size(q) : 0;
  void* p = __libc_realloc(q, n);
  // On failure with n above zero q stays allocated and counted; with n zero, glibc frees q.
  if (p || n == 0) {
    in_use.fetch_sub(old);
    note_alloc(p);
  }
  return p;
}
void* aligned_alloc(size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  note_alloc(p);
  return p;
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  note_alloc(p);
  *out = p;
  return 0;
}
void free(void* p) {
  // The size is readable only while the block is still allocated.
  note_free(p);
  __libc_free(p);
}
}

namespace kep_bench {
std::size_t heap_in_use() { return in_use.load(); }
void reset_heap_peak() { peak.store(in_use.load()); }
std::size_t heap_peak() { return peak.load(); }
}  // namespace kep_bench
