#ifndef PLATFORM_FOUNDATION_NOTIFICATION_CENTER_H_
#define PLATFORM_FOUNDATION_NOTIFICATION_CENTER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace foundation {

// The process-local named notifications by which the engine side and its host talk
// ("daemonReady", "stateUpdate", ...). An observer runs on the posting thread, outside the
// center's lock, so it may post or remove observers itself.
class NotificationCenter {
 public:
  using Observer = std::function<void(const std::string& name, const std::string& object)>;

  // The process's one center.
  static NotificationCenter& Default();

  // Registers `observer` for `name`; returns a token for RemoveObserver.
  uint64_t AddObserver(const std::string& name, Observer observer);
  void RemoveObserver(uint64_t token);
  // Calls every observer of `name` with `object`, in registration order.
  void Post(const std::string& name, const std::string& object = std::string());

 private:
  struct Entry {
    std::string name;
    Observer observer;
  };

  std::mutex mutex_;
  uint64_t next_token_ = 1;                // guarded by mutex_
  std::map<uint64_t, Entry> observers_;    // guarded by mutex_
};

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_NOTIFICATION_CENTER_H_
