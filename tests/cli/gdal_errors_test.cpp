// GDAL's error collectors made and ended on several threads at once (the
// preview's band stretches do so): a failure reported on a thread without a
// collector of its own, as GDAL's worker threads report, reaches a live
// collector whatever order the others ended in, and none that has ended.
#include <cpl_error.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "gdal_support.h"

namespace kep_cli_test {
namespace {

// Runs steps on a thread of its own, one at a time when asked.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    run(nullptr);
    thread_.join();
  }
  // Runs step on the worker and waits for it (nullptr ends the worker).
  void run(std::function<void()> step) {
    std::unique_lock<std::mutex> lock(mutex_);
    step_ = std::move(step);
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !pending_; });
  }

 private:
  void loop() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return pending_; });
      const bool last = !step_;
      if (step_) step_();
      pending_ = false;
      changed_.notify_all();
      if (last) return;
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> step_;
  bool pending_ = false;
  std::thread thread_;
};

void report_failure_from_a_bare_thread() {
  std::thread([] { CPLError(CE_Failure, CPLE_AppDefined, "a worker thread failed"); }).join();
}

TEST(GdalErrorCollector, WorkerFailuresReachALiveCollectorWhateverOrderOthersEnd) {
  Worker first, second;
  std::unique_ptr<kep_host::GdalErrorCollector> a, b;
  first.run([&] { a = std::make_unique<kep_host::GdalErrorCollector>(true); });
  second.run([&] { b = std::make_unique<kep_host::GdalErrorCollector>(true); });
  // The one made first ends first: the other is still live and collects.
  first.run([&] { a.reset(); });
  report_failure_from_a_bare_thread();
  EXPECT_TRUE(b->failed());
  EXPECT_EQ(b->message(""), "a worker thread failed");
  second.run([&] { b.reset(); });
  // None is live: the report goes to GDAL's own handler (standard error),
  // not to the collector that ended first.
  report_failure_from_a_bare_thread();
}

}  // namespace
}  // namespace kep_cli_test
