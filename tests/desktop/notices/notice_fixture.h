// The surroundings of the notice makers in their tests: an application-group defaults domain
// in a private folder, switches the test sets, a recorded log, a clock the test moves, and a
// notification center whose completions run only when the test lets the main loop turn
// (never inside the call), whose notices are shown once their 1 s trigger has passed, and
// whose next adds can be made to fail.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/notifications/user_notification_center.h"
#include "desktop/settings/app_settings.h"
#include "foundation/defaults_store.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace brevanto_test {

using brevanto::desktop::DeliveredNotification;
using brevanto::desktop::NotificationCategory;
using brevanto::desktop::NotificationRequest;
using brevanto::desktop::PendingNotification;

class FakeNoticeCenter : public brevanto::desktop::UserNotificationCenter {
 public:
  explicit FakeNoticeCenter(std::function<double()> now) : now_(std::move(now)) {}

  void setDelegate(std::weak_ptr<brevanto::desktop::UserNotificationCenterDelegate>) override {}
  void add(NotificationRequest request, std::function<void(const std::optional<std::string>&)> completion) override {
    ++adds;
    std::optional<std::string> error;
    if (failAdds > 0) {
      --failAdds;
      error = "The notification server refused the request";
    } else {
      std::erase_if(pending_, [&](const PendingNotification& p) { return p.request.identifier == request.identifier; });
      pending_.push_back(PendingNotification{request, now_() + request.trigger.timeInterval});
    }
    Later([completion = std::move(completion), error] {
      if (completion) completion(error);
    });
  }
  void getPendingNotificationRequests(std::function<void(std::vector<PendingNotification>)> completion) override {
    Later([this, completion = std::move(completion)] { completion(pending_); });
  }
  void removePendingNotificationRequests(const std::vector<std::string>& identifiers) override {
    std::erase_if(pending_, [&](const PendingNotification& p) { return Holds(identifiers, p.request.identifier); });
  }
  void removeAllPendingNotificationRequests() override { pending_.clear(); }
  void getDeliveredNotifications(std::function<void(std::vector<DeliveredNotification>)> completion) override {
    Later([this, completion = std::move(completion)] { completion(delivered_); });
  }
  void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override {
    std::erase_if(delivered_, [&](const DeliveredNotification& d) { return Holds(identifiers, d.request.identifier); });
  }
  void removeAllDeliveredNotifications() override { delivered_.clear(); }
  void setNotificationCategories(std::vector<NotificationCategory> categories) override {
    categories_ = std::move(categories);
    ++categoryWrites;
  }
  void getNotificationCategories(std::function<void(std::vector<NotificationCategory>)> completion) override {
    Later([this, completion = std::move(completion)] { completion(categories_); });
  }
  brevanto::desktop::NotificationAuthorizationStatus authorizationStatus() override {
    return brevanto::desktop::NotificationAuthorizationStatus::authorized;
  }
  void requestAuthorization(std::function<void(bool)> completion) override { completion(true); }
  void deliverLegacyNotification(const std::string&, const std::string&) override {}
  void removeAllDeliveredLegacyNotifications() override {}

  // Runs the completions that wait, and those they cause; bounded.
  void Turn() {
    for (int i = 0; i < 1000 && !queue_.empty(); ++i) {
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      job();
    }
  }
  // Shows the requests whose trigger has passed; an earlier notice with the same
  // identifier is replaced.
  void Fire() {
    std::vector<PendingNotification> due;
    for (const PendingNotification& p : pending_) {
      if (p.fireDate <= now_()) due.push_back(p);
    }
    for (const PendingNotification& p : due) {
      removePendingNotificationRequests({p.request.identifier});
      removeDeliveredNotifications({p.request.identifier});
      delivered_.push_back(DeliveredNotification{p.request, now_()});
      shownEver.push_back(p.request);
    }
  }
  // The user closes the notice.
  void CloseByUser(const std::string& identifier) { removeDeliveredNotifications({identifier}); }

  const std::vector<PendingNotification>& pending() const { return pending_; }
  const std::vector<DeliveredNotification>& delivered() const { return delivered_; }
  const std::vector<NotificationCategory>& categories() const { return categories_; }
  void setCategories(std::vector<NotificationCategory> categories) { categories_ = std::move(categories); }

  // The next `failAdds` adds are refused.
  int failAdds = 0;
  int adds = 0;
  int categoryWrites = 0;
  // Every notice shown, in order.
  std::vector<NotificationRequest> shownEver;

 private:
  static bool Holds(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }
  void Later(std::function<void()> job) { queue_.push_back(std::move(job)); }

  std::function<double()> now_;
  std::deque<std::function<void()>> queue_;
  std::vector<PendingNotification> pending_;
  std::vector<DeliveredNotification> delivered_;
  std::vector<NotificationCategory> categories_;
};

class NoticeFixture : public ::testing::Test {
 protected:
  // 16 December 2026 12:00 UTC, a Wednesday; the local zone is UTC+3.
  static constexpr double kNoon = 1797422400;

  NoticeFixture() : zone_("<+03>-3") {
    settings.hasPasPeerDiscoveredAlerts = true;
    settings.hasPasIncomingPairingRequestAlerts = true;
    settings.hasStreamSaveAlerts = true;
    settings.hasStarlinkAlerts = true;
  }

  std::shared_ptr<foundation::DefaultsStore> OpenGroup() {
    return std::make_shared<foundation::DefaultsStore>(dir_.File("group"), "group.com.quindlevar.Brevanto");
  }
  std::function<std::optional<brevanto::desktop::AppSettings>()> Settings() {
    return [this]() -> std::optional<brevanto::desktop::AppSettings> {
      if (!settingsPresent) return std::nullopt;
      return settings;
    };
  }
  std::function<double()> Clock() {
    return [this] { return now; };
  }
  std::function<void(const std::string&)> Log() {
    return [this](const std::string& line) { log.push_back(line); };
  }
  bool Logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  // Lets the main loop turn, the 1 s triggers pass and the loop turn again.
  void Settle() {
    center->Turn();
    now += 1;
    center->Fire();
    center->Turn();
  }

  TempDir dir_;
  ScopedTimeZone zone_;
  brevanto::desktop::AppSettings settings;
  bool settingsPresent = true;
  double now = kNoon;
  std::vector<std::string> log;
  std::shared_ptr<FakeNoticeCenter> center = std::make_shared<FakeNoticeCenter>([this] { return now; });
  std::shared_ptr<foundation::DefaultsStore> group = OpenGroup();
};

}  // namespace brevanto_test
