#include "base/parallel_for.h"

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kep {

unsigned part_count(std::size_t count, unsigned threads, std::size_t min_items) {
  if (threads <= 1 || count == 0) return 1;
  const std::size_t most = count / std::max<std::size_t>(min_items, 1);
  return static_cast<unsigned>(std::clamp<std::size_t>(most, 1, threads));
}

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
    if (size >= left || left - size < min_items) size = left;
    begin += size;
    bounds.push_back(begin);
  }
  return bounds;
}

void run_parts(unsigned parts, void (*task)(void*, unsigned), void* context) {
  if (parts == 0) return;
  if (parts == 1) {
    task(context, 0);
    return;
  }
  std::mutex failure_lock;
  std::exception_ptr failure;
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
