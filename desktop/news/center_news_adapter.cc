/*
 * Translates between the news code's notices and the application's notification center, and runs
 * each center call as a job on the main loop. Requests are converted on the way in, pending ones
 * are reduced to identifier, title and link on the way out. The jobs capture the center itself and
 * not the adapter, so a queued job still works after the adapter is gone.
 */
#include "desktop/news/center_news_adapter.h"

#include <utility>

#include "desktop/notifications/user_notification_center.h"

namespace brevanto::desktop {
namespace {

constexpr char kLinkKey[] = "link";

NotificationRequest Convert(const NewsNoticeRequest& news) {
  NotificationRequest request;
  request.identifier = news.identifier;
  request.content.title = news.title;
  request.content.subtitle = news.subtitle;
  request.content.body = news.body;
  request.content.sound = news.defaultSound;
  request.content.categoryIdentifier = news.categoryIdentifier;
  request.content.userInfo = Json::Value(Json::objectValue);
  // The link has no field of its own in the center's request, so it travels in userInfo;
  // noticeOf() reads it back under the same key.
  request.content.userInfo[kLinkKey] = news.link;
  if (news.trigger.kind == NewsNoticeTrigger::Kind::calendar) {
    request.trigger.kind = NotificationTrigger::Kind::calendar;
    const CalendarMinute& minute = news.trigger.components;
    request.trigger.dateComponents = DateComponents{minute.year, minute.month, minute.day, minute.hour, minute.minute};
  } else {
    // Every kind other than calendar is treated as an interval.
    request.trigger.kind = NotificationTrigger::Kind::timeInterval;
    request.trigger.timeInterval = news.trigger.interval;
  }
  return request;
}

}  // namespace

PendingNotice CenterNewsAdapter::noticeOf(const PendingNotification& pending) {
  PendingNotice notice;
  notice.identifier = pending.request.identifier;
  notice.title = pending.request.content.title;
  const Json::Value& info = pending.request.content.userInfo;
  // find() takes the key as a character range, so the terminating zero is left out: sizeof is 5
  // for "link" and the range covers 4. The object test comes first because find() rejects a string
  // or an array. Without a string link the notice keeps its default one.
  const Json::Value* link = info.isObject() ? info.find(kLinkKey, kLinkKey + sizeof kLinkKey - 1) : nullptr;
  if (link && link->isString()) notice.link = link->asString();
  return notice;
}

CenterNewsAdapter::CenterNewsAdapter(std::shared_ptr<UserNotificationCenter> center,
                                     std::function<void(std::function<void()>)> onMain)
    : center_(std::move(center)), on_main_(std::move(onMain)) {}

void CenterNewsAdapter::add(const NewsNoticeRequest& request,
                            std::function<void(std::optional<std::string> error)> completion) {
  // The conversion happens now, in the caller's thread, because the reference may be dead when the
  // job runs. The lambda is mutable so that the converted request can be moved out of it.
  on_main_([center = center_, request = Convert(request), completion = std::move(completion)]() mutable {
    center->add(std::move(request), [completion](const std::optional<std::string>& error) {
      if (completion) completion(error);
    });
  });
}

void CenterNewsAdapter::getPendingRequests(std::function<void(std::vector<PendingNotice> requests)> completion) {
  on_main_([center = center_, completion = std::move(completion)] {
    center->getPendingNotificationRequests([completion](std::vector<PendingNotification> pending) {
      std::vector<PendingNotice> notices;
      notices.reserve(pending.size());
      for (const PendingNotification& request : pending) notices.push_back(noticeOf(request));
      if (completion) completion(std::move(notices));
    });
  });
}

void CenterNewsAdapter::removePendingRequests(const std::vector<std::string>& identifiers) {
  // The identifiers are copied into the job for the same lifetime reason as in add().
  on_main_([center = center_, identifiers] { center->removePendingNotificationRequests(identifiers); });
}

void CenterNewsAdapter::getNotificationSettings(std::function<void(bool authorized)> answer) {
  on_main_([center = center_, answer = std::move(answer)] {
    // The status is read inside the job, on the main loop; every status other than authorized
    // answers false.
    if (answer) answer(center->authorizationStatus() == NotificationAuthorizationStatus::authorized);
  });
}

}  // namespace brevanto::desktop
