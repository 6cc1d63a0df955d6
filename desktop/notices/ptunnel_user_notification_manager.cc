/*
 * Builds the streaming notices and hands them to the notification center. Each show method fills
 * its texts, wraps them through Request and passes the result to Show, which asks center() and
 * then adds the request or logs why it cannot. One process-wide manager is made lazily by shared()
 * from a stored environment, and one mutex guards both. A second mutex in each object guards its
 * cached center. create also connects the object's PasNotifications as delegate.
 */
#include "desktop/notices/ptunnel_user_notification_manager.h"

#include <utility>

#include "desktop/notices/notice_texts.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

constexpr char kBypassTitle[] = "Allow %@ to Bypass Brevanto?";
constexpr char kBypassBody[] =
    "%@ is known to block VPNs. You can allow its traffic to bypass Brevanto's encryption and connect directly.";
constexpr char kStartTitle[] = "Live Stream";
constexpr char kStartBody[] = "Brevanto is enhancing %@";
constexpr char kStartUnnamed[] = "your stream";
constexpr char kEndTitle[] = "Stream Complete";
constexpr char kEndBody[] = "%@ stream has completed";
constexpr char kEndUnnamed[] = "Your";
constexpr char kSavedTitle[] = "Brevanto just saved a stream!";
constexpr char kSavedBody[] = "For better calls and streams share Brevanto with your friends, family and coworkers.";
constexpr char kTitleKey[] = "title";

constexpr char kNoNotificationCenter[] = "Failed to initialize UNUserNotificationCenter";
constexpr char kBypassUnavailable[] = "Cannot show streaming bypass notification - notification center unavailable";
constexpr char kStartUnavailable[] = "Cannot show stream start notification - notification center unavailable";
constexpr char kEndUnavailable[] = "Cannot show stream end notification - notification center unavailable";
constexpr char kSavedUnavailable[] = "Cannot show stream notification - notification center unavailable";
constexpr char kAddFailed[] = "Error occurred adding request for notification .Error:";

std::mutex& SharedNotificationManagerMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<PTunnelUserNotificationManager::Environment>& SharedEnvironment() {
  static std::optional<PTunnelUserNotificationManager::Environment> environment;
  return environment;
}
std::shared_ptr<PTunnelUserNotificationManager>& SharedNotificationManager() {
  static std::shared_ptr<PTunnelUserNotificationManager> manager;
  return manager;
}

NotificationRequest Request(const char* identifier, std::string title, std::string body, Json::Value userInfo,
                      bool defaultSound) {
  NotificationRequest request;
  // The same string serves as identifier and category, so changing one of the kind constants
  // changes both.
  request.identifier = identifier;
  request.trigger = NotificationTrigger::interval(1);
  request.content.title = std::move(title);
  request.content.body = std::move(body);
  request.content.categoryIdentifier = identifier;
  request.content.userInfo = std::move(userInfo);
  request.content.sound = defaultSound;
  return request;
}

}  // namespace

std::shared_ptr<PTunnelUserNotificationManager> PTunnelUserNotificationManager::create(Environment environment) {
  // The environment is copied, not moved, because its delegate setter is still needed on the next
  // line.
  auto manager = std::shared_ptr<PTunnelUserNotificationManager>(new PTunnelUserNotificationManager(environment));
  // The setter takes a weak pointer, so it is the manager's pasNotifications_ member that owns the
  // delegate.
  if (environment.setPasNotificationDelegate) environment.setPasNotificationDelegate(manager->pasNotifications_);
  return manager;
}

std::shared_ptr<PTunnelUserNotificationManager> PTunnelUserNotificationManager::shared() {
  std::lock_guard<std::mutex> lock(SharedNotificationManagerMutex());
  // create runs under the lock, so the delegate setter must not call shared() or
  // setSharedEnvironment() on this thread: the mutex is not recursive.
  if (!SharedNotificationManager() && SharedEnvironment()) SharedNotificationManager() = create(*SharedEnvironment());
  return SharedNotificationManager();
}

void PTunnelUserNotificationManager::setSharedEnvironment(Environment environment) {
  std::lock_guard<std::mutex> lock(SharedNotificationManagerMutex());
  SharedEnvironment() = std::move(environment);
  // The next shared() call builds a manager from the new environment. Callers that still hold the
  // old one keep that object alive.
  SharedNotificationManager().reset();
}

PTunnelUserNotificationManager::PTunnelUserNotificationManager(Environment environment)
    : centerSource_(std::move(environment.center)),
      log_(environment.log ? std::move(environment.log)
                           : [](const std::string& line) { foundation::SystemLog::write(line); }),
      pasNotifications_(PasNotifications::create(std::move(environment.pasNotifications))) {}

std::shared_ptr<UserNotificationCenter> PTunnelUserNotificationManager::center() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null answer is not kept, so the next call asks again. The source runs with mutex_ held and
  // must not call center() itself.
  if (!center_ && centerSource_) center_ = centerSource_();
  return center_;
}

void PTunnelUserNotificationManager::showStreamingBypassNotification(const std::string& title) {
  Json::Value userInfo(Json::objectValue);
  // The unmodified title travels with the notice, besides being filled into both texts: "Example
  // TV" gives "Allow Example TV to Bypass Brevanto?".
  userInfo[kTitleKey] = title;
  Show(Request(kStreamingBypass, fillPlaceholder(noticeText(kBypassTitle), title),
               fillPlaceholder(noticeText(kBypassBody), title), std::move(userInfo), true),
       kBypassUnavailable);
}

void PTunnelUserNotificationManager::showStreamStartNotification(const std::string& name) {
  // An empty name would leave a gap in the sentence; the fallback gives "Brevanto is enhancing
  // your stream".
  const std::string filled = name.empty() ? noticeText(kStartUnnamed) : name;
  Show(Request(kStreamStart, noticeText(kStartTitle), fillPlaceholder(noticeText(kStartBody), filled),
               Json::Value(), false),
       kStartUnavailable);
}

void PTunnelUserNotificationManager::showStreamEndNotification(const std::string& name) {
  // The fallback is capitalised because it opens the sentence: no name gives "Your stream has
  // completed", while "Match" gives "Match stream has completed".
  const std::string filled = name.empty() ? noticeText(kEndUnnamed) : name;
  Show(Request(kStreamEnd, noticeText(kEndTitle), fillPlaceholder(noticeText(kEndBody), filled),
               Json::Value(), false),
       kEndUnavailable);
}

void PTunnelUserNotificationManager::showStreamSavedNotification(const Json::Value& userInfo) {
  Show(Request(kStreamSharing, noticeText(kSavedTitle), noticeText(kSavedBody), userInfo, false), kSavedUnavailable);
}

void PTunnelUserNotificationManager::logAddRequestError(const std::optional<std::string>& error) const {
  if (error) log_(kAddFailed + *error);
}

void PTunnelUserNotificationManager::Show(const NotificationRequest& request, const char* unavailableLine) {
  // A local shared pointer keeps the center alive through the add, without holding mutex_ during
  // it.
  const std::shared_ptr<UserNotificationCenter> notices = center();
  if (!notices) {
    log_(kNoNotificationCenter);
    log_(unavailableLine);
    return;
  }
  // The completion keeps only the log, so it may outlive this object.
  notices->add(request, [log = log_](const std::optional<std::string>& error) {
    if (error) log(kAddFailed + *error);
  });
}

}  // namespace brevanto::desktop
