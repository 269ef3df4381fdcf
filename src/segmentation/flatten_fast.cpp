// The fast flattening and mean-value image, on up to a given number of
// threads, and the two on the run's path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/large_array.h"
#include "base/parallel_for.h"
#include "segmentation/flatten_cpu.h"
#include "segmentation/flatten_fast.h"
#include "simd/kernel_record.h"

namespace kep {
namespace {

// Parts of the flattening hold at least this many pixels.
constexpr std::size_t kMinPixels = std::size_t{1} << 14;

// Entries of a forest shared by threads: a thread writes only ancestors of a
// pixel over its entry (see flatten_pixels), so word-sized relaxed accesses
// are all the order it needs.
inline int load(const int* f, unsigned int i) { return __atomic_load_n(f + i, __ATOMIC_RELAXED); }
inline void store(int* f, unsigned int i, int v) { __atomic_store_n(f + i, v, __ATOMIC_RELAXED); }

// Points every pixel of [begin, end) at its tree's root. Two in-place
// jumping passes, one ascending (it collapses the runs of parents below a
// pixel) and one descending (the runs above), leave almost every pixel at
// its root; a last ascending pass follows what is left to the root and points
// the path at it. Every write replaces an entry by an ancestor of its pixel
// (its parent's parent, or its root), so whatever another part writes at the
// same time, each entry stays an ancestor of its pixel and every walk ends
// at the root: the result is every pixel's root, as the literal passes give.
void flatten_pixels(int* f, unsigned int begin, unsigned int end) {
  for (unsigned int p = begin; p < end; ++p) store(f, p, load(f, static_cast<unsigned>(load(f, p))));
  for (unsigned int p = end; p-- > begin;)
    store(f, p, load(f, static_cast<unsigned>(load(f, p))));
  for (unsigned int p = begin; p < end; ++p) {
    int root = load(f, p);
    if (load(f, static_cast<unsigned>(root)) == root) continue;
    while (load(f, static_cast<unsigned>(root)) != root) root = load(f, static_cast<unsigned>(root));
    unsigned int x = p;
    while (load(f, x) != root) {
      const int next = load(f, x);
      store(f, x, root);
      x = static_cast<unsigned>(next);
    }
  }
}

// Flattens the forest in place on up to `threads` threads.
void flatten_on_threads(int* flatmap, unsigned int size, unsigned threads) {
  parallel_for(threads, size, kMinPixels, [&](std::size_t b, std::size_t e) {
    flatten_pixels(flatmap, static_cast<unsigned>(b), static_cast<unsigned>(e));
  });
}

// The flat label map of a parent map, on up to `threads` threads.
int* flatmap_on_threads(float* map, unsigned int size, unsigned threads) {
  int* flatmap = static_cast<int*>(kep::base::allocate_large_array(size, sizeof(int), false));
  if (!flatmap) throw std::bad_alloc();
  parallel_for(threads, size, kMinPixels, [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p) flatmap[p] = static_cast<int>(map[p]);
  });
  flatten_on_threads(flatmap, size, threads);
  return flatmap;
}

// The end of the run of pixels from p on (before N) that share p's label.
inline std::size_t run_end(const int* flatmap, std::size_t p, std::size_t N) {
  const int l = flatmap[p];
  std::size_t q = p + 1;
  while (q < N && flatmap[q] == l) ++q;
  return q;
}

// What the literal loop's n additions `count += 1` leave of count: exact
// integers up to 2^24, where adding one rounds back to 2^24 (to even).
inline float add_ones(float count, std::size_t n) {
  constexpr double kSaturated = 16777216.0;
  const double sum = static_cast<double>(count) + static_cast<double>(n);
  return static_cast<float>(sum < kSaturated ? sum : kSaturated);
}

// Adds the run of pixels from p0 on (before N) that share label l to l's
// count and sums, and returns its end: each sum held in a register over the
// run, the additions those of the literal loop in its order. The first
// plane's sum is taken while the run is found (one mispredicted branch a
// run, at its end).
inline std::size_t add_run(const image_t& im, std::size_t N, std::size_t l, std::size_t p0,
                           const int* flatmap, float* counts, float* meancolor) {
  std::size_t p1 = p0;
  if (im.K > 0) {
    float sum = meancolor[l];
    do sum += im.I[p1++];
    while (p1 < N && flatmap[p1] == static_cast<int>(l));
    meancolor[l] = sum;
  } else {
    p1 = run_end(flatmap, p0, N);
  }
  counts[l] = add_ones(counts[l], p1 - p0);
  for (int k = 1; k < im.K; ++k) {
    const float* plane = im.I + N * static_cast<std::size_t>(k);
    float sum = meancolor[l + N * static_cast<std::size_t>(k)];
    for (std::size_t p = p0; p < p1; ++p) sum += plane[p];
    meancolor[l + N * static_cast<std::size_t>(k)] = sum;
  }
  return p1;
}

// Labels [l0, l1): their roots and the labels with pixels counted into
// roots and nonzero, and every such label's sums divided by its count. No
// branch a label: an empty label's sums (+0.0) are divided by one, which
// leaves them as they are.
void divide_sums(std::size_t N, int K, const int* flatmap, const float* counts, float* meancolor,
                 std::size_t l0, std::size_t l1, int& roots, int& nonzero) {
  int r = 0, z = 0;
  for (std::size_t p = l0; p < l1; ++p) {
    r += flatmap[p] == static_cast<int>(p);
    z += counts[p] > 0;
  }
  roots = r;
  nonzero = z;
  for (int k = 0; k < K; ++k) {
    float* const m = meancolor + N * static_cast<std::size_t>(k);
    for (std::size_t p = l0; p < l1; ++p) m[p] /= counts[p] > 0 ? counts[p] : 1.0f;
  }
}

// The part that holds label l when N labels are cut into `parts` parts as
// part_begin cuts them.
inline unsigned owner_of(std::size_t l, std::size_t N, unsigned parts) {
  const std::size_t base = N / parts, wide = N % parts * (base + 1);
  return static_cast<unsigned>(l < wide ? l / (base + 1) : N % parts + (l - wide) / base);
}

// f(label, first) for every run of one label (up to N) that starts in
// [b, e), in order, whose label is one of the N (the others, which no part
// holds, are skipped). A run that starts before b is the part before's.
template <class F>
void for_runs(const int* flatmap, std::size_t N, std::size_t b, std::size_t e, F&& f) {
  std::size_t p = b;
  if (b > 0)
    while (p < e && flatmap[p] == flatmap[b - 1]) ++p;
  while (p < e) {
    const std::size_t l = static_cast<std::size_t>(flatmap[p]);
    if (l < N) f(l, p);
    p = run_end(flatmap, p, N);
  }
}

// The mean image's sums and counts, each label's divided, with the parts'
// roots and nonzero labels: the parts share out the labels as in
// mean_value_image_on_threads, but each reads only its own labels' runs.
// The parts of the pixels first list the runs that start in them by the
// part that holds the label, in pixel order; each label part then adds its
// runs, list after list, in ascending order as the literal loop does. False,
// with nothing done, on one part, or when the list would take more than 2
// bytes a pixel (labels that change at almost every pixel).
bool sum_runs_by_owner(const image_t& im, std::size_t N, const int* flatmap, float* counts,
                       float* meancolor, unsigned threads, std::vector<int>& part_roots,
                       std::vector<int>& part_nonzero) {
  const unsigned parts = part_count(N, threads, kMinPixels);
  if (parts <= 1) return false;
  const std::size_t P = parts;
  // [part * P + owner]: the number of runs that start in the part with the
  // owner's labels, then where they go, then where they end.
  std::vector<std::size_t> at(P * P, 0);
  run_parts(parts, [&](unsigned c) {
    std::size_t* const mine = at.data() + c * P;
    for_runs(flatmap, N, part_begin(N, parts, c), part_begin(N, parts, c + 1),
             [&](std::size_t l, std::size_t) { ++mine[owner_of(l, N, parts)]; });
  });
  std::size_t total = 0;
  for (std::size_t o = 0; o < P; ++o)
    for (std::size_t c = 0; c < P; ++c) {
      const std::size_t n = at[c * P + o];
      at[c * P + o] = total;
      total += n;
    }
  if (total > N / 2) return false;
  const kep::base::LargeArray<uint32_t> firsts = kep::base::large_array<uint32_t>(total, false);
  if (!firsts) return false;
  run_parts(parts, [&](unsigned c) {
    std::size_t* const next = at.data() + c * P;
    for_runs(flatmap, N, part_begin(N, parts, c), part_begin(N, parts, c + 1),
             [&](std::size_t l, std::size_t p) {
               firsts[next[owner_of(l, N, parts)]++] = static_cast<uint32_t>(p);
             });
  });
  // Owner o's runs go from the end of owner o - 1's last list to the end of
  // its own last.
  run_parts(parts, [&](unsigned o) {
    const std::size_t begin = o == 0 ? 0 : at[(P - 1) * P + o - 1];
    const std::size_t end = at[(P - 1) * P + o];
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t p = firsts[i];
      add_run(im, N, static_cast<std::size_t>(flatmap[p]), p, flatmap, counts, meancolor);
    }
    divide_sums(N, im.K, flatmap, counts, meancolor, part_begin(N, parts, o),
                part_begin(N, parts, o + 1), part_roots[o], part_nonzero[o]);
  });
  return true;
}

// The mean-value image on up to `threads` threads: the parts share out the
// regions, each region's sums added over its pixels in ascending order as the
// literal loop adds them; the same bits on any number.
image_t mean_value_image_on_threads(image_t im, const int* flatmap, int* roots,
                                    int* nonzero_regions, unsigned threads) {
  const int n = im.N1 * im.N2;
  const std::size_t N = static_cast<std::size_t>(n);
  const std::size_t total = N * static_cast<std::size_t>(im.K);
  auto floats = [](std::size_t count) {
    kep::base::LargeArray<float> p = kep::base::large_array<float>(count, false);
    if (!p) throw std::bad_alloc();
    return p;
  };
  // The sums start from zeros made by contiguous parts: the sums' scattered
  // first writes would otherwise take the pages' faults in an order that
  // keeps the threads waiting on each other.
  auto meancolor = floats(total);
  auto counts = floats(N);
  parallel_for(threads, N, kMinPixels, [&](std::size_t b, std::size_t e) {
    std::memset(counts.get() + b, 0, (e - b) * sizeof(float));
    for (int k = 0; k < im.K; ++k)
      std::memset(meancolor.get() + N * k + b, 0, (e - b) * sizeof(float));
  });
  std::vector<int> part_roots(threads > 0 ? threads : 1, 0), part_nonzero(part_roots.size(), 0);
  if (!sum_runs_by_owner(im, N, flatmap, counts.get(), meancolor.get(), threads, part_roots,
                         part_nonzero)) {
    // The parts share out the labels: each takes every pixel of its labels
    // in ascending order, so a region's sums are added in the literal order
    // whichever part holds it (each part reads the whole label map).
    parallel_parts(threads, N, kMinPixels, [&](unsigned part, std::size_t l0, std::size_t l1) {
      for (std::size_t p = 0; p < N;) {
        const std::size_t l = static_cast<std::size_t>(flatmap[p]);
        p = l >= l0 && l < l1 ? add_run(im, N, l, p, flatmap, counts.get(), meancolor.get())
                              : run_end(flatmap, p, N);
      }
      divide_sums(N, im.K, flatmap, counts.get(), meancolor.get(), l0, l1, part_roots[part],
                  part_nonzero[part]);
    });
  }
  *roots = 0;
  *nonzero_regions = 0;
  for (std::size_t i = 0; i < part_roots.size(); ++i) {
    *roots += part_roots[i];
    *nonzero_regions += part_nonzero[i];
  }

  image_t imout = im;
  auto features = floats(total);  // every element written below
  parallel_for(threads, N, kMinPixels, [&](std::size_t b, std::size_t e) {
    for (int k = 0; k < im.K; ++k) {
      const float* const m = meancolor.get() + N * static_cast<std::size_t>(k);
      float* const out = features.get() + N * static_cast<std::size_t>(k);
      for (std::size_t p = b; p < e; ++p) out[p] = m[flatmap[p]];
    }
  });
  imout.I = features.release();
  return imout;
}

}  // namespace

void flatten_forest(const Execution& execution, int* flatmap, unsigned int size) {
  if (on_literal_path(execution, Kernel::kFlatten)) return flatten_forest(flatmap, size);
  flatten_on_threads(flatmap, size, execution.threads);
}

int* map_to_flatmap(const Execution& execution, float* map, unsigned int size) {
  if (on_literal_path(execution, Kernel::kFlatten)) return ::map_to_flatmap(map, size);
  return flatmap_on_threads(map, size, execution.threads);
}

image_t mean_value_image(const Execution& execution, image_t im, const int* flatmap, int* roots,
                         int* nonzero_regions) {
  if (on_literal_path(execution, Kernel::kMeanImage))
    return mean_value_image(im, flatmap, roots, nonzero_regions);
  return mean_value_image_on_threads(im, flatmap, roots, nonzero_regions, execution.threads);
}

}  // namespace kep
