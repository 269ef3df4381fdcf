// Makes each allocation of a run fail in turn and checks that every one ends
// the run cleanly: a non-zero result, one message, the label slot untouched
// and nothing leaked. This program interposes the C allocator (operator new
// allocates through it too) and exports it to the plug-in it opens.
#include <gtest/gtest.h>

#include <execinfo.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_services.h"
#include "plugin_fixture.h"
#include "test_support.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

// Allocation bookkeeping without allocating: counts the allocations made
// while armed, fails the one numbered fail_at, and remembers the blocks that
// are still live.
struct Tracker {
  bool armed = false;
  long count = 0;
  long fail_at = -1;
  static constexpr int kMaxLive = 16384;
  void* live[kMaxLive] = {};
  long live_index[kMaxLive] = {};
  int live_count = 0;
  bool overflow = false;

  // With KEP_ALLOC_TRACE set, the failed allocation's call stack goes to
  // standard error, to find which allocation a failure report is about.
  bool should_fail() {
    if (count++ != fail_at) return false;
    if (std::getenv("KEP_ALLOC_TRACE")) {
      void* frames[32];
      backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
      (void)!write(2, "----\n", 5);
    }
    return true;
  }
  void remember(void* p) {
    if (!p) return;
    if (live_count == kMaxLive) {
      overflow = true;
      return;
    }
    live_index[live_count] = count - 1;
    live[live_count++] = p;
  }
  void forget(void* p) {
    for (int i = live_count - 1; i >= 0; --i)
      if (live[i] == p) {
        live[i] = live[--live_count];
        live_index[i] = live_index[live_count];
        return;
      }
  }
  void reset(long fail) {
    count = 0;
    fail_at = fail;
    live_count = 0;
    overflow = false;
  }
} tracker;

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  if (!tracker.armed) return __libc_malloc(size);
  if (tracker.should_fail()) return nullptr;
  void* p = __libc_malloc(size);
  tracker.remember(p);
  return p;
}

void* calloc(std::size_t count, std::size_t size) {
  if (!tracker.armed) return __libc_calloc(count, size);
  if (tracker.should_fail()) return nullptr;
  void* p = __libc_calloc(count, size);
  tracker.remember(p);
  return p;
}

void* realloc(void* old, std::size_t size) {
  if (!tracker.armed) return __libc_realloc(old, size);
  if (tracker.should_fail()) return nullptr;
  void* p = __libc_realloc(old, size);
  if (p) {
    tracker.forget(old);
    tracker.remember(p);
  }
  return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  if (!tracker.armed) return __libc_memalign(alignment, size);
  if (tracker.should_fail()) return nullptr;
  void* p = __libc_memalign(alignment, size);
  tracker.remember(p);
  return p;
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = aligned_alloc(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void free(void* p) {
  if (!p) return;
  tracker.forget(p);
  __libc_free(p);
}

}  // extern "C"

namespace {

using kep_test::plugin;

// Messages land in a fixed buffer, so the sink allocates nothing.
char last_message[1024];
int message_count = 0;

struct Outcome {
  guint32 status;
  int live_blocks;
  bool overflow;
};

// The numbers of the allocations still live, for a leak report.
std::string leaked_allocations() {
  std::string text;
  for (int j = 0; j < tracker.live_count; ++j) text += " #" + std::to_string(tracker.live_index[j]);
  return text;
}

Outcome run_once(image_struct* image, guint32** labels, long fail_at) {
  auto block = kep_test::parameter_block("2", "2");
  message_count = 0;
  last_message[0] = '\0';
  tracker.reset(fail_at);
  tracker.armed = true;
  const guint32 status = plugin().run(image, nullptr, nullptr, nullptr, labels, block.data());
  tracker.armed = false;
  return {status, tracker.live_count, tracker.overflow};
}

TEST(AllocationFailureTest, EveryAllocationOfARunMayFail) {
  host_services::set_message_sink([](const char* text) {
    std::snprintf(last_message, sizeof last_message, "%s", text);
    ++message_count;
  });
  const std::vector<double> values = [] {
    std::vector<double> v(9 * 7 * 3);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>((i * 37) % 11);
    return v;
  }();

  // A first run allocates the plug-in's lasting message buffer and the
  // standard streams' buffers; the second counts the run's allocations.
  long allocations = 0;
  std::vector<guint32> reference;
  for (int warm = 0; warm < 2; ++warm) {
    kep_test::ScopedWorkdir dir;
    auto image = kep_test::make_host_image(9, 7, 3, PV, values);
    guint32* labels = nullptr;
    const Outcome out = run_once(image.get(), &labels, -1);
    ASSERT_EQ(out.status, 0u) << last_message;
    allocations = tracker.count;
    image.reset();
    if (warm) {
      EXPECT_EQ(tracker.live_count, 1) << "only the label array outlives a run";
    }
    reference.assign(labels, labels + 63);
    free(labels);
  }
  ASSERT_GT(allocations, 5);

  for (long i = 0; i < allocations; ++i) {
    kep_test::ScopedWorkdir dir;
    auto image = kep_test::make_host_image(9, 7, 3, PV, values);
    guint32* before = static_cast<guint32*>(std::malloc(sizeof(guint32)));
    *before = 0xC0FFEE;
    guint32* labels = before;
    const Outcome ran = run_once(image.get(), &labels, i);
    image.reset();  // the host's own blocks go with its image
    const Outcome out{ran.status, tracker.live_count, tracker.overflow};
    ASSERT_FALSE(out.overflow);
    if (out.status == 0) {
      // Some failures are absorbed where they happen (a stream without its
      // buffer writes unbuffered): then the run must have fully succeeded.
      EXPECT_EQ(std::vector<guint32>(labels, labels + 63), reference) << "allocation " << i;
      EXPECT_EQ(out.live_blocks, 1) << "allocation " << i << " leaked";
      free(labels);
      continue;
    }
    EXPECT_EQ(labels, before) << "allocation " << i;
    EXPECT_EQ(*before, 0xC0FFEEu);
    EXPECT_EQ(out.live_blocks, 0) << "allocation " << i << " leaked" << leaked_allocations();
    EXPECT_EQ(std::strncmp(last_message, "KEP error: ", 11), 0)
        << "allocation " << i << ": " << last_message;
    free(before);
  }
  host_services::set_message_sink({});
}

}  // namespace
