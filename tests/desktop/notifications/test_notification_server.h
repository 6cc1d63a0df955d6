#ifndef TESTS_DESKTOP_NOTIFICATIONS_TEST_NOTIFICATION_SERVER_H_
#define TESTS_DESKTOP_NOTIFICATIONS_TEST_NOTIFICATION_SERVER_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/notifications/user_notification_center.h"
#include "support/private_session_bus.h"
#include "support/temp_dir.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace brevanto_test {

// A notification server of the test's own: owns org.freedesktop.Notifications on the bus
// at `busAddress`, answers on a thread of its own, and records what its clients ask.
// Notify gives ids from 1 up (or the replaced one); CloseNotification of a shown notice
// emits NotificationClosed with reason 3. invokeAction and closeByUser play the user.
// Every method is safe from any thread.
class TestNotificationServer {
 public:
  struct Notice {
    uint32_t id = 0;
    std::string appName;
    uint32_t replacesId = 0;
    std::string appIcon;
    std::string summary;
    std::string body;
    // Pairs of action key and label, as sent.
    std::vector<std::string> actions;
    // Hint name -> value (bool, number or text; other types as GVariant text).
    Json::Value hints;
    int32_t expireTimeout = 0;
  };

  // The capabilities of a plain server.
  static std::vector<std::string> DefaultCapabilities() { return {"actions", "body", "sound"}; }

  explicit TestNotificationServer(const std::string& busAddress,
                                  std::vector<std::string> capabilities = DefaultCapabilities());
  ~TestNotificationServer();
  TestNotificationServer(const TestNotificationServer&) = delete;
  TestNotificationServer& operator=(const TestNotificationServer&) = delete;

  // True once it owns the name.
  bool ok() const { return owned_; }

  // Every Notify call, in order.
  std::vector<Notice> notified() const;
  // The last Notify call whose summary is `summary`; a Notice with id 0 when none.
  Notice lastWithSummary(const std::string& summary) const;
  // The ids of every CloseNotification call, in order.
  std::vector<uint32_t> closeCalls() const;
  // The ids shown now (notified and not closed), ascending.
  std::vector<uint32_t> shown() const;
  int serverInformationCalls() const;
  int capabilitiesCalls() const;

  // Emits ActionInvoked(id, key) as the user's click on a button or the notice ("default").
  void invokeAction(uint32_t id, const std::string& actionKey);
  // Forgets the notice and emits NotificationClosed(id, reason); 2 is a close by the user.
  void closeByUser(uint32_t id, uint32_t reason = 2);

 private:
  void Run(const std::string& busAddress);
  void HandleCall(const std::string& method, void* parameters, void* invocation);

  const std::vector<std::string> capabilities_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;  // written before the constructor returns

  mutable std::mutex mutex_;
  std::vector<Notice> notified_;       // guarded by mutex_
  std::vector<uint32_t> close_calls_;  // guarded by mutex_
  std::map<uint32_t, bool> shown_;     // guarded by mutex_
  uint32_t next_id_ = 1;               // guarded by mutex_
  int server_information_calls_ = 0;   // guarded by mutex_
  int capabilities_calls_ = 0;         // guarded by mutex_
};

// Iterates `context` (the calling thread's, where the center under test lives) until
// `done` holds or 20 s of real time pass; true when it held.
bool RunContextUntil(GMainContext* context, const std::function<bool()>& done);

// A wall clock and timers that move only when the test moves them. Jobs run on the calling
// thread, inside advance(), in the order of their times (then of their posting).
class FakeNotificationClock : public brevanto::desktop::NotificationClock {
 public:
  explicit FakeNotificationClock(double now) : now_(now) {}

  double now() override { return now_; }
  uint64_t runAfter(double seconds, std::function<void()> job) override;
  void cancel(uint64_t handle) override { jobs_.erase(handle); }

  // Moves the clock forward by `seconds`, running every job that falls due on the way.
  void advance(double seconds);
  // The number of jobs waiting.
  size_t waiting() const { return jobs_.size(); }
  // The time of the earliest waiting job; -1 when none waits.
  double nextDue() const;

 private:
  struct Job {
    double due;
    std::function<void()> job;
  };
  double now_;
  uint64_t next_handle_ = 1;
  std::map<uint64_t, Job> jobs_;
};

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_NOTIFICATIONS_TEST_NOTIFICATION_SERVER_H_
