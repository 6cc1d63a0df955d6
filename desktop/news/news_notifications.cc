/*
 * Turns news items into notices at the user-notification center and withdraws them again. An item
 * becomes a request with a calendar or short-interval trigger, and once the center has accepted
 * it, the completion records the item's id in the scheduler's archive of suppressed ids. Marketing
 * removal runs the other way: it lists the pending requests, reads ids out of their identifiers
 * and withdraws those whose id the archive holds. Completions that need this object hold it
 * weakly, so a late answer does not keep it alive.
 */
#include "desktop/news/news_notifications.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "desktop/crash/brevanto_sentry.h"
#include "desktop/news/event_manager.h"
#include "desktop/news/news_event.h"

namespace brevanto::desktop {
namespace {

double NotificationsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string NewsNoticeTrigger::description() const {
  if (kind == Kind::timeInterval) {
    return "time interval " + std::to_string(interval) + " s, repeats " + (repeats ? "true" : "false");
  }
  // Month 3 prints as 03 and minute 5 as 05. snprintf cuts a text that is too long for the buffer
  // instead of writing past it.
  char text[96];
  std::snprintf(text, sizeof text, "calendar %04d-%02d-%02d %02d:%02d, repeats %s", components.year, components.month,
                components.day, components.hour, components.minute, repeats ? "true" : "false");
  return text;
}

std::shared_ptr<NewsNotifications> NewsNotifications::create(Environment environment) {
  // make_shared cannot reach the private constructor. The object must be owned by a shared_ptr,
  // since weak_from_this() is empty otherwise and the completions would find no object.
  return std::shared_ptr<NewsNotifications>(new NewsNotifications(std::move(environment)));
}

NewsNotifications::NewsNotifications(Environment environment) : env_(std::move(environment)) {
  if (!env_.decoratedLink) {
    env_.decoratedLink = [](const std::string& link, const std::string& tag) {
      // Looked up on each call, so a manager installed after this object was made is still used.
      const std::shared_ptr<EventManager> manager = EventManager::shared();
      return manager
                 ? manager->decoratedLink(link, tag)
                 : EventManager::decorateLink(link, tag, std::string(), [](const std::string& line) { BVLog(line); });
    };
  }
  if (!env_.now) env_.now = NotificationsNow;
  if (!env_.log) env_.log = [](const std::string& line) { BVLog(line); };
  // Made last because it copies env_.now, which would still be unset before the defaults above are
  // filled in.
  news_scheduler_ = std::make_shared<NewsEventNotificationScheduler>(
      kSuppressedIdsKey,
      NewsEventNotificationScheduler::Environment{env_.standardDefaults, env_.center, env_.now, env_.schedulerLog});
}

void NewsNotifications::scheduleNewsEvents(const Json::Value& events) {
  // Passed weakly: this object owns the scheduler, and a strong pointer back could keep both alive
  // forever.
  news_scheduler_->schedule(events, weak_from_this());
}

std::string NewsNotifications::identifierOf(const NewsEvent& event) {
  // Topic "promo", id 12 and tag "spring" give "promo.12.spring". removeAllMarketingAlerts() reads
  // the id back from between the dots, so the two must change together.
  return event.topic + "." + std::to_string(event.id) + "." + event.message.contentTag;
}

NewsNoticeRequest NewsNotifications::requestFor(const NewsEvent& event, double now) const {
  NewsNoticeRequest request;
  request.identifier = identifierOf(event);
  request.title = event.message.title;
  request.body = event.message.subtitle;
  request.categoryIdentifier = request.identifier;
  request.link = env_.decoratedLink(event.message.linkURL, event.message.contentTag);
  request.defaultSound = true;
  if (!event.startDate.empty()) {
    const std::optional<double> start = NewsEventNotificationScheduler::date(event.startDate);
    // A start that is missing, unreadable, not later than `now` or without calendar components
    // leaves the default trigger in place: one second, not repeating.
    if (start && *start > now) {
      if (const std::optional<CalendarMinute> minute = NewsEventNotificationScheduler::triggerComponents(*start)) {
        request.trigger.kind = NewsNoticeTrigger::Kind::calendar;
        request.trigger.components = *minute;
      }
    }
  }
  return request;
}

void NewsNotifications::scheduleNewsNotification(const NewsEvent& event) {
  const NewsNoticeRequest request = requestFor(event, env_.now());
  if (request.trigger.kind == NewsNoticeTrigger::Kind::calendar) {
    Log("Scheduling notification = " + request.trigger.description() + ". Title: " + request.title);
  }
  // The log function is copied into the completion, so a refusal is logged even when this object
  // is gone. A refused item does not enter the archive.
  env_.center->add(request, [weak = weak_from_this(), log = env_.log, id = event.id,
                             startDate = event.startDate](std::optional<std::string> error) {
    if (error) {
      log("Error occurred trial notification " + *error);
      return;
    }
    const std::shared_ptr<NewsNotifications> self = weak.lock();
    if (!self) return;
    self->news_scheduler_->updateSuppressedIds([&](SuppressedIds& ids) {
      // The check and the append share one update, so scheduling the same id again adds no second
      // entry.
      if (!NewsEventNotificationScheduler::isSuppressed(ids, id)) ids.push_back({{id, startDate}});
    });
  });
}

void NewsNotifications::cancelWeeklyNotifications() {
  env_.center->removePendingRequests({kWeeklyStatsIdentifier});
  env_.center->getPendingRequests([log = env_.log](std::vector<PendingNotice> requests) {
    std::string list;
    for (const PendingNotice& request : requests) list += (list.empty() ? "" : ", ") + request.identifier;
    log("Current pending requests [" + list + "]");
  });
}

void NewsNotifications::removeAllMarketingAlerts(const std::string& topic, std::function<void(bool)> completion) {
  env_.center->getPendingRequests(
      [weak = weak_from_this(), topic, completion = std::move(completion)](std::vector<PendingNotice> requests) {
        const std::shared_ptr<NewsNotifications> self = weak.lock();
        if (self) {
          const std::string separator = topic + ".";
          for (const PendingNotice& request : requests) {
            // For topic "promo" and "promo.12.spring", the separator "promo." is found at 0 and
            // `start` is 6. No second separator follows, so the part is "12.spring", cut at its
            // first dot to "12" and read as id 12.
            const size_t at = request.identifier.find(separator);
            if (at == std::string::npos) continue;
            // The second part of the identifier split at every "<topic>.", up to its first ".".
            const size_t start = at + separator.size();
            const size_t next = request.identifier.find(separator, start);
            std::string part =
                request.identifier.substr(start, next == std::string::npos ? std::string::npos : next - start);
            part = part.substr(0, part.find('.'));
            const std::optional<int64_t> id = NewsEventNotificationScheduler::readDecimal(part);
            if (!id) continue;
            bool found = false;
            // `found` is captured by reference and read right after the call, so the update has to
            // run its callback before it returns.
            self->news_scheduler_->updateSuppressedIds([&](SuppressedIds& ids) {
              SuppressedIds kept;
              for (SuppressedEntry& entry : ids) {
                if (entry.count(*id)) {
                  found = true;
                } else {
                  kept.push_back(std::move(entry));
                }
              }
              ids = std::move(kept);
            });
            if (found) self->env_.center->removePendingRequests({request.identifier});
          }
        }
        // Reports that the pass has ended; the value is true even when no request matched.
        if (completion) completion(true);
      });
}

void NewsNotifications::removeDisconnectAndInactiveWeeklyRequests(std::function<void(bool)> completion) {
  env_.center->getPendingRequests(
      [weak = weak_from_this(), completion = std::move(completion)](std::vector<PendingNotice> requests) {
        if (const std::shared_ptr<NewsNotifications> self = weak.lock()) {
          self->news_scheduler_->removeDisconnectAndInactiveWeeklyRequests(requests, completion);
        }
      });
}

}  // namespace brevanto::desktop
