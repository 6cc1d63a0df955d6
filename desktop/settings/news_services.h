#ifndef DESKTOP_SETTINGS_NEWS_SERVICES_H_
#define DESKTOP_SETTINGS_NEWS_SERVICES_H_

#include <functional>
#include <string>

namespace brevanto::desktop {

// The news manager as the settings store uses it. The default only logs: news requests come
// with the notification code.
class NewsManager {
 public:
  // The standard-defaults key of the last news pull (seconds since 1970).
  static constexpr char kLastPullKey[] = "lastNewsPull";

  virtual ~NewsManager() = default;
  // Whether enough time has passed since the last pull.
  virtual bool pullGateAllows();
  virtual void getNewsAndEvents(int timeoutSeconds, std::function<void(bool fetched)> completion);
};

// Removes the pending notices of a news topic ("marketing", "brevantoLive") and calls `done`
// once they are gone, on a thread of its own. The default has none to remove: it logs and
// calls `done`.
class PendingNoticeRemover {
 public:
  virtual ~PendingNoticeRemover() = default;
  virtual void removePendingNotices(const std::string& topic, std::function<void()> done);
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_SETTINGS_NEWS_SERVICES_H_
