#ifndef DESKTOP_UI_SIGNIN_BREVANTO_AUTH_SERVICES_H_
#define DESKTOP_UI_SIGNIN_BREVANTO_AUTH_SERVICES_H_

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/permissions/permissions_facade.h"
#include "desktop/ui/ui_services.h"

namespace foundation {
class NotificationCenter;
}

namespace brevanto::desktop {

// Browser-based sign-in: the service's own sign-in pages open in a window of ours with a web
// view of its own, either the session window (made per sign-in, with no shared cookies when
// the user asked for ephemeral sessions) or, for Sign in with Apple, the sign-in window (made
// once and reused). The page that the sign-in pages finally redirect to, an address of the
// scheme "brevanto", is never loaded: its navigation is cancelled and the address handed to
// the shell once, in-process. The page, the shell and the popover hear when sign-in starts
// and ends. Addresses are logged as scheme, host and path only: the callback carries
// credentials. Runs on the GTK thread; one instance for the process.
class BrevantoAuthServices : public SignInService {
 public:
  static constexpr char kScheme[] = "brevanto";
  // A sign-in window request that has not started to answer by then fails.
  static constexpr int64_t kRequestTimeoutMs = 30000;
  // Sizes of the sign-in window and the chooser's Apple button and its box.
  static constexpr int kWindowWidth = 800;
  static constexpr int kWindowHeight = 600;
  static constexpr int kAppleButtonWidth = 200;
  static constexpr int kAppleButtonHeight = 44;
  static constexpr int kAppleBoxWidth = 220;
  static constexpr int kAppleBoxHeight = 64;

  struct Environment {
    // The shell's handler of application URLs (ShellActions::handleV2Url).
    std::function<void(const std::string& url)> handleV2Url;
    // The stored application settings' useEphemeralSession; nullopt when no settings are
    // stored (the session then keeps cookies).
    std::function<std::optional<bool>()> useEphemeralSession;
    // The web view host's authSessionDidChange; empty: the end is posted as "authComplete".
    std::function<void(bool inProgress)> authSessionDidChange;
    // Reports failed sign-ins against the service; may be null.
    SignInFacade* facade = nullptr;
    // The window the chooser is shown on (the popover's); empty: the active window.
    std::function<GtkWindow*()> hostWindow;
    // Null: GLib's default main context.
    DelayedRunner* delayed = nullptr;
    // The web views' cookies and cache; empty: $XDG_STATE_HOME/brevanto-app/signin.
    std::string website_data_dir;
    // Null: the process's default center.
    foundation::NotificationCenter* center = nullptr;
    // One log line (also a crash-report breadcrumb); empty: the system log.
    std::function<void(const std::string& line)> log;
  };

  explicit BrevantoAuthServices(Environment environment);
  ~BrevantoAuthServices() override;
  BrevantoAuthServices(const BrevantoAuthServices&) = delete;
  BrevantoAuthServices& operator=(const BrevantoAuthServices&) = delete;

  // SignInService: `sign_in` is the page's choice ("apple", another method, or none).
  void startBrowserSignIn(const std::string& url, const std::optional<std::string>& sign_in) override;
  void startAuthSession(const std::string& url, const std::string& signIn);
  bool authenticationInFlight() const { return is_authenticating_; }
  // The chooser's Sign in with Apple button.
  void handleAppleSignIn();
  // The service refused the sign-in.
  void loginErrorDidUpdate();

  // `url` with the query item name=value appended; unchanged when it cannot be parsed.
  static std::string appendingQueryItem(const std::string& url, const std::string& name, const std::string& value);
  // Scheme, host and path of `url`: what may be logged of an address.
  static std::string redactedForLog(const std::string& url);

  // The windows, for the shell and for tests; null before they exist.
  GtkWindow* contentWindow() const { return content_window_; }
  WebKitWebView* webView() const { return web_view_; }
  GtkWindow* sessionWindow() const;
  WebKitWebView* sessionWebView() const;
  GtkWidget* chooser() const { return alert_; }
  GtkWidget* appleButton() const { return apple_button_; }

 private:
  struct Session;
  using Job = std::function<void(BrevantoAuthServices&)>;

  void startSystemSession(const std::string& url);
  void endSystemSession(Session* session, const std::optional<std::string>& callback,
                        const std::optional<std::string>& error);
  GtkWindow* getContentWindow();
  void showChooser(const std::string& url);
  void chooserAnswered(int response);
  void closeChooser();
  void markComplete();
  void finishAuthSession();
  void loadInSignInWindow(const std::string& url);
  void hideSignInWindow();
  void requestTimedOut(uint64_t load);

  // Signal handlers of the sign-in window and its web view.
  bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void loadChanged(WebKitLoadEvent event);
  void loadFailed(WebKitLoadEvent event, const GError* error);
  void windowWillClose();

  WebKitWebContext* persistentContext();
  void post(const char* name, const std::string& object = std::string());
  void log(const std::string& line);
  void later(Job job);

  Environment env_;
  std::shared_ptr<BrevantoAuthServices*> self_;

  std::optional<std::string> auth_url_;
  bool is_authenticating_ = false;
  std::unique_ptr<Session> auth_session_;
  GtkWindow* content_window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  GtkWidget* alert_ = nullptr;
  GtkWidget* apple_button_ = nullptr;
  bool apple_sign_in_chosen_ = false;

  WebKitWebContext* persistent_context_ = nullptr;
  // The sign-in window's loads: which one runs, whether it has started to answer, and
  // whether the time-out stopped it.
  uint64_t load_ = 0;
  bool load_committed_ = false;
  bool load_timed_out_ = false;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_SIGNIN_BREVANTO_AUTH_SERVICES_H_
