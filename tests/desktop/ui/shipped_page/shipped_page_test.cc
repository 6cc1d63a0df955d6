// The shipped page in the real web view host, against a stand-in engine on the page's API
// address (127.0.0.1:9330, in a network namespace of the test program's own): which view it
// shows, the commands it sends for what the user does (the password through the application,
// not its own socket), that it draws from the engine's events, and that it puts every error
// the engine reports into words. Needs CAP_NET_ADMIN
// (for the namespace) and a display.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/reader.h>

#include <cstring>
#include <memory>
#include <string>

#include "desktop/ui/display_session.h"
#include "desktop/ui/fake_host/fake_tunnel_host.h"
#include "desktop/ui/notification_names.h"
#include "desktop/ui/ui_fixture.h"
#include "support/build_program.h"
#include "support/netns_harness.h"

namespace brevanto_test {
namespace {

constexpr int kApiPort = 9330;

// The program runs in a network namespace of its own, so that the page's fixed address is
// the stand-in's; made before the display session starts, so that the web view's processes
// live there too.
class OwnNetworkEnvironment : public ::testing::Environment {
 public:
  // Static because gtest owns the environment object and the tests hold no pointer to it. It stays
  // false unless every step of SetUp worked, and the fixture then skips its tests.
  static bool entered() { return entered_; }
  void SetUp() override {
    // unshare moves only the calling thread. Threads and processes started later inherit the new
    // namespace, while those already running stay in the old one, hence the need to do this first.
    if (!HasNetAdmin() || unshare(CLONE_NEWNET) != 0) return;
    // The socket carries no traffic; it is only the handle that the interface ioctls need.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // A new namespace has a loopback interface that is down, and nothing can connect over it until
    // it is up. The zeroed request keeps the name terminated, as at most IFNAMSIZ - 1 bytes are
    // copied.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the present flags first, so that IFF_UP is added to them and does not replace them.
    // The comma expression sets the bit only after the read succeeded, and its value is the result
    // of the write.
    entered_ = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
               (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) close(fd);
  }
  // Runs once after the last test, so the display session is shared by the tests and not restarted
  // between them.
  void TearDown() override { DisplaySession::Stop(); }

 private:
  static inline bool entered_ = false;
};
// Registered during static initialization, before the tests are run, which is what makes SetUp
// come ahead of the first fixture. gtest takes ownership, so the pointer is never deleted here.
const auto* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetworkEnvironment);

// The parser's success flag and error text are dropped, so malformed input shows up as a failed
// comparison in the caller and not as an error here.
Json::Value ParseJsonText(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

class ShippedPageTest : public UiHostTest {
 protected:
  void SetUp() override {
    if (!OwnNetworkEnvironment::entered()) {
      GTEST_SKIP() << "needs CAP_NET_ADMIN for a network namespace of its own (the page's API address is fixed)";
    }
    UiHostTest::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function. Without this check the lines
    // below would run for a test that is already skipped.
    if (IsSkipped()) return;
    UseResources(BuildProgramPath("share/brevanto"));
    engine_ = std::make_unique<FakeTunnelHost>();
  }
  void TearDown() override {
    // Also runs after a skip, when the pointer is still empty and the reset does nothing.
    // Otherwise the engine goes before the base class takes down the rest.
    engine_.reset();
    UiHostTest::TearDown();
  }
  // The value of a script expression (JSON), or null.
  Json::Value Js(const std::string& expression) {
    // Two layers of JSON come back: the script returns a string made by JSON.stringify, and Eval
    // returns that string as JSON again. For "1 + 1" the first parse turns "\"2\"" into the text 2
    // and the second gives the number 2. The extra parentheses let a caller pass several steps
    // joined by commas, of which the last is the value.
    const std::optional<std::string> json = Eval("JSON.stringify((() => (" + expression + "))())");
    return json ? ParseJsonText(ParseJsonText(*json).asString()) : Json::Value();
  }
  // Evaluates the expression again and again until it is exactly true; a merely truthy value such
  // as 1 or a non-empty string does not count. Use it for whatever the page draws after a message,
  // since that does not happen at once.
  bool Holds(const std::string& expression) {
    return PumpUntil([&] { return Js(expression) == Json::Value(true); });
  }
  std::string View() { return Js("document.body.dataset.view").asString(); }
  // The id is pasted into the script unescaped, so it must hold no quotes. This reads once without
  // waiting; wait with Holds first when the text depends on a message just sent.
  std::string Text(const std::string& id) { return Js("document.getElementById('" + id + "').innerText").asString(); }
  // click() returns undefined, which JSON.stringify does not turn into a string; the trailing true
  // gives Js something to parse.
  void Click(const std::string& id) { Js("document.getElementById('" + id + "').click(), true"); }
  // The page up and announced, with the engine's API serving.
  void Open() {
    // Serving comes before loading, so the page finds the engine at its first attempt and does not
    // pass through the offline view.
    ASSERT_TRUE(engine_->ServeApi(kApiPort));
    host_->loadWebview();
    ASSERT_TRUE(PumpUntil([&] { return host_->isWebviewReady(); }));
    // Being announced to the host does not mean being connected to the engine. Only after the
    // client and its first request are seen will a report sent by a test have someone to receive
    // it.
    ASSERT_TRUE(PumpUntil([&] { return engine_->ApiClients() == 1 && !engine_->Commands("request_current_state").empty(); }));
  }
  // The number picks what the page shows. In these tests 0 leads to the sign-in view, 1 disables
  // the sign-in button, 2 leads to the dashboard, and after 6 the connect button reads
  // "Disconnect".
  void State(int state) {
    Json::Value payload(Json::objectValue);
    payload["state"] = state;
    payload["testingSpeed"] = 0;
    engine_->Send("report_current_state", payload);
  }
  // Waits until `name` has been sent `count` times; its last payload.
  Json::Value Sent(const std::string& name, size_t count = 1) {
    // The wait's result is ignored because the count is checked next, with the command's name in
    // the failure. The count covers everything since this test's engine was made, and must match
    // exactly: a command sent once too often fails as well.
    PumpUntil([&] { return engine_->Commands(name).size() >= count; });
    const std::vector<Json::Value> sent = engine_->Commands(name);
    EXPECT_EQ(sent.size(), count) << name;
    // A recorded command is an array of name and payload, so index 1 is the payload. Too few
    // commands give null, which then fails the caller's comparison without reading past the end.
    return sent.size() < count ? Json::Value() : sent.back()[1];
  }

  // Made anew for each test, so command counts start from zero.
  std::unique_ptr<FakeTunnelHost> engine_;
};

TEST_F(ShippedPageTest, WithoutTheEngineThePageSaysWhatToStartAndConnectsOnceItServes) {
  // Loaded directly and not through Open(), as the engine must not be serving yet.
  host_->loadWebview();
  ASSERT_TRUE(PumpUntil([&] { return host_->isWebviewReady(); }));
  ASSERT_TRUE(Holds("document.body.dataset.view === 'offline'"));
  const std::string words = Text("offline-text");
  EXPECT_NE(words.find("127.0.0.1:9330"), std::string::npos) << words;
  EXPECT_NE(words.find("systemctl start brevanto-tunnel"), std::string::npos) << words;
  EXPECT_NE(words.find("group \u201cbrevanto\u201d"), std::string::npos) << words;
  EXPECT_EQ(Text("state-pill"), "Offline");

  // The engine comes: the page asks for everything it draws and subscribes to statistics.
  ASSERT_TRUE(engine_->ServeApi(kApiPort));
  Click("offline-retry");
  ASSERT_TRUE(PumpUntil([&] { return engine_->ApiClients() == 1; }));
  for (const char* request : {"request_current_state", "request_networks", "request_connection_settings",
                              "request_privacy_settings", "request_speedtest_results", "stat_subscribe"}) {
    // Each request must have gone out exactly once on the new connection.
    Sent(request);
  }
  EXPECT_EQ(Sent("stat_subscribe"), ParseJsonText(R"({"enable":true})"));
  State(0);
  ASSERT_TRUE(Holds("document.body.dataset.view === 'signin'"));
  EXPECT_EQ(Text("state-pill"), "Signed out");
  // The application's launch hold hears of the first state, once.
  State(2);
  ASSERT_TRUE(Holds("document.body.dataset.view === 'dashboard'"));
  size_t reported = 0;
  // Two states have been reported by now, 0 and 2, but only one notification may be posted. The
  // comparison adds 1 for each match.
  for (const auto& [name, object] : Posted()) reported += name == brevanto::desktop::notification::kDashboardHasState;
  EXPECT_EQ(reported, 1u);
}

TEST_F(ShippedPageTest, ThePermissionViewComesFirstAndARefusalIsExplained) {
  Open();
  State(0);
  // State 0 alone would show the sign-in view; a list with permissions that are not enabled takes
  // precedence over it.
  host_->sendMessage("setPermissionList",
                     ParseJsonText(R"({"permissionObject":{"permissions":[{"id":"vpn","isVpn":true,"enabled":false},
                                   {"id":"systemExtension","isSystemExtension":true,"enabled":false}]}})"),
                     false);
  ASSERT_TRUE(Holds("document.body.dataset.view === 'permission'"));
  EXPECT_EQ(Text("state-pill"), "Set up");
  EXPECT_NE(Text("permission-list").find("install the brevanto-tunnel service or start brevanto_tunnel_host"),
            std::string::npos);
  Click("permission-allow");
  // One press covers both entries of the list: the VPN permission is asked for and the system
  // extension is switched on.
  ASSERT_TRUE(WaitForCall("reportVpnPermissionResult"));
  EXPECT_TRUE(services_.Called("setUseSystemExtension true"));
  host_->sendMessage("setVpnPermissionRequestPending", ParseJsonText(R"({"active":true})"), false);
  ASSERT_TRUE(Holds("document.getElementById('permission-allow').disabled"));
  // The refusal arrives while the request is still pending. The button changes to "Try again" once
  // the pending mark is also taken away.
  host_->sendMessage("completePermission", ParseJsonText(R"({"permissionId":"vpn","allowed":false})"), false);
  host_->sendMessage("setVpnPermissionRequestPending", ParseJsonText(R"({"active":false})"), false);
  ASSERT_TRUE(Holds("document.getElementById('permission-allow').textContent === 'Try again'"));
  EXPECT_NE(Text("notices").find("The tunnel could not be set up."), std::string::npos) << Text("notices");
  // Allowed: the engine's state decides the view again.
  host_->sendMessage("setPermissionList",
                     ParseJsonText(R"({"permissionObject":{"permissions":[{"id":"vpn","isVpn":true,"enabled":true},
                                   {"id":"systemExtension","isSystemExtension":true,"enabled":true}]}})"),
                     false);
  // No new state is sent: the page has kept the 0 from the start and falls back to it once both
  // permissions are enabled.
  ASSERT_TRUE(Holds("document.body.dataset.view === 'signin'"));
}

TEST_F(ShippedPageTest, SignInSendsTheCredentialsToTheEngineAndItsErrorsComeInWords) {
  Open();
  State(0);
  ASSERT_TRUE(Holds("document.body.dataset.view === 'signin'"));
  // A connect that the application asked for before the sign-in.
  engine_->Send("report_connect_error", ParseJsonText(R"({"type":3,"msg":"No credentials provided"})"));
  ASSERT_TRUE(Holds("document.getElementById('notices').innerText.includes('Sign in to connect.')"));

  // The password is chosen to break careless quoting. After the C++ and the script escapes it is
  // pw, a space, a single quote, a space, a double quote, a space and a backslash, and it must
  // arrive unchanged. The address has a space at both ends, which must be trimmed.
  Js("(document.getElementById('signin-email').value = ' user@example.test ', "
     "document.getElementById('signin-password').value = 'pw \\' \" \\\\', "
     "document.getElementById('signin-submit').click(), true)");
  // The password goes through the application's checked connection, never the page's own.
  ASSERT_TRUE(WaitForCall("signIn user@example.test"));
  EXPECT_EQ(services_.passwords, std::vector<std::string>{"pw ' \" \\"});
  EXPECT_TRUE(engine_->Commands("login").empty());
  // The password must not stay in the page once it has been handed over.
  EXPECT_EQ(Js("document.getElementById('signin-password').value"), Json::Value(""));
  // The popover is held open while the sign-in runs, and released after the error, as checked
  // below.
  EXPECT_TRUE(WasPosted(brevanto::desktop::notification::kKeepPopoverOpen, R"({"keepPopoverOpen":true})"));
  State(1);
  ASSERT_TRUE(Holds("document.getElementById('signin-submit').disabled"));

  // The engine's error: its own words, or words for its type when it sent none.
  struct Case {
    const char* payload;
    const char* words;
  };
  // The first message carries extra data after a bar, the second is empty, and the third is a key
  // in double braces that has to come out as a sentence.
  for (const Case& c : std::vector<Case>{
           {R"({"type":3,"msg":"Wrong e-mail or password|{\"n\":1}"})", "Wrong e-mail or password"},
           {R"({"type":3,"msg":""})", "The e-mail address or the password is not right."},
           {R"({"type":1,"msg":"{{SERVERREQ.CONNECT.TIMEOUT}}"})", "could not be reached"},
       }) {
    SCOPED_TRACE(c.payload);
    engine_->Send("report_login_error", ParseJsonText(c.payload));
    // toStyledString quotes and escapes the words, so they form a valid script literal. The
    // newline it appends falls inside the parentheses and does no harm.
    ASSERT_TRUE(Holds("document.getElementById('notices').innerText.includes(" + Json::Value(c.words).toStyledString() +
                      ")"))
        << Text("notices");
    // Two notices are the advice from the connect error and one login error. The count stays at 2
    // through all three cases, so each login error replaces the one before it.
    EXPECT_EQ(Js("document.querySelectorAll('#notices .notice').length"), Json::Value(2)) << Text("notices");
  }
  EXPECT_TRUE(WasPosted(brevanto::desktop::notification::kKeepPopoverOpen, R"({"keepPopoverOpen":false})"));
  // Signed in: the sign-in errors and the advice go.
  State(2);
  ASSERT_TRUE(Holds("document.querySelectorAll('#notices .notice').length === 0")) << Text("notices");

  // The browser sign-in goes to the application, which opens the service's page.
  State(0);
  ASSERT_TRUE(Holds("document.body.dataset.view === 'signin'"));
  Click("signin-browser");
  ASSERT_TRUE(WaitForCall("startBrowserSignIn https://brevanto.example/in-app/login "));
}

TEST_F(ShippedPageTest, TheDashboardDrawsTheEnginesReportsAndSendsWhatTheUserChooses) {
  Open();
  State(2);
  ASSERT_TRUE(Holds("document.body.dataset.view === 'dashboard'"));
  EXPECT_EQ(Text("status-connect"), "Connect");
  Click("status-connect");
  EXPECT_EQ(Sent("server_auto_connect"), ParseJsonText(R"({"server":"auto"})"));

  // Sizes are in bytes with decimal units: 1500000000 is drawn as "1.50 GB" and 2000000 as "2.0
  // MB". A max of 5000000000 gives "of 5.00 GB". The adapter with connectionState 0 is drawn with
  // its box unchecked.
  engine_->Send("report_networks", ParseJsonText(R"([
      {"guid":"eth1","name":"eth1","type":"Ethernet","isp":"Fiber Co","priority":200,"connectionState":2,
       "limits":{"usage":1500000000,"usageDaily":2000000,"max":0,"resetDay":3}},
      {"guid":"wwan0","name":"wwan0","type":"Cellular","priority":100,"connectionState":0,
       "limits":{"usage":0,"usageDaily":0,"max":5000000000,"resetDay":1}}])"));
  // An adapter's rate is the sum of its connections: for eth1, 12000000 + 2000 = 12002000 down.
  // The third entry matches no reported network and must not become a third adapter; its own
  // 3001000 and 12002000 agree with the overall rate of 3.0 and 12.0 Mbit/s.
  engine_->Send("report_connection_stats", ParseJsonText(R"({"connections":[
      {"guid":"eth1","protocol":"udp","cnnct":true,"sndBps":3000000,"rcvBps":12000000},
      {"guid":"eth1","protocol":"proxy","cnnct":true,"sndBps":1000,"rcvBps":2000},
      {"guid":"brevanto","cnnct":true,"sndBps":3001000,"rcvBps":12002000}]})"));
  State(6);
  ASSERT_TRUE(Holds("document.querySelectorAll('#adapter-list li.adapter').length === 2 && "
                    "document.querySelector('li[data-guid=eth1] .rate.down').dataset.bps === '12002000'"));
  EXPECT_EQ(Js("document.querySelector('li[data-guid=eth1]').innerText.includes('1.50 GB this month, 2.0 MB today')"),
            Json::Value(true));
  EXPECT_EQ(Js("document.querySelector('li[data-guid=wwan0] input[type=checkbox]').checked"), Json::Value(false));
  EXPECT_EQ(Js("document.querySelector('li[data-guid=wwan0]').innerText.includes('of 5.00 GB')"), Json::Value(true));
  EXPECT_EQ(Js("document.getElementById('status-rate').textContent"), Json::Value("\u2191 3.0 Mbit/s  \u2193 12.0 Mbit/s"));
  EXPECT_EQ(Text("status-connect"), "Disconnect");

  // Choices become commands; the view keeps following the reports.
  Js("document.querySelector('li[data-guid=wwan0] input[type=checkbox]').click(), true");
  // Switching an adapter on is sent as a priority, 200 here, and not as the 100 that was reported
  // for it.
  EXPECT_EQ(Sent("set_network_priority"), ParseJsonText(R"({"network":"wwan0","priority":200})"));
  // The field takes decimal gigabytes, so 2.5 becomes 2500000000 bytes. The reset day was not
  // touched and goes along as reported, 3.
  Js("(document.querySelector('li[data-guid=eth1] input[type=number]').value = '2.5', "
     "document.querySelector('li[data-guid=eth1] .row:last-child button').click(), true)");
  EXPECT_EQ(Sent("set_network_limit"), ParseJsonText(R"({"network":"eth1","max":2500000000,"resetDay":3})"));
  // Setting a value from a script fires no change event, so it is dispatched by hand here and for
  // the other selects below.
  Js("(document.querySelector('li[data-guid=eth1] select').value = '2', "
     "document.querySelector('li[data-guid=eth1] select').dispatchEvent(new Event('change')), true)");
  // The count is 2 because the command for wwan0 was the first. The select's text '2' has to
  // arrive as a number.
  EXPECT_EQ(Sent("set_network_priority", 2), ParseJsonText(R"({"network":"eth1","priority":2})"));

  Js("document.querySelector('[data-tab=settings]').click(), true");
  engine_->Send("report_connection_settings", ParseJsonText(R"({"algorithm":"RD","transport_mode":"tcp","startup_connect":true})"));
  engine_->Send("report_privacy_settings", ParseJsonText(R"({"killswitch":true})"));
  // Waiting for the reported values matters for the clicks that follow: a click flips a checkbox,
  // so false is sent only if true was drawn before.
  ASSERT_TRUE(Holds("document.getElementById('setting-mode').value === 'RD' && "
                    "document.getElementById('setting-transport').value === 'tcp' && "
                    "document.getElementById('setting-startup').checked && document.getElementById('setting-killswitch').checked"));
  Js("(document.getElementById('setting-mode').value = 'SP', "
     "document.getElementById('setting-mode').dispatchEvent(new Event('change')), true)");
  EXPECT_EQ(Sent("set_connection_algorithm"), ParseJsonText(R"({"algorithm":"SP"})"));
  Click("setting-killswitch");
  EXPECT_EQ(Sent("set_privacy_killswitch"), ParseJsonText(R"({"killswitch":false})"));
  Click("setting-startup");
  EXPECT_EQ(Sent("set_startup_connect"), ParseJsonText(R"({"connect":false})"));
  Js("(document.getElementById('setting-transport').value = 'websocket', "
     "document.getElementById('setting-transport').dispatchEvent(new Event('change')), true)");
  EXPECT_EQ(Sent("set_connection_transport"), ParseJsonText(R"({"transport_mode":"websocket"})"));

  // The speed test and its stored results, an error among them in words.
  Js("document.querySelector('[data-tab=speedtest]').click(), true");
  Click("speedtest-run");
  Sent("speedtest");
  engine_->Send("report_speedtest_results", ParseJsonText(R"([{"type":1,"download":38300000,"upload":11300000},
      {"error":true,"msg":"The speed test failed","type":1,"time":"2026-12-16T10:00:00Z"}])"));
  ASSERT_TRUE(Holds("document.querySelectorAll('#speedtest-results li').length === 2"));
  EXPECT_EQ(Js("document.querySelector('#speedtest-results li.error').innerText.startsWith('The speed test failed')"),
            Json::Value(true));
  // The arrows are escaped twice, so the script and not the C++ compiler decodes them. The rates
  // are decimal: 38300000 becomes 38.3 Mbit/s.
  EXPECT_EQ(Js("document.querySelector('#speedtest-results li.result').textContent.startsWith("
               "'\\u2193 38.3 Mbit/s  \\u2191 11.3 Mbit/s')"),
            Json::Value(true));

  // The same button that sent server_auto_connect at the start now disconnects, as the last state
  // reported is still 6.
  Click("status-connect");
  Sent("server_disconnect");
  Click("status-signout");
  Sent("logout");
}

TEST_F(ShippedPageTest, StatisticsAreAskedForAgainWhenTheWindowShows) {
  Open();
  // Waits for the subscription made on connecting, so that the second one counted below can be put
  // down to the window being shown again.
  Sent("stat_subscribe");
  host_->sendMessage("onHide", std::nullopt, false);
  host_->sendMessage("onShow", std::nullopt, false);
  EXPECT_EQ(Sent("stat_subscribe", 2), ParseJsonText(R"({"enable":true})"));
}

}  // namespace
}  // namespace brevanto_test
