/*
 * Exercises the message loop of Thread with handlers that note what they receive and records that
 * count their own deletion, so that a test can check both the order of delivery and who frees each
 * record. Tests with an AutoThread pump the loop on the test's own thread through ProcessMessages;
 * under a ScopedFakeClock, time moves only when something advances it, which makes due times
 * exact. Tests that start a Thread run the loop beside the test and line the two up with
 * BlockingCall, Join or Stop before they read results. Handlers and counters must outlive the
 * messages that point to them.
 */
#include "rtc_base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "api/task_queue/pending_task_safety_flag.h"
#include "rtc_base/time_utils.h"

namespace rtc {
namespace {

// Counts how many records were deleted, so that tests can see who freed them.
struct CountedData : public MessageData {
  explicit CountedData(std::atomic<int>* deleted, int value = 0) : deleted(deleted), value(value) {}
  // The counter is atomic because a record may be freed on the loop's thread while the test reads
  // the count. The base destructor is virtual, so a delete through a MessageData pointer counts
  // too.
  ~CountedData() override { ++*deleted; }
  std::atomic<int>* deleted;
  int value;
};

// Records (id, value) of every message it receives, on whatever thread runs it.
class RecordingHandler : public MessageHandler {
 public:
  // Leaves the record on the message, so freeing it stays the loop's job. The cast holds only
  // while every record posted to this handler is a CountedData; -1 stands for a message without a
  // record.
  void OnMessage(Message* msg) override {
    std::lock_guard<std::mutex> lock(mutex);
    int value = msg->pdata ? static_cast<CountedData*>(msg->pdata)->value : -1;
    received.emplace_back(msg->message_id, value);
    locations.push_back(msg->posted_from.ToString());
  }
  // Returns a copy made under the lock, so the caller can walk it while the loop goes on
  // appending.
  std::vector<std::pair<uint32_t, int>> Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
  std::mutex mutex;
  std::vector<std::pair<uint32_t, int>> received;
  std::vector<std::string> locations;
};

TEST(ThreadTest, DelayedMessagesRunInDueOrderAndEqualDueTimesInPostingOrder) {
  // Declared before the thread, so it is destroyed after it and the fake time holds for the
  // thread's whole life.
  ScopedFakeClock clock;
  AutoThread thread;
  RecordingHandler handler;
  std::atomic<int> deleted{0};

  thread.PostDelayed(RTC_FROM_HERE, 30, &handler, 3, new CountedData(&deleted));
  thread.PostDelayed(RTC_FROM_HERE, 10, &handler, 1, new CountedData(&deleted, 1));
  thread.PostDelayed(RTC_FROM_HERE, 20, &handler, 2, new CountedData(&deleted, 1));
  thread.PostDelayed(RTC_FROM_HERE, 10, &handler, 1, new CountedData(&deleted, 2));
  thread.PostDelayed(RTC_FROM_HERE, 20, &handler, 2, new CountedData(&deleted, 2));
  // Posted last but due at once, so it overtakes all the delayed ones. It carries no record and
  // shows up as -1.
  thread.Post(RTC_FROM_HERE, &handler, 0);

  thread.ProcessMessages(0);
  EXPECT_EQ(handler.Received(), (std::vector<std::pair<uint32_t, int>>{{0, -1}}));

  clock.AdvanceTimeMillis(9);
  thread.ProcessMessages(0);
  EXPECT_EQ(handler.Received().size(), 1u) << "nothing is due before 10 ms";

  // 9 + 11 = 20 ms: the timers for 10 and for 20 ms are now both due in a single pass, so the loop
  // itself has to put them in order, with ties decided by posting order.
  clock.AdvanceTimeMillis(11);
  thread.ProcessMessages(0);
  EXPECT_EQ(handler.Received(),
            (std::vector<std::pair<uint32_t, int>>{{0, -1}, {1, 1}, {1, 2}, {2, 1}, {2, 2}}));

  clock.AdvanceTimeMillis(10);
  thread.ProcessMessages(0);
  EXPECT_EQ(handler.Received().back(), (std::pair<uint32_t, int>{3, 0}));
  // Six messages were posted, but the immediate one had no record, which leaves five to free.
  EXPECT_EQ(deleted.load(), 5) << "the loop frees every record it dispatched";
}

TEST(ThreadTest, ImmediateMessagesKeepPostingOrder) {
  AutoThread thread;
  RecordingHandler handler;
  std::atomic<int> deleted{0};
  // All messages share id 7; the value alone tells them apart and shows the order.
  for (int i = 0; i < 100; ++i) thread.Post(RTC_FROM_HERE, &handler, 7, new CountedData(&deleted, i));
  thread.ProcessMessages(0);
  auto received = handler.Received();
  ASSERT_EQ(received.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(received[i].second, i);
}

TEST(ThreadTest, ClearRemovesMatchingMessagesAndFreesTheirRecords) {
  ScopedFakeClock clock;
  AutoThread thread;
  RecordingHandler handler;
  RecordingHandler other;
  std::atomic<int> deleted{0};

  thread.Post(RTC_FROM_HERE, &handler, 1, new CountedData(&deleted));
  thread.Post(RTC_FROM_HERE, &handler, 2, new CountedData(&deleted));
  thread.PostDelayed(RTC_FROM_HERE, 50, &handler, 1, new CountedData(&deleted));
  thread.Post(RTC_FROM_HERE, &other, 1, new CountedData(&deleted));

  // Matches on handler and id together: the message with id 2 and the other handler's message with
  // id 1 stay queued.
  thread.Clear(&handler, 1);
  EXPECT_EQ(deleted.load(), 2) << "the immediate and the delayed message with id 1";

  MessageList removed;
  // With a list given, the removed messages move into it and their records become the caller's to
  // delete.
  thread.Clear(&handler, MQID_ANY, &removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed.front().message_id, 2u);
  EXPECT_EQ(deleted.load(), 2) << "records handed back are not freed";
  delete removed.front().pdata;

  // Moves past the 50 ms of the cleared timer, to show that it is really gone and not just undue.
  clock.AdvanceTimeMillis(100);
  thread.ProcessMessages(0);
  EXPECT_TRUE(handler.Received().empty());
  EXPECT_EQ(other.Received().size(), 1u);
}

TEST(ThreadTest, ClearingDelayedMessagesKeepsTheRestInDueOrder) {
  ScopedFakeClock clock;
  AutoThread thread;
  RecordingHandler handler;
  std::atomic<int> deleted{0};
  // Ids 1 and 2 interleaved, due in the reverse of the order they were posted; two share a time.
  const int delays[] = {90, 80, 70, 60, 50, 40, 30, 20, 10, 10};
  // Even i gets id 1 and odd i gets id 2. The two timers due at 10 ms are values 8 and 9, so
  // clearing one id takes one of the tied pair and leaves the other.
  for (int i = 0; i < 10; ++i) {
    thread.PostDelayed(RTC_FROM_HERE, delays[i], &handler, 1 + i % 2, new CountedData(&deleted, i));
  }
  thread.Clear(&handler, 3);
  EXPECT_EQ(deleted.load(), 0) << "nothing matched";
  EXPECT_TRUE(thread.HasPending(&handler, 2));

  MessageList removed;
  thread.Clear(&handler, 2, &removed);
  std::vector<int> removed_values;
  for (const Message& msg : removed) {
    removed_values.push_back(static_cast<CountedData*>(msg.pdata)->value);
    delete msg.pdata;
  }
  // Id 2 holds values 1, 3, 5, 7 and 9, due at 80, 60, 40, 20 and 10 ms, so due order is the
  // reverse of posting order.
  EXPECT_EQ(removed_values, (std::vector<int>{9, 7, 5, 3, 1})) << "handed back in due order";
  EXPECT_FALSE(thread.HasPending(&handler, 2));
  EXPECT_TRUE(thread.HasPending(&handler, 1));

  clock.AdvanceTimeMillis(100);
  thread.ProcessMessages(0);
  EXPECT_EQ(handler.Received(), (std::vector<std::pair<uint32_t, int>>{{1, 8}, {1, 6}, {1, 4}, {1, 2}, {1, 0}}));
}

TEST(ThreadTest, DestroyingAHandlerRemovesItsPendingMessages) {
  AutoThread thread;
  std::atomic<int> deleted{0};
  {
    // The inner scope ends the handler while the thread lives on. The loop never runs in this
    // test, so both deletions must come from the handler's destruction.
    RecordingHandler handler;
    thread.Post(RTC_FROM_HERE, &handler, 1, new CountedData(&deleted));
    thread.PostDelayed(RTC_FROM_HERE, 1000, &handler, 1, new CountedData(&deleted));
  }
  EXPECT_EQ(deleted.load(), 2);
  EXPECT_TRUE(thread.empty());
}

TEST(ThreadTest, QuitEndsTheLoopAfterQueuedMessagesAndDropsUndueDelayedOnes) {
  // The counter and the handler stand outside the block because the thread's destruction still
  // frees a record, which writes to the counter.
  std::atomic<int> deleted{0};
  RecordingHandler handler;
  {
    auto thread = Thread::Create();
    thread->SetName("quitter");
    // Queue before start so that the loop sees all of it at once.
    thread->Post(RTC_FROM_HERE, &handler, 1, new CountedData(&deleted));
    // The quit request runs as a task between messages 1 and 2, so message 2 is still waiting in
    // the queue when the loop learns that it has to end.
    thread->PostTask([&thread] { thread->Quit(); });
    thread->Post(RTC_FROM_HERE, &handler, 2, new CountedData(&deleted));
    thread->PostDelayed(RTC_FROM_HERE, 60000, &handler, 3, new CountedData(&deleted));
    ASSERT_TRUE(thread->Start());
    thread->Join();
    EXPECT_EQ(handler.Received().size(), 2u) << "messages queued before the quit still run";
    thread->Post(RTC_FROM_HERE, &handler, 4, new CountedData(&deleted));
    // Records 1 and 2 were freed after dispatch and record 4 was refused; the one due after 60000
    // ms is still held by the thread.
    EXPECT_EQ(deleted.load(), 3) << "a post to a quitting thread frees its record at once";
  }
  EXPECT_EQ(deleted.load(), 4) << "the undue delayed record is freed with the thread";
}

TEST(ThreadTest, PostsFromFourThreadsAllArrive) {
  auto thread = Thread::Create();
  ASSERT_TRUE(thread->Start());
  RecordingHandler handler;
  std::atomic<int> deleted{0};
  constexpr int kPerThread = 2000;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the posters run; the rest may be
    // captured by reference, since all posters are joined before those objects go.
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        thread->Post(RTC_FROM_HERE, &handler, static_cast<uint32_t>(t), new CountedData(&deleted, i));
    });
  }
  for (auto& p : posters) p.join();
  // The posters are joined, so this call comes after every post, and its return means the loop has
  // worked through them. Stop then makes sure nothing runs into the handler, which is destroyed
  // before the thread object.
  thread->BlockingCall([] {});
  thread->Stop();

  auto received = handler.Received();
  ASSERT_EQ(received.size(), 4u * kPerThread);
  std::vector<int> next(4, 0);
  // Posters may interleave freely, so order is checked per id. After value 0 from poster 2,
  // next[2] is 1, and the next message with id 2 must carry 1. Setting next from the value
  // received reports a gap once instead of at every later message.
  for (auto& [id, value] : received) {
    EXPECT_EQ(value, next[id]) << "each poster's messages stay in its order";
    next[id] = value + 1;
  }
  EXPECT_EQ(deleted.load(), 4 * kPerThread);
}

TEST(ThreadTest, PostRecordsTheFileAndLineItCameFrom) {
  AutoThread thread;
  RecordingHandler handler;
  // Names the line of the Post below, so the two statements must stay next to each other.
  const int line = __LINE__ + 1;
  thread.Post(RTC_FROM_HERE, &handler, 1);
  // A task does not go to the handler, so only the Post above leaves a location there.
  thread.PostTask([] {});
  thread.ProcessMessages(0);
  ASSERT_EQ(handler.locations.size(), 1u);
  EXPECT_EQ(handler.locations[0], "thread_test.cc:" + std::to_string(line));
  EXPECT_EQ(webrtc::Location().ToString(), "Unknown:-1");
}

TEST(ThreadTest, TasksRunAndSafetyFlagCancelsThem) {
  ScopedFakeClock clock;
  AutoThread thread;
  std::vector<int> order;
  auto flag = webrtc::PendingTaskSafetyFlag::Create();
  thread.PostDelayedTask([&] { order.push_back(2); }, 5);
  thread.PostTask([&] { order.push_back(1); });
  thread.PostTask(webrtc::SafeTask(flag, [&] { order.push_back(99); }));
  // Cleared after the wrapped task was queued but before the loop runs: the flag counts at the
  // time of running, not of posting, and 99 is never added.
  flag->SetNotAlive();
  thread.ProcessMessages(0);
  clock.AdvanceTimeMillis(5);
  thread.ProcessMessages(0);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ThreadTest, ARunningThreadRenamesOnlyItself) {
  auto thread = Thread::Create();
  thread->SetName("before");
  ASSERT_TRUE(thread->Start());
  EXPECT_FALSE(thread->SetName("from outside")) << "another thread may be reading the name";
  // Runs the rename on the thread itself, where it is allowed; the name could also be set before
  // Start.
  EXPECT_TRUE(thread->BlockingCall([&] { return thread->SetName("main"); }));
  EXPECT_EQ(thread->name(), "main");
  thread->Stop();
}

TEST(ThreadTest, BlockingCallReturnsTheResultFromTheOtherThread) {
  auto thread = Thread::Create();
  thread->SetName("worker");
  ASSERT_TRUE(thread->Start());
  Thread* seen = nullptr;
  // The lambda may write to the caller's locals because the caller waits until it has returned.
  int result = thread->BlockingCall([&] {
    seen = Thread::Current();
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(seen, thread.get());
  thread->Stop();
  // A call to a stopped thread is dropped instead of waiting forever.
  bool ran = false;
  thread->BlockingCall([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ThreadTest, DelayedMessageOnARunningThreadFiresWhenTheFakeClockMoves) {
  ScopedFakeClock clock;
  auto thread = Thread::Create();
  ASSERT_TRUE(thread->Start());
  std::atomic<bool> fired{false};
  thread->PostDelayedTask([&] { fired = true; }, 1000);
  // Gives the running loop a full turn with the timer pending, so that the check below does not
  // pass just because the loop had not started yet.
  thread->BlockingCall([] {});
  EXPECT_FALSE(fired.load());
  clock.AdvanceTimeMillis(1000);
  // The loop wakes on its own thread in real time, so the test polls, for about two seconds at the
  // least, and stops as soon as the task has run.
  for (int i = 0; i < 2000 && !fired.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(fired.load());
  // Ends the loop before `fired`, which the task writes to, goes out of scope.
  thread->Stop();
}

TEST(ThreadTest, DispatchStatisticsRecordCountsAndTheThreeLongestTasks) {
  ScopedFakeClock clock;
  AutoThread thread;
  thread.SetDispatchWarningMs(50);
  const int durations[] = {10, 60, 200, 70, 55, 300};
  // Each task moves the fake clock by its own length, so the measured durations are exact.
  for (int d : durations) thread.PostTask([&clock, d] { clock.AdvanceTimeMillis(d); });
  std::string name;
  long long start = 0;
  bool active_inside = false;
  thread.PostTask([&] { active_inside = thread.GetCurrentDispatch(&name, &start); });
  thread.ProcessMessages(0);

  EXPECT_TRUE(active_inside);
  EXPECT_NE(name.find("thread_test.cc:"), std::string::npos);
  EXPECT_FALSE(thread.GetCurrentDispatch(&name, &start));
  // Six timed tasks and the one that asked for the current dispatch. That one took no time, so the
  // total is 10 + 60 + 200 + 70 + 55 + 300 = 695.
  EXPECT_EQ(thread.DispatchedTaskCount(), 7);
  EXPECT_EQ(thread.DispatchedTaskTotalMs(), 695);

  // Five tasks ran longer than 50 ms, but only three are kept, longest first, so 60 and 55 drop
  // out. Passing true empties the list after handing it over.
  auto longest = thread.GetLongestDispatchedTasks(true);
  ASSERT_EQ(longest.size(), 3u);
  EXPECT_EQ(longest[0].duration_ms, 300);
  EXPECT_EQ(longest[1].duration_ms, 200);
  EXPECT_EQ(longest[2].duration_ms, 70);
  EXPECT_TRUE(thread.GetLongestDispatchedTasks(false).empty()) << "cleared";
}

TEST(ThreadTest, WithoutAWarningThresholdNoLongTasksAreKept) {
  ScopedFakeClock clock;
  AutoThread thread;
  thread.PostTask([&clock] { clock.AdvanceTimeMillis(5000); });
  thread.ProcessMessages(0);
  EXPECT_EQ(thread.DispatchedTaskCount(), 1);
  EXPECT_TRUE(thread.GetLongestDispatchedTasks(false).empty());
}

TEST(ThreadTest, HandlerMayTakeTheRecordAndRepostIt) {
  AutoThread thread;
  std::atomic<int> deleted{0};
  struct Reposter : public MessageHandler {
    void OnMessage(Message* msg) override {
      // The first two runs post the record again and the third leaves it on the message.
      if (++count < 3) {
        Thread::Current()->Post(RTC_FROM_HERE, this, msg->message_id, msg->pdata);
        // Takes the record away from the loop, which would otherwise free it while the new message
        // still points to it.
        msg->pdata = nullptr;
      }
    }
    int count = 0;
  } reposter;
  thread.Post(RTC_FROM_HERE, &reposter, 1, new CountedData(&deleted));
  thread.ProcessMessages(0);
  thread.ProcessMessages(0);
  EXPECT_EQ(reposter.count, 3);
  EXPECT_EQ(deleted.load(), 1);
}

TEST(ThreadTest, MicrosecondTimersTakeTheirPlaceAmongMillisecondOnes) {
  ScopedFakeClock clock;
  AutoThread thread;
  RecordingHandler handler;
  std::atomic<int> deleted{0};

  thread.PostDelayed(RTC_FROM_HERE, 1, &handler, 1, new CountedData(&deleted));
  thread.PostDelayedMicros(RTC_FROM_HERE, 300, &handler, 2, new CountedData(&deleted));
  thread.PostDelayedMicros(RTC_FROM_HERE, 1500, &handler, 3, new CountedData(&deleted));
  thread.PostDelayedMicros(RTC_FROM_HERE, 1000, &handler, 4, new CountedData(&deleted));
  thread.PostDelayed(RTC_FROM_HERE, 2, &handler, 5, new CountedData(&deleted));
  EXPECT_EQ(thread.MsUntilNextMessage(), 1) << "300 us round up to a whole millisecond";

  // (advance by, ids that have run by then)
  const std::pair<int64_t, std::vector<uint32_t>> steps[] = {
      {299, {}},
      {1, {2}},
      {699, {2}},
      {1, {2, 1, 4}},  // both due at 1 ms: in posting order
      {499, {2, 1, 4}},
      {1, {2, 1, 4, 3}},
      {499, {2, 1, 4, 3}},
      {1, {2, 1, 4, 3, 5}},
  };
  // The advances add up to 299, 300, 999, 1000, 1499, 1500, 1999 and 2000 us, so each due time is
  // tried one microsecond early and then exactly. The sum only labels failures.
  int64_t at_us = 0;
  for (const auto& [advance_us, ids] : steps) {
    at_us += advance_us;
    SCOPED_TRACE(at_us);
    clock.AdvanceTimeMicros(advance_us);
    thread.ProcessMessages(0);
    std::vector<uint32_t> run;
    for (const auto& [id, value] : handler.Received()) run.push_back(id);
    EXPECT_EQ(run, ids);
  }
  EXPECT_EQ(deleted.load(), 5);
}

// Asks the loop's waits and lets the fake clock pass them, as a sleep would.
class ClockedSocketServer : public NullSocketServer {
 public:
  explicit ClockedSocketServer(FakeClock& clock) : clock_(clock) {}
  bool WaitMicros(int64_t us, bool /*process_io*/) override {
    waits.push_back(us);
    // Moving the clock by the whole wait makes the timer due when the loop looks again. A wait of
    // zero or less is noted but passes no time.
    if (us > 0) clock_.AdvanceTimeMicros(us);
    return true;
  }
  std::vector<int64_t> waits;

 private:
  FakeClock& clock_;
};

TEST(ThreadTest, TheLoopSleepsJustUntilItsNextTimer) {
  struct Case {
    const char* name;
    int64_t delay_us;
    bool in_ms;
  };
  const Case cases[] = {
      {"300 us", 300, false},
      {"1 us", 1, false},
      {"2 ms", 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case and before the server, which keeps a reference to it.
    ScopedFakeClock clock;
    ClockedSocketServer server(clock);
    Thread thread(&server);
    RecordingHandler handler;
    if (c.in_ms) {
      thread.PostDelayed(RTC_FROM_HERE, static_cast<int>(c.delay_us / 1000), &handler, 7);
    } else {
      thread.PostDelayedMicros(RTC_FROM_HERE, c.delay_us, &handler, 7);
    }
    Message msg;
    // The thread is never started; Get does the loop's waiting right here on the test's thread.
    // With no time limit of its own, the only thing to bound the sleep is the timer.
    ASSERT_TRUE(thread.Get(&msg, Thread::kForever));
    EXPECT_EQ(msg.message_id, 7u);
    // One sleep of just that long: no turns spent polling, and no whole millisecond more.
    EXPECT_EQ(server.waits, std::vector<int64_t>{c.delay_us});
  }
}

TEST(ThreadTest, ASubMillisecondTimerOnARealClockFiresNeverEarly) {
  struct Timer : public MessageHandler {
    // The time doubles as the sign that the timer ran: zero means not yet.
    void OnMessage(Message*) override { ran_us.store(TimeMicros()); }
    std::atomic<int64_t> ran_us{0};
  } timer;
  std::atomic<int64_t> posted_us{0};
  auto thread = Thread::CreateWithSocketServer();
  ASSERT_TRUE(thread->Start());
  thread->PostTask([&] {
    // Read before posting, so the measured span covers the whole delay and can come out longer
    // than 250 us but not shorter unless the timer was early.
    posted_us.store(TimeMicros());
    Thread::Current()->PostDelayedMicros(RTC_FROM_HERE, 250, &timer, 1);
  });
  for (int i = 0; i < 10000 && timer.ran_us.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread->Stop();
  ASSERT_NE(timer.ran_us.load(), 0) << "the timer never fired";
  // Only the lower bound is checked, since on a real clock the system may wake the thread late by
  // any amount.
  EXPECT_GE(timer.ran_us.load() - posted_us.load(), 250);
}

}  // namespace
}  // namespace rtc
