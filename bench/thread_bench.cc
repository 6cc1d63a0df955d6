#include <benchmark/benchmark.h>

#include <atomic>

#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace {

class CountingHandler : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message*) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int64_t> count{0};
};

// One post and its dispatch on the posting thread.
void BM_Thread_PostDispatchSameThread(benchmark::State& state) {
  rtc::AutoThread thread;
  CountingHandler handler;
  rtc::Message msg;
  for (auto _ : state) {
    thread.Post(RTC_FROM_HERE, &handler, 1);
    thread.Get(&msg, 0);
    thread.Dispatch(&msg);
  }
  benchmark::DoNotOptimize(handler.count.load());
}
BENCHMARK(BM_Thread_PostDispatchSameThread);

// Posts from this thread, dispatched on a running loop; measured per message including the
// wake-ups of the loop (the batch is drained before the next one starts).
void BM_Thread_PostDispatchCrossThread(benchmark::State& state) {
  auto thread = rtc::Thread::Create();
  thread->Start();
  CountingHandler handler;
  const int64_t batch = state.range(0);
  int64_t posted = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) thread->Post(RTC_FROM_HERE, &handler, 1);
    posted += batch;
    while (handler.count.load(std::memory_order_relaxed) < posted) {
    }
  }
  thread->Stop();
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_Thread_PostDispatchCrossThread)->Arg(1)->Arg(64);

// The timer queue under load: with `range` timers pending, one delayed message is added
// and one due message is taken and dispatched.
void BM_Thread_DelayedMessagesUnderLoad(benchmark::State& state) {
  rtc::ScopedFakeClock clock;
  rtc::AutoThread thread;
  CountingHandler handler;
  for (int64_t i = 0; i < state.range(0); ++i)
    thread.PostDelayed(RTC_FROM_HERE, static_cast<int>(1000 + i % 5000), &handler, 1);
  rtc::Message msg;
  for (auto _ : state) {
    thread.PostDelayed(RTC_FROM_HERE, 0, &handler, 2);
    thread.Get(&msg, 0);
    thread.Dispatch(&msg);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Thread_DelayedMessagesUnderLoad)->Arg(1000)->Arg(10000);

}  // namespace
