#include "desktop/ui/signin/brevanto_auth_services.h"

#include <json/writer.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <utility>

#include "desktop/default_context.h"
#include "desktop/ui/notification_names.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

constexpr int kOtherResponse = 1000;
constexpr int kSignInCancelResponse = 1001;

std::string SchemeOf(const char* uri) {
  char* scheme = uri ? g_uri_parse_scheme(uri) : nullptr;
  std::string text = scheme ? scheme : "";
  g_free(scheme);
  return text;
}

std::string SingleFlagJson(const char* key, bool value) {
  Json::Value object(Json::objectValue);
  object[key] = value;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, object);
}

// Destroys `widget` on a later turn, outside the signal that ends its use.
void DestroyLater(GtkWidget* widget) {
  g_object_ref(widget);
  RunOnDefaultContext([widget] {
    gtk_widget_destroy(widget);
    g_object_unref(widget);
  });
}

std::string Pointer(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}

}  // namespace

// The session window of one sign-in (what a system browser sheet is elsewhere).
struct BrevantoAuthServices::Session {
  BrevantoAuthServices* owner = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

BrevantoAuthServices::BrevantoAuthServices(Environment environment)
    : env_(std::move(environment)), self_(std::make_shared<BrevantoAuthServices*>(this)) {
  if (env_.facade) {
    env_.facade->setLoginErrorHandler([owner = std::weak_ptr<BrevantoAuthServices*>(self_)] {
      if (std::shared_ptr<BrevantoAuthServices*> self = owner.lock()) (*self)->loginErrorDidUpdate();
    });
  }
}

BrevantoAuthServices::~BrevantoAuthServices() {
  log("SSO BrevantoAuthServices is being deallocated");
  if (env_.facade) env_.facade->setLoginErrorHandler(nullptr);
  self_.reset();
  if (auth_session_) {
    g_signal_handlers_disconnect_by_data(auth_session_->view, auth_session_.get());
    g_signal_handlers_disconnect_by_data(auth_session_->window, auth_session_.get());
    gtk_widget_destroy(auth_session_->window);
  }
  closeChooser();
  if (content_window_) {
    g_signal_handlers_disconnect_by_data(web_view_, this);
    g_signal_handlers_disconnect_by_data(content_window_, this);
    gtk_widget_destroy(GTK_WIDGET(content_window_));
  }
  if (persistent_context_) g_object_unref(persistent_context_);
}

void BrevantoAuthServices::log(const std::string& line) {
  if (env_.log) {
    env_.log(line);
  } else {
    foundation::SystemLog::write(line);
  }
}

void BrevantoAuthServices::post(const char* name, const std::string& object) {
  foundation::NotificationCenter& center = env_.center ? *env_.center : foundation::NotificationCenter::Default();
  center.Post(name, object);
}

void BrevantoAuthServices::later(Job job) {
  RunOnDefaultContext([owner = std::weak_ptr<BrevantoAuthServices*>(self_), job = std::move(job)] {
    if (std::shared_ptr<BrevantoAuthServices*> self = owner.lock()) job(**self);
  });
}

std::string BrevantoAuthServices::appendingQueryItem(const std::string& url, const std::string& name,
                                                     const std::string& value) {
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return url;
  gchar* item_name = g_uri_escape_string(name.c_str(), nullptr, FALSE);
  gchar* item_value = g_uri_escape_string(value.c_str(), nullptr, FALSE);
  const char* query = g_uri_get_query(parsed);
  std::string new_query = query && *query ? std::string(query) + "&" : std::string();
  new_query += std::string(item_name) + "=" + item_value;
  g_free(item_name);
  g_free(item_value);
  gchar* joined = g_uri_join(G_URI_FLAGS_ENCODED, g_uri_get_scheme(parsed), g_uri_get_userinfo(parsed),
                             g_uri_get_host(parsed), g_uri_get_port(parsed), g_uri_get_path(parsed),
                             new_query.c_str(), g_uri_get_fragment(parsed));
  g_uri_unref(parsed);
  std::string result = joined ? joined : url;
  g_free(joined);
  return result;
}

std::string BrevantoAuthServices::redactedForLog(const std::string& url) {
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return "(an address that cannot be parsed)";
  const char* host = g_uri_get_host(parsed);
  std::string text = std::string(g_uri_get_scheme(parsed)) + "://" + (host ? host : "") + g_uri_get_path(parsed);
  g_uri_unref(parsed);
  return text;
}

// ---------------------------------------------------------------------------------------
// Start

void BrevantoAuthServices::startBrowserSignIn(const std::string& url, const std::optional<std::string>& sign_in) {
  startAuthSession(url, sign_in.value_or(""));
}

void BrevantoAuthServices::startAuthSession(const std::string& url, const std::string& signIn) {
  if (is_authenticating_) return;
  auth_url_ = url;
  is_authenticating_ = true;
  post(notification::kIsAuthenticating, SingleFlagJson("isAuthenticating", true));
  if (env_.authSessionDidChange) env_.authSessionDidChange(true);
  apple_sign_in_chosen_ = false;
  if (signIn == "apple") {
    handleAppleSignIn();
  } else if (!signIn.empty()) {
    startSystemSession(appendingQueryItem(url, "hide", "apple"));
  } else {
    showChooser(url);
  }
}

// ---------------------------------------------------------------------------------------
// Session window

WebKitWebContext* BrevantoAuthServices::persistentContext() {
  if (persistent_context_) return persistent_context_;
  const std::string dir = env_.website_data_dir.empty()
                              ? std::string(g_get_user_state_dir()) + "/brevanto-app/signin"
                              : env_.website_data_dir;
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", dir.c_str(), "base-cache-directory", (dir + "/cache").c_str(), nullptr);
  persistent_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return persistent_context_;
}

GtkWindow* BrevantoAuthServices::sessionWindow() const {
  return auth_session_ ? GTK_WINDOW(auth_session_->window) : nullptr;
}

WebKitWebView* BrevantoAuthServices::sessionWebView() const { return auth_session_ ? auth_session_->view : nullptr; }

void BrevantoAuthServices::startSystemSession(const std::string& url) {
  if (auth_session_) {
    // A newer session replaces the older one, which ends without an answer.
    g_signal_handlers_disconnect_by_data(auth_session_->view, auth_session_.get());
    g_signal_handlers_disconnect_by_data(auth_session_->window, auth_session_.get());
    DestroyLater(auth_session_->window);
    auth_session_.reset();
  }
  const std::optional<bool> ephemeral = env_.useEphemeralSession ? env_.useEphemeralSession() : std::nullopt;
  WebKitWebContext* context = nullptr;
  if (ephemeral.value_or(false)) {
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    context = WEBKIT_WEB_CONTEXT(g_object_ref(persistentContext()));
  }
  auto session = std::make_unique<Session>();
  session->owner = this;
  session->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  session->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(session->window), "Sign In");
  gtk_window_set_default_size(GTK_WINDOW(session->window), kWindowWidth, kWindowHeight);
  gtk_container_add(GTK_CONTAINER(session->window), GTK_WIDGET(session->view));

  g_signal_connect(session->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* session = static_cast<Session*>(data);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (SchemeOf(uri) != kScheme) return FALSE;
                     webkit_policy_decision_ignore(decision);
                     session->owner->endSystemSession(session, std::string(uri), std::nullopt);
                     return TRUE;
                   }),
                   session.get());
  g_signal_connect(session->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* session = static_cast<Session*>(data);
                     session->owner->endSystemSession(session, std::nullopt, "The user canceled the sign-in.");
                     return TRUE;
                   }),
                   session.get());
  auth_session_ = std::move(session);
  webkit_web_view_load_uri(auth_session_->view, url.c_str());
  gtk_widget_show_all(auth_session_->window);
  gtk_window_present(GTK_WINDOW(auth_session_->window));
}

void BrevantoAuthServices::endSystemSession(Session* session, const std::optional<std::string>& callback,
                                            const std::optional<std::string>& error) {
  if (auth_session_.get() != session) return;
  // The session ends once: its window goes, whatever it still loads.
  g_signal_handlers_disconnect_by_data(session->view, session);
  g_signal_handlers_disconnect_by_data(session->window, session);
  gtk_widget_hide(session->window);
  DestroyLater(session->window);
  auth_session_.reset();
  later([callback, error](BrevantoAuthServices& self) {
    self.finishAuthSession();
    if (error) {
      self.log("Error: " + *error);
    } else if (callback) {
      if (self.env_.handleV2Url) self.env_.handleV2Url(*callback);
      self.log("Auth Success! " + redactedForLog(*callback));
    }
  });
}

// ---------------------------------------------------------------------------------------
// Sign-in window

GtkWindow* BrevantoAuthServices::getContentWindow() {
  if (content_window_) return content_window_;
  log("SSO Inside getting content window");
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", persistentContext(), nullptr));
  gtk_widget_set_hexpand(GTK_WIDGET(web_view_), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(web_view_), TRUE);
  content_window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_default_size(content_window_, kWindowWidth, kWindowHeight);
  gtk_window_set_title(content_window_, "Authentication");
  // Only the sign-in's end closes it.
  gtk_window_set_deletable(content_window_, FALSE);
  gtk_container_add(GTK_CONTAINER(content_window_), GTK_WIDGET(web_view_));

  g_signal_connect(web_view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     return static_cast<BrevantoAuthServices*>(self)->decidePolicy(decision, type);
                   }),
                   this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     static_cast<BrevantoAuthServices*>(self)->loadChanged(event);
                   }),
                   this);
  g_signal_connect(web_view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer self) -> gboolean {
                     static_cast<BrevantoAuthServices*>(self)->loadFailed(event, error);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(content_window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<BrevantoAuthServices*>(self)->windowWillClose();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(content_window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                     if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
                         (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
                       static_cast<BrevantoAuthServices*>(self)->log("SSO windowDidMiniaturize");
                     }
                     return FALSE;
                   }),
                   this);
  log("SSO Returning content window! " + Pointer(content_window_) + " \"Authentication\"");
  return content_window_;
}

void BrevantoAuthServices::loadInSignInWindow(const std::string& url) {
  log("SSO startMacOSAuthSession called with URL: " + redactedForLog(url));
  later([url](BrevantoAuthServices& self) {
    self.getContentWindow();
    self.log("SSO Window and WebView creation completed");
    WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
    // The sign-in pages are always fetched anew: no cached copy, local or on the way.
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
      soup_message_headers_replace(headers, "Cache-Control", "no-cache");
      soup_message_headers_replace(headers, "Pragma", "no-cache");
    }
    const uint64_t load = ++self.load_;
    self.load_committed_ = false;
    self.load_timed_out_ = false;
    self.log("SSO Loading request in WebView");
    webkit_web_view_load_request(self.web_view_, request);
    g_object_unref(request);
    auto timeout = [owner = std::weak_ptr<BrevantoAuthServices*>(self.self_), load] {
      if (std::shared_ptr<BrevantoAuthServices*> alive = owner.lock()) (*alive)->requestTimedOut(load);
    };
    if (self.env_.delayed) {
      self.env_.delayed->runAfter(kRequestTimeoutMs, timeout);
    } else {
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, kRequestTimeoutMs,
          +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(timeout), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    gtk_widget_show_all(GTK_WIDGET(self.content_window_));
    gtk_window_present(self.content_window_);
  });
}

void BrevantoAuthServices::requestTimedOut(uint64_t load) {
  if (load != load_ || load_committed_ || !web_view_) return;
  load_timed_out_ = true;
  // Stopping makes the load fail, which ends the sign-in.
  webkit_web_view_stop_loading(web_view_);
}

void BrevantoAuthServices::hideSignInWindow() {
  if (content_window_ && !gtk_widget_get_realized(GTK_WIDGET(content_window_))) {
    log("SSO Warning: Window appears to be invalid (windowNumber is 0)");
    return;
  }
  GdkWindow* native = content_window_ ? gtk_widget_get_window(GTK_WIDGET(content_window_)) : nullptr;
  log("SSO Warning: ordering out " + (native ? Pointer(native) : std::string("nil")) + " for " +
      (content_window_ ? Pointer(content_window_) : std::string("nil")));
  if (content_window_) gtk_widget_hide(GTK_WIDGET(content_window_));
}

bool BrevantoAuthServices::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri || SchemeOf(uri) != kScheme) return false;
  webkit_policy_decision_ignore(decision);
  log("SSO decidePolicyFor sending url scheme");
  if (env_.handleV2Url) env_.handleV2Url(uri);
  finishAuthSession();
  return true;
}

void BrevantoAuthServices::loadChanged(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_COMMITTED) load_committed_ = true;
  if (event == WEBKIT_LOAD_FINISHED) log("SSO WebView did finish navigation");
}

void BrevantoAuthServices::loadFailed(WebKitLoadEvent event, const GError* error) {
  // The callback's own cancellation, and a load that a newer one replaced, are no failures.
  if (error && error->domain == WEBKIT_POLICY_ERROR) return;
  if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) && !load_timed_out_) return;
  const std::string description = load_timed_out_ ? "The request timed out."
                                  : error && error->message ? error->message
                                                            : "unknown error";
  if (event == WEBKIT_LOAD_COMMITTED || load_committed_) {
    log("SSO WebView navigation failed with error: " + description);
    return;
  }
  log("SSO WebView provisional navigation failed with error: " + description);
  if (content_window_) gtk_widget_hide(GTK_WIDGET(content_window_));
  markComplete();
}

void BrevantoAuthServices::windowWillClose() {
  log("SSO windowWillClose");
  // The window is kept for the next sign-in.
  gtk_widget_hide(GTK_WIDGET(content_window_));
  markComplete();
}

// ---------------------------------------------------------------------------------------
// Chooser

void BrevantoAuthServices::showChooser(const std::string& url) {
  auth_url_ = url;
  getContentWindow();
  closeChooser();
  alert_ = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                  "Choose Sign In Method");
  g_object_ref_sink(alert_);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert_), "%s", "Please select how you'd like to sign in:");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(box, kAppleBoxWidth, kAppleBoxHeight);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  apple_button_ = gtk_button_new_with_label("Sign in with Apple");
  gtk_widget_set_size_request(apple_button_, kAppleButtonWidth, kAppleButtonHeight);
  gtk_widget_set_halign(apple_button_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(apple_button_, GTK_ALIGN_CENTER);
  gtk_box_set_center_widget(GTK_BOX(box), apple_button_);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(alert_))), box, FALSE, FALSE, 0);
  gtk_dialog_add_button(GTK_DIALOG(alert_), "Sign in with Other", kOtherResponse);
  gtk_dialog_add_button(GTK_DIALOG(alert_), "Cancel", kSignInCancelResponse);
  g_signal_connect(apple_button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<BrevantoAuthServices*>(self)->handleAppleSignIn();
                   }),
                   this);
  post(notification::kKeepPopoverOpen, SingleFlagJson("keepPopoverOpen", true));

  GtkWindow* host = nullptr;
  if (env_.hostWindow) {
    host = env_.hostWindow();
  } else {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item && !host; item = item->next) {
      if (gtk_window_is_active(GTK_WINDOW(item->data))) host = GTK_WINDOW(item->data);
    }
    g_list_free(windows);
  }
  if (!host) {
    log("SSO No main window available for displaying the alert");
    closeChooser();
    markComplete();
    return;
  }
  gtk_window_set_transient_for(GTK_WINDOW(alert_), host);
  g_signal_connect(alert_, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer self) {
                     static_cast<BrevantoAuthServices*>(self)->chooserAnswered(response);
                   }),
                   this);
  gtk_widget_show_all(alert_);
}

void BrevantoAuthServices::chooserAnswered(int response) {
  closeChooser();
  if (response == kOtherResponse) {
    log("SSO User chose 'Sign in with Other'");
    apple_sign_in_chosen_ = false;
    if (auth_url_) {
      startSystemSession(appendingQueryItem(*auth_url_, "hide", "apple"));
    } else {
      finishAuthSession();
    }
    return;
  }
  log("SSO User canceled the sign-in process");
  finishAuthSession();
}

void BrevantoAuthServices::closeChooser() {
  if (!alert_) return;
  GtkWidget* alert = alert_;
  alert_ = nullptr;
  apple_button_ = nullptr;
  g_signal_handlers_disconnect_by_data(alert, this);
  gtk_widget_hide(alert);
  gtk_widget_destroy(alert);
  g_object_unref(alert);
}

void BrevantoAuthServices::handleAppleSignIn() {
  if (apple_sign_in_chosen_) {
    log("SSO Apple Sign In already chosen");
    return;
  }
  apple_sign_in_chosen_ = true;
  later([](BrevantoAuthServices& self) {
    self.closeChooser();
    // Without an address (the sign-in has ended meanwhile) there is nothing to open.
    if (self.auth_url_) self.loadInSignInWindow(appendingQueryItem(*self.auth_url_, "signin", "apple"));
  });
}

// ---------------------------------------------------------------------------------------
// End

void BrevantoAuthServices::markComplete() {
  is_authenticating_ = false;
  post(notification::kIsAuthenticating, SingleFlagJson("isAuthenticating", false));
  if (env_.authSessionDidChange) {
    log("SSO Alerting delegate auth has completed");
    env_.authSessionDidChange(false);
  } else {
    log("SSO Alerting delegate from notification");
    post(notification::kAuthComplete);
  }
}

void BrevantoAuthServices::finishAuthSession() {
  later([](BrevantoAuthServices& self) {
    self.log("SSO finishAuthSession");
    self.is_authenticating_ = false;
    self.apple_sign_in_chosen_ = false;
    self.later([](BrevantoAuthServices& self) { self.hideSignInWindow(); });
    self.markComplete();
    self.auth_url_.reset();
    self.post(notification::kKeepPopoverOpen, SingleFlagJson("keepPopoverOpen", false));
    self.post(notification::kShowPopover, SingleFlagJson("isAuthenticating", false));
    self.log("SSO Authentication session finished");
  });
}

void BrevantoAuthServices::loginErrorDidUpdate() { markComplete(); }

}  // namespace brevanto::desktop
