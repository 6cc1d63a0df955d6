#ifndef DESKTOP_NOTICES_NOTICE_MAKERS_H_
#define DESKTOP_NOTICES_NOTICE_MAKERS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clientsdk/connection/delegates.h"
#include "clientsdk/facade/slot_delegates.h"
#include "clientsdk/sharing/pair_and_share_manager.h"
#include "desktop/notices/brevanto_bypass_manager.h"
#include "desktop/notifications/user_notification_center.h"
#include "desktop/notices/ptunnel_user_notification_manager.h"
#include "desktop/notices/starlink_stats_manager.h"
#include "desktop/notices/stream_manager.h"
#include "desktop/settings/app_settings.h"

namespace foundation {
class DefaultsStore;
class MainLoop;
class NotificationCenter;
}  // namespace foundation

namespace brevanto::client {
class Brevanto;
}

namespace brevanto::desktop {

// The facade's delegate slots that the notice makers fill; each holds its object weakly.
class NoticeSlots {
 public:
  virtual ~NoticeSlots() = default;
  virtual void setStreamingStatsDelegate(std::weak_ptr<client::BrevantoStreamingStatsDelegate> delegate) = 0;
  virtual void setLocalDomainWatchListDelegate(std::weak_ptr<client::BrevantoDomainWatchListDelegate> delegate) = 0;
  virtual void setAdapterDelegate(std::weak_ptr<client::BrevantoAdapterDelegate> delegate) = 0;
  // Makes the object the pair-and-share manager's notification delegate.
  virtual void setPasNotificationDelegate(std::weak_ptr<client::PairAndShareNotificationDelegate> delegate) = 0;
};

// The slots of the client facade. Main loop only.
class FacadeNoticeSlots : public NoticeSlots {
 public:
  explicit FacadeNoticeSlots(std::shared_ptr<client::Brevanto> facade) : facade_(std::move(facade)) {}
  void setStreamingStatsDelegate(std::weak_ptr<client::BrevantoStreamingStatsDelegate> delegate) override;
  void setLocalDomainWatchListDelegate(std::weak_ptr<client::BrevantoDomainWatchListDelegate> delegate) override;
  void setAdapterDelegate(std::weak_ptr<client::BrevantoAdapterDelegate> delegate) override;
  void setPasNotificationDelegate(std::weak_ptr<client::PairAndShareNotificationDelegate> delegate) override;

 private:
  const std::shared_ptr<client::Brevanto> facade_;
};

struct NoticesEnvironment {
  foundation::MainLoop* loop = nullptr;
  // Where the facade posts "stateDidUpdate".
  foundation::NotificationCenter* center = nullptr;
  // The user-notification center; null when none can be had.
  std::function<std::shared_ptr<UserNotificationCenter>()> noticeCenter;
  // The application-group suite; null when there is none.
  std::shared_ptr<foundation::DefaultsStore> groupDefaults;
  // The application's switch record, read afresh; nullopt when none.
  std::function<std::optional<AppSettings>()> appSettings;
  // The service's web base for in-app links; empty: the application's service site.
  std::string webBase;
  // Seconds since 1970; unset: the system clock.
  std::function<double()> now;
  // One line to the system log; unset: the system log.
  std::function<void(const std::string& line)> log;
};

// What the program keeps for the life of the application: the slots hold the makers weakly.
struct NoticeMakers {
  std::shared_ptr<StreamManager> streamManager;
  std::shared_ptr<BrevantoBypassManager> bypassManager;
  std::shared_ptr<StarlinkStatsManager> starlinkStatsManager;
};

// At start-up: makes the stream, bypass and dish notice makers, installs them in the slots
// and as the shared instances, and prepares the streaming notices' manager, which is made
// on first use and then installs its pair-and-share notice maker. Main loop only.
NoticeMakers installNoticeMakers(const std::shared_ptr<NoticeSlots>& slots, NoticesEnvironment environment);

// The same on the process's client facade, with its application-group defaults and the
// process's notification center and loop where `environment` leaves them unset, and the
// application settings of BrevantoSettings::shared() when `appSettings` is unset.
NoticeMakers installNoticeMakers(const std::shared_ptr<client::Brevanto>& facade, NoticesEnvironment environment);

// The environment of a pair-and-share notice maker over the same center, suite and
// settings.
PasNotifications::Environment pasNotificationsEnvironment(const NoticesEnvironment& environment);

// For the local-notifications object, which owns a pair-and-share notice maker of its own
// (Notifications::Environment::makePairAndShareNotices): makes one on the given center and
// installs it as the pair-and-share manager's notification delegate.
using PairAndShareNoticesMaker = std::function<std::shared_ptr<void>(std::shared_ptr<UserNotificationCenter>)>;
PairAndShareNoticesMaker pairAndShareNoticesMaker(std::shared_ptr<NoticeSlots> slots, NoticesEnvironment environment);
PairAndShareNoticesMaker pairAndShareNoticesMaker(const std::shared_ptr<client::Brevanto>& facade,
                                                  NoticesEnvironment environment);

}  // namespace brevanto::desktop

#endif  // DESKTOP_NOTICES_NOTICE_MAKERS_H_
