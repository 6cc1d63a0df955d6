#include "foundation/notification_center.h"

#include <vector>

namespace foundation {

NotificationCenter& NotificationCenter::Default() {
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

uint64_t NotificationCenter::AddObserver(const std::string& name, Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t token = next_token_++;
  observers_.emplace(token, Entry{name, std::move(observer)});
  return token;
}

void NotificationCenter::RemoveObserver(uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase(token);
}

void NotificationCenter::Post(const std::string& name, const std::string& object) {
  std::vector<Observer> matching;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [token, entry] : observers_) {
      if (entry.name == name) matching.push_back(entry.observer);
    }
  }
  for (const Observer& observer : matching) observer(name, object);
}

}  // namespace foundation
