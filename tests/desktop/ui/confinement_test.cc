/*
 * Drives a web view with clicks and posted messages and checks where navigation, external links
 * and page commands end up. Results come from the view's current address, the file in which the
 * session's test browser records links, and the captured standard error. The view answers
 * asynchronously, so a test triggers an action, pumps the main loop until the expected log line or
 * link shows up, and only then checks what must not have happened.
 */
#include <gtest/gtest.h>

#include "desktop/ui/display_session.h"
#include "desktop/ui/ui_fixture.h"
#include "support/captured_stderr.h"

namespace brevanto_test {
namespace {

class ConfinementTest : public UiHostTest {
 protected:
  std::string PageUri() { return webkit_web_view_get_uri(host_->view()); }
  // The browser script appends to this one file of the process-wide session, so tests search it
  // for their own link instead of comparing the whole text.
  std::string OpenedLinks() { return ReadFileText(DisplaySession::Get()->openedLinksFile()); }
  void Click(const std::string& id) {
    // The trailing 'clicked' gives the script a value to return, since click() itself yields
    // undefined.
    ASSERT_TRUE(Eval("document.getElementById('" + id + "').click(); 'clicked'"));
  }
};

TEST_F(ConfinementTest, LinksLeaveTheUiFolderOnlyForTheDefaultBrowser) {
  CapturedStderr log(dir_->File("stderr.txt"));
  LoadPage();
  const std::string page = PageUri();

  // Another folder: refused and logged; the page stays.
  Click("outside");
  ASSERT_TRUE(PumpUntil([&] { return log.Count("Refused navigation to a link outside the ui folder (scheme file)") == 1; }));
  // A scheme of another program: refused too.
  Click("custom");
  ASSERT_TRUE(PumpUntil([&] { return log.Count("(scheme brevanto-test-scheme)") == 1; }));
  // An https link reaches the default browser (the test's own handler).
  Click("web");
  ASSERT_TRUE(PumpUntil([&] { return OpenedLinks().find("https://example.test/landing?x=1\n") != std::string::npos; }));
  ASSERT_TRUE(PumpUntil([&] { return log.Count("default browser was successfully opened") == 1; }));
  // Both refusals and the https link have been handled by now, so an unchanged address covers all
  // three clicks.
  EXPECT_EQ(PageUri(), page);
  EXPECT_EQ(OpenedLinks().find("brevanto-test-scheme"), std::string::npos);
  EXPECT_EQ(Eval("typeof window.__post"), "\"function\"") << "the test page is still shown";

  // A page of the ui folder loads.
  Click("inside");
  ASSERT_TRUE(PumpUntil([&] { return PageUri().find("/ui/second.html") != std::string::npos; }));
}

TEST_F(ConfinementTest, WindowOpenExternalOpensOnlyWebLinks) {
  CapturedStderr log(dir_->File("stderr.txt"));
  LoadPage();
  PostFromPage(R"({"cmd":"windowOpenExternal","data":{"url":"file:///etc/hostname"}})");
  // The json delimiter is needed because the text contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  PostFromPage(R"json({"cmd":"windowOpenExternal","data":{"url":"javascript:alert(1)"}})json");
  PostFromPage(R"({"cmd":"windowOpenExternal","data":{"url":"https://example.test/help"}})");
  // The accepted link is posted last, so its arrival is the signal to check the two before it.
  ASSERT_TRUE(PumpUntil([&] { return OpenedLinks().find("https://example.test/help\n") != std::string::npos; }));
  EXPECT_EQ(log.Count("windowOpenExternal: refused to open a file link"), 1u);
  EXPECT_EQ(log.Count("windowOpenExternal: refused to open a javascript link"), 1u);
  EXPECT_EQ(OpenedLinks().find("/etc/hostname"), std::string::npos);
}

TEST_F(ConfinementTest, MessagesOfAPageOutsideTheUiFolderDoNothing) {
  CapturedStderr log(dir_->File("stderr.txt"));
  LoadPage();
  // A document that is not of the ui folder (here one loaded as about:blank) posts commands.
  webkit_web_view_load_html(host_->view(),
                            "<script>"
                            "window.webkit.messageHandlers.brevanto.postMessage('{\\\"cmd\\\":\\\"terminate\\\"}');"
                            "window.webkit.messageHandlers.brevanto.postMessage('{\\\"cmd\\\":\\\"getPlatformFlags\\\"}');"
                            "</script>",
                            nullptr);
  // One log line per posted message: a count of 2 shows that both commands were handled before the
  // checks below run.
  ASSERT_TRUE(PumpUntil([&] { return log.Count("Ignored a script message from a page outside the ui folder") == 2; }))
      << PageUri();
  EXPECT_EQ(PageUri(), "about:blank");
  EXPECT_FALSE(services_.Called("terminate"));
  EXPECT_FALSE(host_->isWebviewReady());
}

}  // namespace
}  // namespace brevanto_test
