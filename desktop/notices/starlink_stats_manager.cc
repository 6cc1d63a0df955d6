/*
 * Reduces each adapter report to one decision: post the dish notice, withdraw it or leave things
 * alone. adapterDataDidUpdate runs evaluateDishAlerts over the adapters that have stats, which
 * records their active alerts in activeAlerts_. Only after the whole report is read does it call
 * postDishNotification or removeDishNotification. currentNotificationId_ marks a notice as
 * present, and lastNotificationTimestamp_ spaces out the posts. The process-wide instance is
 * installed from outside and guarded by its own mutex; the object's fields have no lock.
 */
#include "desktop/notices/starlink_stats_manager.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "desktop/notices/notice_texts.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

constexpr char kViewDetailsTitle[] = "View Details";
constexpr char kTitle[] = "Error reported by your Starlink connection";
constexpr char kBody[] =
    "Your Starlink connection has reported an error that may affect connectivity. Tap for details.";
constexpr char kLinkKey[] = "link";
constexpr char kAlertsKey[] = "alerts";
constexpr char kValueKey[] = "value";
constexpr char kShowToUserKey[] = "show_to_user";

constexpr char kNewAlert[] = "⚠️ NEW Starlink Alert for adapter ";
constexpr char kAdded[] = "Added notification = ";
constexpr char kStarlinkAddFailed[] = "Error showing Starlink notification: ";
constexpr char kRemoved[] = "Removed Starlink notification";

std::mutex& SharedStarlinkManagerMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<StarlinkStatsManager>& SharedStarlinkManager() {
  static std::shared_ptr<StarlinkStatsManager> manager;
  return manager;
}

double SystemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A query value with everything but the unreserved characters percent-encoded.
std::string QueryValue(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // A plain char may be signed, and a negative value would give a negative index into kHex. As a
    // byte, 0xC3 gives the indexes 12 and 3, so "%C3".
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

// The member `key` of an object; null when it is missing or `value` is no object.
const Json::Value* Member(const Json::Value& value, const char* key) {
  return value.isObject() ? value.find(key, key + std::strlen(key)) : nullptr;
}

}  // namespace

std::shared_ptr<StarlinkStatsManager> StarlinkStatsManager::create(Environment environment) {
  auto manager = std::shared_ptr<StarlinkStatsManager>(new StarlinkStatsManager(std::move(environment)));
  manager->RegisterCategory();
  return manager;
}

std::shared_ptr<StarlinkStatsManager> StarlinkStatsManager::shared() {
  std::lock_guard<std::mutex> lock(SharedStarlinkManagerMutex());
  return SharedStarlinkManager();
}

void StarlinkStatsManager::installShared(std::shared_ptr<StarlinkStatsManager> manager) {
  std::lock_guard<std::mutex> lock(SharedStarlinkManagerMutex());
  SharedStarlinkManager() = std::move(manager);
}

StarlinkStatsManager::StarlinkStatsManager(Environment environment)
    : appSettings_(std::move(environment.appSettings)),
      center_(std::move(environment.center)),
      webBase_(std::move(environment.webBase)),
      now_(environment.now ? std::move(environment.now) : SystemNow),
      log_(environment.log ? std::move(environment.log)
                           : [](const std::string& line) { foundation::SystemLog::write(line); }),
      print_(environment.print ? std::move(environment.print) : [](const std::string& line) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
      }) {}

NotificationCategory StarlinkStatsManager::category() {
  NotificationCategory category;
  category.identifier = kCategory;
  category.actions.push_back(NotificationAction{kViewDetailsAction, noticeText(kViewDetailsTitle)});
  category.customDismissAction = true;
  return category;
}

void StarlinkStatsManager::RegisterCategory() {
  if (!center_) return;
  // The registered categories are read first and passed back with the new one, so that setting the
  // list does not leave them out. If the identifier is already there, nothing is written.
  center_->getNotificationCategories([center = center_](std::vector<NotificationCategory> categories) {
    const NotificationCategory dish = category();
    for (const NotificationCategory& registered : categories) {
      if (registered.identifier == dish.identifier) return;
    }
    categories.push_back(dish);
    center->setNotificationCategories(categories);
  });
}

std::string StarlinkStatsManager::adapterLink(const std::string& webBase, const std::string& adapterID,
                                              const std::string& isp) {
  // Without the encoding, an "&" in a value would start a new parameter: isp "A&B" becomes
  // "isp=A%26B".
  return webBase + kAdapterPath + "?adapterID=" + QueryValue(adapterID) + "&isp=" + QueryValue(isp);
}

bool StarlinkStatsManager::AlertsOn() const {
  const std::optional<AppSettings> settings = appSettings_ ? appSettings_() : std::nullopt;
  return settings && settings->hasStarlinkAlerts;
}

void StarlinkStatsManager::adapterDataDidUpdate(const std::vector<client::AdapterData>& adapterData) {
  // The whole report decides, so that one dish without alerts does not withdraw another
  // dish's notice.
  const client::AdapterData* wanting = nullptr;
  bool evaluated = false;
  bool anyActive = false;
  for (const client::AdapterData& adapter : adapterData) {
    // A dish without stats is skipped and keeps its earlier activeAlerts_ entry. If every adapter
    // is skipped, evaluated stays false and the notice is left alone.
    if (!adapter.ispStats || adapter.ispStats->empty()) continue;
    const std::optional<bool> wanted = evaluateDishAlerts(adapter, *adapter.ispStats);
    // Alerts are switched off: the report ends here, and a notice already posted stays.
    if (!wanted) return;
    evaluated = true;
    if (!activeAlerts_[adapter.adapterID].empty()) anyActive = true;
    // The first dish that wants a notice supplies its link. The pointer refers into adapterData,
    // so it is valid only during this call.
    if (*wanted && !wanting) wanting = &adapter;
  }
  if (wanting) {
    const double now = now_();
    // With a post at 10000, a report at 13599 is held back (3599 < 3600) and one at 13600 passes.
    // Withdrawing a notice does not clear the timestamp, so an alert that comes and goes cannot
    // post more often.
    if (lastNotificationTimestamp_ && now - *lastNotificationTimestamp_ < minimumAlertInterval_) return;
    if (currentNotificationId_) return;
    log_(kNewAlert + wanting->adapterID);
    postDishNotification(wanting->adapterID, wanting->isp);
    lastNotificationTimestamp_ = now;
  } else if (evaluated && !anyActive) {
    // An active alert not meant for the user posts nothing but still blocks the withdrawal, since
    // anyActive counts it.
    removeDishNotification();
  }
}

std::optional<bool> StarlinkStatsManager::evaluateDishAlerts(const client::AdapterData& adapter,
                                                             const Json::Value& ispStats) {
  if (!AlertsOn()) return std::nullopt;
  std::vector<std::string> active;
  bool wanted = false;
  const Json::Value* alerts = Member(ispStats, kAlertsKey);
  if (alerts && alerts->isObject()) {
    for (auto member = alerts->begin(); member != alerts->end(); ++member) {
      const Json::Value& alert = *member;
      if (!alert.isObject()) continue;
      const Json::Value* value = Member(alert, kValueKey);
      const Json::Value* showToUser = Member(alert, kShowToUserKey);
      // Both members must be real booleans: a value of 1, or a missing show_to_user, makes the
      // alert count as neither active nor wanted.
      if (!value || !value->isBool() || !value->asBool() || !showToUser || !showToUser->isBool()) continue;
      active.push_back(member.name());
      if (showToUser->asBool()) wanted = true;
    }
  }
  // Stored even when empty, which is how alerts that have ended disappear from the record.
  activeAlerts_[adapter.adapterID] = std::move(active);
  return wanted;
}

void StarlinkStatsManager::postDishNotification(const std::string& adapterID, const std::string& isp) {
  NotificationRequest request;
  request.identifier = kNotificationId;
  request.trigger = NotificationTrigger::interval(1);
  request.content.title = noticeText(kTitle);
  request.content.body = noticeText(kBody);
  request.content.categoryIdentifier = kCategory;
  request.content.sound = true;
  request.content.userInfo = Json::Value(Json::objectValue);
  request.content.userInfo[kLinkKey] = adapterLink(webBase_, adapterID, isp);
  // Set before the add is answered, so a report arriving in between sees a notice as present.
  currentNotificationId_ = kNotificationId;
  if (!center_) return;
  center_->add(request, [request, log = log_, print = print_](const std::optional<std::string>& error) {
    print(kAdded + request.description());
    if (error) log(kStarlinkAddFailed + *error);
  });
}

void StarlinkStatsManager::removeDishNotification() {
  // Reports without active alerts may come one after another; this keeps them from asking the
  // center and logging a removal each time.
  if (!currentNotificationId_) return;
  if (center_) {
    // The notice may still be waiting for its trigger or already be shown, so it is removed from
    // both lists.
    center_->removePendingNotificationRequests({kNotificationId});
    center_->removeDeliveredNotifications({kNotificationId});
  }
  currentNotificationId_.reset();
  log_(kRemoved);
}

}  // namespace brevanto::desktop
