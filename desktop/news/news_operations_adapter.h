#ifndef DESKTOP_NEWS_NEWS_OPERATIONS_ADAPTER_H_
#define DESKTOP_NEWS_NEWS_OPERATIONS_ADAPTER_H_

// The news scheduler as the application's notifications object reaches it.

#include <memory>
#include <vector>

#include "desktop/notifications/notifications.h"

namespace brevanto::desktop {

class NewsNotifications;

// Hands the page's removal of disconnect and inactive-weekly requests to the news
// scheduler. Main loop, where the notifications object calls it.
class NewsOperationsAdapter : public NewsNotificationOperations {
 public:
  explicit NewsOperationsAdapter(std::weak_ptr<NewsNotifications> notifications);
  void removeDisconnectAndInactiveWeeklyRequests(const std::vector<PendingNotification>& pending) override;

 private:
  std::weak_ptr<NewsNotifications> notifications_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NEWS_NEWS_OPERATIONS_ADAPTER_H_
