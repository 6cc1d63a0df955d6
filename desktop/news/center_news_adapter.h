#ifndef DESKTOP_NEWS_CENTER_NEWS_ADAPTER_H_
#define DESKTOP_NEWS_CENTER_NEWS_ADAPTER_H_

#include <functional>
#include <memory>

#include "desktop/news/news_notice_center.h"

namespace brevanto::desktop {

class UserNotificationCenter;
struct PendingNotification;

// The news code's view of the application's user-notification center. The center lives on
// the main loop, so every call is handed there (in order) and the completions run there.
class CenterNewsAdapter : public NewsNoticeCenter {
 public:
  // `onMain` runs a job on the main loop.
  CenterNewsAdapter(std::shared_ptr<UserNotificationCenter> center, std::function<void(std::function<void()>)> onMain);

  void add(const NewsNoticeRequest& request, std::function<void(std::optional<std::string> error)> completion) override;
  void getPendingRequests(std::function<void(std::vector<PendingNotice> requests)> completion) override;
  void removePendingRequests(const std::vector<std::string>& identifiers) override;

  // The news feed's question whether it may notify: the center's authorisation, read on
  // the main loop; `answer` runs there.
  void getNotificationSettings(std::function<void(bool authorized)> answer);

  // What the news code reads of one of the center's pending requests.
  static PendingNotice noticeOf(const PendingNotification& pending);

 private:
  std::shared_ptr<UserNotificationCenter> center_;
  std::function<void(std::function<void()>)> on_main_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NEWS_CENTER_NEWS_ADAPTER_H_
