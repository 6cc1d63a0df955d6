#ifndef TESTS_SUPPORT_RUN_ON_LOOP_H_
#define TESTS_SUPPORT_RUN_ON_LOOP_H_

#include <future>
#include <utility>

#include "foundation/main_loop.h"

namespace brevanto_test {

// Runs `job` on `loop`'s thread and returns its result once it has run.
template <class Job>
auto RunOnLoop(foundation::MainLoop& loop, Job job) {
  std::packaged_task<decltype(job())()> task(std::move(job));
  auto result = task.get_future();
  loop.post([&task] { task(); });
  return result.get();
}

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_RUN_ON_LOOP_H_
