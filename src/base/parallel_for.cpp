/*
 * Divides a count of items among threads and runs the parts. part_count and guided_bounds fix the
 * cuts beforehand, while StealableRanges gives each worker a contiguous range whose next and end
 * share one atomic word, so that take and steal settle by compare-and-swap without a lock.
 * run_parts runs part 0 on the caller's thread and returns only once every started thread is
 * joined.
 */
#include "base/parallel_for.h"

#include <cassert>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kep {

// Rounds down so that each part can have min_items: 10 items, min_items 4 and 8 threads give 2
// parts.
unsigned part_count(std::size_t count, unsigned threads, std::size_t min_items) {
  if (threads <= 1 || count == 0) return 1;
  const std::size_t most = count / std::max<std::size_t>(min_items, 1);
  return static_cast<unsigned>(std::clamp<std::size_t>(most, 1, threads));
}

// Sizes shrink with what is left, down to floor: 100 items, 4 threads, min_items 2 and small 10
// give 25, 19, 14, 11, 10, 10, 11.
std::vector<std::size_t> guided_bounds(std::size_t count, unsigned threads, std::size_t min_items,
                                       std::size_t small) {
  std::vector<std::size_t> bounds{0};
  if (count == 0) return bounds;
  const unsigned parts = part_count(count, threads, min_items);
  const std::size_t floor =
      std::max({min_items, std::size_t{1}, std::min(small, (count + parts - 1) / parts)});
  std::size_t begin = 0;
  while (begin < count) {
    const std::size_t left = count - begin;
    std::size_t size = parts <= 1 ? left : std::max((left + parts - 1) / parts, floor);
    // A tail shorter than min_items joins this part.
    if (size >= left || left - size < min_items) size = left;
    begin += size;
    bounds.push_back(begin);
  }
  return bounds;
}

bool StealableRange::take(std::size_t i) {
  std::uint64_t state = state_.load();
  for (;;) {
    const std::size_t next = static_cast<std::size_t>(state >> kHalf);
    const std::size_t end = static_cast<std::size_t>(state & 0xffffffffu);
    assert(next == i);
    (void)i;
    if (next >= end) return false;
    // A failed exchange reloads state, so an end lowered by a thief is seen before the next try.
    if (state_.compare_exchange_weak(state, pack(next + 1, end))) return true;
  }
}

void StealableRange::reset(std::size_t begin, std::size_t end) {
  first_ = begin;
  state_.store(pack(begin, end));
}

StealableRanges::StealableRanges(std::size_t count, unsigned workers)
    : ranges_(new StealableRange[std::max(workers, 1u)]), workers_(std::max(workers, 1u)) {
  assert(count < (std::size_t{1} << StealableRange::kHalf));
  for (unsigned w = 0; w < workers_; ++w)
    ranges_[w].reset(part_begin(count, workers_, w), part_begin(count, workers_, w + 1));
}

bool StealableRanges::steal(unsigned worker, std::size_t min_items) {
  const std::size_t least = std::max<std::size_t>(min_items, 1);
  for (;;) {
    StealableRange* victim = nullptr;
    std::uint64_t seen = 0;
    std::size_t most = 0;
    for (unsigned w = 0; w < workers_; ++w) {
      const std::uint64_t state = ranges_[w].state_.load();
      const std::size_t next = static_cast<std::size_t>(state >> StealableRange::kHalf);
      const std::size_t end = static_cast<std::size_t>(state & 0xffffffffu);
      if (end > next && end - next > most) {
        most = end - next;
        victim = &ranges_[w];
        seen = state;
      }
    }
    // Both halves must keep at least least items.
    if (!victim || most < 2 * least) return false;
    const std::size_t next = static_cast<std::size_t>(seen >> StealableRange::kHalf);
    const std::size_t end = static_cast<std::size_t>(seen & 0xffffffffu);
    // The victim keeps the larger half: of 10 to 16, it keeps 10 to 13.
    const std::size_t cut = end - most / 2;
    // The victim may have taken an item meanwhile: then look again.
    if (victim->state_.compare_exchange_strong(seen, StealableRange::pack(next, cut))) {
      // This overwrites the worker's own range, which must be used up by then.
      ranges_[worker].reset(cut, end);
      return true;
    }
  }
}

void run_parts(unsigned parts, void (*task)(void*, unsigned), void* context) {
  if (parts == 0) return;
  if (parts == 1) {
    task(context, 0);
    return;
  }
  std::mutex failure_lock;
  std::exception_ptr failure;
  // An exception leaving a std::thread would end the process, so the first is kept for the caller;
  // the other parts still run.
  auto guarded = [&](unsigned i) {
    try {
      task(context, i);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(parts - 1);
  } catch (...) {
    // No room to keep threads: the parts run one after the other here.
  }
  for (unsigned i = 1; i < parts; ++i) {
    bool started = false;
    // Staying within capacity avoids a reallocation; after a failed reserve it is 0 and every part
    // runs here.
    if (threads.size() < threads.capacity()) {
      try {
        threads.emplace_back(guarded, i);
        started = true;
      } catch (...) {
        // No thread (std::system_error) or no memory for its state
        // (std::bad_alloc): the part runs here, and the started ones are
        // still joined below.
      }
    }
    if (!started) guarded(i);
  }
  guarded(0);
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kep
