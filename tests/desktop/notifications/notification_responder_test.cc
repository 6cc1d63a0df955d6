#include "desktop/notifications/notification_responder.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <json/writer.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "desktop/notifications/center_fixture.h"
#include "support/json_text.h"

namespace brevanto_test {
namespace {

using brevanto::desktop::NotificationRequest;
using brevanto::desktop::NotificationResponder;
using brevanto::desktop::NotificationTrigger;

// XDG folders of this program's own, set before anything reads them, with a default
// browser for http and https links that only records the links it gets. The desktop's
// lookups of default handlers therefore never reach the user's own.
struct ResponderDesktopFolders {
  // GLib remembers the XDG folders after its first lookup, so the variables must be set before
  // that. The folder list names "data" before "data/applications" because mkdir does not create
  // parents.
  ResponderDesktopFolders() {
    for (const char* folder : {"data", "data/applications", "config"}) mkdir(dir.File(folder).c_str(), 0700);
    setenv("XDG_DATA_HOME", dir.File("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
    const std::string browser = dir.File("test-browser.sh");
    // Appends one line for each link. The quotes around $1 keep characters such as & and ? in a
    // link from being read by the shell.
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << links() << "'\n";
    // The stream creates the file without execute permission, and the desktop entry below runs it
    // directly.
    chmod(browser.c_str(), 0700);
    std::ofstream(dir.File("data/applications/brevanto-test-browser.desktop"))
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    // Names the entry as the default for both schemes, so the lookup does not depend on which
    // other browsers are installed.
    std::ofstream(dir.File("config/mimeapps.list"))
        << "[Default Applications]\nx-scheme-handler/http=brevanto-test-browser.desktop\n"
           "x-scheme-handler/https=brevanto-test-browser.desktop\n";
  }
  // The script creates this file at its first link; until then it does not exist.
  std::string links() const { return dir.File("opened-links.txt"); }
  TempDir dir;
};

// The static is built once, on the first call, and lives until the program ends, so the folders
// outlast the individual tests.
const ResponderDesktopFolders& DesktopFolders() {
  static ResponderDesktopFolders folders;
  return folders;
}
// Made while the program starts, before any test asks GLib for the folders.
[[maybe_unused]] const ResponderDesktopFolders& g_responder_folders = DesktopFolders();

struct SentMessage {
  std::string type;
  Json::Value data;
};

class NotificationResponderTest : public NotificationCenterFixture {
 protected:
  // The base class has already set its recording delegate. Setting the responder replaces it, so
  // answers no longer reach delegate_.
  void SetUp() override {
    NotificationCenterFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    responder_ = MakeResponder(true);
    center_->setDelegate(responder_);
  }

  // With recordLinks false, openLink stays unset and the responder uses the desktop's default
  // handler. With true, links land in opened_ and the callback reports success, so no program is
  // started.
  std::shared_ptr<NotificationResponder> MakeResponder(bool recordLinks) {
    NotificationResponder::Environment environment;
    environment.showPopover = [this] { ++popovers_; };
    environment.sendMessage = [this](const std::string& type, const Json::Value& data) {
      sent_.push_back(SentMessage{type, data});
    };
    if (recordLinks) {
      environment.openLink = [this](const std::string& link) {
        opened_.push_back(link);
        return true;
      };
    }
    environment.log = [this](const std::string& line) { logs_.push_back(line); };
    return std::make_shared<NotificationResponder>(environment);
  }

  // Shows a notice and clicks it on the server; returns once the answer ran.
  void Click(const std::string& identifier, const std::string& category, const Json::Value& info) {
    NotificationRequest request;
    request.identifier = identifier;
    // The popover count keeps titles apart when an identifier comes up twice. The two
    // starlink_generic_error cases get the titles ending in 8 and 9, so ShownId cannot return the
    // earlier notice.
    request.content.title = "click " + identifier + " " + std::to_string(popovers_);
    request.content.categoryIdentifier = category;
    request.content.userInfo = info;
    request.trigger = NotificationTrigger::interval(1);
    // A failed ASSERT here ends only Click(), not the test that called it.
    ASSERT_EQ(Add(request), "");
    clock_.advance(1);
    const uint32_t id = ShownId(request.content.title);
    ASSERT_NE(id, 0u);
    // Read before the action is invoked, so that the wait below looks for exactly one more
    // popover.
    const int before = popovers_;
    server_->invokeAction(id, "default");
    // The popover opens for a click even when nothing is sent or opened, which makes it the one
    // signal that works for the cases expecting no result.
    ASSERT_TRUE(Until([&] { return popovers_ == before + 1; }));
  }

  std::shared_ptr<NotificationResponder> responder_;
  int popovers_ = 0;
  std::vector<SentMessage> sent_;
  std::vector<std::string> opened_;
};

TEST_F(NotificationResponderTest, ClicksBecomePageMessagesOrBrowserLinks) {
  // The category is given apart from the identifier because either can decide the outcome: the
  // peer notice with an empty category is recognised by its identifier alone.
  struct Case {
    const char* name;
    const char* identifier;
    const char* category;
    const char* info;
    // Compact page messages as "type data", and the links opened.
    std::vector<std::string> sent;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"marketing in-app", "marketing.42.spring", "marketing.42.spring",
       R"({"link": "https://brevanto.example/in-app/offer"})",
       {R"(handleDeepLink {"url":"https://brevanto.example/in-app/offer"})"},
       {}},
      {"live news on a subdomain", "brevantoLive.7.x", "", R"({"link": "https://www.brevanto.example/in-app/live"})",
       {R"(handleDeepLink {"url":"https://www.brevanto.example/in-app/live"})"},
       {}},
      {"marketing elsewhere", "marketing.43.x", "", R"({"link": "https://shop.other.test/deal"})", {},
       {"https://shop.other.test/deal"}},
      {"a file link", "marketing.44.x", "", R"({"link": "file:///etc/passwd"})", {}, {}},
      {"a look-alike host", "marketing.45.x", "", R"({"link": "https://brevanto.example.evil.test/in-app/x"})", {},
       {"https://brevanto.example.evil.test/in-app/x"}},
      {"a host that only ends in the name", "marketing.46.x", "", R"({"link": "https://notbrevanto.example/in-app/x"})",
       {},
       {"https://notbrevanto.example/in-app/x"}},
      {"no in-app path", "marketing.47.x", "", R"({"link": "https://brevanto.example/pricing"})", {},
       {"https://brevanto.example/pricing"}},
      {"non-text user info", "marketing.48.x", "", R"({"link": "https://brevanto.example/in-app/offer", "n": 1})", {},
       {}},
      {"dish alert in-app", "starlink_generic_error", "starlinkError",
       R"({"link": "https://brevanto.example/in-app/adapter/3"})",
       {R"(handleDeepLink {"isNative":true,"url":"https://brevanto.example/in-app/adapter/3"})"},
       {}},
      {"dish alert elsewhere", "starlink_generic_error", "starlinkError", R"({"link": "https://other.test/in-app/x"})",
       {},
       {}},
      {"disconnect reminder", "disconnect-1", "disconnect-1", R"({"link": "https://brevanto.example/in-app/connect"})",
       {R"(handleDeepLink {"isNative":true,"url":"https://brevanto.example/in-app/connect"})"},
       {}},
      {"new pair-and-share peer", "PAIR_AND_SHARE_NEW_PEER:", "", "{}",
       {R"(handleDeepLink {"isNative":true,"url":"https://brevanto.example/in-app/pasSettings"})"},
       {}},
      {"new-peer notice with its category", "PAIR_AND_SHARE_NEW_PEER: u-1", "PAIR_AND_SHARE_NEW_PEER:",
       R"({"uuid": "u-1", "display_name": "Bob"})",
       {R"(handleDeepLink {"isNative":true,"url":"https://brevanto.example/in-app/pasSettings"})"},
       {}},
      {"identifier that only contains the new-peer text", "x PAIR_AND_SHARE_NEW_PEER: u-1", "other", "{}", {}, {}},
      {"pairing request", "PAIR_AND_SHARE_AUTH_REQUEST: u-2", "PAIR_AND_SHARE_AUTH_REQUEST:",
       R"({"uuid": "u-2", "display_name": "Alice"})",
       {R"(networkShareAuthRequest {"displayName":"Alice","uuid":"u-2"})"},
       {}},
      {"pairing request without a name", "PAIR_AND_SHARE_AUTH_REQUEST: u-3", "", R"({"uuid": "u-3"})", {}, {}},
      {"new sharing peer", "BREVANTO_PAIRING_NOTIFICATION: u-4", "", R"({"uuid": "u-4", "display_name": "Carol"})",
       {R"(networkSharePromptNewPeer {"displayName":"Carol","uuid":"u-4"})"},
       {}},
  };
  Json::StreamWriterBuilder compact;
  // No indentation puts the JSON on one line. JsonCpp writes members sorted by key, so the
  // expected texts have displayName before uuid and isNative before url.
  compact["indentation"] = "";
  for (const Case& c : cases) {
    // The cases share one fixture, so the records are emptied to hold only the coming click.
    // popovers_ is left alone, since the titles depend on it.
    sent_.clear();
    opened_.clear();
    logs_.clear();
    Click(c.identifier, c.category, ParseJson(c.info));
    std::vector<std::string> sent;
    for (const SentMessage& message : sent_) sent.push_back(message.type + " " + Json::writeString(compact, message.data));
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(opened_, c.opened) << c.name;
    // front() on an empty vector is undefined, so the test stops here if nothing was logged.
    ASSERT_FALSE(logs_.empty());
    EXPECT_EQ(logs_.front(), "==== didReceive");
    // The line is logged once for a link that went to the browser and not at all for page messages
    // or dropped links.
    EXPECT_EQ(std::count(logs_.begin(), logs_.end(), NotificationResponder::kBrowserOpenedLine),
              c.opened.empty() ? 0 : 1)
        << c.name;
  }
}

TEST_F(NotificationResponderTest, OutsideLinksGoToTheDesktopsDefaultBrowser) {
  const std::string links = DesktopFolders().links();
  // Asks GLib which folder it actually uses. If something read it before the variables were set,
  // the link would go to the user's own browser, so the test is skipped.
  gchar* config = g_build_filename(g_get_user_config_dir(), nullptr);
  const bool ours = std::string(config) == DesktopFolders().dir.File("config");
  g_free(config);
  if (!ours) GTEST_SKIP() << "GLib read the XDG folders before the test set them";
  // The center still has the recording responder as its delegate, so the new one must be set as
  // well.
  responder_ = MakeResponder(false);
  center_->setDelegate(responder_);
  Click("marketing.50.x", "", ParseJson(R"({"link": "https://shop.other.test/deal?a=1&b=2"})"));
  EXPECT_TRUE(sent_.empty());
  // The browser script is a process of its own and may write after the popover was counted, hence
  // the wait on the file. The newline comes from the script's printf.
  ASSERT_TRUE(Until([&] { return ReadFileText(links) == "https://shop.other.test/deal?a=1&b=2\n"; }))
      << ReadFileText(links);
  EXPECT_EQ(std::count(logs_.begin(), logs_.end(), NotificationResponder::kBrowserOpenedLine), 1);
  // The script appends and the folder lasts as long as the program, so a repeated run of this test
  // would otherwise find two lines.
  std::remove(links.c_str());
}

}  // namespace
}  // namespace brevanto_test
