/*
 * Passes the application's list of pending notifications to the news scheduler, converted to the
 * news code's own notice type. The news object is held weakly, and once it is gone the call does
 * nothing.
 */
#include "desktop/news/news_operations_adapter.h"

#include <utility>

#include "desktop/news/center_news_adapter.h"
#include "desktop/news/news_notifications.h"

namespace brevanto::desktop {

NewsOperationsAdapter::NewsOperationsAdapter(std::weak_ptr<NewsNotifications> notifications)
    : notifications_(std::move(notifications)) {}

void NewsOperationsAdapter::removeDisconnectAndInactiveWeeklyRequests(const std::vector<PendingNotification>& pending) {
  const std::shared_ptr<NewsNotifications> notifications = notifications_.lock();
  if (!notifications) return;
  std::vector<PendingNotice> notices;
  notices.reserve(pending.size());
  for (const PendingNotification& request : pending) notices.push_back(CenterNewsAdapter::noticeOf(request));
  // The caller already has the pending list, so the center is not asked again, and no completion
  // is needed.
  notifications->newsScheduler().removeDisconnectAndInactiveWeeklyRequests(notices, nullptr);
}

}  // namespace brevanto::desktop

