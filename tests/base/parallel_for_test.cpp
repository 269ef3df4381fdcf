// The work split: every item in exactly one part, parts contiguous and in
// order, no thread started for one part, none left after the call returns,
// failures carried back to the caller after the joins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/parallel_for.h"
#include "test_support.h"

namespace {

using kep_test::live_threads;

constexpr unsigned kThreadCounts[] = {1, 2, 3, 7, 16, 64};
constexpr std::size_t kCounts[] = {0, 1, 2, 3, 6, 7, 8, 15, 16, 17, 63, 64, 65, 1009};

TEST(ParallelForTest, EveryItemOnceInContiguousOrderedParts) {
  for (unsigned threads : kThreadCounts)
    for (std::size_t count : kCounts)
      for (std::size_t min_items : {std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " items, min "
                                        << min_items);
        std::vector<std::atomic<int>> seen(count);
        std::mutex lock;
        std::vector<std::pair<std::size_t, std::size_t>> ranges(64, {0, 0});
        const unsigned parts =
            kep::parallel_parts(threads, count, min_items, [&](unsigned part, std::size_t b,
                                                               std::size_t e) {
              for (std::size_t i = b; i < e; ++i) seen[i]++;
              const std::lock_guard<std::mutex> hold(lock);
              ranges[part] = {b, e};
            });
        EXPECT_GE(parts, 1u);
        EXPECT_LE(parts, threads);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
        if (count == 0) continue;
        std::size_t next = 0;
        for (unsigned p = 0; p < parts; ++p) {
          EXPECT_EQ(ranges[p].first, next) << "part " << p;
          EXPECT_GT(ranges[p].second, ranges[p].first) << "part " << p;
          if (parts > 1) {
            EXPECT_GE(ranges[p].second - ranges[p].first, min_items);
          }
          next = ranges[p].second;
        }
        EXPECT_EQ(next, count);
      }
}

TEST(ParallelForTest, PartsAsEvenAsCanBe) {
  // 10 items in 4 parts: 3, 3, 2, 2.
  EXPECT_EQ(kep::part_begin(10, 4, 0), 0u);
  EXPECT_EQ(kep::part_begin(10, 4, 1), 3u);
  EXPECT_EQ(kep::part_begin(10, 4, 2), 6u);
  EXPECT_EQ(kep::part_begin(10, 4, 3), 8u);
  EXPECT_EQ(kep::part_begin(10, 4, 4), 10u);
  EXPECT_EQ(kep::part_count(10, 4, 3), 3u);   // no part below 3 items
  EXPECT_EQ(kep::part_count(10, 64, 1), 10u);  // no empty part
  EXPECT_EQ(kep::part_count(10, 1, 1), 1u);
  EXPECT_EQ(kep::part_count(0, 8, 1), 1u);
}

TEST(ParallelForTest, OneThreadRunsOnTheCallerAndStartsNone) {
  const std::thread::id caller = std::this_thread::get_id();
  const int before = live_threads();
  ASSERT_GT(before, 0);
  int calls = 0;
  kep::parallel_for(1, 1000, 1, [&](std::size_t b, std::size_t e) {
    ++calls;
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(live_threads(), before);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(e, 1000u);
  });
  EXPECT_EQ(calls, 1);
}

TEST(ParallelForTest, NoThreadOutlivesTheCall) {
  const int before = live_threads();
  for (unsigned threads : kThreadCounts) {
    std::atomic<int> peak{0};
    kep::parallel_for(threads, 4096, 1, [&](std::size_t, std::size_t) {
      const int now = live_threads();
      int old = peak.load();
      while (now > old && !peak.compare_exchange_weak(old, now)) {
      }
    });
    EXPECT_EQ(kep_test::live_threads_settled(before), before) << threads << " threads";
    if (threads > 1) {
      EXPECT_GT(peak.load(), before) << threads << " threads ran in parallel";
    }
  }
}

TEST(ParallelForTest, FirstFailureRethrownAfterEveryPartEnds) {
  const int before = live_threads();
  for (unsigned threads : kThreadCounts) {
    EXPECT_THROW(kep::parallel_for(threads, 640, 10,
                                   [&](std::size_t b, std::size_t) {
                                     if (b % 20 == 0) throw std::runtime_error("part failed");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(kep_test::live_threads_settled(before), before);
  }
}

// Chunks shared as threads come free: contiguous, in order, covering every
// item once; none shorter than min_items unless all are one; sizes never
// growing except for the merged last; one chunk for one thread; every chunk
// run once whatever the thread count, and no thread left behind.
TEST(ParallelForTest, GuidedChunksCoverEveryItemOnce) {
  const int before = live_threads();
  for (unsigned threads : kThreadCounts)
    for (std::size_t count : kCounts)
      for (std::size_t min_items : {std::size_t{1}, std::size_t{5}})
        for (std::size_t small : {std::size_t{1}, std::size_t{20}}) {
          SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " items, min "
                                          << min_items << ", small " << small);
          const std::vector<std::size_t> bounds =
              kep::guided_bounds(count, threads, min_items, small);
          ASSERT_FALSE(bounds.empty());
          EXPECT_EQ(bounds.front(), 0u);
          EXPECT_EQ(bounds.back(), count);
          const std::size_t chunks = bounds.size() - 1;
          EXPECT_EQ(chunks == 0, count == 0);
          if (threads == 1) {
            EXPECT_LE(chunks, 1u);
          }
          for (std::size_t i = 0; i < chunks; ++i) {
            EXPECT_GT(bounds[i + 1], bounds[i]) << "chunk " << i;
            if (chunks > 1) {
              EXPECT_GE(bounds[i + 1] - bounds[i], min_items) << "chunk " << i;
            }
            if (i + 2 < chunks) {
              EXPECT_LE(bounds[i + 2] - bounds[i + 1], bounds[i + 1] - bounds[i]) << "chunk " << i;
            }
          }
          std::vector<std::atomic<int>> seen(count);
          std::atomic<std::size_t> runs{0};
          kep::parallel_chunks(threads, bounds, [&](std::size_t b, std::size_t e) {
            ++runs;
            for (std::size_t i = b; i < e; ++i) seen[i]++;
          });
          EXPECT_EQ(runs.load(), chunks);
          for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
        }
  EXPECT_EQ(kep_test::live_threads_settled(before), before);
  // 1009 items on 7 threads, chunks down to 20: more chunks than threads,
  // the first a seventh of all.
  const std::vector<std::size_t> guided = kep::guided_bounds(1009, 7, 5, 20);
  EXPECT_GT(guided.size() - 1, 7u);
  EXPECT_EQ(guided[1], 145u);
}

// The ranges a parallel_stealing call ran, as [first, end) with end the item
// take() refused, and how often each item was taken.
struct StealingRun {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::vector<int> taken;
};

// parallel_stealing over count items; slow_first makes the worker of item 0
// take 1 ms per item, so that the others run out of items long before it.
StealingRun run_stealing(unsigned threads, std::size_t count, std::size_t min_share,
                         std::size_t min_theft, bool slow_first = false) {
  StealingRun run;
  run.taken.assign(count, 0);
  std::mutex lock;
  kep::parallel_stealing(threads, count, min_share, min_theft, [&](kep::StealableRange& range) {
    const bool slow = slow_first && range.first() == 0;
    std::size_t i = range.first();
    std::vector<std::size_t> mine;
    for (; range.take(i); ++i) {
      mine.push_back(i);
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::lock_guard<std::mutex> hold(lock);
    for (std::size_t item : mine) run.taken[item]++;
    run.ranges.emplace_back(range.first(), i);
  });
  std::sort(run.ranges.begin(), run.ranges.end());
  return run;
}

TEST(ParallelStealingTest, EveryItemOnceInRangesThatTileTheItems) {
  const int before = live_threads();
  for (unsigned threads : kThreadCounts)
    for (std::size_t count : kCounts)
      for (const auto& [min_share, min_theft] :
           {std::pair<std::size_t, std::size_t>{1, 1}, {5, 5}, {5, 1}}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " items, share "
                                        << min_share << ", theft " << min_theft);
        const StealingRun run = run_stealing(threads, count, min_share, min_theft);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(run.taken[i], 1) << i;
        EXPECT_EQ(run.ranges.empty(), count == 0);
        std::size_t next = 0;
        for (const auto& [first, end] : run.ranges) {
          EXPECT_EQ(first, next);
          EXPECT_GE(end, first);
          next = end;
        }
        EXPECT_EQ(next, count);
        if (threads == 1 && count > 0) {
          EXPECT_EQ(run.ranges.size(), 1u);
        }
      }
  EXPECT_EQ(kep_test::live_threads_settled(before), before);
}

// A worker slowed down keeps only part of its share: the others, done with
// theirs, take halves of what it has left, each at least min_theft long,
// until fewer than twice that are left to it, however long the shares were.
TEST(ParallelStealingTest, TheOthersTakeOverASlowWorkersItems) {
  struct Case {
    std::size_t min_share, min_theft, slow_end_below;
  };
  for (const Case c : {Case{5, 5, 100}, Case{25, 5, 25}, Case{25, 1, 25}}) {
    SCOPED_TRACE(testing::Message() << "share " << c.min_share << ", theft " << c.min_theft);
    const StealingRun run = run_stealing(4, 400, c.min_share, c.min_theft, true);
    for (std::size_t i = 0; i < 400; ++i) ASSERT_EQ(run.taken[i], 1) << i;
    ASSERT_GT(run.ranges.size(), 4u);
    const std::size_t slow_end = run.ranges.front().second;
    EXPECT_LT(slow_end, c.slow_end_below);  // its share was [0, 100)
    EXPECT_GE(slow_end, 1u);
    for (const auto& [first, end] : run.ranges)
      if (first > 0 && first < 100) {
        EXPECT_GE(end - first, c.min_theft) << first;
      }
  }
}

}  // namespace
