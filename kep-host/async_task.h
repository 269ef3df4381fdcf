// A task run beside the caller's own work.
#pragma once

#include <future>
#include <system_error>

namespace kep_host {

// task(arguments...) on a thread of its own, or on the caller's when asked
// for the result if no thread can be started. The future's end waits for it.
template <class Task, class... Arguments>
auto start_task(const Task& task, Arguments... arguments) {
  try {
    return std::async(std::launch::async, task, arguments...);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, task, arguments...);
  }
}

}  // namespace kep_host
