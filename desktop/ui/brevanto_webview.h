#ifndef DESKTOP_UI_BREVANTO_WEBVIEW_H_
#define DESKTOP_UI_BREVANTO_WEBVIEW_H_

#include <gtk/gtk.h>
#include <json/value.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui/ui_services.h"

namespace brevanto::desktop {

// The one web view of the application and its two-way channel with the page: native code
// sends {"type", "data"} envelopes through window.__nativeDispatch (held in a queue until the
// page announces itself with getPlatformFlags, unless forced); the page posts {"cmd",
// "data"} texts on the script-message channel "brevanto", which handleScriptMessage carries
// out. The bridge serves our page only: every navigation stays inside the ui folder (http
// and https links go to the default browser, other schemes are refused) and script
// messages count only while the view shows a page of that folder. A page that is missing,
// fails to load, loses its web process or does not announce itself in time is replaced in
// the window by a message that says so. Runs on the GTK thread.
class BrevantoWebview {
 public:
  struct Options {
    // The page is <resource_dir>/ui/index.html.
    std::string resource_dir = defaultResourceDir();
    // Empty: $XDG_STATE_HOME/brevanto-app/web (outside the data folder that clearing empties).
    std::string website_data_dir;
    // How long a loaded page may take to announce itself before it counts as broken.
    int page_start_timeout_ms = 15000;
  };

  // The environment variable that names the resource folder of a build that is not
  // installed (an absolute path; anything else is ignored).
  static constexpr char kResourceDirVariable[] = "BREVANTO_RESOURCE_DIR";
  // $BREVANTO_RESOURCE_DIR when set, else <prefix>/share/brevanto.
  static std::string defaultResourceDir();
  static std::string defaultWebsiteDataDir();

  BrevantoWebview(Options options, UiServices services);
  ~BrevantoWebview();
  BrevantoWebview(const BrevantoWebview&) = delete;
  BrevantoWebview& operator=(const BrevantoWebview&) = delete;

  // The widget that the shell puts into its window (owned here): the web view, or in its
  // place the message that the page cannot be shown.
  GtkWidget* widget() const { return stack_; }
  WebKitWebView* view() const { return view_; }
  // Why the page cannot be shown (the message in the window); empty while it can.
  const std::string& pageProblem() const { return page_problem_; }
  // The folder that the view's pages must come from (canonical).
  const std::string& uiFolder() const { return ui_folder_; }

  void setGenLogsDelegate(GenerateLogsDelegate* delegate) { gen_logs_delegate_ = delegate; }
  void setPromptsDelegate(PromptsDelegate* delegate) { prompts_delegate_ = delegate; }

  void loadWebview();
  // `data`, when given, is a JSON object.
  void sendMessage(const std::string& type, const std::optional<Json::Value>& data, bool forceImmediate);
  void sendToPage(const std::string& json, bool forceImmediate);
  void flushPendingMessages();
  void sendNewsAndEvents();
  void authSessionDidChange(bool inProgress);
  // Called by the permissions flow after a push-permission request.
  void openNotificationSettings();
  // A command text that the page posted (the body of a script message that is a string).
  void handleScriptMessage(const std::string& body);

  bool webviewDidLoad() const { return webview_did_load_; }
  bool isWebviewReady() const { return is_webview_ready_; }
  bool dashboardHasState() const { return dashboard_has_state_; }
  bool systemExtensionWasDisabled() const { return system_extension_was_disabled_; }
  bool shouldDrag() const { return should_drag_; }
  bool isPointingHandCursor() const { return is_pointing_hand_cursor_; }
  const std::deque<std::string>& pendingMessages() const { return pending_messages_; }

 private:

  // Notification handlers.
  void onShow();
  void onHide();
  void reloadWebviewWithForce();
  void clearLocalUiState();
  void daemonIsReady();
  void updateWindowLocationWithNotification(const std::string& object);
  void completeAuthSession();

  // Navigation.
  bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void loadChanged(WebKitLoadEvent event);
  void loadFailed(WebKitLoadEvent event, const char* uri, const GError* error);
  void scriptMessageReceived(WebKitJavascriptResult* result);
  bool isInsideUiFolder(const std::string& uri) const;
  void openInDefaultBrowser(const std::string& uri);

  // Input.
  bool keyPressed(const GdkEventKey* event);
  void buttonPressed(const GdkEventButton* event);
  void pointerMoved(const GdkEventMotion* event);
  void mouseMoved(const GdkEventMotion* event);
  void mouseDragged(const GdkEventMotion* event);
  void evaluate(const std::string& script, std::function<void(JSCValue*, const GError*)> done = nullptr);

  // Commands.
  void restartService();
  void clearSettings();
  void windowOpenExternal(const Json::Value& data);
  void sendPlatformFlags();
  GtkWindow* keyWindow() const;

  // Shows `problem` in the window in place of the page, with one log line per problem.
  void showPageProblem(const std::string& problem);
  void showPage();
  void armPageStart();
  void logTrail(const std::string& line);
  // Runs `job` on a later turn of the GTK thread, while this host exists.
  void later(std::function<void(BrevantoWebview&)> job);
  // Runs `job` on the GTK thread now (when called there) or on its next turn.
  void onGtkThread(std::function<void(BrevantoWebview&)> job);
  std::weak_ptr<BrevantoWebview*> weakSelf() const { return self_; }

  const Options options_;
  UiServices services_;
  GenerateLogsDelegate* gen_logs_delegate_ = nullptr;
  PromptsDelegate* prompts_delegate_ = nullptr;
  std::string ui_folder_;
  GThread* const gtk_thread_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* stack_ = nullptr;
  GtkWidget* problem_label_ = nullptr;
  std::string page_problem_;
  guint page_start_timer_ = 0;
  WebKitUserContentManager* content_manager_ = nullptr;
  std::vector<uint64_t> observer_tokens_;
  std::shared_ptr<BrevantoWebview*> self_;

  bool webview_did_load_ = false;
  bool should_drag_ = false;
  bool is_webview_ready_ = false;
  bool dashboard_has_state_ = false;
  std::deque<std::string> pending_messages_;
  // GDK event time (ms) of the last handled pointer move.
  std::optional<uint32_t> last_cursor_change_time_;
  bool is_pointing_hand_cursor_ = false;
  bool system_extension_was_disabled_ = false;
  // Where the last press or drag event was (root x), for the drag's delta.
  std::optional<double> last_drag_x_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_BREVANTO_WEBVIEW_H_
