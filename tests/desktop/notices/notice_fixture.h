// The surroundings of the notice makers in their tests: an application-group defaults domain
// in a private folder, switches the test sets, a recorded log, a fixed time zone, and the
// desktop's notification center on a private session bus with a notification server of the
// test's own, its timers on a clock the test moves. The center is wrapped so that a test can
// make its next adds fail and see every notice that reached the server.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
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
#include "tests/desktop/notifications/test_notification_server.h"
#include "support/temp_dir.h"

namespace brevanto_test {

using brevanto::desktop::DeliveredNotification;
using brevanto::desktop::NotificationCategory;
using brevanto::desktop::NotificationRequest;
using brevanto::desktop::PendingNotification;

class ServerBackedCenter : public brevanto::desktop::UserNotificationCenter {
 public:
  ServerBackedCenter(std::shared_ptr<UserNotificationCenter> inner, TestNotificationServer* server,
                     std::unique_ptr<FakeNotificationClock> clock)
      : clock_(std::move(clock)), inner_(std::move(inner)), server_(server), serverBase_(server->notified().size()) {}

  void setDelegate(std::weak_ptr<brevanto::desktop::UserNotificationCenterDelegate> delegate) override {
    inner_->setDelegate(std::move(delegate));
  }
  void add(NotificationRequest request, std::function<void(const std::optional<std::string>&)> completion) override {
    ++adds;
    if (failAdds > 0) {
      // Refused as the center refuses: the completion comes later, with an error.
      --failAdds;
      auto* job = new std::function<void()>([completion = std::move(completion)] {
        if (completion) completion(std::string("The notification server refused the request"));
      });
      g_idle_add(
          [](gpointer data) -> gboolean {
            auto* refused = static_cast<std::function<void()>*>(data);
            (*refused)();
            delete refused;
            return G_SOURCE_REMOVE;
          },
          job);
      return;
    }
    inner_->add(std::move(request), std::move(completion));
  }
  void getPendingNotificationRequests(std::function<void(std::vector<PendingNotification>)> completion) override {
    inner_->getPendingNotificationRequests(std::move(completion));
  }
  void removePendingNotificationRequests(const std::vector<std::string>& identifiers) override {
    inner_->removePendingNotificationRequests(identifiers);
  }
  void removeAllPendingNotificationRequests() override { inner_->removeAllPendingNotificationRequests(); }
  void getDeliveredNotifications(std::function<void(std::vector<DeliveredNotification>)> completion) override {
    inner_->getDeliveredNotifications(std::move(completion));
  }
  void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override {
    inner_->removeDeliveredNotifications(identifiers);
  }
  void removeAllDeliveredNotifications() override { inner_->removeAllDeliveredNotifications(); }
  void setNotificationCategories(std::vector<NotificationCategory> categories) override {
    ++categoryWrites;
    inner_->setNotificationCategories(std::move(categories));
  }
  void addNotificationCategory(NotificationCategory category) override {
    ++categoryWrites;
    inner_->addNotificationCategory(std::move(category));
  }
  void getNotificationCategories(std::function<void(std::vector<NotificationCategory>)> completion) override {
    inner_->getNotificationCategories(std::move(completion));
  }
  brevanto::desktop::NotificationAuthorizationStatus authorizationStatus() override {
    return inner_->authorizationStatus();
  }
  void requestAuthorization(std::function<void(bool)> completion) override {
    inner_->requestAuthorization(std::move(completion));
  }
  void deliverLegacyNotification(const std::string& title, const std::string& body) override {
    inner_->deliverLegacyNotification(title, body);
  }
  void removeAllDeliveredLegacyNotifications() override { inner_->removeAllDeliveredLegacyNotifications(); }

  // Runs the main loop's work that is ready (completions and what they cause); bounded.
  static void Turn() {
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }
  // Moves the clock to `now` (at least 1 s on, so that the 1 s triggers pass) and waits
  // until every notice that fired has reached the server.
  void Fire(double now) {
    Turn();
    const std::vector<PendingNotification> pending = Pending();
    const double to = std::max(now, clock_->now() + 1);
    std::vector<PendingNotification> due;
    for (const PendingNotification& p : pending) {
      if (p.fireDate <= to) due.push_back(p);
    }
    std::stable_sort(due.begin(), due.end(), [](const PendingNotification& a, const PendingNotification& b) {
      return a.fireDate < b.fireDate;
    });
    clock_->advance(to - clock_->now());
    for (const PendingNotification& p : due) shownEver.push_back(p.request);
    const size_t wanted = serverBase_ + shownEver.size();
    EXPECT_TRUE(RunContextUntil(nullptr, [&] { return server_->notified().size() >= wanted; }))
        << "the server saw " << server_->notified().size() << " notices, not " << wanted;
    Turn();
  }
  // The user closes the last notice shown with `identifier`.
  void CloseByUser(const std::string& identifier) {
    const std::vector<TestNotificationServer::Notice> notified = server_->notified();
    for (size_t k = shownEver.size(); k-- > 0;) {
      if (shownEver[k].identifier != identifier) continue;
      server_->closeByUser(notified.at(serverBase_ + k).id);
      EXPECT_TRUE(RunContextUntil(nullptr, [&] {
        for (const DeliveredNotification& d : Delivered()) {
          if (d.request.identifier == identifier) return false;
        }
        return true;
      }));
      return;
    }
    ADD_FAILURE() << "no notice " << identifier << " was shown";
  }
  std::vector<PendingNotification> Pending() {
    std::optional<std::vector<PendingNotification>> got;
    inner_->getPendingNotificationRequests([&](std::vector<PendingNotification> list) { got = std::move(list); });
    EXPECT_TRUE(RunContextUntil(nullptr, [&] { return got.has_value(); }));
    return got.value_or(std::vector<PendingNotification>());
  }
  std::vector<DeliveredNotification> Delivered() {
    std::optional<std::vector<DeliveredNotification>> got;
    inner_->getDeliveredNotifications([&](std::vector<DeliveredNotification> list) { got = std::move(list); });
    EXPECT_TRUE(RunContextUntil(nullptr, [&] { return got.has_value(); }));
    return got.value_or(std::vector<DeliveredNotification>());
  }
  std::vector<NotificationCategory> Categories() {
    std::optional<std::vector<NotificationCategory>> got;
    inner_->getNotificationCategories([&](std::vector<NotificationCategory> list) { got = std::move(list); });
    EXPECT_TRUE(RunContextUntil(nullptr, [&] { return got.has_value(); }));
    return got.value_or(std::vector<NotificationCategory>());
  }
  // What the server received for the k-th notice shown through this center.
  TestNotificationServer::Notice ServerNotice(size_t k) const { return server_->notified().at(serverBase_ + k); }

  // The next `failAdds` adds are refused.
  int failAdds = 0;
  int adds = 0;
  int categoryWrites = 0;
  // Every notice shown, in order.
  std::vector<NotificationRequest> shownEver;

 private:
  // The clock outlives the center, which cancels its timers when it ends.
  std::unique_ptr<FakeNotificationClock> clock_;
  std::shared_ptr<UserNotificationCenter> inner_;
  TestNotificationServer* server_;
  size_t serverBase_;
};

class NoticeFixture : public ::testing::Test {
 protected:
  // 16 December 2026 12:00 UTC, a Wednesday; the local zone is UTC+3.
  static constexpr double kNoon = 1797422400;

  NoticeFixture() : zone_("<+03>-3") {
    if (!bus_.ok() || !server_.ok()) {
      ADD_FAILURE() << "no private session bus with a notification server: " << bus_.reason();
    }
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
  // A fresh center on the test's server, its clock at `now`.
  std::shared_ptr<ServerBackedCenter> MakeCenter() {
    auto clock = std::make_unique<FakeNotificationClock>(now);
    brevanto::desktop::UserNotificationCenter::Environment environment;
    environment.busAddress = bus_.address();
    environment.clock = clock.get();
    environment.log = [](const std::string&) {};
    return std::make_shared<ServerBackedCenter>(brevanto::desktop::UserNotificationCenter::create(environment),
                                                &server_, std::move(clock));
  }
  // Lets the main loop turn, the 1 s triggers pass and the notices reach the server.
  void Settle() {
    now += 1;
    center->Fire(now);
  }
  TestNotificationServer& server() { return server_; }

  TempDir dir_;
  ScopedTimeZone zone_;
  PrivateSessionBus bus_;
  TestNotificationServer server_{bus_.address()};
  brevanto::desktop::AppSettings settings;
  bool settingsPresent = true;
  double now = kNoon;
  std::vector<std::string> log;
  std::shared_ptr<ServerBackedCenter> center = MakeCenter();
  std::shared_ptr<foundation::DefaultsStore> group = OpenGroup();
};

}  // namespace brevanto_test
