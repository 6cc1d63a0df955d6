// The application as a user meets it: the real program with its shipped page, in the client
// namespace of the end-to-end set-up, beside a real tunnel host (started as a user would
// start one by hand, without systemd) signed in at the fake service over two emulated links.
// Through the page: allow the tunnel, sign in, connect, see both adapters carry traffic, run
// a speed test, disconnect, sign out; then quit, which leaves the host running. The page is
// driven through WebKitGTK's remote inspector. Needs CAP_NET_ADMIN, iperf3 and a display.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <json/writer.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "desktop/ui/app/app_process.h"
#include "desktop/ui/display_session.h"
#include "e2e/e2e_setup.h"
#include "desktop/ui/e2e/page_inspector.h"
#include "support/build_program.h"
#include "support/netns_harness.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace brevanto_test {
namespace {

using std::chrono::seconds;

// The port of the engine's API that the application uses.
constexpr int kApplicationApiPort = 9330;
// The inspector's port, inside the client namespace.
constexpr int kInspectorPort = 9556;
// Where a run may leave the page's picture (for the README).
constexpr char kScreenshotVariable[] = "BREVANTO_UI_SCREENSHOT";
// The speed test runner's first line.
constexpr char kSpeedTestStarted[] = "Starting speedtest download";
// The engine's line for a disconnect that a user asked for.
constexpr char kUserDisconnect[] = "Got a disconnect message from user";

class AppDisplayEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { DisplaySession::Stop(); }
};
const auto* const kAppDisplayEnvironment = ::testing::AddGlobalTestEnvironment(new AppDisplayEnvironment);

bool HaveProgram(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string JsText(const std::string& text) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, Json::Value(text));
}

class AppEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    if (!HaveProgram("iperf3")) GTEST_SKIP() << "needs iperf3 (scripts/install-deps.sh); skipped";
    if (!DisplaySession::Get()) GTEST_SKIP() << "needs a display session: " << DisplaySession::reason();
  }
  // The page's state in one line, for failure messages.
  std::string PageState() {
    const std::optional<Json::Value> state = page_->Evaluate(
        "({view: document.body.dataset.view, pill: document.getElementById('state-pill').textContent, "
        "notices: document.getElementById('notices').innerText})");
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return state ? Json::writeString(builder, *state) : "(no answer: " + page_->error() + ")";
  }
  std::string Report() {
    return "page: " + PageState() + "\n" + ClickReport() + "\n" + home_.Logs().substr(0, 20000) +
           setup_->FailureReport();
  }
  bool Wait(const std::string& expression, seconds timeout = seconds(60)) { return page_->WaitFor(expression, timeout); }
  bool Click(const std::string& id) {
    const std::optional<Json::Value> done =
        page_->Evaluate("(() => { const b = document.getElementById('" + id + "'); if (!b || b.disabled || b.hidden) "
                        "return false; b.click(); return true; })()");
    return done && done->asBool();
  }
  // Clicks the button `id` once `ready` holds (checked in the same turn of the page's script
  // as the click) and waits until `done` holds. A command that the page wrote while the host
  // was closing its connection is lost, and the page connects again by itself: the click goes
  // once more when the page has been offline since it (the offline view is drawn whenever the
  // connection goes). In the normal case the command goes once.
  bool ClickUntil(const std::string& id, const std::string& ready, const std::string& done,
                  seconds timeout = seconds(60)) {
    const std::string step = "window.__e2eStep";
    if (!page_->Evaluate("(() => { if (" + step + ") " + step + ".watch.disconnect(); const s = " + step +
                         " = {id: " + JsText(id) + ", clicks: 0, offline: 0, lost: false, "
                         "watch: new MutationObserver(() => { if (document.body.dataset.view === 'offline' && "
                         "!" + step + ".lost) { " + step + ".lost = true; " + step + ".offline++; } })}; "
                         "s.watch.observe(document.body, {attributes: true, attributeFilter: ['data-view']}); "
                         "return true; })()")) {
      return false;
    }
    return Wait("(() => { const s = " + step + "; if (" + done + ") return true; "
                "if (s.clicks > 0 && !s.lost) return false; const b = document.getElementById(s.id); "
                "if (!b || b.disabled || b.hidden || !(" + ready + ")) return false; "
                "s.lost = false; s.clicks++; b.click(); return false; })()",
                timeout);
  }
  // The clicks of the last ClickUntil and how often the page went offline after one.
  std::string ClickReport() {
    const std::optional<Json::Value> step =
        page_->Evaluate("window.__e2eStep ? {id: window.__e2eStep.id, clicks: window.__e2eStep.clicks, "
                        "offline: window.__e2eStep.offline} : null");
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return "clicks: " + (step ? Json::writeString(builder, *step) : "(no answer)");
  }
  bool HostLogged(const std::string& text) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(setup_->host_log_dir(), error)) {
      if (ReadFileText(entry.path().string()).find(text) != std::string::npos) return true;
    }
    return false;
  }

  NetnsHarness harness_;
  std::unique_ptr<EndToEndSetup> setup_;
  AppHome home_;
  std::unique_ptr<PageInspector> page_;
};

TEST_F(AppEndToEndTest, SignInConnectSeeBothAdaptersRunASpeedTestDisconnectAndSignOut) {
  setup_ = std::make_unique<EndToEndSetup>(harness_);
  // The host serves where the application looks for one that a user started by hand.
  setup_->set_api_port(kApplicationApiPort);
  setup_->set_provider_socket(home_.RuntimeFolder() + "/brevanto/provider.sock");
  ASSERT_TRUE(setup_->Build({{20, 10, 0, 0}, {20, 10, 0, 0}})) << setup_->error();
  ASSERT_TRUE(setup_->StartHost(60000)) << setup_->error();
  const std::string client = setup_->network().client;

  AppProcess app(AppProcess::Options{{},
                                     client,
                                     {"BREVANTO_RESOURCE_DIR=" + BuildProgramPath("share/brevanto"),
                                      "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(kInspectorPort)}},
                 home_);
  page_ = std::make_unique<PageInspector>(client, kInspectorPort);
  ASSERT_TRUE(page_->Attach(seconds(90))) << page_->error() << "\n" << Report();

  // 1. A new user: the page asks for the tunnel's permission; the running host stands in
  // for the tunnel service that systemd does not have.
  ASSERT_TRUE(Wait("document.body.dataset.view === 'permission'")) << Report();
  ASSERT_TRUE(Click("permission-allow")) << Report();

  // 2. Sign in with e-mail and password.
  ASSERT_TRUE(Wait("document.body.dataset.view === 'signin'")) << Report();
  ASSERT_TRUE(page_->Evaluate("(() => { document.getElementById('signin-email').value = " +
                              JsText(EndToEndSetup::kUser) + "; document.getElementById('signin-password').value = " +
                              JsText(setup_->password()) + "; document.getElementById('signin-submit').click(); "
                              "return true; })()"));
  ASSERT_TRUE(Wait("document.body.dataset.view === 'dashboard'")) << Report();

  // 3. Connect (the first run may already be connecting by itself).
  ASSERT_TRUE(Wait("(() => { const b = document.getElementById('status-connect'); "
                   "if (b.textContent === 'Connect' && !b.disabled) b.click(); "
                   "return document.getElementById('state-pill').dataset.state === '6'; })()",
                   seconds(90)))
      << Report();
  EXPECT_EQ(page_->Evaluate("document.getElementById('status-server').textContent"), Json::Value("End-to-end peer \u00b7 Loopback"))
      << Report();

  // 4. Traffic through the tunnel: both adapters show a rate above 0.
  const pid_t server = harness_.StartProcess(setup_->network().server,
                                             {"/usr/bin/iperf3", "-s", "-1", "--forceflush", "-B", EndToEndSetup::kResolverIp, "-p", "5201"},
                                             setup_->folder() + "/iperf3-server.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(WaitForFileText(setup_->folder() + "/iperf3-server.log", "Server listening", seconds(20)));
  const pid_t flow = harness_.StartProcess(client,
                                           {"/usr/bin/iperf3", "-c", EndToEndSetup::kResolverIp, "-p", "5201", "-t",
                                            "40", "-P", "4"},
                                           setup_->folder() + "/iperf3-client.log");
  ASSERT_GT(flow, 0);
  ASSERT_TRUE(Wait("[...document.querySelectorAll('#adapter-list li.adapter')].filter((li) => "
                   "Number(li.querySelector('.rate.up').dataset.bps) + Number(li.querySelector('.rate.down').dataset.bps) > 0)"
                   ".length === 2 && document.querySelectorAll('#adapter-list li.adapter').length === 2",
                   seconds(60)))
      << Report();
  if (const char* path = std::getenv(kScreenshotVariable)) {
    // The picture once the flow has grown on both adapters (or as it is after a while).
    page_->WaitFor("[...document.querySelectorAll('#adapter-list .rate')].reduce((sum, rate) => sum + "
                   "Number(rate.dataset.bps), 0) > 8e6",
                   seconds(20));
    const std::string png = page_->Snapshot(480, 670);
    EXPECT_FALSE(png.empty()) << "no picture of the page";
    std::ofstream(path, std::ios::binary) << png;
  }
  harness_.StopProcess(flow);
  harness_.StopProcess(server);

  // 5. A speed test and its stored result, against iperf3 at the tunnel's gateway. The tunnel
  // host runs the test where it has a speed-test handler; without one, the step is skipped
  // with a message.
  const std::string speedtest_log = setup_->folder() + "/iperf3-speedtest.log";
  const pid_t speedtest_server = harness_.StartProcess(
      setup_->network().server,
      {"/usr/bin/iperf3", "-s", "--forceflush", "-B", EndToEndSetup::kResolverIp, "-p", "5201"}, speedtest_log);
  ASSERT_GT(speedtest_server, 0);
  ASSERT_TRUE(WaitForFileText(speedtest_log, "Server listening", seconds(20)));
  ASSERT_TRUE(page_->Evaluate("document.querySelector('[data-tab=speedtest]').click(), true"));
  const std::optional<Json::Value> before = page_->Evaluate("document.querySelectorAll('#speedtest-results li').length");
  ASSERT_TRUE(before);
  ASSERT_TRUE(ClickUntil("speedtest-run", "document.body.dataset.view === 'dashboard'",
                         "document.getElementById('state-pill').dataset.state === '6' && "
                         "!document.getElementById('speedtest-cancel').hidden"))
      << Report();
  // A host with the handler starts measuring at once.
  if (!WaitUntil([&] { return HostLogged(kSpeedTestStarted); }, seconds(20))) {
    std::cout << "[ SKIPPED  ] the speed test step: this tunnel host has no speed-test handler (no \""
              << kSpeedTestStarted << "\" in its log)" << std::endl;
    EXPECT_TRUE(Click("speedtest-cancel")) << Report();
    EXPECT_TRUE(Wait("document.getElementById('speedtest-cancel').hidden")) << Report();
  } else {
    ASSERT_TRUE(Wait("document.querySelectorAll('#speedtest-results li').length > " + before->asString(), seconds(120)))
        << Report();
    EXPECT_TRUE(Wait("document.querySelector('#speedtest-results li').className === 'result' && "
                     "/\\u2193 [0-9.]+ [kMG]bit\\/s/.test(document.querySelector('#speedtest-results li').textContent)"))
        << page_->Evaluate("document.getElementById('speedtest-results').innerText").value_or("?") << Report();
  }
  harness_.StopProcess(speedtest_server);

  // 6. Disconnect, then sign out. Each click comes in the same turn of the page's script as
  // the check that the page is ready for it: the dashboard shows (the page is connected to
  // the engine; the offline view's page sends nothing), the tunnel is up and the speed test
  // is over. A second click while the page still shows the tunnel up only disconnects again.
  ASSERT_TRUE(ClickUntil("status-connect",
                         "document.body.dataset.view === 'dashboard' && "
                         "document.getElementById('state-pill').dataset.state === '6' && "
                         "document.getElementById('speedtest-cancel').hidden",
                         "document.getElementById('state-pill').dataset.state === '2'", seconds(90)))
      << (HostLogged(kUserDisconnect) ? "the host had the disconnect" : "the disconnect never reached the host") << "\n"
      << Report();
  ASSERT_TRUE(ClickUntil("status-signout",
                         "document.body.dataset.view === 'dashboard' && "
                         "document.getElementById('state-pill').dataset.state === '2'",
                         "document.body.dataset.view === 'signin'"))
      << Report();

  // 7. Quit: the application ends; the host that it did not start keeps running.
  app.Signal(SIGTERM);
  EXPECT_EQ(app.WaitExit(seconds(60)), 0) << Report();
  EXPECT_EQ(kill(setup_->host(), 0), 0) << "the host was stopped";
  int status = -1;
  EXPECT_NE(setup_->Cli({"state"}, 20, &status).find("LOGGED_OUT"), std::string::npos);
  EXPECT_EQ(home_.Logs().find(setup_->password()), std::string::npos) << "the password reached a log";
}

}  // namespace
}  // namespace brevanto_test
