#ifndef TESTS_DESKTOP_NOTIFICATIONS_CENTER_FIXTURE_H_
#define TESTS_DESKTOP_NOTIFICATIONS_CENTER_FIXTURE_H_

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/notifications/test_notification_server.h"
#include "desktop/notifications/user_notification_center.h"
#include "foundation/defaults_store.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace brevanto_test {

// Friday 27 December 2024, 14:05:40 in the fixture's time zone (CET).
inline constexpr double kNotificationEpoch = 1735304740;
inline constexpr char kNotificationTimeZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Records the responses that reach the delegate.
class RecordingNotificationDelegate : public brevanto::desktop::UserNotificationCenterDelegate {
 public:
  void didReceive(const brevanto::desktop::NotificationResponse& response) override { responses.push_back(response); }
  std::vector<brevanto::desktop::NotificationResponse> responses;
};

// A notification center under test on the test thread's own GLib context, with a private
// session bus, the test's notification server, a fake clock in a fixed time zone and a
// defaults domain in a private folder.
class NotificationCenterFixture : public ::testing::Test {
 protected:
  // The capabilities the server lists.
  virtual std::vector<std::string> Capabilities() { return TestNotificationServer::DefaultCapabilities(); }

  void SetUp() override {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    bus_ = std::make_unique<PrivateSessionBus>();
    if (!bus_->ok()) GTEST_SKIP() << bus_->reason();
    server_ = std::make_unique<TestNotificationServer>(bus_->address(), Capabilities());
    ASSERT_TRUE(server_->ok());
    store_ = std::make_shared<foundation::DefaultsStore>(dir_.path(), "notifications");
    StartCenter();
  }

  void TearDown() override {
    StopCenter();
    server_.reset();
    bus_.reset();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void StartCenter() {
    brevanto::desktop::UserNotificationCenter::Environment environment;
    environment.busAddress = bus_->address();
    environment.pendingStore = store_;
    environment.appDefaults = store_;
    environment.clock = &clock_;
    environment.desktopEntry = "brevanto-test";
    environment.log = [this](const std::string& line) { logs_.push_back(line); };
    center_ = brevanto::desktop::UserNotificationCenter::create(environment);
    center_->setDelegate(delegate_);
  }

  // Ends the center and lets the answers it was still waiting for arrive.
  void StopCenter() {
    center_.reset();
    for (int i = 0; i < 1000 && g_main_context_iteration(context_, FALSE); ++i) {
    }
  }

  bool Until(const std::function<bool()>& done) { return RunContextUntil(context_, done); }

  // Runs the center's completions that are due.
  void Settle() {
    for (int i = 0; i < 1000 && g_main_context_iteration(context_, FALSE); ++i) {
    }
  }

  // The id that the server gave the last notice with this summary, once it was shown.
  uint32_t ShownId(const std::string& summary) {
    uint32_t id = 0;
    Until([&] {
      id = server_->lastWithSummary(summary).id;
      return id != 0;
    });
    return id;
  }

  std::vector<brevanto::desktop::PendingNotification> Pending() {
    std::vector<brevanto::desktop::PendingNotification> list;
    bool done = false;
    center_->getPendingNotificationRequests([&](std::vector<brevanto::desktop::PendingNotification> got) {
      list = std::move(got);
      done = true;
    });
    EXPECT_TRUE(Until([&] { return done; }));
    return list;
  }

  std::vector<brevanto::desktop::DeliveredNotification> Delivered() {
    std::vector<brevanto::desktop::DeliveredNotification> list;
    bool done = false;
    center_->getDeliveredNotifications([&](std::vector<brevanto::desktop::DeliveredNotification> got) {
      list = std::move(got);
      done = true;
    });
    EXPECT_TRUE(Until([&] { return done; }));
    return list;
  }

  // Adds a request and waits for the center's answer; the error text, empty on success.
  std::string Add(brevanto::desktop::NotificationRequest request) {
    std::optional<std::string> error;
    bool done = false;
    center_->add(std::move(request), [&](const std::optional<std::string>& result) {
      error = result;
      done = true;
    });
    EXPECT_TRUE(Until([&] { return done; }));
    return error.value_or("");
  }

  ScopedTimeZone zone_{kNotificationTimeZone};
  FakeNotificationClock clock_{kNotificationEpoch};
  TempDir dir_;
  GMainContext* context_ = nullptr;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<TestNotificationServer> server_;
  std::shared_ptr<foundation::DefaultsStore> store_;
  std::shared_ptr<RecordingNotificationDelegate> delegate_ = std::make_shared<RecordingNotificationDelegate>();
  std::shared_ptr<brevanto::desktop::UserNotificationCenter> center_;
  std::vector<std::string> logs_;
};

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_NOTIFICATIONS_CENTER_FIXTURE_H_
