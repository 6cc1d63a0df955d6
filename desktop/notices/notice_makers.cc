/*
 * Builds the objects that turn engine events into user notices and connects them to the client
 * facade. One environment is copied into the settings of each maker, each maker is created, and
 * its delegate slot is then filled. The facade overloads first fill unset members from the
 * process's own objects, then call the overloads that take slots. Because the slots hold their
 * delegates weakly, the returned objects have to be kept by the caller.
 */
#include "desktop/notices/notice_makers.h"

#include <utility>

#include "clientsdk/facade/brevanto.h"
#include "desktop/notifications/notification_responder.h"
#include "desktop/settings/brevanto_settings.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"

namespace brevanto::desktop {
namespace {

// What the program's facade and settings give where the caller left a member unset.
NoticesEnvironment WithFacadeDefaults(const std::shared_ptr<client::Brevanto>& facade, NoticesEnvironment environment) {
  if (!environment.loop) environment.loop = &foundation::MainLoop::shared();
  if (!environment.center) environment.center = &foundation::NotificationCenter::Default();
  // Taken from the facade, so the makers share its defaults store unless the caller supplied
  // another.
  if (!environment.groupDefaults) environment.groupDefaults = facade->securityDefaults();
  if (!environment.appSettings) {
    environment.appSettings = []() -> std::optional<AppSettings> {
      // Asked for on each call, so settings installed after start-up are seen; until then the
      // result is nullopt.
      const std::shared_ptr<BrevantoSettings> settings = BrevantoSettings::shared();
      return settings ? settings->appSettings() : std::nullopt;
    };
  }
  return environment;
}

}  // namespace

void FacadeNoticeSlots::setStreamingStatsDelegate(std::weak_ptr<client::BrevantoStreamingStatsDelegate> delegate) {
  facade_->streamingStatsDelegate = std::move(delegate);
}

void FacadeNoticeSlots::setLocalDomainWatchListDelegate(
    std::weak_ptr<client::BrevantoDomainWatchListDelegate> delegate) {
  facade_->localDomainWatchListDelegate = std::move(delegate);
}

void FacadeNoticeSlots::setAdapterDelegate(std::weak_ptr<client::BrevantoAdapterDelegate> delegate) {
  facade_->adapterDelegate = std::move(delegate);
}

void FacadeNoticeSlots::setPasNotificationDelegate(
    std::weak_ptr<client::PairAndShareNotificationDelegate> delegate) {
  // This delegate belongs to the pair-and-share manager, not to a field of the facade as the other
  // three do.
  facade_->pairAndShare()->setNotificationDelegate(delegate);
}

PasNotifications::Environment pasNotificationsEnvironment(const NoticesEnvironment& environment) {
  PasNotifications::Environment pas;
  pas.appSettings = environment.appSettings;
  pas.defaults = environment.groupDefaults;
  pas.center = environment.noticeCenter;
  pas.log = environment.log;
  return pas;
}

NoticeMakers installNoticeMakers(const std::shared_ptr<NoticeSlots>& slots, NoticesEnvironment environment) {
  PTunnelUserNotificationManager::Environment notices;
  notices.center = environment.noticeCenter;
  notices.pasNotifications = pasNotificationsEnvironment(environment);
  // The closure owns the slots, so they live as long as the shared environment that stores it.
  notices.setPasNotificationDelegate = [slots](std::weak_ptr<client::PairAndShareNotificationDelegate> delegate) {
    slots->setPasNotificationDelegate(std::move(delegate));
  };
  notices.log = environment.log;
  // Set before any slot is filled: the stream and bypass makers reach the notification manager
  // through shared(), and the engine may call them once they are installed.
  PTunnelUserNotificationManager::setSharedEnvironment(std::move(notices));

  NoticeMakers makers;
  StreamManager::Environment streams;
  streams.appSettings = environment.appSettings;
  streams.myDefaults = environment.groupDefaults;
  // The function itself is passed, not its result, so the manager is not made until a notice needs
  // it.
  streams.notices = &PTunnelUserNotificationManager::shared;
  streams.center = environment.center;
  streams.now = environment.now;
  streams.log = environment.log;
  makers.streamManager = StreamManager::create(std::move(streams));
  // The slot keeps only a weak reference; `makers` holds the strong one that the caller receives.
  slots->setStreamingStatsDelegate(makers.streamManager);

  BrevantoBypassManager::Environment bypass;
  bypass.loop = environment.loop;
  bypass.myDefaults = environment.groupDefaults;
  bypass.notices = &PTunnelUserNotificationManager::shared;
  makers.bypassManager = BrevantoBypassManager::create(std::move(bypass));
  BrevantoBypassManager::installShared(makers.bypassManager);
  slots->setLocalDomainWatchListDelegate(makers.bypassManager);

  StarlinkStatsManager::Environment dish;
  dish.appSettings = environment.appSettings;
  // The center is fetched once, here, whereas the streaming notices get the function and can call
  // it later. An unset function gives a null center.
  dish.center = environment.noticeCenter ? environment.noticeCenter() : nullptr;
  dish.webBase = environment.webBase.empty() ? NotificationResponder::kServiceSiteAddress : environment.webBase;
  dish.now = environment.now;
  dish.log = environment.log;
  makers.starlinkStatsManager = StarlinkStatsManager::create(std::move(dish));
  StarlinkStatsManager::installShared(makers.starlinkStatsManager);
  slots->setAdapterDelegate(makers.starlinkStatsManager);
  return makers;
}

NoticeMakers installNoticeMakers(const std::shared_ptr<client::Brevanto>& facade, NoticesEnvironment environment) {
  // Defaults are filled in here only; the overload that takes slots uses the environment as it is
  // given.
  return installNoticeMakers(std::make_shared<FacadeNoticeSlots>(facade),
                             WithFacadeDefaults(facade, std::move(environment)));
}

PairAndShareNoticesMaker pairAndShareNoticesMaker(std::shared_ptr<NoticeSlots> slots, NoticesEnvironment environment) {
  return [slots = std::move(slots), environment = std::move(environment)](
             std::shared_ptr<UserNotificationCenter> center) -> std::shared_ptr<void> {
    PasNotifications::Environment pas = pasNotificationsEnvironment(environment);
    // Replaces the environment's center with the one given to this call, so the notices go through
    // the center of the object that asked for them.
    pas.center = [center] { return center; };
    std::shared_ptr<PasNotifications> notices = PasNotifications::create(std::move(pas));
    // Each call makes a new object and puts it in the slot in place of the previous delegate.
    slots->setPasNotificationDelegate(notices);
    // shared_ptr<void> hides the type but still destroys the object correctly. The caller must
    // keep it, because the slot's weak reference expires with it.
    return notices;
  };
}

PairAndShareNoticesMaker pairAndShareNoticesMaker(const std::shared_ptr<client::Brevanto>& facade,
                                                  NoticesEnvironment environment) {
  // The defaults are resolved once, when the maker is built, and every later call of the maker
  // uses them.
  return pairAndShareNoticesMaker(std::make_shared<FacadeNoticeSlots>(facade),
                                  WithFacadeDefaults(facade, std::move(environment)));
}

}  // namespace brevanto::desktop
