// Work split over threads for the per-pixel stages. The split is by items
// (pixels, rows or columns), never inside an item's own arithmetic, and every
// caller makes each item's result independent of which part holds it: no
// thread count changes a result bit.
//
// Threads are std::thread, started for one call and joined before it
// returns; with one part nothing is started and the caller's thread does all
// the work.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace kep {

// The first item of part i when count items are cut into parts contiguous
// parts as even as can be (the first count % parts parts one item longer).
// Part i is [part_begin(count, parts, i), part_begin(count, parts, i + 1)).
inline std::size_t part_begin(std::size_t count, unsigned parts, unsigned i) {
  return count / parts * i + std::min<std::size_t>(i, count % parts);
}

// How many parts to cut count items into for `threads` threads when a part
// should hold at least min_items (at least 1 part, at most `threads`).
unsigned part_count(std::size_t count, unsigned threads, std::size_t min_items);

// Runs task(context, i) for every i in [0, parts): part 0 on the calling
// thread, every other part on a thread started here. Returns once every part
// has finished and every thread has been joined. A part whose thread cannot
// be started runs on the calling thread. If tasks throw, the first exception
// is rethrown after the joins.
void run_parts(unsigned parts, void (*task)(void* context, unsigned part), void* context);

template <class F>
void run_parts(unsigned parts, F&& f) {
  using Fn = std::remove_reference_t<F>;
  run_parts(
      parts, [](void* c, unsigned i) { (*static_cast<Fn*>(c))(i); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

// body(part, begin, end) over contiguous ranges covering [0, count) in
// order, on up to `threads` threads, each range at least min_items long
// (unless count itself is shorter). Part numbers run from 0 and index per-part
// scratch; returns the number of parts used.
template <class F>
unsigned parallel_parts(unsigned threads, std::size_t count, std::size_t min_items, F&& body) {
  const unsigned parts = part_count(count, threads, min_items);
  if (parts <= 1) {
    if (count > 0) body(0u, std::size_t{0}, count);
    return parts;
  }
  run_parts(parts, [&](unsigned i) {
    body(i, part_begin(count, parts, i), part_begin(count, parts, i + 1));
  });
  return parts;
}

// Bounds of contiguous chunks covering [0, count) for `threads` threads that
// take the chunks in order as each comes free (parallel_chunks): each chunk
// is a 1/threads share of what is left, never shorter than
// min(small, count / threads) or than min_items (the last merged into the
// one before when shorter). The sizes decrease, so threads end together
// even where items differ in cost, with few chunks. One chunk for one
// thread; none for no items. Chunk i is [bounds[i], bounds[i + 1]).
std::vector<std::size_t> guided_bounds(std::size_t count, unsigned threads, std::size_t min_items,
                                       std::size_t small);

// The threads that take the chunks of `bounds` on up to `threads` threads:
// as many as there are chunks, at most `threads`, one for one chunk.
inline unsigned chunk_workers(unsigned threads, const std::vector<std::size_t>& bounds) {
  const std::size_t chunks = bounds.size() < 2 ? 0 : bounds.size() - 1;
  if (threads <= 1 || chunks <= 1) return 1;
  return static_cast<unsigned>(std::min<std::size_t>(threads, chunks));
}

// body(worker, begin, end) for every chunk of `bounds`, on the
// chunk_workers(threads, bounds) workers numbered from 0 (for per-worker
// scratch), each taking the next chunk not yet taken when it finishes one.
// With one worker, all on the calling thread in order.
template <class F>
void parallel_chunks_by_worker(unsigned threads, const std::vector<std::size_t>& bounds,
                               F&& body) {
  const std::size_t chunks = bounds.size() < 2 ? 0 : bounds.size() - 1;
  const unsigned workers = chunk_workers(threads, bounds);
  if (workers <= 1) {
    for (std::size_t i = 0; i < chunks; ++i) body(0u, bounds[i], bounds[i + 1]);
    return;
  }
  std::atomic<std::size_t> next{0};
  run_parts(workers, [&](unsigned worker) {
    for (std::size_t i = next++; i < chunks; i = next++) body(worker, bounds[i], bounds[i + 1]);
  });
}

// body(begin, end) for every chunk of `bounds`, as parallel_chunks_by_worker
// takes them.
template <class F>
void parallel_chunks(unsigned threads, const std::vector<std::size_t>& bounds, F&& body) {
  parallel_chunks_by_worker(threads, bounds,
                            [&](unsigned, std::size_t b, std::size_t e) { body(b, e); });
}

// A worker's range of items under parallel_stealing: the worker takes its
// items one at a time, in order, from first(), while another worker may cut
// the range short meanwhile (taking its upper part). The range ends at the
// first item take() refuses.
class StealableRange {
 public:
  StealableRange() = default;
  StealableRange(const StealableRange&) = delete;
  StealableRange& operator=(const StealableRange&) = delete;

  std::size_t first() const { return first_; }
  // Takes item i, the one after the last taken (first() at the start);
  // false once the range ends before it.
  bool take(std::size_t i);

 private:
  friend class StealableRanges;
  static constexpr std::uint64_t kHalf = 32;
  static std::uint64_t pack(std::size_t next, std::size_t end) {
    return std::uint64_t{next} << kHalf | end;
  }
  void reset(std::size_t begin, std::size_t end);
  std::size_t first_ = 0;
  std::atomic<std::uint64_t> state_{0};  // the next item untaken, the end
};

// The ranges of parallel_stealing's workers (fewer than 2^32 items).
class StealableRanges {
 public:
  StealableRanges(std::size_t count, unsigned workers);
  StealableRange& operator[](unsigned worker) { return ranges_[worker]; }
  // Gives worker, whose range has ended, the upper half of the untaken
  // items of the range that has most of them, when at least 2 * min_items
  // are left there; false when none has that many.
  bool steal(unsigned worker, std::size_t min_items);

 private:
  std::unique_ptr<StealableRange[]> ranges_;
  unsigned workers_;
};

// body(range) over ranges covering [0, count), on up to `threads` workers,
// each starting on its share of the items (at least min_share of them) and
// taking them in order (StealableRange::take); a worker whose range has
// ended takes half of the untaken items of the fullest range left and runs
// body on it, until no range has 2 * min_theft left. The ranges end
// together, wherever items differ in cost or the machine slows a worker
// down, with few cuts: one per worker and one per theft. With one worker,
// body runs once over all items on the calling thread. Which items end up
// together depends on timing: body must give the same results for any cut.
template <class F>
void parallel_stealing(unsigned threads, std::size_t count, std::size_t min_share,
                       std::size_t min_theft, F&& body) {
  if (count == 0) return;
  const unsigned workers = part_count(count, threads, min_share);
  StealableRanges ranges(count, workers);
  if (workers <= 1) {
    body(ranges[0]);
    return;
  }
  run_parts(workers, [&](unsigned worker) {
    do {
      body(ranges[worker]);
    } while (ranges.steal(worker, min_theft));
  });
}

// body(begin, end) over contiguous ranges covering [0, count), for work that
// needs no per-part scratch, on up to `threads` threads: guided chunks of at
// least min_items (unless count itself is shorter), taken as the threads
// come free, so that a thread the machine slows down holds up no other.
template <class F>
void parallel_for(unsigned threads, std::size_t count, std::size_t min_items, F&& body) {
  if (part_count(count, threads, min_items) <= 1) {
    if (count > 0) body(std::size_t{0}, count);
    return;
  }
  parallel_chunks(threads, guided_bounds(count, threads, min_items, min_items), body);
}

}  // namespace kep
