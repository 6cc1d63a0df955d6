/*
 * Turns wishes of the page and the popover into calls on the notification center: reminders become
 * calendar requests, banners go out at once, and pending requests are listed or removed. The
 * center holds the requests and notices; the object here keeps its environment and the
 * pair-and-share maker. Listing and the disconnect removal take two steps, since the center hands
 * over its pending list through a callback. Callbacks that use the object hold it weakly and do
 * nothing once it is gone.
 */
#include "desktop/notifications/notifications.h"

#include <json/writer.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "desktop/crash/brevanto_sentry.h"
#include "desktop/notifications/local_calendar.h"

namespace brevanto::desktop {
namespace {

std::mutex g_shared_lock;
std::shared_ptr<Notifications>& SharedSlot() {  // guarded by g_shared_lock
  static std::shared_ptr<Notifications> slot;
  return slot;
}

// An empty indentation puts the whole document on one line, and emitUTF8 keeps a letter such as é
// as it is instead of writing an escape sequence.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace

void removeDisconnectAndInactiveWeekly(UserNotificationCenter& center, const std::vector<PendingNotification>& pending) {
  std::vector<std::string> identifiers;
  for (const PendingNotification& entry : pending) {
    const NotificationRequest& request = entry.request;
    const Json::Value& info = request.content.userInfo;
    // The isObject test must come first: looking up a key in a Json::Value that holds, say, a
    // string is an error in JsonCpp, while a key missing from an object just reads as null.
    const bool inactiveWeekly = info.isObject() && info["link"].isString() &&
                                info["link"].asString().find("weeklyNotification-inactive") != std::string::npos;
    if (request.identifier.find("disconnect") != std::string::npos || inactiveWeekly) {
      identifiers.push_back(request.identifier);
    }
  }
  center.removePendingNotificationRequests(identifiers);
}

// The constructor is private, so make_shared cannot reach it. The maker runs once a shared_ptr
// owns the object, and it gets the same center that the object keeps.
std::shared_ptr<Notifications> Notifications::create(Environment environment) {
  std::shared_ptr<Notifications> notifications(new Notifications(std::move(environment)));
  if (notifications->env_.makePairAndShareNotices) {
    notifications->pas_notifications_ = notifications->env_.makePairAndShareNotices(notifications->env_.center);
  }
  return notifications;
}

Notifications::Notifications(Environment environment) : env_(std::move(environment)) {}

std::shared_ptr<Notifications> Notifications::shared() {
  std::lock_guard<std::mutex> lock(g_shared_lock);
  return SharedSlot();
}

void Notifications::installShared(std::shared_ptr<Notifications> notifications) {
  std::lock_guard<std::mutex> lock(g_shared_lock);
  SharedSlot() = std::move(notifications);
}

void Notifications::Log(const std::string& line) const { env_.log ? env_.log(line) : BVLog(line); }

double Notifications::Now() const {
  if (env_.now) return env_.now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Notifications::deliverConnectNotification(const std::string& title, const std::string& body) {
  env_.center->removeAllDeliveredLegacyNotifications();
  // Earlier banners are already gone at this point, so with alerts off the old banner disappears
  // and no new one follows. Without stored settings the banner is shown.
  const std::optional<AppSettings> settings = env_.appSettings ? env_.appSettings() : std::nullopt;
  if (settings && !settings->hasConnectAlerts) return;
  env_.center->deliverLegacyNotification(title, body);
}

void Notifications::deliverLegacyNotification(const std::string& title, const std::string& body) {
  env_.center->removeAllDeliveredLegacyNotifications();
  env_.center->deliverLegacyNotification(title, body);
}

void Notifications::scheduleDisconnectNotification(const Json::Value& notification) {
  if (!notification.isObject()) return;
  NotificationContent content;
  if (notification["title"].isString()) content.title = notification["title"].asString();
  if (notification["subtitle"].isString()) content.subtitle = notification["subtitle"].asString();
  if (notification["identifier"].isString()) {
    // The identifier serves both as category and as request identifier. The earlier request is
    // dropped here, before the day is checked, so it goes even when no new one follows.
    content.categoryIdentifier = notification["identifier"].asString();
    // The new request takes the place of a pending one with the same identifier.
    env_.center->removePendingNotificationRequests({content.categoryIdentifier});
  }
  if (notification["url"].isString()) {
    content.userInfo = Json::Value(Json::objectValue);
    content.userInfo["link"] = notification["url"].asString();
  }
  content.sound = true;
  const Json::Value& day = notification["day"];
  // JsonCpp counts a whole-valued real as an int, so 3.0 passes and 2.5 does not.
  if (!day.isInt() || day.isBool()) {
    Log(kNoDayLine);
    return;
  }
  const double now = Now();
  // Only the minute is kept for the trigger below: day 0 at 12:00:30 gives 12:02:30 here and then
  // a trigger for 12:02.
  const std::optional<double> fireDate =
      day.asInt() == 0 ? std::optional<double>(now + 120) : local_calendar::addingDays(now, day.asInt());
  if (!fireDate) return;
  const std::optional<DateComponents> minute = local_calendar::componentsOf(*fireDate);
  if (!minute) return;
  NotificationRequest request;
  // Copied before the content is moved on the next line, after which its category identifier can
  // no longer be relied on.
  request.identifier = content.categoryIdentifier;
  request.content = std::move(content);
  request.trigger = NotificationTrigger::calendar(*minute);
  Log("adding disconnect notification request " + request.description());
  env_.center->add(std::move(request), [weak = weak_from_this()](const std::optional<std::string>& error) {
    auto self = weak.lock();
    if (self && error) self->Log("Error occurred trial notification " + *error);
  });
}

void Notifications::getPendingNotifications(std::function<void(const std::string& json)> completion) {
  // The callback holds only the completion, so the listing is delivered even if this object is
  // gone by then. With nothing pending the text is "[]".
  env_.center->getPendingNotificationRequests([completion = std::move(completion)](
                                                  std::vector<PendingNotification> pending) {
    Json::Value list(Json::arrayValue);
    for (const PendingNotification& entry : pending) {
      Json::Value object(Json::objectValue);
      if (entry.request.trigger.kind == NotificationTrigger::Kind::calendar) {
        object["date"] = local_calendar::listingText(entry.fireDate);
      }
      object["title"] = entry.request.content.title;
      object["subtitle"] = entry.request.content.subtitle;
      list.append(object);
    }
    if (completion) completion(CompactJson(list));
  });
}

void Notifications::cancelWeeklyNotifications() {
  env_.center->removePendingNotificationRequests({kWeeklyIdentifier});
  // Asked for after the removal, so that the log shows what is left.
  env_.center->getPendingNotificationRequests([weak = weak_from_this()](std::vector<PendingNotification> pending) {
    auto self = weak.lock();
    if (!self) return;
    std::string description = "[";
    for (size_t i = 0; i < pending.size(); ++i) description += (i ? ", " : "") + pending[i].request.description();
    self->Log("Current pending requests " + description + "]");
  });
}

void Notifications::cancelDisconnectNotifications() {
  env_.center->getPendingNotificationRequests([weak = weak_from_this()](std::vector<PendingNotification> pending) {
    auto self = weak.lock();
    if (!self) return;
    if (self->env_.newsScheduler) {
      self->env_.newsScheduler->removeDisconnectAndInactiveWeeklyRequests(pending);
    } else {
      removeDisconnectAndInactiveWeekly(*self->env_.center, pending);
    }
  });
}

}  // namespace brevanto::desktop
