// The commands that the page posts on the "brevanto" channel: {"cmd": name, "data": value}.
#include <json/reader.h>
#include <json/writer.h>

#include <memory>

#include "desktop/ui/brevanto_webview.h"
#include "desktop/ui/notification_names.h"
#include "desktop/ui/prompts.h"
#include "desktop/ui/ui_message_type.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

// The restart goes ahead when the extension's state has not come within this time.
constexpr int64_t kRestartFallbackMs = 2000;

void Log(const std::string& line) { foundation::SystemLog::write(line); }

// A null object posts an empty text, as for kShowPopover; otherwise observers get one line of
// JSON, such as {"isFloating":true}.
void Post(const char* name, const Json::Value& object = Json::Value()) {
  std::string text;
  if (!object.isNull()) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    text = Json::writeString(builder, object);
  }
  foundation::NotificationCenter::Default().Post(name, text);
}

Json::Value Single(const char* key, const Json::Value& value) {
  Json::Value object(Json::objectValue);
  object[key] = value;
  return object;
}

// True when `value` is an object whose members are all of `type`.
bool IsObjectOf(const Json::Value& value, Json::ValueType type) {
  // An empty object passes, since it has no member of another type; callers therefore still need a
  // default for the member they read.
  if (!value.isObject()) return false;
  for (const std::string& key : value.getMemberNames()) {
    if (value[key].type() != type) return false;
  }
  return true;
}

std::optional<std::string> TextMember(const Json::Value& object, const char* key) {
  // The object test comes first because JsonCpp does not allow a key lookup on a string, number or
  // array. A missing member reads as null and so gives nullopt, the same as one of the wrong type.
  if (!object.isObject() || !object[key].isString()) return std::nullopt;
  return object[key].asString();
}

// Turns a command's data back into text, because Prompts takes its prompt as JSON text and parses
// it itself.
std::string WriteFragment(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// The text with its percent-encoding removed; nullopt when the encoding is invalid.
std::optional<std::string> RemovePercentEncoding(const std::string& text) {
  // GLib returns null for a broken escape such as "%zz", and also for an encoded zero byte.
  gchar* decoded = g_uri_unescape_string(text.c_str(), nullptr);
  if (!decoded) return std::nullopt;
  std::string result = decoded;
  g_free(decoded);
  // Valid escapes can still decode to bytes that are not UTF-8: "a%20b" gives "a b", but "%FF" is
  // turned down here.
  if (!g_utf8_validate(result.data(), static_cast<gssize>(result.size()), nullptr)) return std::nullopt;
  return result;
}

// Runs the job once after the delay, on the given runner or else on a GLib timeout. The delay must
// not be negative, since the timeout takes an unsigned count.
void RunAfter(DelayedRunner* runner, int64_t delay_ms, std::function<void()> job) {
  if (runner) {
    runner->runAfter(delay_ms, std::move(job));
    return;
  }
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay_ms),
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Ends the timeout after its first run; GLib then calls the destroy notify, which deletes
        // the heap copy of the job.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// Checks the message's shape, then picks the command by name. A body that is not UTF-8 or not JSON
// is logged; a message without a text "cmd", or with a name that no branch knows, is dropped
// silently.
void BrevantoWebview::handleScriptMessage(const std::string& body) {
  if (!g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr)) {
    logTrail("Unable to convert to message data. " + body);
    return;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value message;
  std::string error;
  if (!reader->parse(body.data(), body.data() + body.size(), &message, &error)) {
    logTrail("Unable to serialize script message " + error);
    return;
  }
  // The object test must come before the lookup of "cmd", which JsonCpp does not allow on an array
  // or a plain value.
  if (!message.isObject() || message.empty() || !message["cmd"].isString()) return;
  const std::string cmd = message["cmd"].asString();
  const Json::Value data = message.isMember("data") ? message["data"] : Json::Value();
  // `data` is the value as sent, while `object` is null unless that value is an object. Looking up
  // a key in a const null value gives null, so branches can read members of `object` without a
  // further test.
  const Json::Value object = data.isObject() ? data : Json::Value();

  if (cmd == "generateLogs") {
    // One member that is not text makes both fields empty, but the logs are still asked for.
    const bool texts = IsObjectOf(data, Json::stringValue);
    const std::string email = texts ? data.get("email", "").asString() : "";
    const std::string text = texts ? data.get("message", "").asString() : "";
    // The strings are captured by value because `data` ends with this call; the delegate is read
    // when the job runs, so one that has been cleared by then is skipped.
    later([email, text](BrevantoWebview& self) {
      if (self.gen_logs_delegate_) self.gen_logs_delegate_->sendLogsToExtension(email, text);
    });
  } else if (cmd == "showAlertPopup") {
    if (object.isNull()) return;
    // With no usable window the prompt is dropped; for a confirm prompt this is settled before
    // hang tracking is paused, so the pause is not left without a dialog to end it.
    GtkWindow* window = keyWindow();
    if (prompts_delegate_ && window) Prompts::showAlert(window, WriteFragment(object), services_.crash_reporter);
  } else if (cmd == "showConfirmPopup") {
    if (object.isNull()) return;
    GtkWindow* window = keyWindow();
    if (!prompts_delegate_ || !window) return;
    // Resumed by the shell when it sends the answer.
    if (services_.crash_reporter) services_.crash_reporter->pauseAppHangTracking();
    Prompts::showConfirm(window, WriteFragment(object), prompts_delegate_);
  } else if (cmd == "dashboardHasState") {
    Log("[LAUNCH-HOLD] dashboard reported first state");
    // Set before the post, so an observer that reads the flag already sees it true.
    dashboard_has_state_ = true;
    Post(notification::kDashboardHasState);
  } else if (cmd == "getPlatformFlags") {
    is_webview_ready_ = true;
    showPage();
    // Messages held back until now go out before the platform flags.
    flushPendingMessages();
    sendPlatformFlags();
  } else if (cmd == "signIn") {
    // The password is not sent over the page's own WebSocket, whose listener nobody checks:
    // the client layer's connection takes it. Neither it nor the address is logged.
    if (object["username"].isString() && object["password"].isString() && services_.facade) {
      services_.facade->signIn(object["username"].asString(), object["password"].asString());
    }
  } else if (cmd == "getHelperRemovalCommand") {
    Log("getHelperRemovalCommand: this system has no former helper to remove");
  } else if (cmd == "windowOpenExternal") {
    if (!object.isNull()) windowOpenExternal(object);
  } else if (cmd == "showUi") {
    Post(notification::kShowPopover);
  } else if (cmd == "showNotification" || cmd == "hideNotification" || cmd == "clearNotifications" ||
             cmd == "showDisconnectNotification" || cmd == "getPendingNotifications" ||
             cmd == "cancelDisconnectNotifications") {
    // These get `data` and not `object`, so a value that is not an object also reaches the
    // handler.
    if (services_.notification_commands) services_.notification_commands->handleCommand(cmd, data);
  } else if (cmd == "getPermissionList") {
    Post(notification::kWebviewIsReady);
    later([](BrevantoWebview& self) {
      if (self.services_.permissions) self.services_.permissions->collectPermissionList();
    });
    sendNewsAndEvents();
  } else if (cmd == "runPermission") {
    if (object.isNull()) return;
    // A missing or non-text id becomes an empty string, which matches neither branch below, so the
    // command does nothing.
    const std::string permission = TextMember(object, "permissionId").value_or("");
    if (permission == "vpn" || permission == "systemExtension") {
      Log("Webview uses system extension!");
      if (!services_.facade) return;
      // The choice of the system extension is passed on before the permission result is asked for.
      services_.facade->setUseSystemExtension(true);
      // The result may come after the view is gone, so the callback holds the view weakly and
      // looks up the permissions service again when it runs.
      services_.facade->reportVpnPermissionResult([owner = weakSelf()](bool granted, const std::string& error) {
        std::shared_ptr<BrevantoWebview*> self = owner.lock();
        if (self && (*self)->services_.permissions) (*self)->services_.permissions->handleVpnPermissionResult(granted, error);
      });
    } else if (permission == "push") {
      if (services_.permissions) services_.permissions->requestPushPermission();
    }
  } else if (cmd == "terminate") {
    if (services_.shell) services_.shell->terminate();
  } else if (cmd == "clearSettings") {
    clearSettings();
  } else if (cmd == "startSpeedTest" || cmd == "startStreamTest") {
    // The guid is optional here: without one the facade is still called, with nullopt.
    const std::optional<std::string> guid = TextMember(object, "guid");
    if (!services_.facade) return;
    if (cmd == "startSpeedTest") {
      services_.facade->startSpeedTest(guid);
    } else {
      services_.facade->startStreamTest(guid);
    }
  } else if (cmd == "openSystemSettings") {
    Log("openSystemSettings: this system has no settings pane for the tunnel extension");
  } else if (cmd == "restartService") {
    restartService();
  } else if (cmd == "isLoggingIn") {
    // One member that is not a boolean drops the whole command. With {"isLoggingIn":true} the post
    // carries {"keepPopoverOpen":true}.
    if (!IsObjectOf(data, Json::booleanValue)) return;
    Post(notification::kKeepPopoverOpen, Single("keepPopoverOpen", data.get("isLoggingIn", Json::Value())));
  } else if (cmd == "logInfo") {
    const std::optional<std::string> entry = TextMember(object, "entry");
    if (!entry) return;
    // The entry arrives percent-encoded; one that does not decode to UTF-8 is logged as "nil". The
    // entries of logError are logged as they come.
    logTrail(RemovePercentEncoding(*entry).value_or("nil"));
  } else if (cmd == "logError") {
    const std::optional<std::string> entry = TextMember(object, "entry");
    const std::optional<std::string> exception = TextMember(object, "exception");
    // Both texts are required, so an entry without its exception is not logged at all.
    if (!entry || !exception) return;
    logTrail(*entry);
    logTrail(*exception);
  } else if (cmd == "setWindowLocation") {
    // Only a JSON boolean counts; 1 or "true" leaves the window where it is.
    if (!object.isObject() || !object["isFloating"].isBool()) return;
    Post(notification::kSetWindowLocation, Single("isFloating", object["isFloating"]));
  } else if (cmd == "doUIHostCrash") {
    if (services_.crash_reporter) services_.crash_reporter->captureError("AppError.intentionalCrash");
  }
}

void BrevantoWebview::sendPlatformFlags() {
  // Without a settings service the page is told that the window is not floating.
  const bool detached = services_.settings && services_.settings->isDetached();
  sendMessage(UiMessageType::setWindowLocation, Single("isFloating", detached), false);
  sendMessage(UiMessageType::supportSystemColorPreference, Single("isSupported", true), false);
  // No former privileged helper and no macOS 15 extension pane exist here.
  sendMessage(UiMessageType::hasOldHelperInstalled, Single("isInstalled", false), false);
  sendMessage(UiMessageType::systemExtensionMac15, Single("isMac15", false), false);
}

void BrevantoWebview::windowOpenExternal(const Json::Value& data) {
  const std::string url = TextMember(data, "url").value_or("");
  // GLib accepts only absolute URIs here, so an empty or missing url and one without a scheme,
  // such as "example.com", end the command.
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return;
  const Json::Value& args = data["args"];
  // Only a real boolean true chooses the sign-in path; a text "true" or a missing "args" goes on
  // to the plain link below.
  if (args.isObject() && args.get("useAuth", false).isBool() && args.get("useAuth", false).asBool()) {
    Post(notification::kKeepPopoverOpen, Single("keepPopoverOpen", true));
    if (services_.sign_in) services_.sign_in->startBrowserSignIn(url, TextMember(args, "signIn"));
    return;
  }
  char* scheme = g_uri_parse_scheme(url.c_str());
  const std::string name = scheme ? scheme : "";
  g_free(scheme);
  if (name != "http" && name != "https") {
    Log("windowOpenExternal: refused to open a " + name + " link");
    return;
  }
  openInDefaultBrowser(url);
}

// Restarts the service unless the extension is reported as disabled. The state check and a timer
// race for the same handler, so a check that never answers cannot hold up the restart.
void BrevantoWebview::restartService() {
  logTrail("Restarting service..");
  // Shared by the copies of the handler, so that the first call settles the matter for both. A
  // state that comes after 300 ms wins and the timer's call at 2000 ms returns at once; a state
  // after 2500 ms is ignored.
  auto decided = std::make_shared<bool>(false);
  auto handler = [decided, owner = weakSelf()](bool enabled) {
    if (*decided) return;
    *decided = true;
    std::shared_ptr<BrevantoWebview*> self = owner.lock();
    if (!self) return;
    BrevantoWebview& host = **self;
    if (enabled) {
      if (host.services_.permissions) host.services_.permissions->restart();
      return;
    }
    // Recorded on the view as well as sent to the page, so the fact outlasts this one message.
    host.system_extension_was_disabled_ = true;
    host.sendMessage(UiMessageType::systemExtensionDisabled, Single("disabled", true), false);
    host.logTrail(
        "restartService: system extension disabled; surfacing enable-extension pane instead of re-adding VPN profile");
  };
  if (services_.facade) services_.facade->checkSystemExtensionState(handler);
  // Started even without a facade; the timer is then the only caller, and the restart goes ahead
  // after 2000 ms.
  RunAfter(services_.delayed, kRestartFallbackMs, [handler] { handler(true); });
}

void BrevantoWebview::clearSettings() {
  if (!services_.shell) return;
  // The log size check is stopped before the wipe begins, ahead of the log removal in the success
  // callback.
  services_.shell->stopLogSizeCheckTimer();
  // Both callbacks hold the view weakly, since the wipe may end after the view is gone; in that
  // case neither does anything.
  services_.shell->clearSettings(
      [owner = weakSelf()] {
        std::shared_ptr<BrevantoWebview*> self = owner.lock();
        if (!self) return;
        ShellServices* shell = (*self)->services_.shell;
        shell->removeSecurityContainerLogs();
        Log("Inside redirectLogToDocuments!");
        shell->removeSecurityContainerLogs();
        shell->redirectLogToDocuments("Container");
      },
      [owner = weakSelf()](const std::string& title, const std::string& message) {
        std::shared_ptr<BrevantoWebview*> self = owner.lock();
        if (!self) return;
        BrevantoWebview& host = **self;
        Json::Value prompt(Json::objectValue);
        prompt["title"] = title;
        prompt["msg"] = message;
        // Looked up when the failure arrives and not when the wipe began, because the window may
        // have changed or closed in between.
        GtkWindow* window = host.keyWindow();
        if (host.prompts_delegate_ && window) {
          Prompts::showAlert(window, WriteFragment(prompt), host.services_.crash_reporter);
        }
      });
}

// The window to put prompts on: the view's own when it is visible, else the application's active
// one, else null, which callers must test for.
GtkWindow* BrevantoWebview::keyWindow() const {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view_));
  if (GTK_IS_WINDOW(toplevel) && gtk_widget_get_visible(toplevel)) return GTK_WINDOW(toplevel);
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* active = nullptr;
  for (GList* item = windows; item && !active; item = item->next) {
    if (gtk_window_is_active(GTK_WINDOW(item->data))) active = GTK_WINDOW(item->data);
  }
  // Frees only the list; the windows in it are not the caller's to release.
  g_list_free(windows);
  return active;
}

}  // namespace brevanto::desktop
