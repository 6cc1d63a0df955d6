/*
 * Runs message loops. Posts go to an immediate queue or to a heap ordered by due time, both
 * guarded by crit_; Get moves due entries to the queue, returns one message or waits on the socket
 * server, and Dispatch runs its handler and deletes its data. The waiting_ flag, also under crit_,
 * tells posters whether the loop needs a wake-up. After Quit new posts are dropped, but Get still
 * hands out what is already due before it returns false. Blocking calls travel through the same
 * queue and release their caller when their record is deleted.
 */
#include "rtc_base/thread.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <set>

#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace rtc {
namespace {

// Set by PreRun and WrapCurrent; null on a thread that no Thread object stands for.
thread_local Thread* t_current_thread = nullptr;

// Names the calling thread in the kernel's thread list, which keeps 15 characters of it.
void SetKernelThreadName(const std::string& name) {
  // A longer name would make the call fail with ERANGE instead of being shortened.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Every live Thread, so that a dying handler's messages can be removed everywhere and the
// fake clock can wake all loops.
class ThreadRegistry {
 public:
  static ThreadRegistry& Instance() {
    // Never deleted, so handlers and threads destroyed during process exit still find a registry.
    static ThreadRegistry* registry = new ThreadRegistry();
    return *registry;
  }
  void Add(Thread* t) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    threads_.insert(t);
  }
  void Remove(Thread* t) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    threads_.erase(t);
  }
  template <class F>
  void ForEach(F&& f) {
    // Held while f runs, so another thread cannot finish unregistering a Thread that f is using.
    // It is recursive because clearing messages deletes their data, whose destructors may destroy
    // another handler and come back here.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (Thread* t : threads_) f(t);
  }

 private:
  std::recursive_mutex mutex_;
  std::set<Thread*> threads_;
};

// Monotonic time that the fake clock does not stop, for the loop's own wait budget.
int64_t RealTimeMillis() { return SystemTimeNanos() / kNumNanosecsPerMillisec; }

// The record of a BlockingCall: runs the call, and wakes the caller when it is deleted,
// whether the call ran or the message was dropped.
class BlockingCallData : public MessageData {
 public:
  // Lives on the stack of the caller, which stays in BlockingCallImpl until done is set.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  BlockingCallData(const std::function<void()>& functor, State* state) : functor_(functor), state_(state) {}
  ~BlockingCallData() override {
    // Notifying with the mutex held keeps the caller from leaving its wait, and destroying State,
    // before notify_all has returned.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->done = true;
    state_->cv.notify_all();
  }
  void Run() { functor_(); }

 private:
  // A reference is enough, since the caller and its functor wait until this record is deleted.
  const std::function<void()>& functor_;
  State* state_;
};

class BlockingCallHandler : public MessageHandler {
 public:
  void OnMessage(Message* msg) override { static_cast<BlockingCallData*>(msg->pdata)->Run(); }
};

BlockingCallHandler& GetBlockingCallHandler() {
  // One stateless handler serves all blocking calls. It is never deleted, so its base destructor
  // never clears these messages.
  static BlockingCallHandler* handler = new BlockingCallHandler();
  return *handler;
}

}  // namespace

// Removes the handler's pending messages from every registered thread. A message that Get has
// already taken is out of reach, so a handler must not be destroyed while another thread may be
// dispatching to it. The registry's mutex is taken before each crit_, so code holding crit_ must
// not call into the registry.
MessageHandler::~MessageHandler() {
  ThreadRegistry::Instance().ForEach([this](Thread* t) { t->Clear(this); });
}

void Thread::TaskHandler::OnMessage(Message* msg) { static_cast<TaskBase*>(msg->pdata)->Run(); }

std::unique_ptr<Thread> Thread::Create() {
  return std::make_unique<Thread>(std::make_unique<NullSocketServer>());
}

std::unique_ptr<Thread> Thread::CreateWithSocketServer() {
  return std::make_unique<Thread>(CreateDefaultSocketServer());
}

// The server is borrowed and must outlive this object, whose destructor still uses it.
Thread::Thread(SocketServer* ss) : ss_(ss) {
  ss_->SetMessageQueue(this);
  ThreadRegistry::Instance().Add(this);
}

// ss_ is read from own_ss_, so own_ss_ has to be declared before it.
Thread::Thread(std::unique_ptr<SocketServer> ss) : own_ss_(std::move(ss)), ss_(own_ss_.get()) {
  ss_->SetMessageQueue(this);
  ThreadRegistry::Instance().Add(this);
}

Thread::~Thread() {
  // The loop must have ended before DoDestroy takes the queue apart.
  Stop();
  DoDestroy();
}

void Thread::DoDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // Leaving the registry first means no handler's destructor on another thread can reach this
  // object from here on.
  ThreadRegistry::Instance().Remove(this);
  // Deleting pending records also releases callers still blocked in BlockingCallImpl.
  ClearInternal(nullptr, MQID_ANY, nullptr);
  if (t_current_thread == this) t_current_thread = nullptr;
  ss_->SetMessageQueue(nullptr);
}

Thread* Thread::Current() { return t_current_thread; }

bool Thread::IsCurrent() const { return t_current_thread == this; }

// A running thread can be renamed by itself alone, because its loop reads name_ without a lock. A
// name set before Start is passed to the kernel by PreRun.
bool Thread::SetName(const std::string& name, const void* obj) {
  const bool renaming_itself = running_ && IsCurrent();
  if (running_ && !renaming_itself) return false;
  name_ = name;
  if (obj) {
    char buf[32];
    snprintf(buf, sizeof(buf), " %p", obj);
    name_ += buf;
  }
  if (renaming_itself) SetKernelThreadName(name_);
  return true;
}

bool Thread::Start() {
  if (running_) return false;
  // Clears an earlier Quit; otherwise posts would be dropped and the new loop would end as soon as
  // nothing was due.
  Restart();
  owned_ = true;
  // Set before the thread exists, so that the new thread itself sees it running.
  running_ = true;
  if (pthread_create(&thread_, nullptr, PreRun, this) != 0) {
    running_ = false;
    RTC_LOG(LS_ERROR) << "Unable to start thread " << name_;
    return false;
  }
  return true;
}

void* Thread::PreRun(void* pv) {
  Thread* thread = static_cast<Thread*>(pv);
  t_current_thread = thread;
  if (!thread->name_.empty()) SetKernelThreadName(thread->name_);
  thread->Run();
  t_current_thread = nullptr;
  return nullptr;
}

void Thread::Run() { ProcessMessages(kForever); }

void Thread::Join() {
  // A wrapped thread is not owned and so is never joined; a second Join finds running_ false and
  // does nothing.
  if (!running_ || !owned_) return;
  if (IsCurrent()) {
    RTC_LOG(LS_ERROR) << "Thread " << name_ << " cannot join itself";
    return;
  }
  pthread_join(thread_, nullptr);
  running_ = false;
}

void Thread::Stop() {
  Quit();
  Join();
}

void Thread::Quit() {
  // The flag is set before the wake-up so that the woken loop sees it. WakeUp also ends the next
  // wait, which covers a Quit that lands between Get's check and its wait.
  quitting_.store(true);
  WakeUpSocketServer();
}

bool Thread::IsQuitting() const { return quitting_.load(); }

void Thread::Restart() { quitting_.store(false); }

// Adopts the calling thread without starting a loop; the caller runs ProcessMessages or Run
// itself.
bool Thread::WrapCurrent() {
  if (running_) return false;
  thread_ = pthread_self();
  owned_ = false;
  running_ = true;
  t_current_thread = this;
  return true;
}

void Thread::UnwrapCurrent() {
  if (t_current_thread == this) t_current_thread = nullptr;
  running_ = false;
}

void Thread::WakeUpSocketServer() { ss_->WakeUp(); }

// Takes ownership of pdata: it is deleted here when quitting, and otherwise by Dispatch or by a
// clear that does not hand it back.
void Thread::Post(const webrtc::Location& posted_from, MessageHandler* phandler, uint32_t id,
                  MessageData* pdata, bool time_sensitive, uint32_t origin) {
  if (IsQuitting()) {
    delete pdata;
    return;
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lock(crit_);
    Message& msg = messages_.emplace_back();
    msg.posted_from = posted_from;
    msg.phandler = phandler;
    msg.message_id = id;
    msg.pdata = pdata;
    msg.ts_sensitive = time_sensitive ? TimeMillis() : 0;
    msg.origin = origin;
    // Read under the lock that guards the insertion: either Get finds the message before it
    // sleeps, or this sees waiting_ set and wakes it. A busy loop thus costs no wake-up.
    wake = waiting_;
  }
  if (wake) WakeUpSocketServer();
}

void Thread::PostDelayed(const webrtc::Location& posted_from, int delay_ms, MessageHandler* phandler,
                         uint32_t id, MessageData* pdata, uint32_t origin) {
  PostAt(posted_from, TimeAfter(std::max(delay_ms, 0)), phandler, id, pdata, origin);
}

void Thread::PostAt(const webrtc::Location& posted_from, int64_t run_at_ms, MessageHandler* phandler,
                    uint32_t id, MessageData* pdata, uint32_t origin) {
  PostAtMicros(posted_from, run_at_ms * kNumMicrosecsPerMillisec, phandler, id, pdata, origin);
}

void Thread::PostDelayedMicros(const webrtc::Location& posted_from, int64_t delay_us, MessageHandler* phandler,
                               uint32_t id, MessageData* pdata, uint32_t origin) {
  PostAtMicros(posted_from, TimeMicros() + std::max<int64_t>(delay_us, 0), phandler, id, pdata, origin);
}

// The millisecond and relative variants all end here. A sleeping loop is woken even for a distant
// due time, so that it can work out its wait again.
void Thread::PostAtMicros(const webrtc::Location& posted_from, int64_t run_at_us, MessageHandler* phandler,
                          uint32_t id, MessageData* pdata, uint32_t origin) {
  if (IsQuitting()) {
    delete pdata;
    return;
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lock(crit_);
    Message msg;
    msg.posted_from = posted_from;
    msg.phandler = phandler;
    msg.message_id = id;
    msg.pdata = pdata;
    msg.origin = origin;
    // The running number records posting order, to tell apart messages due at the same
    // microsecond.
    delayed_messages_.push(DelayedMessage{run_at_us, delayed_next_num_++, msg});
    wake = waiting_;
  }
  if (wake) WakeUpSocketServer();
}

void Thread::BlockingCallImpl(const std::function<void()>& functor, const webrtc::Location& posted_from) {
  // Waiting for its own loop would never end, so a call from the thread itself runs directly.
  if (IsCurrent()) {
    functor();
    return;
  }
  BlockingCallData::State state;
  // If the thread is quitting, Post deletes the record at once. That sets done before the wait
  // below starts, and the call returns without having run the functor.
  Post(posted_from, &GetBlockingCallHandler(), 0, new BlockingCallData(functor, &state));
  std::unique_lock<std::mutex> lock(state.mutex);
  state.cv.wait(lock, [&state] { return state.done; });
}

void Thread::Clear(MessageHandler* phandler, uint32_t id, MessageList* removed) {
  ClearInternal(phandler, id, removed);
}

// Takes matching messages out of both containers. With `removed` their data passes to the caller,
// otherwise it is deleted.
void Thread::ClearInternal(MessageHandler* phandler, uint32_t id, MessageList* removed) {
  std::vector<MessageData*> doomed;
  {
    std::lock_guard<std::mutex> lock(crit_);
    auto take = [&](Message& msg) {
      if (removed) {
        removed->push_back(msg);
      } else {
        doomed.push_back(msg.pdata);
      }
    };
    for (auto it = messages_.begin(); it != messages_.end();) {
      if (it->Match(phandler, id)) {
        take(*it);
        it = messages_.erase(it);
      } else {
        ++it;
      }
    }
    // One scan in place; the heap is rebuilt only when something was taken out (a clear of a
    // message that is not pending, the common case on the send path, costs no copying).
    std::vector<DelayedMessage>& delayed = delayed_messages_.elements();
    const auto matches = [&](const DelayedMessage& dmsg) { return dmsg.msg.Match(phandler, id); };
    if (std::any_of(delayed.begin(), delayed.end(), matches)) {
      // Kept entries move to the front and matches to the back: with A and B kept, A, X, B, Y
      // becomes A, B, X, Y, and the tail X, Y is cut off.
      const auto first_taken = std::stable_partition(delayed.begin(), delayed.end(),
                                                     [&](const DelayedMessage& dmsg) { return !matches(dmsg); });
      std::vector<DelayedMessage> taken(first_taken, delayed.end());
      delayed.erase(first_taken, delayed.end());
      delayed_messages_.Reheap();
      // In due order, as they would have run.
      std::sort(taken.begin(), taken.end(), [](const DelayedMessage& a, const DelayedMessage& b) { return b < a; });
      for (DelayedMessage& dmsg : taken) take(dmsg.msg);
    }
  }
  // Records are deleted outside the lock: their destructors may post or clear.
  for (MessageData* data : doomed) delete data;
}

bool Thread::Get(Message* pmsg, int cms_wait, bool process_io) {
  // The clock is read only where a wait or a delayed message needs it: this loop runs for every
  // message and every socket wake-up.
  const int64_t start = cms_wait == kForever || cms_wait == 0 ? 0 : RealTimeMillis();
  // Makes sure the server is polled at least once. With cms_wait 0 the first pass waits for 0
  // microseconds, which can service sockets, and the second returns false if still nothing is due.
  bool waited = false;
  while (true) {
    // Microseconds until the first delayed message is due; kForever when none waits.
    int64_t us_delay_next = kForever;
    bool got = false;
    {
      std::lock_guard<std::mutex> lock(crit_);
      // One reading serves the whole pass, so timers that fall due meanwhile are left for the next
      // one.
      const int64_t now = delayed_messages_.empty() ? 0 : TimeMicros();
      const auto due = [&] { return !delayed_messages_.empty() && delayed_messages_.top().run_at_us <= now; };
      // A lone due timer with nothing else queued runs straight from the heap: the same order,
      // and no trip through the queue, whose blocks come and go with the messages.
      if (messages_.empty() && due()) {
        Message first = delayed_messages_.top().msg;
        delayed_messages_.pop();
        if (due()) {
          // Another timer is due as well, so the first goes through the queue and the loop below
          // appends the rest behind it in order.
          messages_.push_back(first);
        } else {
          *pmsg = first;
          got = true;
        }
      }
      if (!got) {
        // Due timers line up behind messages that were already queued.
        while (due()) {
          messages_.push_back(delayed_messages_.top().msg);
          delayed_messages_.pop();
        }
        if (!messages_.empty()) {
          *pmsg = messages_.front();
          messages_.pop_front();
          got = true;
        } else {
          // Checked only once nothing is due, so queued work is finished first; timers still in
          // the future are not run.
          if (IsQuitting()) return false;
          if (!delayed_messages_.empty()) {
            us_delay_next = std::max<int64_t>(0, delayed_messages_.top().run_at_us - now);
          }
          // Set under the lock that found the queue empty, so no post can slip in unnoticed before
          // the wait.
          waiting_ = true;
        }
      }
    }
    if (got) {
      // A busy loop may not wait for a long time: datagrams its sockets queued go out here
      // once they are old enough.
      ss_->FlushStaleSends();
      return true;
    }

    int64_t us_next = us_delay_next;
    if (cms_wait != kForever) {
      int64_t left = cms_wait == 0 ? 0 : cms_wait - (RealTimeMillis() - start);
      if (waited && left <= 0) {
        std::lock_guard<std::mutex> lock(crit_);
        waiting_ = false;
        return false;
      }
      left = std::max<int64_t>(left, 0) * kNumMicrosecsPerMillisec;
      // kForever is -1 and would win a plain min, hence the separate case. With a timer due in
      // 2500 us and 10 ms left, the wait is min(2500, 10000) = 2500 us.
      us_next = us_next == kForever ? left : std::min(us_next, left);
    }

    bool ok = ss_->WaitMicros(us_next, process_io);
    waited = true;
    {
      std::lock_guard<std::mutex> lock(crit_);
      // The loop is awake again, so posters can skip the wake-up.
      waiting_ = false;
    }
    if (!ok) return false;
  }
}

void Thread::Dispatch(Message* pmsg) {
  const int64_t start_ms = TimeMillis();
  // INT32_MAX turns recording off, which spares each message a lock and a string.
  const bool record = dispatch_warning_ms_.load(std::memory_order_relaxed) != INT32_MAX;
  if (record) {
    std::lock_guard<std::mutex> lock(dispatch_crit_);
    dispatch_active_ = true;
    dispatch_name_ = pmsg->posted_from.ToString();
    dispatch_start_ms_ = start_ms;
  }
  pmsg->phandler->OnMessage(pmsg);
  // Deleted after the handler returns, so a handler that keeps the data must set msg->pdata to
  // null. For a blocking call this deletion is what releases the caller. phandler is not touched
  // after OnMessage.
  delete pmsg->pdata;
  pmsg->pdata = nullptr;
  RecordDispatch(*pmsg, start_ms, TimeMillis());
}

void Thread::RecordDispatch(const Message& msg, int64_t start_ms, int64_t end_ms) {
  const int64_t duration = end_ms - start_ms;
  // The totals are counted even when recording is off.
  dispatched_count_.fetch_add(1, std::memory_order_relaxed);
  dispatched_total_ms_.fetch_add(duration, std::memory_order_relaxed);
  const int warning_ms = dispatch_warning_ms_.load(std::memory_order_relaxed);
  if (warning_ms == INT32_MAX) return;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(dispatch_crit_);
    dispatch_active_ = false;
    if (duration < warning_ms) return;
    // Copied so that the warning can be logged after the lock is released.
    name = msg.posted_from.ToString();
    LongTaskInfo info{duration, name, end_ms};
    if (long_tasks_.size() < 3) {
      long_tasks_.push_back(std::move(info));
    } else {
      auto shortest = std::min_element(long_tasks_.begin(), long_tasks_.end(),
                                       [](const LongTaskInfo& a, const LongTaskInfo& b) {
                                         return a.duration_ms < b.duration_ms;
                                       });
      // Only the three longest are kept: with 50, 80 and 120 ms stored, a 90 ms task replaces the
      // 50, and a 40 ms task changes nothing.
      if (shortest->duration_ms < duration) *shortest = std::move(info);
    }
  }
  RTC_LOG(LS_WARNING) << "Message " << name << " to " << name_ << " took " << duration << "ms";
}

// Lets another thread see what this one is running and since when. A dispatch that began with
// recording off does not show up, and either output pointer may be null.
bool Thread::GetCurrentDispatch(std::string* name, long long* start_ms) const {
  std::lock_guard<std::mutex> lock(dispatch_crit_);
  if (!dispatch_active_) return false;
  if (name) *name = dispatch_name_;
  if (start_ms) *start_ms = dispatch_start_ms_;
  return true;
}

std::vector<Thread::LongTaskInfo> Thread::GetLongestDispatchedTasks(bool clear) {
  std::lock_guard<std::mutex> lock(dispatch_crit_);
  std::vector<LongTaskInfo> copy = long_tasks_;
  // long_tasks_ itself is unordered; the copy is returned longest first.
  std::stable_sort(copy.begin(), copy.end(),
                   [](const LongTaskInfo& a, const LongTaskInfo& b) { return a.duration_ms > b.duration_ms; });
  if (clear) long_tasks_.clear();
  return copy;
}

void Thread::SetDispatchWarningMs(int ms) { dispatch_warning_ms_.store(ms); }

// Returns false when the loop ended because of Quit. A positive budget shrinks with each message:
// after 30 ms of a 100 ms budget the next Get may wait 70 ms. Once it is spent the result is true,
// even if messages remain.
bool Thread::ProcessMessages(int cms) {
  const int64_t end = cms == kForever || cms == 0 ? 0 : RealTimeMillis() + cms;
  int cms_next = cms;
  while (true) {
    Message msg;
    if (!Get(&msg, cms_next)) return !IsQuitting();
    Dispatch(&msg);
    // ProcessMessages(0) runs everything that is due now; a positive budget stops when spent.
    if (cms > 0) {
      int64_t left = end - RealTimeMillis();
      if (left <= 0) return true;
      cms_next = static_cast<int>(std::max<int64_t>(left, 0));
    }
  }
}

// Counts delayed messages too, due or not.
size_t Thread::size() const {
  std::lock_guard<std::mutex> lock(crit_);
  return messages_.size() + delayed_messages_.size();
}

int64_t Thread::MsUntilNextMessage() const {
  std::lock_guard<std::mutex> lock(crit_);
  if (!messages_.empty()) return 0;
  if (delayed_messages_.empty()) return -1;
  const int64_t us = std::max<int64_t>(0, delayed_messages_.top().run_at_us - TimeMicros());
  // Rounds up so that a wait of this length does not end before the message is due: 2500 us gives
  // 3 ms, and 0 stays 0.
  return (us + kNumMicrosecsPerMillisec - 1) / kNumMicrosecsPerMillisec;
}

// A message being dispatched has already left the queue, so its own handler does not see it here.
bool Thread::HasPending(const MessageHandler* phandler, uint32_t id) const {
  std::lock_guard<std::mutex> lock(crit_);
  for (const Message& msg : messages_) {
    if (msg.Match(phandler, id)) return true;
  }
  const std::vector<DelayedMessage>& delayed = delayed_messages_.elements();
  return std::any_of(delayed.begin(), delayed.end(),
                     [&](const DelayedMessage& dmsg) { return dmsg.msg.Match(phandler, id); });
}

void Thread::WakeAllForTesting() {
  // Each woken loop reads the clock again in Get and so notices timers that a moved clock has made
  // due.
  ThreadRegistry::Instance().ForEach([](Thread* t) { t->WakeUpSocketServer(); });
}

AutoThread::AutoThread() : Thread(CreateDefaultSocketServer()) {
  // On a thread that already has a Thread, this object is left unwrapped and Current() keeps
  // returning the other one.
  if (!Thread::Current()) WrapCurrent();
}

AutoThread::~AutoThread() {
  // Leaves running_ false, so the Stop in the base destructor has nothing to join.
  UnwrapCurrent();
  Quit();
}

}  // namespace rtc
