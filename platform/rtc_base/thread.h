#ifndef PLATFORM_RTC_BASE_THREAD_H_
#define PLATFORM_RTC_BASE_THREAD_H_

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rtc_base/location.h"
#include "rtc_base/socket_server.h"

namespace rtc {

class Thread;

// The record carried by a posted message. The message owns it: the loop deletes it after
// the handler ran, and Clear deletes the records of the messages it removes.
class MessageData {
 public:
  MessageData() = default;
  virtual ~MessageData() = default;
};

template <class T>
class TypedMessageData : public MessageData {
 public:
  explicit TypedMessageData(const T& data) : data_(data) {}
  explicit TypedMessageData(T&& data) : data_(std::move(data)) {}
  const T& data() const { return data_; }
  T& data() { return data_; }

 private:
  T data_;
};

struct Message;

// Receives posted messages on the thread they were posted to. Destroying a handler removes
// its pending messages from every thread (their records are deleted).
class MessageHandler {
 public:
  MessageHandler() = default;
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;
  virtual ~MessageHandler();
  virtual void OnMessage(Message* msg) = 0;
};

constexpr uint32_t MQID_ANY = static_cast<uint32_t>(-1);
constexpr uint32_t MQID_DISPOSE = static_cast<uint32_t>(-2);

struct Message {
  webrtc::Location posted_from;
  MessageHandler* phandler = nullptr;
  uint32_t message_id = 0;
  MessageData* pdata = nullptr;
  int64_t ts_sensitive = 0;
  // The poster's own tag for where the message comes from; the loop carries it untouched.
  uint32_t origin = 0;

  bool Match(const MessageHandler* handler, uint32_t id) const {
    return (handler == nullptr || handler == phandler) && (id == MQID_ANY || id == message_id);
  }
};

using MessageList = std::list<Message>;

// A message-loop thread: numbered messages and closures posted from any thread run one at a
// time, in due order, on this thread; its socket server's sockets are serviced between them.
class Thread {
 public:
  static constexpr int kForever = -1;

  // Dispatches that ran at least the warning threshold, for the watchdog's diagnostics.
  struct LongTaskInfo {
    int64_t duration_ms = 0;
    std::string name;
    int64_t end_ms = 0;
  };

  // A thread that only processes messages.
  static std::unique_ptr<Thread> Create();
  // A thread that also services sockets.
  static std::unique_ptr<Thread> CreateWithSocketServer();

  explicit Thread(SocketServer* ss);
  explicit Thread(std::unique_ptr<SocketServer> ss);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Stops the thread (when running) and deletes the records of messages still pending.
  virtual ~Thread();

  // The Thread object of the calling thread, or nullptr.
  static Thread* Current();
  bool IsCurrent() const;

  // Name shown in logs and in the kernel's thread list. Set before Start, or by the thread
  // itself before it makes itself known to other threads (they read the name unlocked).
  bool SetName(const std::string& name, const void* obj = nullptr);
  const std::string& name() const { return name_; }

  bool Start();
  // Quit and Join.
  virtual void Stop();
  // The thread's body: by default it processes messages until Quit.
  virtual void Run();
  void Join();

  // Ends the loop: messages already queued for now still run, delayed ones not yet due
  // are dropped when the thread stops.
  virtual void Quit();
  bool IsQuitting() const;
  void Restart();

  // Makes the calling thread this object's thread (for the process's own threads).
  bool WrapCurrent();
  void UnwrapCurrent();

  SocketServer* socketserver() { return ss_; }

  void Post(const webrtc::Location& posted_from, MessageHandler* phandler, uint32_t id = 0,
            MessageData* pdata = nullptr, bool time_sensitive = false, uint32_t origin = 0);
  void PostDelayed(const webrtc::Location& posted_from, int delay_ms, MessageHandler* phandler,
                   uint32_t id = 0, MessageData* pdata = nullptr, uint32_t origin = 0);
  void PostAt(const webrtc::Location& posted_from, int64_t run_at_ms, MessageHandler* phandler,
              uint32_t id = 0, MessageData* pdata = nullptr, uint32_t origin = 0);
  // Like PostDelayed, to the microsecond (on the TimeMicros clock): the loop sleeps in the
  // kernel until then, for timers finer than a millisecond.
  void PostDelayedMicros(const webrtc::Location& posted_from, int64_t delay_us, MessageHandler* phandler,
                         uint32_t id = 0, MessageData* pdata = nullptr, uint32_t origin = 0);

  template <class Closure>
  void PostTask(Closure&& closure, const webrtc::Location& posted_from = webrtc::Location::Current()) {
    Post(posted_from, &task_handler_, 0, new TaskData<std::decay_t<Closure>>(std::forward<Closure>(closure)));
  }
  template <class Closure>
  void PostDelayedTask(Closure&& closure, int64_t delay_ms,
                       const webrtc::Location& posted_from = webrtc::Location::Current()) {
    PostDelayed(posted_from, static_cast<int>(delay_ms), &task_handler_, 0,
                new TaskData<std::decay_t<Closure>>(std::forward<Closure>(closure)));
  }

  // Runs `functor` on this thread and waits for it; runs it at once on this thread.
  template <class Functor, class R = std::invoke_result_t<Functor>>
  R BlockingCall(Functor&& functor, const webrtc::Location& posted_from = webrtc::Location::Current()) {
    if constexpr (std::is_void_v<R>) {
      BlockingCallImpl([&functor] { functor(); }, posted_from);
    } else {
      R result{};
      BlockingCallImpl([&functor, &result] { result = functor(); }, posted_from);
      return result;
    }
  }

  // Removes pending messages of `phandler` (any handler when null) with `id` (any when
  // MQID_ANY). Their records go to `removed` when given, otherwise they are deleted.
  void Clear(MessageHandler* phandler, uint32_t id = MQID_ANY, MessageList* removed = nullptr);

  // Waits up to `cms_wait` ms for the next due message. False on time-out or when quitting.
  bool Get(Message* pmsg, int cms_wait = kForever, bool process_io = true);
  // Runs the handler, then deletes msg->pdata; a handler that keeps or re-posts the record
  // sets msg->pdata to nullptr.
  void Dispatch(Message* pmsg);
  // Processes messages for `cms` ms (kForever: until Quit; 0: all that are due now).
  // False when quitting.
  bool ProcessMessages(int cms);

  size_t size() const;
  // Milliseconds until the next message is due (rounded up): 0 when one is due now, -1 when
  // none waits.
  int64_t MsUntilNextMessage() const;
  // True when a message of `phandler` (any handler when null) with `id` is pending.
  bool HasPending(const MessageHandler* phandler, uint32_t id) const;
  bool empty() const { return size() == 0; }

  // Dispatch statistics, readable from any thread.
  int64_t DispatchedTaskCount() const { return dispatched_count_.load(std::memory_order_relaxed); }
  int64_t DispatchedTaskTotalMs() const { return dispatched_total_ms_.load(std::memory_order_relaxed); }
  bool GetCurrentDispatch(std::string* name, long long* start_ms) const;
  std::vector<LongTaskInfo> GetLongestDispatchedTasks(bool clear);
  // Turns on current-dispatch and long-task recording for dispatches of `ms` or more.
  void SetDispatchWarningMs(int ms);

  // Wakes every thread's loop; the fake clock calls this when it moves.
  static void WakeAllForTesting();

 protected:
  // For subclasses whose constructor must finish before the loop may run.
  void DoDestroy();

 private:
  class TaskHandler : public MessageHandler {
   public:
    void OnMessage(Message* msg) override;
  };

  struct TaskBase : public MessageData {
    virtual void Run() = 0;
  };
  template <class Closure>
  struct TaskData : public TaskBase {
    explicit TaskData(Closure&& c) : closure(std::move(c)) {}
    explicit TaskData(const Closure& c) : closure(c) {}
    void Run() override { closure(); }
    Closure closure;
  };
  template <class Closure>
  friend struct TaskData;

  struct DelayedMessage {
    // Due time on the TimeMicros clock (a millisecond post is due at the start of its
    // millisecond, as on the TimeMillis clock).
    int64_t run_at_us;
    uint64_t sequence;
    Message msg;
    bool operator<(const DelayedMessage& other) const {
      // priority_queue keeps the greatest on top: the earliest, then the first posted.
      return other.run_at_us < run_at_us || (other.run_at_us == run_at_us && other.sequence < sequence);
    }
  };

  // The delayed messages as a heap whose elements can be scanned and removed in place.
  class DelayedQueue : public std::priority_queue<DelayedMessage> {
   public:
    std::vector<DelayedMessage>& elements() { return c; }
    const std::vector<DelayedMessage>& elements() const { return c; }
    // Restores the heap order after elements were removed.
    void Reheap() { std::make_heap(c.begin(), c.end(), comp); }
  };

  void BlockingCallImpl(const std::function<void()>& functor, const webrtc::Location& posted_from);
  static void* PreRun(void* pv);
  void ClearInternal(MessageHandler* phandler, uint32_t id, MessageList* removed);
  void PostAtMicros(const webrtc::Location& posted_from, int64_t run_at_us, MessageHandler* phandler, uint32_t id,
                    MessageData* pdata, uint32_t origin);
  void WakeUpSocketServer();
  void RecordDispatch(const Message& msg, int64_t start_ms, int64_t end_ms);

  std::unique_ptr<SocketServer> own_ss_;
  SocketServer* const ss_;
  std::string name_;

  mutable std::mutex crit_;  // guards the queues and the flags below
  std::deque<Message> messages_;
  DelayedQueue delayed_messages_;
  uint64_t delayed_next_num_ = 0;
  bool waiting_ = false;
  std::atomic<bool> quitting_{false};

  pthread_t thread_ = 0;
  bool owned_ = true;
  bool running_ = false;
  bool destroyed_ = false;

  TaskHandler task_handler_;

  std::atomic<int64_t> dispatched_count_{0};
  std::atomic<int64_t> dispatched_total_ms_{0};
  std::atomic<int> dispatch_warning_ms_{INT32_MAX};
  mutable std::mutex dispatch_crit_;  // guards the current dispatch and long tasks
  bool dispatch_active_ = false;
  std::string dispatch_name_;
  int64_t dispatch_start_ms_ = 0;
  std::vector<LongTaskInfo> long_tasks_;
};

// Wraps the calling thread in a Thread for the lifetime of the scope when it has none.
class AutoThread : public Thread {
 public:
  AutoThread();
  ~AutoThread() override;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_THREAD_H_
