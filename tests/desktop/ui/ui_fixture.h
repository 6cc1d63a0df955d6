#ifndef TESTS_DESKTOP_UI_UI_FIXTURE_H_
#define TESTS_DESKTOP_UI_UI_FIXTURE_H_

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <json/value.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/brevanto_webview.h"
#include "desktop/ui/ui_services.h"
#include "support/temp_dir.h"

namespace brevanto_test {

// Every service of the host in one recorder: each call is kept as a line such as
// "startSpeedTest guid=abc"; the facade's answers are held until the test releases them.
class RecordingServices : public brevanto::desktop::UiFacade,
                          public brevanto::desktop::PermissionsFlow,
                          public brevanto::desktop::SignInService,
                          public brevanto::desktop::NotificationCommands,
                          public brevanto::desktop::UiSettings,
                          public brevanto::desktop::CrashReporter,
                          public brevanto::desktop::ShellServices,
                          public brevanto::desktop::GenerateLogsDelegate,
                          public brevanto::desktop::PromptsDelegate,
                          public brevanto::desktop::DelayedRunner {
 public:
  brevanto::desktop::UiServices services();

  void setUseSystemExtension(bool use) override;
  void reportVpnPermissionResult(std::function<void(bool, const std::string&)> done) override;
  void checkSystemExtensionState(std::function<void(bool)> done) override;
  void startSpeedTest(const std::optional<std::string>& guid) override;
  void startStreamTest(const std::optional<std::string>& guid) override;
  // Recorded without the password, which is kept apart.
  void signIn(const std::string& username, const std::string& password) override;
  void handleVpnPermissionResult(bool granted, const std::string& error) override;
  void requestPushPermission() override;
  void collectPermissionList() override;
  void restart() override;
  void applicationDidBecomeActive() override;
  void extensionStateUpdated(const std::string& object) override;
  void startBrowserSignIn(const std::string& url, const std::optional<std::string>& sign_in) override;
  void handleCommand(const std::string& command, const Json::Value& data) override;
  bool isDetached() override { return detached; }
  std::optional<std::string> newsEvents() override { return news; }
  void recordBreadcrumb(const std::string& message) override { breadcrumbs.push_back(message); }
  void captureError(const std::string& description) override;
  void pauseAppHangTracking() override;
  void resumeAppHangTracking() override;
  void terminate() override;
  void stopLogSizeCheckTimer() override;
  void clearSettings(std::function<void()> cleared,
                     std::function<void(const std::string&, const std::string&)> failed) override;
  void removeSecurityContainerLogs() override;
  void redirectLogToDocuments(const std::string& filename) override;
  void sendLogsToExtension(const std::string& email, const std::string& message) override;
  void sendUiMessageOnMain(const std::string& type, const Json::Value& data) override;
  void runAfter(int64_t delay_ms, std::function<void()> job) override;

  bool Called(const std::string& line) const;

  std::vector<std::string> calls;
  std::vector<std::string> passwords;
  std::vector<std::string> breadcrumbs;
  bool detached = false;
  std::optional<std::string> news;
  // Answers that the test gives later.
  std::vector<std::function<void(bool, const std::string&)>> permission_answers;
  std::vector<std::function<void(bool)>> extension_state_answers;
  std::vector<std::pair<int64_t, std::function<void()>>> delayed_jobs;
  std::function<void()> clear_cleared;
  std::function<void(const std::string&, const std::string&)> clear_failed;
};

// A host with the test page in a shown window, on the test program's own display.
class UiHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs GLib's default context until `done` holds (at most `timeout`); true when it held.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Evaluates `script` in the page; the result as JSON text (the script should give a
  // string, a number or a Bool), nullopt when it failed.
  std::optional<std::string> Eval(const std::string& script);
  // Replaces the host with one over the page of `resource_dir` (in place of the test page).
  void UseResources(const std::string& resource_dir, int page_start_timeout_ms = 15000);
  // Loads the page and waits for it.
  void LoadPage();
  // The page posts `body` (a text, or a JSON value posted as an object when `as_text` is false).
  void PostFromPage(const std::string& body, bool as_text = true);
  // The envelopes the page received so far.
  Json::Value Received();
  // Waits until the page has received `count` envelopes.
  bool WaitForReceived(size_t count);
  // Notifications posted on the default center (name, object) since the test began.
  std::vector<std::pair<std::string, std::string>> Posted() const { return posted_; }
  bool WasPosted(const std::string& name, const std::string& object) const;
  // Waits until a line of the given text was recorded by the services.
  bool WaitForCall(const std::string& line);

  std::unique_ptr<TempDir> dir_;
  RecordingServices services_;
  std::unique_ptr<brevanto::desktop::BrevantoWebview> host_;
  GtkWidget* window_ = nullptr;
  std::vector<uint64_t> observer_tokens_;
  std::vector<std::pair<std::string, std::string>> posted_;
};

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_UI_UI_FIXTURE_H_
