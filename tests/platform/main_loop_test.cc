#include "foundation/main_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/inbox.h"
#include "rtc_base/time_utils.h"
#include "support/temp_dir.h"

namespace foundation {
namespace {

using brevanto_test::Inbox;

// A loop running on a thread of its own, on the fake clock.
class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { ran_ = loop_.run(); });
  }
  void TearDown() override {
    loop_.quit();
    runner_.join();
    EXPECT_TRUE(ran_);
  }

  // Returns once every job that was due by now has run: a job due now runs after the jobs
  // already due at the same time or earlier.
  void Flush() {
    Inbox<int> done;
    loop_.postDelayed(0, [&done] { done.Add(1); });
    ASSERT_TRUE(done.WaitFor(1));
  }

  rtc::ScopedFakeClock clock_;
  MainLoop loop_;
  std::thread runner_;
  bool ran_ = false;
};

TEST_F(MainLoopTest, PostsFromSeveralThreadsKeepEachThreadsOrderOnTheClientMainThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  Inbox<std::pair<int, int>> received;
  Inbox<std::string> names;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) loop_.post([&received, t, i] { received.Add({t, i}); });
    });
  }
  for (std::thread& poster : posters) poster.join();
  loop_.post([&] { names.Add(rtc::Thread::Current() ? rtc::Thread::Current()->name() : ""); });

  ASSERT_TRUE(received.WaitFor(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& [thread, index] : received.Items()) {
    EXPECT_EQ(index, next[thread]) << "poster " << thread;
    next[thread] = index + 1;
  }
  ASSERT_TRUE(names.WaitFor(1));
  EXPECT_EQ(names.Items()[0], "client-main");
}

TEST_F(MainLoopTest, DelayedPostsRunInDueOrderAndEqualDueTimesInPostingOrder) {
  Inbox<std::string> order;
  for (auto [delay, name] : std::vector<std::pair<int, std::string>>{
           {30, "30a"}, {10, "10a"}, {20, "20a"}, {10, "10b"}, {20, "20b"}, {0, "0a"}}) {
    loop_.postDelayed(delay, [&order, name = name] { order.Add(name); });
  }
  ASSERT_TRUE(order.WaitFor(1));
  clock_.AdvanceTimeMillis(9);
  Flush();
  EXPECT_EQ(order.Size(), 1u) << "nothing else is due before 10 ms";

  clock_.AdvanceTimeMillis(21);
  ASSERT_TRUE(order.WaitFor(6));
  EXPECT_EQ(order.Items(), (std::vector<std::string>{"0a", "10a", "10b", "20a", "20b", "30a"}));
}

TEST_F(MainLoopTest, ACancelledHandleNeverRuns) {
  Inbox<std::string> ran;
  Cancelable early = loop_.postDelayed(5, [&ran] { ran.Add("early"); });
  Cancelable later;
  // Due at the same time as `later` and posted before it, so it runs first and cancels it.
  loop_.postDelayed(10, [&] {
    ran.Add("canceller");
    later.cancel();
  });
  later = loop_.postDelayed(10, [&ran] { ran.Add("later"); });
  loop_.postDelayed(10, [&ran] { ran.Add("control"); });
  early.cancel();
  EXPECT_TRUE(early.isCancelled());
  EXPECT_FALSE(later.isCancelled());

  clock_.AdvanceTimeMillis(10);
  ASSERT_TRUE(ran.WaitFor(2));
  Flush();
  EXPECT_EQ(ran.Items(), (std::vector<std::string>{"canceller", "control"}));
  EXPECT_TRUE(later.isCancelled());
}

TEST_F(MainLoopTest, AWeakJobRunsOnlyWhileItsObjectLives) {
  Inbox<int> ran;
  auto alive = std::make_shared<int>(1);
  auto gone = std::make_shared<int>(2);
  std::weak_ptr<int> gone_weak = gone;
  gone.reset();
  loop_.postWeak(std::weak_ptr<int>(alive), [&ran](int& value) { ran.Add(value); });
  loop_.postWeak(gone_weak, [&ran](int& value) { ran.Add(value); });
  Flush();
  EXPECT_EQ(ran.Items(), std::vector<int>{1});
}

TEST_F(MainLoopTest, ATimerTicksOnItsGridUntilInvalidated) {
  Inbox<int64_t> ticks;
  std::shared_ptr<LoopTimer> timer = loop_.scheduledTimer(100, [&] { ticks.Add(rtc::TimeMillis()); });
  const int64_t start = rtc::TimeMillis();
  struct Step {
    int64_t advance;
    size_t ticks;
  };
  // 99: not yet; 100: first; 350: one tick for the two grid points passed; 399: the next
  // is still on the grid at 400.
  for (const Step& step : std::vector<Step>{{99, 0}, {1, 1}, {250, 2}, {49, 2}, {1, 3}}) {
    clock_.AdvanceTimeMillis(step.advance);
    Flush();
    EXPECT_EQ(ticks.Size(), step.ticks) << "at " << rtc::TimeMillis() - start << " ms";
  }
  EXPECT_EQ(ticks.Items().back() - start, 400);

  EXPECT_TRUE(timer->isValid());
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  clock_.AdvanceTimeMillis(500);
  Flush();
  EXPECT_EQ(ticks.Size(), 3u);
}

TEST_F(MainLoopTest, ATimerMayInvalidateItselfFromItsJob) {
  Inbox<int> ticks;
  std::shared_ptr<LoopTimer> timer;
  auto guard = std::make_shared<int>(0);
  std::weak_ptr<int> guard_weak = guard;
  timer = loop_.scheduledTimer(10, [&ticks, &timer, guard = std::move(guard)] {
    ticks.Add(++*guard);
    if (*guard == 2) timer->invalidate();
  });
  for (int i = 0; i < 4; ++i) {
    clock_.AdvanceTimeMillis(10);
    Flush();
  }
  EXPECT_EQ(ticks.Items(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(guard_weak.expired()) << "the job is released once the timer is invalid";
}

TEST_F(MainLoopTest, AnFdWatchFiresWhileTheDescriptorIsReadable) {
  struct Kind {
    const char* name;
    // Makes the read and the write end.
    std::pair<int, int> (*make)();
  };
  const std::vector<Kind> kinds = {
      {"eventfd",
       [] {
         int fd = eventfd(0, EFD_CLOEXEC);
         return std::make_pair(fd, fd);
       }},
      {"pipe",
       [] {
         int fds[2] = {-1, -1};
         EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
         return std::make_pair(fds[0], fds[1]);
       }},
      {"socketpair",
       [] {
         int fds[2] = {-1, -1};
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
         return std::make_pair(fds[0], fds[1]);
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const auto [read_fd, write_fd] = kind.make();
    ASSERT_GE(read_fd, 0);
    Inbox<uint64_t> reads;
    std::unique_ptr<FdWatch> watch = loop_.thread()->BlockingCall([&, read_fd = read_fd] {
      return loop_.watchReadable(read_fd, [&reads, read_fd] {
        uint64_t value = 0;
        if (read(read_fd, &value, sizeof(value)) > 0) reads.Add(value);
      });
    });
    ASSERT_TRUE(watch);
    const uint64_t one = 1;
    ASSERT_EQ(write(write_fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    ASSERT_TRUE(reads.WaitFor(1));

    loop_.thread()->BlockingCall([&watch] { watch.reset(); });
    ASSERT_EQ(write(write_fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    Flush();
    loop_.thread()->BlockingCall([] {});
    EXPECT_EQ(reads.Size(), 1u) << "a removed watch stays quiet";
    uint64_t left = 0;
    EXPECT_EQ(read(read_fd, &left, sizeof(left)), static_cast<ssize_t>(sizeof(left)))
        << "the caller's descriptor stays open and keeps its data";
    close(read_fd);
    if (write_fd != read_fd) close(write_fd);
  }
}

TEST_F(MainLoopTest, PlainFilesCannotBeWatched) {
  brevanto_test::TempDir dir;
  ASSERT_TRUE(brevanto_test::WriteFileText(dir.File("plain"), "x"));
  const int fd = open(dir.File("plain").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(loop_.thread()->BlockingCall([&] { return loop_.watchReadable(fd, [] {}) != nullptr; }));
  EXPECT_FALSE(loop_.thread()->BlockingCall([&] { return loop_.watchReadable(-1, [] {}) != nullptr; }));
  close(fd);
}

TEST(MainLoopRunTest, QuitEndsRunAndASecondRunnerIsRefused) {
  MainLoop loop;
  std::future<bool> run = std::async(std::launch::async, [&loop] { return loop.run(); });
  Inbox<int> running;
  loop.post([&running] { running.Add(1); });
  ASSERT_TRUE(running.WaitFor(1));
  EXPECT_FALSE(loop.run()) << "the loop already runs on another thread";

  loop.quit();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run.get());
}

TEST(MainLoopRunTest, AQuitBeforeRunStillEndsIt) {
  MainLoop loop;
  Inbox<int> ran;
  loop.post([&ran] { ran.Add(1); });
  loop.quit();
  std::future<bool> run = std::async(std::launch::async, [&loop] { return loop.run(); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.Size(), 1u) << "jobs posted before the quit still ran";
}

}  // namespace
}  // namespace foundation
