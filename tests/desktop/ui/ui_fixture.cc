#include "desktop/ui/ui_fixture.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>

#include "desktop/ui/display_session.h"
#include "desktop/ui/gtk_test_support.h"
#include "desktop/ui/notification_names.h"
#include "foundation/notification_center.h"

namespace brevanto_test {
namespace {

std::string Guid(const std::optional<std::string>& guid) { return guid ? "guid=" + *guid : "no guid"; }

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Draws the pages without compositing, and stops the session when the program's tests end.
class DisplayEnvironment : public ::testing::Environment {
 public:
  // The tests judge what the pages do, not how they are drawn. Under Xvfb the compositing
  // path renders through software GL, which took a third of the web processes' processor
  // time. The web processes take the setting from the environment they start with.
  void SetUp() override { setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1); }
  void TearDown() override { DisplaySession::Stop(); }
};
const auto* const kDisplayEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

}  // namespace

brevanto::desktop::UiServices RecordingServices::services() {
  brevanto::desktop::UiServices s;
  s.facade = this;
  s.permissions = this;
  s.sign_in = this;
  s.notification_commands = this;
  s.settings = this;
  s.crash_reporter = this;
  s.shell = this;
  s.delayed = this;
  return s;
}

void RecordingServices::setUseSystemExtension(bool use) {
  calls.push_back(std::string("setUseSystemExtension ") + (use ? "true" : "false"));
}
void RecordingServices::signIn(const std::string& username, const std::string& password) {
  calls.push_back("signIn " + username);
  passwords.push_back(password);
}
void RecordingServices::reportVpnPermissionResult(std::function<void(bool, const std::string&)> done) {
  calls.push_back("reportVpnPermissionResult");
  permission_answers.push_back(std::move(done));
}
void RecordingServices::checkSystemExtensionState(std::function<void(bool)> done) {
  calls.push_back("checkSystemExtensionState");
  extension_state_answers.push_back(std::move(done));
}
void RecordingServices::startSpeedTest(const std::optional<std::string>& guid) {
  calls.push_back("startSpeedTest " + Guid(guid));
}
void RecordingServices::startStreamTest(const std::optional<std::string>& guid) {
  calls.push_back("startStreamTest " + Guid(guid));
}
void RecordingServices::handleVpnPermissionResult(bool granted, const std::string& error) {
  calls.push_back(std::string("handleVpnPermissionResult ") + (granted ? "true" : "false") + " " + error);
}
void RecordingServices::requestPushPermission() { calls.push_back("requestPushPermission"); }
void RecordingServices::collectPermissionList() { calls.push_back("collectPermissionList"); }
void RecordingServices::restart() { calls.push_back("restart"); }
void RecordingServices::applicationDidBecomeActive() { calls.push_back("applicationDidBecomeActive"); }
void RecordingServices::extensionStateUpdated(const std::string& object) {
  calls.push_back("extensionStateUpdated " + object);
}
void RecordingServices::startBrowserSignIn(const std::string& url, const std::optional<std::string>& sign_in) {
  calls.push_back("startBrowserSignIn " + url + " " + (sign_in ? *sign_in : "(none)"));
}
void RecordingServices::handleCommand(const std::string& command, const Json::Value& data) {
  calls.push_back("notification " + command + " " + Compact(data));
}
void RecordingServices::captureError(const std::string& description) { calls.push_back("captureError " + description); }
void RecordingServices::pauseAppHangTracking() { calls.push_back("pauseAppHangTracking"); }
void RecordingServices::resumeAppHangTracking() { calls.push_back("resumeAppHangTracking"); }
void RecordingServices::terminate() { calls.push_back("terminate"); }
void RecordingServices::stopLogSizeCheckTimer() { calls.push_back("stopLogSizeCheckTimer"); }
void RecordingServices::clearSettings(std::function<void()> cleared,
                                      std::function<void(const std::string&, const std::string&)> failed) {
  calls.push_back("clearSettings");
  clear_cleared = std::move(cleared);
  clear_failed = std::move(failed);
}
void RecordingServices::removeSecurityContainerLogs() { calls.push_back("removeSecurityContainerLogs"); }
void RecordingServices::redirectLogToDocuments(const std::string& filename) {
  calls.push_back("redirectLogToDocuments " + filename);
}
void RecordingServices::sendLogsToExtension(const std::string& email, const std::string& message) {
  calls.push_back("sendLogsToExtension email=" + email + " message=" + message);
}
void RecordingServices::sendUiMessageOnMain(const std::string& type, const Json::Value& data) {
  calls.push_back("sendUiMessageOnMain " + type + " " + Compact(data));
}
void RecordingServices::runAfter(int64_t delay_ms, std::function<void()> job) {
  calls.push_back("runAfter " + std::to_string(delay_ms));
  delayed_jobs.emplace_back(delay_ms, std::move(job));
}

bool RecordingServices::Called(const std::string& line) const {
  for (const std::string& call : calls) {
    if (call == line) return true;
  }
  return false;
}

void UiHostTest::SetUp() {
  if (!DisplaySession::Get()) GTEST_SKIP() << "needs a display: " << DisplaySession::reason();
  dir_ = std::make_unique<TempDir>();
  const char* names[] = {brevanto::desktop::notification::kShowPopover,
                         brevanto::desktop::notification::kDetachWindow,
                         brevanto::desktop::notification::kKeepPopoverOpen,
                         brevanto::desktop::notification::kSetWindowLocation,
                         brevanto::desktop::notification::kWebviewIsReady,
                         brevanto::desktop::notification::kDashboardHasState};
  for (const char* name : names) {
    observer_tokens_.push_back(foundation::NotificationCenter::Default().AddObserver(
        name, [this](const std::string& n, const std::string& object) { posted_.emplace_back(n, object); }));
  }
  brevanto::desktop::BrevantoWebview::Options options;
  options.resource_dir = DESKTOP_UI_TEST_PAGE_DIR;
  options.website_data_dir = dir_->File("web");
  // The test page announces itself only when a test has it do so.
  options.page_start_timeout_ms = 600000;
  host_ = std::make_unique<brevanto::desktop::BrevantoWebview>(options, services_.services());
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
  gtk_container_add(GTK_CONTAINER(window_), host_->widget());
  gtk_widget_show_all(window_);
}

void UiHostTest::TearDown() {
  for (uint64_t token : observer_tokens_) foundation::NotificationCenter::Default().RemoveObserver(token);
  observer_tokens_.clear();
  if (window_) {
    gtk_container_remove(GTK_CONTAINER(window_), host_->widget());
    gtk_widget_destroy(window_);
    window_ = nullptr;
  }
  host_.reset();
  // Leftover dialogs of a test go with it.
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data)) gtk_widget_destroy(GTK_WIDGET(item->data));
  }
  g_list_free(windows);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // The test's folder goes once the network process has written what it keeps there.
  EXPECT_TRUE(WaitForWebKitNetworkProcesses()) << "a WebKit network process still runs";
  dir_.reset();
}

bool UiHostTest::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the context now and then so that the deadline is seen while nothing happens.
  const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = false;
  while (!(held = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return held;
}

std::optional<std::string> UiHostTest::Eval(const std::string& script) {
  struct Result {
    bool done = false;
    std::optional<std::string> json;
  } result;
  webkit_web_view_evaluate_javascript(
      host_->view(), script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* async, gpointer data) {
        auto* result = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), async, &error);
        if (value) {
          gchar* json = jsc_value_to_json(value, 0);
          result->json = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        }
        g_clear_error(&error);
        result->done = true;
      },
      &result);
  EXPECT_TRUE(PumpUntil([&] { return result.done; })) << "no answer to " << script;
  return result.json;
}

void UiHostTest::UseResources(const std::string& resource_dir, int page_start_timeout_ms) {
  gtk_container_remove(GTK_CONTAINER(window_), host_->widget());
  host_.reset();
  brevanto::desktop::BrevantoWebview::Options options;
  options.resource_dir = resource_dir;
  options.website_data_dir = dir_->File("web");
  options.page_start_timeout_ms = page_start_timeout_ms;
  host_ = std::make_unique<brevanto::desktop::BrevantoWebview>(options, services_.services());
  gtk_container_add(GTK_CONTAINER(window_), host_->widget());
  gtk_widget_show_all(window_);
}

void UiHostTest::LoadPage() {
  host_->loadWebview();
  ASSERT_TRUE(PumpUntil([&] { return host_->webviewDidLoad() && !webkit_web_view_is_loading(host_->view()); }));
  ASSERT_EQ(Eval("typeof window.__nativeDispatch"), "\"function\"");
}

void UiHostTest::PostFromPage(const std::string& body, bool as_text) {
  Json::Value text(body);
  const std::string argument = as_text ? Compact(text) : body;
  ASSERT_TRUE(Eval("window.webkit.messageHandlers.brevanto.postMessage(" + argument + "); 'sent'")) << body;
}

Json::Value UiHostTest::Received() {
  std::optional<std::string> text = Eval("JSON.stringify(window.__log)");
  Json::Value outer;
  Json::Value log;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!text || !reader->parse(text->data(), text->data() + text->size(), &outer, nullptr) || !outer.isString()) {
    return Json::Value(Json::arrayValue);
  }
  const std::string inner = outer.asString();
  reader->parse(inner.data(), inner.data() + inner.size(), &log, nullptr);
  return log;
}

bool UiHostTest::WaitForReceived(size_t count) {
  return PumpUntil([&] {
    std::optional<std::string> length = Eval("String(window.__log.length)");
    return length && *length == "\"" + std::to_string(count) + "\"";
  });
}

bool UiHostTest::WasPosted(const std::string& name, const std::string& object) const {
  for (const auto& [n, o] : posted_) {
    if (n == name && o == object) return true;
  }
  return false;
}

bool UiHostTest::WaitForCall(const std::string& line) {
  return PumpUntil([&] { return services_.Called(line); });
}

}  // namespace brevanto_test

// Memory that the toolkit's libraries keep for the life of the process is not ours to free:
// font caches, the script engine's heap, and what shared libraries allocate in their
// constructors (GLib's first quark table, replaced and kept readable for lock-free readers
// once it fills). GLib has no frame pointers, so allocation stacks are taken the slow way
// to reach the constructor's frame, seven frames below the allocation. The slow way costs
// per frame and the toolkit's allocations sit deep: 16 frames (of 30) still reach the
// constructor's, for about a fifth less of the test program's processor time.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:_dl_init\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=16"; }
