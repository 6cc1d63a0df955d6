/*
 * Adapts the news feed and its notices to the interfaces the settings store calls. Both adapters
 * hold their targets weakly and lock them at the time of use, so neither keeps a target alive.
 */
#include "desktop/news/news_manager_seam.h"

#include <utility>

#include "desktop/news/event_manager.h"
#include "desktop/news/news_notifications.h"

namespace brevanto::desktop {

EventManagerNewsSeam::EventManagerNewsSeam(std::weak_ptr<EventManager> manager,
                                           std::function<void(std::function<void()>)> onMain)
    : manager_(std::move(manager)), on_main_(std::move(onMain)) {}

// A manager that no longer exists counts as a closed gate.
bool EventManagerNewsSeam::pullGateAllows() {
  const std::shared_ptr<EventManager> manager = manager_.lock();
  return manager && manager->canPullNews();
}

void EventManagerNewsSeam::getNewsAndEvents(int timeoutSeconds, std::function<void(bool fetched)> completion) {
  on_main_([weak = manager_, on_main = on_main_, timeoutSeconds, completion = std::move(completion)] {
    const std::shared_ptr<EventManager> manager = weak.lock();
    // `completion` is not called when the manager is gone, so callers must not wait on it.
    if (!manager) return;
    manager->getNewsAndEvents(timeoutSeconds, [on_main, completion](const NewsResult& result) {
      if (!completion) return;
      const bool fetched = !result.error.has_value();
      // Posted to the main loop again, whichever thread delivers the result.
      on_main([completion, fetched] { completion(fetched); });
    });
  });
}

NewsNoticeRemoverSeam::NewsNoticeRemoverSeam(std::weak_ptr<NewsNotifications> notifications)
    : notifications_(std::move(notifications)) {}

void NewsNoticeRemoverSeam::removePendingNotices(const std::string& topic, std::function<void()> done) {
  const std::shared_ptr<NewsNotifications> notifications = notifications_.lock();
  if (!notifications) {
    // With no notices object left, `done` runs at once on the caller's thread.
    if (done) done();
    return;
  }
  notifications->removeAllMarketingAlerts(topic, [done = std::move(done)](bool) {
    if (done) done();
  });
}

}  // namespace brevanto::desktop
