/*
 * Shows the application's page in a WebKitGTK view, held in a GtkStack whose other child is a
 * label saying why the page cannot be shown. Messages to the page become JSON and wait in a queue
 * until is_webview_ready_ is set, then run as a script; messages from the page arrive as strings
 * on one script channel and are passed on only when the view's address lies in the ui folder.
 * Notifications from the rest of the process drive loading, reloading, showing and hiding, and are
 * moved to the thread that built the object. Deferred jobs and script completions hold a weak
 * reference to self_, so they do nothing once the object is gone. Construction and destruction
 * therefore belong on the GTK thread.
 */
#include "desktop/ui/brevanto_webview.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "desktop/shell/url_scheme.h"
#include "desktop/ui/notification_names.h"
#include "desktop/ui/ui_message_type.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"

#ifndef BREVANTO_INSTALL_DATADIR
// Used when the build defines no data directory; the resources are then looked for in
// /usr/local/share/brevanto.
#define BREVANTO_INSTALL_DATADIR "/usr/local/share"
#endif

namespace brevanto::desktop {
namespace {

// The signal detail, the registration and the unregistration must all use this one name. The page
// reaches it as window.webkit.messageHandlers.brevanto.
constexpr char kChannel[] = "brevanto";
// The drag strip: the top 90 pixels of the window, less 50 at the left and 70 at the right.
constexpr double kDragStripHeight = 90;
constexpr double kDragStripLeft = 50;
constexpr double kDragStripRight = 70;
// Pointer moves closer together than this (GDK event time) are not looked at.
constexpr uint32_t kMoveIntervalMs = 100;
constexpr char kPageChild[] = "page";
constexpr char kProblemChild[] = "problem";
constexpr char kProblemLogPrefix[] = "The application's page cannot be shown: ";

void Log(const std::string& line) { foundation::SystemLog::write(line); }
// The application's "Control Center" log channel.
void ControlCenterLog(const std::string& line) { foundation::SystemLog::write("[Control Center] " + line); }

// Resolves symbolic links and dot segments in whatever part of the path exists, so a missing file
// is still comparable. When that fails the path comes back unchanged. The ui folder and each
// address tested against it both pass through here, otherwise a link or a ".." could make the
// prefix test in isInsideUiFolder answer wrongly.
std::string Canonical(const std::string& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path : canonical.string();
}

// Empty when the text has no valid scheme; callers then treat it as neither a web address nor a
// file.
std::string SchemeOf(const std::string& uri) {
  char* scheme = g_uri_parse_scheme(uri.c_str());
  std::string text = scheme ? scheme : "";
  g_free(scheme);
  return text;
}

bool IsWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

std::string WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Gives nullopt for malformed text and drops the parser's error message. Well-formed text of
// another shape, such as a number or an array, is returned, so a caller that needs an object must
// test for one.
std::optional<Json::Value> ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return std::nullopt;
  return value;
}

std::string BoolText(bool value) { return value ? "true" : "false"; }

// Travels through WebKit's callback as its data pointer: evaluate() allocates it and the callback
// deletes it, whether or not the owner still exists.
struct Evaluation {
  std::weak_ptr<BrevantoWebview*> owner;
  std::function<void(JSCValue*, const GError*)> done;
};

}  // namespace

// The environment variable counts only when it holds an absolute path; an empty or relative value
// falls through to the installed location.
std::string BrevantoWebview::defaultResourceDir() {
  // A build that is not installed names its resources (the page and the icons) here.
  if (const char* folder = std::getenv(kResourceDirVariable); folder && folder[0] == '/') return folder;
  return std::string(BREVANTO_INSTALL_DATADIR) + "/brevanto";
}

std::string BrevantoWebview::defaultWebsiteDataDir() {
  return std::string(g_get_user_state_dir()) + "/brevanto-app/web";
}

// Builds the widgets and connects every signal but loads nothing; the page is first loaded by
// loadWebview(). The constructing thread is recorded as the GTK thread, and onGtkThread() compares
// against it from then on.
BrevantoWebview::BrevantoWebview(Options options, UiServices services)
    : options_(std::move(options)),
      services_(services),
      ui_folder_(Canonical(options_.resource_dir + "/ui")),
      gtk_thread_(g_thread_self()),
      self_(std::make_shared<BrevantoWebview*>(this)) {
  const std::string data_dir =
      options_.website_data_dir.empty() ? defaultWebsiteDataDir() : options_.website_data_dir;
  // Website data is kept on disk under data_dir, with the cache in a folder inside it. The context
  // holds its own reference to the manager, as the view does to the context, so the local
  // references are dropped once each has been handed over.
  WebKitWebsiteDataManager* data_manager =
      webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                      (data_dir + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  content_manager_ = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content_manager_, nullptr));
  g_object_unref(context);
  // Turns the floating reference into one owned here, so the view outlives its removal from the
  // stack; the destructor gives it back.
  g_object_ref_sink(view_);

  // The window shows the page, or in its place why the page cannot be shown.
  stack_ = GTK_WIDGET(g_object_ref_sink(gtk_stack_new()));
  gtk_widget_set_hexpand(stack_, TRUE);
  gtk_widget_set_vexpand(stack_, TRUE);
  gtk_stack_add_named(GTK_STACK(stack_), GTK_WIDGET(view_), kPageChild);
  problem_label_ = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(problem_label_), TRUE);
  gtk_label_set_justify(GTK_LABEL(problem_label_), GTK_JUSTIFY_CENTER);
  gtk_label_set_selectable(GTK_LABEL(problem_label_), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(problem_label_), 48);
  gtk_widget_set_margin_start(problem_label_, 24);
  gtk_widget_set_margin_end(problem_label_, 24);
  gtk_stack_add_named(GTK_STACK(stack_), problem_label_, kProblemChild);
  // A GtkStack child must itself be visible before it can be chosen, so this comes before the page
  // is selected. It also shows the label, which lets showPageProblem() switch to it later.
  gtk_widget_show_all(stack_);
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), kPageChild);

  // The web view's notifications (all posted on the GTK thread; another thread's post is
  // moved there).
  foundation::NotificationCenter& center = foundation::NotificationCenter::Default();
  // Wraps a handler so that it runs on the GTK thread, and keeps the token for the destructor. The
  // callback holds a plain this, which stays valid only because the observers are removed before
  // anything else is torn down.
  auto observe = [&](const char* name, std::function<void(BrevantoWebview&, const std::string&)> handler) {
    observer_tokens_.push_back(center.AddObserver(
        name, [this, handler = std::move(handler)](const std::string&, const std::string& object) {
          onGtkThread([handler, object](BrevantoWebview& self) { handler(self, object); });
        }));
  };
  observe(notification::kOnHide, [](BrevantoWebview& self, const std::string&) { self.onHide(); });
  observe(notification::kOnShow, [](BrevantoWebview& self, const std::string&) { self.onShow(); });
  observe(notification::kReloadWebview, [](BrevantoWebview& self, const std::string&) { self.reloadWebviewWithForce(); });
  observe(notification::kClearLocalUiState, [](BrevantoWebview& self, const std::string&) { self.clearLocalUiState(); });
  observe(notification::kReadyDaemon, [](BrevantoWebview& self, const std::string&) { self.daemonIsReady(); });
  observe(notification::kUpdateWindowLocation,
          [](BrevantoWebview& self, const std::string& object) { self.updateWindowLocationWithNotification(object); });
  observe(notification::kAuthComplete, [](BrevantoWebview& self, const std::string&) { self.completeAuthSession(); });
  observe(notification::kApplicationDidBecomeActive, [](BrevantoWebview& self, const std::string&) {
    if (self.services_.permissions) self.services_.permissions->applicationDidBecomeActive();
  });
  observe(notification::kExtensionStateUpdated, [](BrevantoWebview& self, const std::string& object) {
    if (self.services_.permissions) self.services_.permissions->extensionStateUpdated(object);
  });

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  // A file page's WebSocket then sends "Origin: file://", which the engine's API admits
  // (without it the origin is "null", which it refuses).
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);

  // The signal is connected before the channel is registered; in the other order a message posted
  // early could be missed.
  g_signal_connect(content_manager_, (std::string("script-message-received::") + kChannel).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                     static_cast<BrevantoWebview*>(self)->scriptMessageReceived(result);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content_manager_, kChannel);
  // Returning TRUE tells WebKit that the decision has been made here. decidePolicy() does so on
  // every path, having called use or ignore first.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     return static_cast<BrevantoWebview*>(self)->decidePolicy(decision, type);
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     static_cast<BrevantoWebview*>(self)->loadChanged(event);
                   }),
                   this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                                  gpointer self) -> gboolean {
                     static_cast<BrevantoWebview*>(self)->loadFailed(event, uri, error);
                     // FALSE leaves WebKit's own handling of the failure in place as well.
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     // A process ended through WebKit's API was ended on purpose, so there is no
                     // problem to show.
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                     static_cast<BrevantoWebview*>(self)->showPageProblem(
                         reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                             ? "its web process ran out of memory and ended"
                             : "its web process ended unexpectedly");
                   }),
                   this);
  // GDK delivers only the event kinds a widget asks for. The two pointer handlers return FALSE, so
  // the page still receives its clicks and moves.
  gtk_widget_add_events(GTK_WIDGET(view_), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                     return static_cast<BrevantoWebview*>(self)->keyPressed(event);
                   }),
                   this);
  g_signal_connect(view_, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
                     static_cast<BrevantoWebview*>(self)->buttonPressed(event);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "motion-notify-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventMotion* event, gpointer self) -> gboolean {
                     static_cast<BrevantoWebview*>(self)->pointerMoved(event);
                     return FALSE;
                   }),
                   this);

  // GTK's prefer-dark setting, read once.
  gboolean dark = FALSE;
  if (GtkSettings* gtk_settings = gtk_settings_get_default()) {
    g_object_get(gtk_settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  }
  // Gives the view a dark ground for the time before the page paints, in place of the default
  // white.
  if (dark) {
    const GdkRGBA background = {0.11, 0.11, 0.12, 1.0};
    webkit_web_view_set_background_color(view_, &background);
  }
}

// The order matters. Observers go first, so that no new work arrives; resetting self_ then disarms
// jobs and scripts already under way. The timer and the signal handlers hold a plain this, so they
// must go before the widgets are destroyed, which can itself emit signals. Last come the
// references taken in the constructor.
BrevantoWebview::~BrevantoWebview() {
  for (uint64_t token : observer_tokens_) foundation::NotificationCenter::Default().RemoveObserver(token);
  self_.reset();
  if (page_start_timer_) g_source_remove(page_start_timer_);
  g_signal_handlers_disconnect_by_data(content_manager_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_manager_, kChannel);
  gtk_widget_destroy(stack_);
  g_object_unref(stack_);
  g_object_unref(view_);
  g_object_unref(content_manager_);
}

// Replaces the page with an explanation and stops the start timer, since the outcome is now known.
// The same problem reported twice is logged once; a different one replaces the text. The label
// stays until showPage() is called.
void BrevantoWebview::showPageProblem(const std::string& problem) {
  if (page_start_timer_) g_source_remove(page_start_timer_);
  page_start_timer_ = 0;
  if (problem == page_problem_) return;
  page_problem_ = problem;
  Log(kProblemLogPrefix + problem);
  const std::string text = "Brevanto cannot show its window: " + problem +
                           ".\n\nInstall Brevanto again, or send its log to support (Options, Generate Logs).";
  gtk_label_set_text(GTK_LABEL(problem_label_), text.c_str());
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), kProblemChild);
}

// Clearing the stored problem does two things: the same problem will be logged and shown again if
// it recurs, and loadChanged() may again start the timer.
void BrevantoWebview::showPage() {
  if (page_start_timer_) g_source_remove(page_start_timer_);
  page_start_timer_ = 0;
  page_problem_.clear();
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), kPageChild);
}

// Gives the page page_start_timeout_ms to set is_webview_ready_ through its own announcement. A
// second call while the timer runs does not extend the wait.
void BrevantoWebview::armPageStart() {
  if (page_start_timer_ || is_webview_ready_) return;
  page_start_timer_ = g_timeout_add(
      static_cast<guint>(options_.page_start_timeout_ms),
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<BrevantoWebview*>(data);
        // The source ends when this callback returns, so its id is forgotten first;
        // showPageProblem() would otherwise try to remove it a second time.
        self->page_start_timer_ = 0;
        if (!self->is_webview_ready_) self->showPageProblem("the page did not start (a script of it failed)");
        return G_SOURCE_REMOVE;
      },
      this);
}

void BrevantoWebview::logTrail(const std::string& line) {
  Log(line);
  if (services_.crash_reporter) services_.crash_reporter->recordBreadcrumb(line);
}

// Runs the job from the main loop, never inside the call. The default priority is above that of
// ordinary idle work, so jobs do not wait behind redrawing, and jobs of equal priority keep their
// order.
void BrevantoWebview::later(std::function<void(BrevantoWebview&)> job) {
  struct Later {
    std::weak_ptr<BrevantoWebview*> owner;
    std::function<void(BrevantoWebview&)> job;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        // The lock shows that the object still exists but does not keep it alive, because the
        // shared pointer owns only the stored address. This holds because the job and the
        // destructor run on the same thread.
        if (std::shared_ptr<BrevantoWebview*> owner = later->owner.lock()) later->job(**owner);
        // GLib calls the delete function given below after this, and also when the source is
        // removed without having run.
        return G_SOURCE_REMOVE;
      },
      new Later{self_, std::move(job)}, +[](gpointer data) { delete static_cast<Later*>(data); });
}

// On the GTK thread the job finishes before this returns; from another thread it is only queued,
// so a caller there cannot count on its effects yet.
void BrevantoWebview::onGtkThread(std::function<void(BrevantoWebview&)> job) {
  if (g_thread_self() == gtk_thread_) {
    job(*this);
  } else {
    later(std::move(job));
  }
}

// ---------------------------------------------------------------------------------------
// Loading and sending

void BrevantoWebview::loadWebview() {
  // Several notifications can ask for a load close together, and webview_did_load_ is not yet set
  // while the first is running.
  if (webkit_web_view_is_loading(view_)) {
    Log("loadWebview: a load is already in flight, not starting another");
    return;
  }
  const std::string page = ui_folder_ + "/index.html";
  // Tested first so that the label can name the absent file instead of giving WebKit's general
  // load error.
  if (!g_file_test(page.c_str(), G_FILE_TEST_IS_REGULAR)) {
    showPageProblem("its page " + page + " is missing");
    return;
  }
  dashboard_has_state_ = false;
  // Escapes characters such as spaces, and gives null for a path that is not absolute. The string
  // is owned here and must be freed.
  gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
  if (!uri) return;
  webkit_web_view_load_uri(view_, uri);
  g_free(uri);
  if (!services_.facade) return;
  // Posts kShowPopover when the permission was not granted. The answer may come after this object
  // is gone, so the weak reference is tested first.
  services_.facade->reportVpnPermissionResult([owner = weakSelf()](bool granted, const std::string&) {
    if (owner.expired() || granted) return;
    foundation::NotificationCenter::Default().Post(notification::kShowPopover);
  });
}

// Wraps a message as an object with "type" and, if there is data, "data"; without data the key is
// left out and not sent as null. Text that is not valid UTF-8 is logged and dropped, and never
// enters the queue.
void BrevantoWebview::sendMessage(const std::string& type, const std::optional<Json::Value>& data,
                                  bool forceImmediate) {
  Json::Value envelope(Json::objectValue);
  envelope["type"] = type;
  if (data) envelope["data"] = *data;
  const std::string json = WriteJson(envelope);
  if (!g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr)) {
    logTrail("Failed to serialize message of type: " + type);
    return;
  }
  sendToPage(json, forceImmediate);
}

// Sends a message that is already JSON. With forceImmediate it skips the queue even if the page is
// not ready, and a failure is not retried. Without it, the message waits for readiness and goes
// back in the queue after a failed evaluation.
void BrevantoWebview::sendToPage(const std::string& json, bool forceImmediate) {
  // Links in a message (a deep link opened by another program) appear in the log without
  // their query, which may carry credentials.
  const std::string logged = UrlScheme::forLog(json);
  logTrail("Sending " + logged + " message to webview (forceImmediate: " + BoolText(forceImmediate) + ")");
  if (!forceImmediate && !is_webview_ready_) {
    logTrail("Webview not ready. Queueing " + logged + ".");
    pending_messages_.push_back(json);
    return;
  }
  // The JSON is placed straight into the script as an argument, where it reads as an object
  // literal; it must therefore be complete and valid.
  evaluate("window.__nativeDispatch(" + json + ");", [this, json, logged, forceImmediate](JSCValue* result,
                                                                                         const GError* error) {
    if (!error) {
      gchar* text = result ? jsc_value_to_string(result) : nullptr;
      logTrail("Response from " + logged + ": " + (text ? text : "nil"));
      g_free(text);
      return;
    }
    const std::string description = error->message ? error->message : "unknown error";
    logTrail("Error sending " + logged + " message: " + description);
    if (services_.crash_reporter) services_.crash_reporter->captureError(description);
    // Goes to the back of the queue and waits for the next flush, so a retried message can reach
    // the page after ones sent later.
    if (!forceImmediate) pending_messages_.push_back(json);
  });
}

// Runs a script in the page's main world and reports from the main loop. The value and the error
// are freed as soon as done returns, so done must copy what it wants to keep. An empty done is
// allowed.
void BrevantoWebview::evaluate(const std::string& script, std::function<void(JSCValue*, const GError*)> done) {
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        // The completion does nothing once the host is gone.
        if (!evaluation->owner.expired() && evaluation->done) evaluation->done(value, error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
      },
      new Evaluation{self_, std::move(done)});
}

void BrevantoWebview::flushPendingMessages() {
  if (!is_webview_ready_) return;
  std::deque<std::string> messages;
  // The queue is emptied before sending, because sendToPage() can append to the same queue;
  // looping over it directly would be unsound while it changes.
  messages.swap(pending_messages_);
  for (const std::string& json : messages) sendToPage(json, false);
}

// Passes the stored news events to the page as parsed JSON under "events". Without a settings
// store, a stored text or well-formed JSON, nothing is sent.
void BrevantoWebview::sendNewsAndEvents() {
  if (!services_.settings) return;
  const std::optional<std::string> text = services_.settings->newsEvents();
  if (!text) return;
  std::optional<Json::Value> events = ParseJson(*text);
  if (!events) return;
  later([events = std::move(*events)](BrevantoWebview& self) {
    Json::Value data(Json::objectValue);
    data["events"] = events;
    self.sendMessage(UiMessageType::setNewsEvents, data, false);
  });
}

// The message is sent from the main loop after the caller has returned. completeAuthSession() uses
// this same path with false when the sign-in is announced as complete.
void BrevantoWebview::authSessionDidChange(bool inProgress) {
  Log("authSession delegate received message " + BoolText(inProgress));
  later([inProgress](BrevantoWebview& self) {
    Json::Value data(Json::objectValue);
    data["externalAuthInProgress"] = inProgress;
    self.sendMessage(UiMessageType::setExternalAuthInProgress, data, false);
  });
}

void BrevantoWebview::completeAuthSession() { authSessionDidChange(false); }

void BrevantoWebview::openNotificationSettings() {
  Log("openNotificationSettings: this system has no notification settings pane to open");
}

// ---------------------------------------------------------------------------------------
// Notifications

void BrevantoWebview::onShow() {
  // For a widget outside a window GTK returns its topmost ancestor, which may be the widget
  // itself, so the result is tested before use.
  if (GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view_)); gtk_widget_is_toplevel(toplevel)) {
    gtk_widget_add_events(toplevel, GDK_POINTER_MOTION_MASK);
  }
  ControlCenterLog("Showing app");
  // Queued messages go out ahead of onShow, so the page sees them in the order they were made. If
  // the page is not ready, onShow joins the queue behind them.
  if (is_webview_ready_ && !pending_messages_.empty()) flushPendingMessages();
  sendMessage(UiMessageType::onShow, std::nullopt, false);
}

void BrevantoWebview::onHide() {
  ControlCenterLog("Hiding app");
  sendMessage(UiMessageType::onHide, std::nullopt, false);
}

// Before a first load there is nothing to reload, so this becomes an ordinary loadWebview().
void BrevantoWebview::reloadWebviewWithForce() {
  if (!webview_did_load_) {
    loadWebview();
    return;
  }
  // Lowered before the reload so that messages sent meanwhile are queued for the new page instead
  // of reaching the old one. Those already queued belonged to the old page and are discarded.
  is_webview_ready_ = false;
  dashboard_has_state_ = false;
  pending_messages_.clear();
  showPage();
  webkit_web_view_reload(view_);
}

// Forced, so it does not wait for the page to announce itself; if the evaluation fails it is not
// tried again.
void BrevantoWebview::clearLocalUiState() { sendToPage(R"({"type":"clearLocalUiState"})", true); }

// A repeated announcement does not reload a page that is already there.
void BrevantoWebview::daemonIsReady() {
  if (!webview_did_load_) loadWebview();
}

void BrevantoWebview::updateWindowLocationWithNotification(const std::string& object) {
  ControlCenterLog("Updating window location");
  std::optional<Json::Value> value = ParseJson(object);
  // The object test comes first because looking up a key in another kind of value is an error in
  // JsonCpp. A missing key reads as null and is refused. So {"isFloating":true} is sent on, while
  // {"isFloating":true,"x":1} is ignored by the loop below.
  if (!value || !value->isObject() || value->empty() || !(*value)["isFloating"].isBool()) return;
  for (const std::string& key : value->getMemberNames()) {
    if (!(*value)[key].isBool()) return;
  }
  const bool floating = (*value)["isFloating"].asBool();
  logTrail("Settings windown location in update window location " + BoolText(floating));
  Json::Value data(Json::objectValue);
  data["isFloating"] = floating;
  sendMessage(UiMessageType::setWindowLocation, data, false);
}

// ---------------------------------------------------------------------------------------
// Navigation

bool BrevantoWebview::isInsideUiFolder(const std::string& uri) const {
  // Tells whether an address is a local file under the ui folder. Parsing keeps the percent
  // escapes, so the path is unescaped exactly once, below; a bad escape gives null and counts as
  // outside.
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return false;
  bool inside = false;
  const char* host = g_uri_get_host(parsed);
  if (g_strcmp0(g_uri_get_scheme(parsed), "file") == 0 && (!host || !*host || g_strcmp0(host, "localhost") == 0)) {
    gchar* path = g_uri_unescape_string(g_uri_get_path(parsed), nullptr);
    if (path && *path == '/') {
      const std::string canonical = Canonical(path);
      // The slash at the end matters. With the folder /opt/app/ui, /opt/app/ui/index.html is
      // inside, while /opt/app/ui-old/index.html and the folder itself are not. A path with ".."
      // has been resolved before it gets here.
      inside = canonical.compare(0, ui_folder_.size() + 1, ui_folder_ + "/") == 0;
    }
    g_free(path);
  }
  g_uri_unref(parsed);
  return inside;
}

// Starts the browser without waiting; the outcome is only logged. The callback uses nothing of
// this object, so it may arrive after its destruction.
void BrevantoWebview::openInDefaultBrowser(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          Log("default browser was successfully opened");
        } else {
          Log(std::string("Could not open the default browser: ") + (error ? error->message : ""));
          g_clear_error(&error);
        }
      },
      nullptr);
}

bool BrevantoWebview::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // A response, as opposed to a navigation about to start. Files have no HTTP status, so anything
  // but http and https is accepted without looking at one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    const std::string scheme = SchemeOf(webkit_uri_response_get_uri(response));
    if (!IsWebScheme(scheme)) {
      webkit_policy_decision_use(decision);
      return true;
    }
    const guint status = webkit_uri_response_get_status_code(response);
    if (status != 200) {
      ControlCenterLog("response.statusCode != 200: " + std::to_string(status));
      webkit_policy_decision_ignore(decision);
      webkit_web_view_reload(view_);
      return true;
    }
    webview_did_load_ = true;
    webkit_policy_decision_use(decision);
    return true;
  }
  // The two remaining kinds, a navigation and a request for a new window, share this decision
  // type, so the cast holds for both.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A frame the page makes itself (about:blank, srcdoc) loads nothing from outside.
  if (isInsideUiFolder(uri) || uri == "about:blank" || uri == "about:srcdoc") {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The page's own files open only in this view: a request for a second window is dropped and
      // does not replace the current page.
      webkit_policy_decision_ignore(decision);
    } else {
      webkit_policy_decision_use(decision);
    }
    return true;
  }
  // Nothing from here on loads in this view. A web link goes to the default browser, whether it
  // was followed in place or asked for a new window; other schemes are only logged.
  webkit_policy_decision_ignore(decision);
  const std::string scheme = SchemeOf(uri);
  if (IsWebScheme(scheme)) {
    Log("Opening a " + scheme + " link in the default browser");
    openInDefaultBrowser(uri);
  } else {
    Log("Refused navigation to a link outside the ui folder (scheme " + (scheme.empty() ? "none" : scheme) + ")");
  }
  return true;
}

void BrevantoWebview::loadChanged(WebKitLoadEvent event) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // For the local page this is where the flag is set, since decidePolicy() sets it only for web
  // responses.
  webview_did_load_ = true;
  logTrail("WebView didFinish load, setting isWebviewReady = true");
  flushPendingMessages();
  // A page of ours announces itself; one that does not has failed.
  const char* uri = webkit_web_view_get_uri(view_);
  // WebKit also reports a load as finished after it has failed. Testing for a known problem keeps
  // the timer from replacing that message with the vaguer one about a page that did not start.
  if (uri && isInsideUiFolder(uri) && page_problem_.empty()) armPageStart();
}

// WEBKIT_LOAD_STARTED means that the failure came before any content was committed. The kind of
// failure changes only the log line; a cancelled load is logged too but never shown.
void BrevantoWebview::loadFailed(WebKitLoadEvent event, const char* uri, const GError* error) {
  const std::string description = error && error->message ? error->message : "unknown error";
  if (event == WEBKIT_LOAD_STARTED) {
    ControlCenterLog("Webview did fail provisional navigation. Error: " + description);
  } else {
    ControlCenterLog("Webview failed to navigate. Error: " + description);
  }
  // A load that another one replaced has not failed.
  if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return;
  if (uri && isInsideUiFolder(uri)) showPageProblem("its page failed to load (" + description + ")");
}

// Accepts only strings and drops other values silently. The address tested is that of the view's
// main page.
void BrevantoWebview::scriptMessageReceived(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !isInsideUiFolder(uri)) {
    Log("Ignored a script message from a page outside the ui folder");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  if (!text) return;
  const std::string body = text;
  g_free(text);
  handleScriptMessage(body);
}

// ---------------------------------------------------------------------------------------
// Input

bool BrevantoWebview::keyPressed(const GdkEventKey* event) {
  // Handles Control with v, c, x and a by running scripts in the page. True stops the key from
  // going further, false leaves it to the web view. The comparison is with lower-case letters, so
  // Control+Shift+V is left to the view.
  if (!(event->state & GDK_CONTROL_MASK)) return false;
  const gunichar character = gdk_keyval_to_unicode(event->keyval);
  if (character == 'v') {
    // This runs the main loop while it waits for the clipboard's owner, so other events can be
    // handled before it returns.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!text) return false;
    std::string escaped;
    // Makes the text fit between single quotes in a script: a quote, a backslash or a line break
    // would otherwise end or break the literal. The text it's becomes it\'s. Going byte by byte is
    // sound because no byte of a longer UTF-8 character equals one of these.
    for (const char* c = text; *c; ++c) {
      switch (*c) {
        case '\\': escaped += "\\\\"; break;
        case '\'': escaped += "\\'"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        default: escaped += *c;
      }
    }
    g_free(text);
    evaluate("document.execCommand('insertText', false, '" + escaped + "')");
    return true;
  }
  auto copy = [this] {
    evaluate("window.getSelection().toString()", [](JSCValue* value, const GError* error) {
      if (error || !value || !jsc_value_is_string(value)) return;
      gchar* text = jsc_value_to_string(value);
      // With nothing selected the clipboard keeps what it had.
      if (text && *text) {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_clear(clipboard);
        gtk_clipboard_set_text(clipboard, text, -1);
      }
      g_free(text);
    });
  };
  if (character == 'c') {
    copy();
    return true;
  }
  if (character == 'x') {
    // The selection is asked for before the deletion is submitted; in the other order there would
    // be nothing left to copy.
    copy();
    evaluate("document.execCommand('delete')");
    return true;
  }
  if (character == 'a') {
    evaluate("document.execCommand('selectAll')");
    return true;
  }
  return false;
}

// Gives mouseDragged() its starting point, so the first step of a drag is measured from the press
// and not from the end of an earlier drag.
void BrevantoWebview::buttonPressed(const GdkEventButton* event) { last_drag_x_ = event->x_root; }

void BrevantoWebview::pointerMoved(const GdkEventMotion* event) {
  if (event->state & GDK_BUTTON1_MASK) {
    mouseDragged(event);
  } else {
    mouseMoved(event);
  }
}

void BrevantoWebview::mouseMoved(const GdkEventMotion* event) {
  // Compares with the last move that was looked at. With moves at 1000, 1060 and 1110 ms, the
  // second is skipped and the third is examined. A skipped move leaves should_drag_ and the cursor
  // as they were.
  if (last_cursor_change_time_ && event->time - *last_cursor_change_time_ < kMoveIntervalMs) return;
  last_cursor_change_time_ = event->time;
  bool inside = false;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view_));
  int x = 0;
  int y = 0;
  if (GTK_IS_WINDOW(toplevel) &&
      gtk_widget_translate_coordinates(GTK_WIDGET(view_), toplevel, static_cast<int>(event->x),
                                       static_cast<int>(event->y), &x, &y)) {
    // The event's position is relative to the view, so it was translated to the window first. In a
    // window 400 wide the strip takes x from 51 to 330 and y from -9 to 90. If the view is in no
    // window, inside stays false.
    const int width = gtk_widget_get_allocated_width(toplevel);
    // Measured from the window's top edge.
    inside = y > -10 && y <= kDragStripHeight && x > kDragStripLeft && x <= width - kDragStripRight;
  }
  // The cursor is changed only on entering or leaving the strip, not on each move within it.
  if (inside && !is_pointing_hand_cursor_) {
    is_pointing_hand_cursor_ = true;
    later([](BrevantoWebview& self) {
      if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(self.view_))) {
        GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(window), "pointer");
        gdk_window_set_cursor(window, cursor);
        if (cursor) g_object_unref(cursor);
      }
    });
  } else if (!inside && is_pointing_hand_cursor_) {
    is_pointing_hand_cursor_ = false;
    later([](BrevantoWebview& self) {
      // A null cursor makes the window use its parent's again.
      if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(self.view_))) gdk_window_set_cursor(window, nullptr);
    });
  }
  // Read by mouseDragged(). Moves with the button down do not come through here, so a drag keeps
  // the answer from the last move examined before the press.
  should_drag_ = inside;
}

void BrevantoWebview::mouseDragged(const GdkEventMotion* event) {
  // The distance since the previous step, not since the press, in screen coordinates, so it does
  // not depend on where the window is. From 500, a step to 500.5 gives 0.5 and is ignored; one
  // from there to 502 gives 1.5 and posts. One drag can post several times.
  const double delta = last_drag_x_ ? event->x_root - *last_drag_x_ : 0;
  last_drag_x_ = event->x_root;
  if ((delta < -1.0 || delta > 1.0) && should_drag_) {
    foundation::NotificationCenter::Default().Post(notification::kDetachWindow);
  }
}

}  // namespace brevanto::desktop
