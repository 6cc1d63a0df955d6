/*
 * Checks thread CPU readings in three settings: ids that name no thread, task directories filled
 * with written-out text, and a live worker driven from spinning to sleeping to joined. The stat
 * text decides whether a reading is valid at all, while schedstat and status each add one field
 * that stays -1 when its text is absent or unusable.
 */
#include "base/thread_cpu_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace brevanto {
namespace {

using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

void ExpectUnknown(const ThreadCpuStats& stats) {
  EXPECT_EQ(stats.cpu_ms, -1);
  EXPECT_EQ(stats.run_delay_ms, -1);
  EXPECT_EQ(stats.nonvol_ctxsw, -1);
  EXPECT_EQ(stats.state, '?');
  EXPECT_FALSE(stats.valid);
}

TEST(ThreadCpuStatsTest, UnknownIdGivesUnknownReading) {
  // The second id lies above the highest thread id Linux can hand out, so no running thread can
  // match it by chance.
  for (uint64_t id : {uint64_t{0}, uint64_t{0x7FFFFFFF}}) {
    SCOPED_TRACE(id);
    ExpectUnknown(ReadThreadCpuStats(id));
  }
}

TEST(ThreadCpuStatsTest, ReadsTheThreeTaskFiles) {
  const int64_t hz = sysconf(_SC_CLK_TCK);
  ASSERT_GT(hz, 0);
  // utime 3 s + 1 tick, stime 2 s: each part is turned into milliseconds on its own.
  const std::string stat = "4242 (odd) name (x)) S 1 4242 4242 0 -1 4194368 100 0 0 0 " + std::to_string(3 * hz + 1) +
                           " " + std::to_string(2 * hz) + " 0 0 20 0 9 0 123 456 789\n";
  // At 100 ticks a second this is 301 * 1000 / 100 + 2000 = 5010 ms. The thread name in the text
  // holds spaces and parentheses, so the state and the times are found only by counting from the
  // last closing parenthesis.
  const int64_t cpu_ms = (3 * hz + 1) * 1000 / hz + 2000;
  const std::string status =
      "Name:\todd\nState:\tS (sleeping)\nvoluntary_ctxt_switches:\t900\nnonvoluntary_ctxt_switches:\t17\n";
  struct Case {
    const char* name;
    std::string stat, schedstat, status;
    ThreadCpuStats expected;
  };
  // The second schedstat number is in nanoseconds and is cut, not rounded: 2500999999 gives 2500
  // ms. A stat text that ends after utime, with no stime, voids the whole reading.
  const std::vector<Case> cases = {
      {"all three", stat, "5000000000 2500999999 77\n", status, {cpu_ms, 2500, 17, 'S', true}},
      {"stat only", stat, "", "", {cpu_ms, -1, -1, 'S', true}},
      {"garbled extras", stat, "n/a\n", "Name:\todd\nnonvoluntary_ctxt_switches:\tmany\n", {cpu_ms, -1, -1, 'S', true}},
      {"no stat", "", "5000000000 2500000000 77\n", status, {}},
      {"stat without a name", "4242 R 1 2 3\n", "", "", {}},
      {"stat cut short", "4242 (odd) R 1 4242 4242 0 -1 4194368 100 0 0 0 7\n", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, text] : {std::pair{"stat", &c.stat}, {"schedstat", &c.schedstat}, {"status", &c.status}}) {
      // An empty text stands for a file that does not exist, not for an empty file.
      if (!text->empty()) {
        ASSERT_TRUE(WriteFileText(dir.File(name), *text));
      }
    }
    const ThreadCpuStats stats = ReadThreadCpuStatsFromTaskDir(dir.path());
    EXPECT_EQ(stats.cpu_ms, c.expected.cpu_ms);
    EXPECT_EQ(stats.run_delay_ms, c.expected.run_delay_ms);
    EXPECT_EQ(stats.nonvol_ctxsw, c.expected.nonvol_ctxsw);
    EXPECT_EQ(stats.state, c.expected.state);
    EXPECT_EQ(stats.valid, c.expected.valid);
  }
}

TEST(ThreadCpuStatsTest, ReadsAnotherLiveThread) {
  std::atomic<uint64_t> id{0};
  std::atomic<bool> spin{true};
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  // Burns CPU until told to rest, then sleeps until told to stop.
  std::thread worker([&] {
    // Zero means "not published yet"; the main thread yields until this store shows up.
    id = CaptureCurrentThreadId();
    volatile uint64_t counter = 0;
    while (spin) counter = counter + 1;
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return stop; });
  });
  while (id == 0) std::this_thread::yield();
  EXPECT_NE(id.load(), CaptureCurrentThreadId());

  ThreadCpuStats busy;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    busy = ReadThreadCpuStats(id);
    ASSERT_TRUE(busy.valid);
  } while (busy.cpu_ms < 20 && std::chrono::steady_clock::now() < deadline);
  EXPECT_GE(busy.cpu_ms, 20);
  // Linux reports R for a thread waiting for a core as well as for one on a core, so a preempted
  // spinner still passes.
  EXPECT_EQ(busy.state, 'R') << "spinning";
  EXPECT_GE(busy.nonvol_ctxsw, 0);
  // Without this file the kernel offers no run delay, and -1 would be a correct reading.
  if (access("/proc/self/schedstat", R_OK) == 0) {
    EXPECT_GE(busy.run_delay_ms, 0);
  }

  spin = false;
  ThreadCpuStats resting;
  // The worker needs a moment to leave its loop and block, so the state is polled, under the same
  // deadline as above.
  do {
    resting = ReadThreadCpuStats(id);
  } while (resting.state == 'R' && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(resting.state, 'S');
  EXPECT_GE(resting.cpu_ms, busy.cpu_ms);
  {
    // Setting the flag under the mutex keeps it from slipping in between the worker's check and
    // its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_all();
  worker.join();
  ExpectUnknown(ReadThreadCpuStats(id));
}

}  // namespace
}  // namespace brevanto
