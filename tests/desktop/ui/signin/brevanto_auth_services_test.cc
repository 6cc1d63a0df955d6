// Browser sign-in under a display of the test's own: test pages in a temporary folder stand
// in for the service's sign-in pages, and one of them redirects to the callback address.

#include "desktop/ui/signin/brevanto_auth_services.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/display_session.h"
#include "desktop/ui/notification_names.h"
#include "desktop/ui/gtk_test_support.h"
#include "foundation/notification_center.h"
#include "support/temp_dir.h"

namespace brevanto_test {
namespace {

using brevanto::desktop::BrevantoAuthServices;
namespace names = brevanto::desktop::notification;

constexpr char kCallback[] = "brevanto://h/V2.0/login?oauth=X";

class RecordingSignInFacade : public brevanto::desktop::SignInFacade {
 public:
  void setLoginErrorHandler(std::function<void()> h) override { handler = std::move(h); }
  std::function<void()> handler;
};

class HeldJobs : public brevanto::desktop::DelayedRunner {
 public:
  void runAfter(int64_t delay_ms, std::function<void()> job) override { jobs.emplace_back(delay_ms, std::move(job)); }
  std::vector<std::pair<int64_t, std::function<void()>>> jobs;
};

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DisplaySession::Get()) GTEST_SKIP() << "needs a display: " << DisplaySession::reason();
    dir_ = std::make_unique<TempDir>();
    ASSERT_TRUE(WriteFileText(dir_->File("stay.html"), "<html><body>sign in here</body></html>"));
    ASSERT_TRUE(WriteFileText(dir_->File("callback.html"),
                              std::string("<html><body><script>location.href = '") + kCallback +
                                  "';</script></body></html>"));
    for (const char* name : {names::kIsAuthenticating, names::kKeepPopoverOpen, names::kShowPopover,
                             names::kAuthComplete}) {
      center_.AddObserver(name, [this](const std::string& n, const std::string& object) {
        posts_.push_back(n + (object.empty() ? "" : " " + object));
      });
    }
    host_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show_all(host_);
    Make();
  }

  void Make(std::function<std::optional<bool>()> ephemeral = nullptr, bool with_host = true) {
    auth_.reset();
    DrainGtk();
    BrevantoAuthServices::Environment env;
    env.handleV2Url = [this](const std::string& url) { urls_.push_back(url); };
    env.useEphemeralSession = std::move(ephemeral);
    env.authSessionDidChange = [this](bool in_progress) {
      posts_.push_back(std::string("delegate ") + (in_progress ? "true" : "false"));
    };
    env.facade = &facade_;
    env.hostWindow = [this, with_host]() -> GtkWindow* { return with_host ? GTK_WINDOW(host_) : nullptr; };
    env.delayed = &held_;
    env.website_data_dir = dir_->File("web");
    env.center = &center_;
    env.log = [this](const std::string& line) { log_.push_back(line); };
    auth_ = std::make_unique<BrevantoAuthServices>(std::move(env));
  }

  void TearDown() override {
    DestroyMessageDialogs();
    auth_.reset();
    if (host_) gtk_widget_destroy(host_);
    DrainGtk();
    // Every line logged: no credentials of the callback among them.
    for (const std::string& line : log_) EXPECT_EQ(line.find("oauth=X"), std::string::npos) << line;
    // The sign-in windows' network process writes into the folder as it ends.
    EXPECT_TRUE(WaitForWebKitNetworkProcesses()) << "a WebKit network process still runs";
    dir_.reset();
  }

  std::string Page(const std::string& name, const std::string& query = "") {
    gchar* uri = g_filename_to_uri(dir_->File(name).c_str(), nullptr, nullptr);
    std::string text = std::string(uri) + query;
    g_free(uri);
    return text;
  }
  bool Posted(const std::string& post) const { return std::count(posts_.begin(), posts_.end(), post) > 0; }
  bool Logged(const std::string& line) const { return std::count(log_.begin(), log_.end(), line) > 0; }
  bool Finished() const { return Posted(std::string(names::kShowPopover) + R"( {"isAuthenticating":false})"); }
  static bool Visible(GtkWindow* window) { return window && gtk_widget_get_visible(GTK_WIDGET(window)); }
  // The address a web view shows once its load has settled.
  static std::string SettledUri(WebKitWebView* view) {
    EXPECT_TRUE(PumpGtkUntil([view] { return !webkit_web_view_is_loading(view); }));
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
  }

  std::unique_ptr<TempDir> dir_;
  foundation::NotificationCenter center_;
  RecordingSignInFacade facade_;
  HeldJobs held_;
  GtkWidget* host_ = nullptr;
  std::unique_ptr<BrevantoAuthServices> auth_;
  std::vector<std::string> urls_;
  std::vector<std::string> posts_;
  std::vector<std::string> log_;
};

const char kStartPosts[] = R"(isAuthenticating {"isAuthenticating":true})";

TEST_F(SignInTest, TheChoiceDecidesTheWindowAndTheQueryItemComesLast) {
  struct Case {
    std::string choice;
    std::string query;
    bool sign_in_window;
    std::string expected_query;
  };
  for (const Case& c : std::vector<Case>{
           {"apple", "?a=1&b=two", true, "?a=1&b=two&signin=apple"},
           {"apple", "", true, "?signin=apple"},
           {"google", "?a=1", false, "?a=1&hide=apple"},
           {"email", "", false, "?hide=apple"},
       }) {
    SCOPED_TRACE(c.choice + c.query);
    Make();
    posts_.clear();
    auth_->startAuthSession(Page("stay.html", c.query), c.choice);
    EXPECT_TRUE(auth_->authenticationInFlight());
    EXPECT_EQ(posts_, (std::vector<std::string>{kStartPosts, "delegate true"}));
    EXPECT_EQ(FindMessageDialog("Choose Sign In Method"), nullptr);
    if (c.sign_in_window) {
      ASSERT_TRUE(PumpGtkUntil([&] { return Visible(auth_->contentWindow()); }));
      EXPECT_EQ(SettledUri(auth_->webView()), Page("stay.html", c.expected_query));
      EXPECT_EQ(auth_->sessionWindow(), nullptr);
      EXPECT_FALSE(gtk_window_get_deletable(auth_->contentWindow())) << "its close button stays disabled";
    } else {
      ASSERT_TRUE(Visible(auth_->sessionWindow()));
      EXPECT_EQ(SettledUri(auth_->sessionWebView()), Page("stay.html", c.expected_query));
      EXPECT_FALSE(Visible(auth_->contentWindow()));
    }
  }
}

TEST_F(SignInTest, CallbackIsCancelledAndReachesTheShellOnce) {
  for (const std::string choice : {"apple", "other"}) {
    SCOPED_TRACE(choice);
    Make();
    urls_.clear();
    posts_.clear();
    log_.clear();
    auth_->startAuthSession(Page("callback.html", "?state=s"), choice);
    ASSERT_TRUE(PumpGtkUntil([&] { return Finished(); }));
    DrainGtk();
    EXPECT_EQ(urls_, std::vector<std::string>{kCallback});
    EXPECT_FALSE(auth_->authenticationInFlight());
    EXPECT_TRUE(Posted(R"(keepPopoverOpen {"keepPopoverOpen":false})"));
    EXPECT_TRUE(Posted(R"(isAuthenticating {"isAuthenticating":false})"));
    EXPECT_EQ(posts_.back(), R"(showPopover {"isAuthenticating":false})");
    EXPECT_TRUE(Posted("delegate false"));
    if (choice == "apple") {
      EXPECT_TRUE(Logged("SSO decidePolicyFor sending url scheme"));
      EXPECT_TRUE(Logged("SSO startMacOSAuthSession called with URL: " + Page("callback.html")));
      EXPECT_TRUE(PumpGtkUntil([&] { return !Visible(auth_->contentWindow()); })) << "the window is ordered out";
      EXPECT_NE(auth_->contentWindow(), nullptr) << "and kept";
    } else {
      EXPECT_TRUE(Logged("Auth Success! brevanto://h/V2.0/login"));
      EXPECT_EQ(auth_->sessionWindow(), nullptr);
    }
  }
}

TEST_F(SignInTest, ChooserOffersAppleOtherAndCancel) {
  struct Case {
    std::string answer;  // "cancel", "other", "apple twice"
  };
  for (const Case& c : std::vector<Case>{{"cancel"}, {"other"}, {"apple twice"}}) {
    SCOPED_TRACE(c.answer);
    Make();
    posts_.clear();
    log_.clear();
    auth_->startBrowserSignIn(Page("stay.html", "?q=1"), std::nullopt);
    GtkWidget* chooser = FindMessageDialog("Choose Sign In Method");
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(DialogText(chooser, "secondary-text"), "Please select how you'd like to sign in:");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(host_));
    EXPECT_TRUE(Posted(R"(keepPopoverOpen {"keepPopoverOpen":true})"));
    std::vector<GtkWidget*> buttons = DialogButtons(chooser);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[0])), "Sign in with Other");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[1])), "Cancel");
    GtkWidget* apple = auth_->appleButton();
    ASSERT_NE(apple, nullptr);
    int width = 0, height = 0, box_width = 0, box_height = 0;
    gtk_widget_get_size_request(apple, &width, &height);
    gtk_widget_get_size_request(gtk_widget_get_parent(apple), &box_width, &box_height);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(200, 44));
    EXPECT_EQ(std::make_pair(box_width, box_height), std::make_pair(220, 64));

    if (c.answer == "cancel") {
      gtk_button_clicked(GTK_BUTTON(buttons[1]));
      ASSERT_TRUE(PumpGtkUntil([&] { return Finished(); }));
      EXPECT_TRUE(Logged("SSO User canceled the sign-in process"));
      EXPECT_EQ(auth_->sessionWindow(), nullptr);
      EXPECT_FALSE(Visible(auth_->contentWindow())) << "nothing was loaded";
      EXPECT_FALSE(Logged("SSO Loading request in WebView"));
    } else if (c.answer == "other") {
      gtk_button_clicked(GTK_BUTTON(buttons[0]));
      EXPECT_TRUE(Logged("SSO User chose 'Sign in with Other'"));
      ASSERT_TRUE(Visible(auth_->sessionWindow()));
      EXPECT_EQ(SettledUri(auth_->sessionWebView()), Page("stay.html", "?q=1&hide=apple"));
    } else {
      gtk_button_clicked(GTK_BUTTON(apple));
      gtk_button_clicked(GTK_BUTTON(apple));
      EXPECT_TRUE(Logged("SSO Apple Sign In already chosen"));
      ASSERT_TRUE(PumpGtkUntil([&] { return Visible(auth_->contentWindow()); }));
      EXPECT_EQ(SettledUri(auth_->webView()), Page("stay.html", "?q=1&signin=apple"));
      EXPECT_EQ(FindMessageDialog("Choose Sign In Method"), nullptr) << "the chooser closed";
      EXPECT_EQ(std::count(log_.begin(), log_.end(), "SSO Loading request in WebView"), 1);
    }
    EXPECT_EQ(FindMessageDialog("Choose Sign In Method"), nullptr);
  }
}

TEST_F(SignInTest, ChooserWithoutAHostWindowMarksTheSignInComplete) {
  Make(nullptr, /*with_host=*/false);
  auth_->startAuthSession(Page("stay.html"), "");
  EXPECT_TRUE(Logged("SSO No main window available for displaying the alert"));
  EXPECT_EQ(FindMessageDialog("Choose Sign In Method"), nullptr);
  EXPECT_FALSE(auth_->authenticationInFlight());
  EXPECT_TRUE(Posted(R"(isAuthenticating {"isAuthenticating":false})"));
  EXPECT_TRUE(Posted("delegate false"));
}

TEST_F(SignInTest, SecondStartWhileSigningInIsDropped) {
  auth_->startAuthSession(Page("stay.html"), "apple");
  auth_->startAuthSession(Page("stay.html"), "other");
  auth_->startAuthSession(Page("stay.html"), "");
  DrainGtk();
  EXPECT_EQ(std::count(posts_.begin(), posts_.end(), kStartPosts), 1);
  EXPECT_EQ(auth_->sessionWindow(), nullptr);
  EXPECT_EQ(FindMessageDialog("Choose Sign In Method"), nullptr);
}

TEST_F(SignInTest, LoginErrorFailedFirstLoadAndClosedWindowMarkTheSignInComplete) {
  struct Case {
    std::string what;
  };
  for (const Case& c : std::vector<Case>{{"login error"}, {"failed first load"}, {"closed window"}}) {
    SCOPED_TRACE(c.what);
    Make();
    posts_.clear();
    const std::string page = c.what == "failed first load" ? Page("missing.html") : Page("stay.html");
    auth_->startAuthSession(page, "apple");
    ASSERT_TRUE(PumpGtkUntil([&] { return Visible(auth_->contentWindow()); }));
    if (c.what == "login error") {
      ASSERT_TRUE(facade_.handler) << "the service is the facade's login-error delegate";
      SettledUri(auth_->webView());
      facade_.handler();
    } else if (c.what == "closed window") {
      SettledUri(auth_->webView());
      gtk_window_close(auth_->contentWindow());
    }
    ASSERT_TRUE(PumpGtkUntil([&] { return !auth_->authenticationInFlight(); }));
    EXPECT_TRUE(Posted(R"(isAuthenticating {"isAuthenticating":false})"));
    EXPECT_TRUE(Posted("delegate false"));
    EXPECT_FALSE(Finished()) << "marked complete, not finished";
    // A login error leaves the window as it is; the other two order it out.
    EXPECT_EQ(Visible(auth_->contentWindow()), c.what == "login error");
    EXPECT_NE(auth_->contentWindow(), nullptr);
  }
}

TEST_F(SignInTest, ClosingTheSessionWindowEndsTheSignInAsCancelled) {
  auth_->startAuthSession(Page("stay.html"), "other");
  ASSERT_TRUE(Visible(auth_->sessionWindow()));
  SettledUri(auth_->sessionWebView());
  gtk_window_close(auth_->sessionWindow());
  ASSERT_TRUE(PumpGtkUntil([&] { return Finished(); }));
  EXPECT_TRUE(Logged("Error: The user canceled the sign-in."));
  EXPECT_TRUE(urls_.empty());
  EXPECT_EQ(auth_->sessionWindow(), nullptr);
}

TEST_F(SignInTest, SessionWindowIsEphemeralOnlyWhenTheSettingsSaySo) {
  struct Case {
    std::function<std::optional<bool>()> setting;
    bool ephemeral;
  };
  for (const Case& c : std::vector<Case>{
           {nullptr, false},
           {[] { return std::optional<bool>(); }, false},
           {[] { return std::optional<bool>(false); }, false},
           {[] { return std::optional<bool>(true); }, true},
       }) {
    Make(c.setting);
    auth_->startAuthSession(Page("stay.html"), "other");
    ASSERT_NE(auth_->sessionWebView(), nullptr);
    EXPECT_EQ(static_cast<bool>(webkit_web_view_is_ephemeral(auth_->sessionWebView())), c.ephemeral);
  }
}

// A loopback server that takes the connection and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback server";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (client_ >= 0) close(client_);
    close(fd_);
  }
  int port() const { return port_; }
  // The request text received so far (accepts the connection first).
  std::string Request() {
    pollfd p{client_ >= 0 ? client_ : fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return request_;
    if (client_ < 0) {
      client_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      return request_;
    }
    char buffer[4096];
    const ssize_t n = read(client_, buffer, sizeof buffer);
    if (n > 0) request_.append(buffer, static_cast<size_t>(n));
    return request_;
  }

 private:
  int fd_ = -1;
  int client_ = -1;
  int port_ = 0;
  std::string request_;
};

TEST_F(SignInTest, SignInWindowRequestSkipsCachesAndTimesOut) {
  SilentServer server;
  const std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/signin";
  auth_->startAuthSession(page, "apple");
  // The time-out stops the load, which fails it only once the view has seen the load start:
  // a stop before that drops the load without a word. The request can reach the server
  // while the view's news of the start still waits on the main loop.
  ASSERT_TRUE(PumpGtkUntil([&] { return auth_->webView() != nullptr; }));
  auto started = std::make_shared<bool>(false);
  g_signal_connect_data(auth_->webView(), "load-changed",
                        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer seen) {
                          if (event == WEBKIT_LOAD_STARTED) **static_cast<std::shared_ptr<bool>*>(seen) = true;
                        }),
                        new std::shared_ptr<bool>(started),
                        +[](gpointer seen, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(seen); },
                        GConnectFlags(0));
  ASSERT_TRUE(PumpGtkUntil([&] { return server.Request().find("\r\n\r\n") != std::string::npos && *started; }));
  const std::string request = server.Request();
  EXPECT_NE(request.find("GET /signin?signin=apple "), std::string::npos) << request;
  EXPECT_NE(request.find("Cache-Control: no-cache"), std::string::npos) << request;
  EXPECT_NE(request.find("Pragma: no-cache"), std::string::npos) << request;
  ASSERT_EQ(held_.jobs.size(), 1u);
  EXPECT_EQ(held_.jobs[0].first, BrevantoAuthServices::kRequestTimeoutMs);
  EXPECT_TRUE(auth_->authenticationInFlight());
  held_.jobs[0].second();
  ASSERT_TRUE(PumpGtkUntil([&] { return !auth_->authenticationInFlight(); }));
  EXPECT_TRUE(Logged("SSO WebView provisional navigation failed with error: The request timed out."));
  EXPECT_FALSE(Visible(auth_->contentWindow()));
}

}  // namespace
}  // namespace brevanto_test
