/*
 * Picks the feed items to hand to a notice sink, using an archive of suppressed ids to hold back
 * those already dealt with. A pass through schedule prunes the archive, asks the center for its
 * pending requests so that those of vanished items can be swept, then filters the feed against the
 * archive. Pruning and sweeping go through updateSuppressedIds, which decodes, edits and encodes
 * within one store update, while saveSuppressedIds overwrites the whole value. schedule itself
 * adds no id, so an item stays a candidate until its id is recorded through one of these two.
 */
#include "desktop/news/news_event_notification_scheduler.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include "desktop/news/news_event.h"
#include "foundation/defaults_store.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

// Searched for in request identifiers, while the mark below is searched for in links; either may
// stand anywhere in the text.
constexpr char kDisconnectMark[] = "disconnect";
constexpr char kInactiveWeeklyMark[] = "weeklyNotification-inactive";

double SchedulerNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

NewsEventNotificationScheduler::NewsEventNotificationScheduler(std::string key, Environment environment)
    : suppressedEventIdKey(std::move(key)), env_(std::move(environment)) {
  if (!env_.now) env_.now = SchedulerNow;
  if (!env_.log) env_.log = [](const std::string& line) { foundation::SystemLog::write(line); };
}

// The digits are checked before the conversion because strtoll alone skips leading blanks and
// stops quietly at a letter. "-42" gives -42, while "", "+", " 42" and "12a" give nullopt.
std::optional<int64_t> NewsEventNotificationScheduler::readDecimal(const std::string& text) {
  size_t digits = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) digits = 1;
  if (digits == text.size()) return std::nullopt;
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
  // would otherwise reject a good number. "9223372036854775808", one above the largest value, ends
  // in nullopt.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
  return static_cast<int64_t>(value);
}

// In "news.42.x" the dots are at 4 and 7, so substr(5, 2) gives "42". "news." gives an empty text
// rather than nullopt, which readDecimal then refuses.
std::optional<std::string> NewsEventNotificationScheduler::idPart(const std::string& identifier) {
  const size_t first = identifier.find('.');
  if (first == std::string::npos) return std::nullopt;
  const size_t second = identifier.find('.', first + 1);
  return identifier.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

bool NewsEventNotificationScheduler::isSuppressed(const SuppressedIds& ids, int64_t id) {
  for (const SuppressedEntry& entry : ids) {
    if (entry.count(id)) return true;
  }
  return false;
}

// Reads all or nothing: one element that is no object, one name that is no decimal id or one date
// that is no string rejects the whole archive. A null value counts as an empty archive and is not
// logged.
std::optional<SuppressedIds> NewsEventNotificationScheduler::Decode(const Json::Value& stored) const {
  if (stored.isNull()) return SuppressedIds();
  bool readable = stored.isArray();
  SuppressedIds ids;
  if (readable) {
    for (const Json::Value& object : stored) {
      if (!object.isObject()) {
        readable = false;
        break;
      }
      SuppressedEntry entry;
      for (auto member = object.begin(); member != object.end() && readable; ++member) {
        const std::optional<int64_t> id = readDecimal(member.name());
        if (!id || !member->isString()) {
          readable = false;
        } else {
          entry[*id] = member->asString();
        }
      }
      if (!readable) break;
      ids.push_back(std::move(entry));
    }
  }
  if (!readable) {
    Log("Cannot unarchive suppressed news ids");
    return std::nullopt;
  }
  return ids;
}

Json::Value NewsEventNotificationScheduler::Encode(const SuppressedIds& ids) {
  Json::Value list(Json::arrayValue);
  for (const SuppressedEntry& entry : ids) {
    Json::Value object(Json::objectValue);
    for (const auto& [id, startDate] : entry) object[std::to_string(id)] = startDate;
    list.append(std::move(object));
  }
  return list;
}

SuppressedIds NewsEventNotificationScheduler::loadSuppressedIds() const {
  return Decode(env_.standardDefaults->get(suppressedEventIdKey)).value_or(SuppressedIds());
}

bool NewsEventNotificationScheduler::saveSuppressedIds(const SuppressedIds& ids) {
  if (env_.standardDefaults->set(suppressedEventIdKey, Encode(ids))) return true;
  Log("Could not archive suppressed news ids");
  return false;
}

// An archive that does not read is taken as empty here, so the update replaces it with whatever
// `change` leaves in the list.
bool NewsEventNotificationScheduler::updateSuppressedIds(const std::function<void(SuppressedIds& ids)>& change) {
  const bool stored = env_.standardDefaults->update(suppressedEventIdKey, [&](Json::Value& value) {
    SuppressedIds ids = Decode(value).value_or(SuppressedIds());
    change(ids);
    value = Encode(ids);
  });
  if (!stored) Log("Could not archive suppressed news ids");
  return stored;
}

void NewsEventNotificationScheduler::pruneSuppressedIds() {
  const double now = env_.now();
  updateSuppressedIds([now](SuppressedIds& ids) {
    SuppressedIds kept;
    for (SuppressedEntry& entry : ids) {
      if (!entry.empty()) {
        // The entry is judged by the date of its lowest id. With now at 10000000, a start of
        // 4000000 is 6000000 seconds back, over the limit of 5184000, and is dropped; a start of
        // 5000000 stays. Empty entries and dates that do not parse are kept.
        const std::optional<double> start = date(entry.begin()->second);
        if (start && now - *start > kSuppressionSeconds) continue;
      }
      kept.push_back(std::move(entry));
    }
    ids = std::move(kept);
  });
}

void NewsEventNotificationScheduler::removeCancelledRequests(const std::vector<PendingNotice>& requests,
                                                             const std::vector<NewsEvent>& events) {
  std::set<std::string> current;
  for (const NewsEvent& event : events) current.insert(std::to_string(event.id));
  for (const PendingNotice& request : requests) {
    const std::optional<std::string> part = idPart(request.identifier);
    // Ids are compared as text, and a request without an id part counts as cancelled too.
    if (part && current.count(*part)) continue;
    Log("Removing cancelled notification " + request.title);
    env_.center->removePendingRequests({request.identifier});
    const std::optional<int64_t> id = part ? readDecimal(*part) : std::nullopt;
    // Without a numeric id there is no archive entry to clear, but the request is already removed.
    if (!id) continue;
    updateSuppressedIds([id = *id](SuppressedIds& ids) {
      SuppressedIds kept;
      for (SuppressedEntry& entry : ids) {
        entry.erase(id);
        // An entry left without ids is dropped, so the archive does not fill up with empty
        // objects.
        if (!entry.empty()) kept.push_back(std::move(entry));
      }
      ids = std::move(kept);
    });
  }
}

std::optional<double> NewsEventNotificationScheduler::date(const std::string& fromStartDate) {
  return parseNewsDate(fromStartDate);
}

std::optional<CalendarMinute> NewsEventNotificationScheduler::triggerComponents(double date) {
  return localMinuteOf(date);
}

void NewsEventNotificationScheduler::removeDisconnectAndInactiveWeeklyRequests(
    const std::vector<PendingNotice>& requests, const std::function<void(bool)>& completion) {
  std::vector<std::string> identifiers;
  for (const PendingNotice& request : requests) {
    if (request.identifier.find(kDisconnectMark) != std::string::npos ||
        (request.link && request.link->find(kInactiveWeeklyMark) != std::string::npos)) {
      identifiers.push_back(request.identifier);
    }
  }
  env_.center->removePendingRequests(identifiers);
  // Reports true once the removal has been requested, even when no request matched.
  if (completion) completion(true);
}

void NewsEventNotificationScheduler::schedule(const Json::Value& events,
                                              std::weak_ptr<NewsNotificationSink> notifications) {
  pruneSuppressedIds();
  std::vector<NewsEvent> items;
  if (events.isArray()) {
    for (const Json::Value& object : events) items.push_back(NewsEvent::fromServer(object));
  }
  // The center may answer after this pass has ended, so the callback owns a copy of the items and
  // holds the scheduler weakly; if the scheduler is gone, the sweep is skipped.
  env_.center->getPendingRequests([weak = weak_from_this(), items](std::vector<PendingNotice> requests) {
    if (const std::shared_ptr<NewsEventNotificationScheduler> self = weak.lock()) {
      self->removeCancelledRequests(requests, items);
    }
  });

  // These pointers refer into `items`, which must not be changed or moved from while they are in
  // use.
  std::vector<const NewsEvent*> candidates;
  for (const NewsEvent& item : items) {
    if (!item.message.showLocalNotification) continue;
    if (isSuppressed(loadSuppressedIds(), item.id)) continue;
    candidates.push_back(&item);
  }
  if (candidates.empty()) {
    Log("All relevant news notifications have already been scheduled.");
    return;
  }
  std::vector<const NewsEvent*> dated;
  std::vector<const NewsEvent*> undated;
  for (const NewsEvent* item : candidates) (item->startDate.empty() ? undated : dated).push_back(item);
  for (const NewsEvent* item : dated) {
    if (const std::shared_ptr<NewsNotificationSink> sink = notifications.lock()) sink->scheduleNewsNotification(*item);
  }
  // Only the first undated item goes out in a pass, so several show-at-once notices do not appear
  // together. The others are not recorded here and can be picked by a later pass.
  if (!undated.empty()) {
    if (const std::shared_ptr<NewsNotificationSink> sink = notifications.lock()) {
      sink->scheduleNewsNotification(*undated.front());
    }
  }
}

}  // namespace brevanto::desktop
