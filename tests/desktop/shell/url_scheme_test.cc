// The application's URLs: held until the engine's messaging is ready, sent once and in order,
// deep links to the page, and the links that other programs may not hand to the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/shell/url_scheme.h"
#include "desktop/ui/notification_names.h"
#include "desktop/shell/shell_fixture.h"

namespace brevanto_test {
namespace {

namespace n = brevanto::desktop::notification;
using brevanto::desktop::UrlScheme;

// An engine link that openUrls accepts even from outside, so the tests use it where a link from
// another program must get through.
constexpr char kActivation[] = "brevanto://app/V2.0/activationCheck?code=1234";

// Builds the expected text with the same function the sender uses, so a comparison through it
// shows which URLs went out and in what order. The exact layout is checked against a literal in
// TheMessageIsThePrettyPrintedCommand.
std::string Message(const std::string& url) { return UrlScheme::message(url); }

class UrlTest : public ShellTest {
 protected:
  // Clears what launching and moving the timers may have recorded, so that exact counts cover just
  // the test's own actions. The facade's sent messages are not cleared here, which is why the
  // looping tests take a count beforehand.
  void SetUp() override {
    Launch();
    timers_.Advance(20000);
    ui_.shows.clear();
    log_.Clear();
  }
};

TEST_F(UrlTest, UrlsWaitForTheEngineAndGoOnceInOrder) {
  struct Case {
    const char* name;
    const char* notification;
    const char* object;
    bool flushes;
  };
  // The object is JSON text. Connected releases the queue when it is the ExtensionState of an
  // object; the bare JSON string in the last row must release nothing.
  const std::vector<Case> cases = {
      {"readyDaemon", n::kReadyDaemon, "", true},
      {"Connected", n::kExtensionStateUpdated, R"({"ExtensionState":"Connected"})", true},
      {"Connecting", n::kExtensionStateUpdated, R"({"ExtensionState":"Connecting"})", false},
      {"Disconnected", n::kExtensionStateUpdated, R"({"ExtensionState":"Disconnected"})", false},
      {"not an object", n::kExtensionStateUpdated, R"("Connected")", false},
  };
  const std::vector<std::string> urls = {"brevanto://login?user=a", "brevanto://app/in-app/settings",
                                         "brevanto:/V2.0/activationCheck"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    facade_.ready = false;
    // Sent() keeps growing from case to case, so each case looks at what follows this index.
    const size_t before = facade_.Sent().size();
    log_.Clear();
    for (const std::string& url : urls) delegate_->handleV2Url(url);
    // The number is the queue length after adding, so three URLs take it from 1 to 3. URLs left
    // over from an earlier case would start it at 4 and fail here.
    EXPECT_EQ(log_.Count("Daemon not ready; holding 1 url scheme message(s)"), 1u) << log_.Text();
    EXPECT_EQ(log_.Count("Daemon not ready; holding 3 url scheme message(s)"), 1u);
    // Raising the flag sends nothing by itself. The cases that must not flush show this: the
    // facade is ready, yet the three URLs stay queued.
    facade_.ready = true;
    center_.Post(c.notification, c.object);
    std::vector<std::string> sent = facade_.Sent();
    sent.erase(sent.begin(), sent.begin() + before);
    // A case that does not flush leaves three URLs queued, so they are flushed by hand. They do go
    // out, but the next case takes its starting count after that.
    if (!c.flushes) {
      EXPECT_TRUE(sent.empty());
      // Cleared for the next case.
      delegate_->urlScheme().flushPendingUrls();
      continue;
    }
    EXPECT_EQ(sent, (std::vector<std::string>{Message(urls[0]), Message(urls[1]), Message(urls[2])}));
    // A second notification finds the queue empty, so the total stays at three more than before.
    center_.Post(n::kReadyDaemon);
    EXPECT_EQ(facade_.Sent().size(), before + 3);
  }
}

TEST_F(UrlTest, TheMessageIsThePrettyPrintedCommand) {
  // Fixes the text byte for byte: an array of the command name and an object, two-space indents, a
  // space on both sides of the colon, and the URL's own quotes escaped.
  EXPECT_EQ(Message("brevanto://a/b?x=\"1\""),
            "[\n  \"handle_url_scheme\",\n  {\n    \"url\" : \"brevanto://a/b?x=\\\"1\\\"\"\n  }\n]");
  facade_.ready = true;
  // The log line names a URL by scheme and host and leaves out the path. Without a host, a
  // question mark stands in its place.
  delegate_->handleV2Url("brevanto:/no-host");
  delegate_->handleV2Url("brevanto://example.test/x");
  EXPECT_EQ(log_.Count("Sending url scheme message for brevanto://?"), 1u) << log_.Text();
  EXPECT_EQ(log_.Count("Sending url scheme message for brevanto://example.test"), 1u);
}

TEST_F(UrlTest, OpenedUrlsReachTheEngineThePageAndThePopoverByTheirKind) {
  struct Case {
    const char* text;
    bool fromOutside;
    bool toEngine;
    bool toPage;
    // Null when the case expects no particular log line.
    const char* line;
  };
  // From outside, the engine accepts the activation path only when it matches as written. A longer
  // name such as activationCheckX, a ".." segment that would resolve to it, or the path placed in
  // a fragment is dropped. The in-app marker does not help an engine path: in-app/V2.0/login is
  // dropped from outside, and from inside it goes to the engine but not to the page.
  const std::vector<Case> cases = {
      {kActivation, true, true, false, nullptr},
      // Deep links from outside go to the page only; from inside to the engine as well.
      {"brevanto://app/in-app/account?tab=2", true, false, true, nullptr},
      {"brevanto://in-app/plans", true, false, true, nullptr},
      {"brevanto://in-app/plans", false, true, true, nullptr},
      // Engine links with credentials, tokens or a directory override: only from inside,
      // whatever the host or the text around them says.
      {"brevanto://login?user=a&password=secret", true, false, false,
       "Dropping url scheme from outside the application: brevanto://login"},
      {"brevanto://login?user=a&password=secret", false, true, false, nullptr},
      {"brevanto://in-app/V2.0/login?username=u&password=secret", true, false, false,
       "Dropping url scheme from outside the application: brevanto://in-app"},
      {"brevanto://in-app/V2.0/login?username=u&password=secret", false, true, false, nullptr},
      {"brevanto://x/in-app/../V2.0/login?username=u&password=secret", true, false, false,
       "Dropping url scheme from outside the application: brevanto://x"},
      {"brevanto:/V2.0/activationCheck/../login?token=t", true, false, false,
       "Dropping url scheme from outside the application: brevanto://?"},
      {"brevanto://x/V2.0/login/../activationCheck?token=t", true, false, false,
       "Dropping url scheme from outside the application: brevanto://x"},
      {"brevanto://x#/V2.0/activationCheck?token=t", true, false, false,
       "Dropping url scheme from outside the application: brevanto://x"},
      {"brevanto://x/V2.0/activationCheck#/V2.0/login?token=t", true, false, false,
       "Dropping url scheme from outside the application: brevanto://x"},
      {"brevanto://x/V2.0/activationCheckX", true, false, false,
       "Dropping url scheme from outside the application: brevanto://x"},
      {"other://x/V2.0/activationCheck?activationCode=1", true, false, false,
       "Dropping url scheme from outside the application: other://x"},
      {"https://example.test/in-app/plans", true, false, false,
       "Dropping url scheme from outside the application: https://example.test"},
      // The marker must be in the path, not in the query.
      {"brevanto://login?token=t&next=/in-app/x", true, false, false,
       "Dropping url scheme from outside the application: brevanto://login"},
      {"not a url /in-app/?token=t", true, false, false, "Ignoring unparseable url scheme: not a url /in-app/"},
      {"brevanto://bad host", false, false, false, "Ignoring unparseable url scheme: brevanto://bad host"},
  };
  // With the engine ready, an accepted link is sent at once instead of being queued, so the sent
  // count shows the decision directly.
  facade_.ready = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t sentBefore = facade_.Sent().size();
    web_.messages.clear();
    // Closed first, so that the check at the end of the case proves this event opened the popover
    // again.
    ui_.closePopover();
    timers_.Advance(1000);
    log_.Clear();
    delegate_->openUrls({c.text}, c.fromOutside);
    timers_.Settle();
    EXPECT_EQ(log_.Count("Handling url scheme from event 1"), 1u);
    EXPECT_EQ(facade_.Sent().size(), sentBefore + (c.toEngine ? 1 : 0));
    if (c.toEngine) {
      // The engine gets the link whole, with its query; the shortening applies to log lines.
      EXPECT_EQ(facade_.Sent().back(), Message(c.text));
    }
    Json::Value data(Json::objectValue);
    data["url"] = c.text;
    EXPECT_EQ(web_.Count("handleDeepLink " + brevanto::CompactJsonText(data)), c.toPage ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(log_.Count(c.line), 1u) << log_.Text();
    }
    // No line shows a dropped link's query.
    EXPECT_EQ(log_.Text().find("secret"), std::string::npos);
    EXPECT_EQ(log_.Text().find("token=t"), std::string::npos);
    // Every event shows the popover, also for unusable text.
    EXPECT_TRUE(ui_.popover_shown);
  }
}

TEST_F(UrlTest, SeveralUrlsInOneEventAndFlushesFromOtherThreads) {
  delegate_->openUrls({kActivation, "brevanto://app/V2.0/activationCheck?activationCode=2"}, true);
  // The number is how many URLs the event carried, not a running count of events.
  EXPECT_EQ(log_.Count("Handling url scheme from event 2"), 1u);
  EXPECT_EQ(delegate_->urlScheme().pendingCount(), 2u);
  // Two flushes at once send each URL once.
  facade_.ready = true;
  // Both threads post while two URLs are queued. If each flush sent the whole queue, four messages
  // would go out instead of two. The join comes before the counts are read, so both posts have
  // returned by then.
  std::thread other([&] { center_.Post(n::kReadyDaemon); });
  center_.Post(n::kReadyDaemon);
  other.join();
  EXPECT_EQ(facade_.Sent().size(), 2u);
  EXPECT_EQ(delegate_->urlScheme().pendingCount(), 0u);
}

// Lines that show a link show it without its query and fragment, and a link of any length
// short.
TEST_F(UrlTest, LinksInLogLinesLoseTheirQueryAndLength) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const std::string long_host(5000, 'h');
  // A link ends at the closing quote inside JSON and at a space inside prose, and the text after
  // it is kept. For the overlong link the limit covers the part after "://", dots included:
  // kLoggedLinkBytes - 3 bytes of host and then three dots.
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {R"({"type":"handleDeepLink","data":{"url":"brevanto://in-app/x?password=secret#f"}})",
       R"({"type":"handleDeepLink","data":{"url":"brevanto://in-app/x"}})"},
      {"a brevanto://a/b?c=d and https://e/f#g then h", "a brevanto://a/b and https://e/f then h"},
      {"brevanto://" + long_host + "/x?y",
       "brevanto://" + long_host.substr(0, UrlScheme::kLoggedLinkBytes - 3) + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlScheme::forLog(c.text), c.logged) << c.text.substr(0, 80);
  // For plain text the limit counts the kept bytes and the dots come on top: a limit of 10 gives
  // 13 characters.
  EXPECT_EQ(UrlScheme::forLog(std::string(1000, 'x'), 10), "xxxxxxxxxx...");

  // An unusable text of any length is logged short.
  delegate_->openUrls({std::string(100000, 'z') + " /in-app/"}, true);
  EXPECT_EQ(log_.Count("Ignoring unparseable url scheme: " + std::string(UrlScheme::kLoggedLinkBytes, 'z') + "..."),
            1u);
}

}  // namespace
}  // namespace brevanto_test
