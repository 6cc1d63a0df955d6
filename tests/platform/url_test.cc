/*
 * Pins down how rtc::Url takes a string apart into host, port, security, path and query, and how
 * it puts the parts together again. Two of the tests are tables walked by a loop, and the input is
 * streamed into the failure message so that a failing row can be told from its neighbours. The
 * expected values record the parser's exact behaviour, odd input included, so a change to the
 * parser shows up here even when ordinary URLs still work. The last test covers strchrn on its
 * own, without a Url.
 */
#include "rtc_base/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace rtc {
namespace {

TEST(UrlTest, SplitsUrlsIntoTheirParts) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    bool secure;
    const char* path;
    const char* query;
    // The port is left out when it is the default for the scheme: 443 disappears after "https" but
    // stays after "http".
    const char* address;  // as read back
  };
  // Only lowercase "https" gives a secure URL with default port 443; "ftp" and "HTTPS" parse, but
  // get port 80. Anything up to the "@" is dropped. 65537 is 0x10001, so keeping 16 bits leaves
  // port 1.
  const std::vector<Case> cases = {
      {"https://user:pw@api.example.com:8443/a/b?x=1&y=2", "api.example.com", 8443, true, "/a/b",
       "?x=1&y=2", "api.example.com:8443"},
      {"https://example.com", "example.com", 443, true, "/", "", "example.com"},
      {"http://example.com:80/x", "example.com", 80, false, "/x", "", "example.com"},
      {"http://example.com:443/x", "example.com", 443, false, "/x", "", "example.com:443"},
      {"ftp://files.example/pub", "files.example", 80, false, "/pub", "", "files.example"},
      {"HTTPS://example.com/", "example.com", 80, false, "/", "", "example.com"},
      // A query right after the host stays part of it; "#" has no meaning.
      {"http://example.com?x=1", "example.com?x=1", 80, false, "/", "", "example.com?x=1"},
      {"http://example.com/p#frag?q=1#f", "example.com", 80, false, "/p#frag", "?q=1#f",
       "example.com"},
      {"http://example.com/?", "example.com", 80, false, "/", "?", "example.com"},
      // Digits only; no digits gives port 0; 16 bits kept.
      {"http://example.com:12ab/", "example.com", 12, false, "/", "", "example.com:12"},
      {"http://example.com:/", "example.com", 0, false, "/", "", "example.com:0"},
      {"http://example.com:65537/", "example.com", 1, false, "/", "", "example.com:1"},
      // A bracketed IPv6 literal is not treated specially.
      {"http://[::1]:8080/", "[", 0, false, "/", "", "[:0"},
  };
  for (const Case& c : cases) {
    const Url url(c.url);
    EXPECT_EQ(url.host(), c.host) << c.url;
    EXPECT_EQ(url.port(), c.port) << c.url;
    EXPECT_EQ(url.secure(), c.secure) << c.url;
    EXPECT_EQ(url.path(), c.path) << c.url;
    EXPECT_EQ(url.query(), c.query) << c.url;
    EXPECT_EQ(url.address(), c.address) << c.url;
  }
}

TEST(UrlTest, NonUrlsLeaveTheClearedState) {
  for (const char* text : {"example.com/a", "http:/example.com", "ht-tp://example.com", "1http://x",
                           "http:///path", "http://", ""}) {
    const Url url(text);
    EXPECT_EQ(url.host(), "") << text;
    EXPECT_EQ(url.port(), 80) << text;
    EXPECT_FALSE(url.secure()) << text;
    EXPECT_EQ(url.path(), "/") << text;
    EXPECT_EQ(url.query(), "") << text;
  }
  // In this URL every part differs from the cleared state, so a part that clear() left alone would
  // show up in the text read back.
  Url url("https://example.com:1/x?y");
  url.clear();
  EXPECT_EQ(url.url(), "http:///");
}

TEST(UrlTest, ReadsBackTheWholeUrl) {
  EXPECT_EQ(Url("https://u@example.com:8443/a?b=c").url(), "https://example.com:8443/a?b=c");
  EXPECT_EQ(Url("https://example.com:443").url(), "https://example.com/");
  EXPECT_EQ(Url("http://example.com/a?b").full_path(), "/a?b");
  Url url;
  url.set_url("https://example.com/x");
  std::string out = "prefix:";
  // The URL is appended to the string, so what the caller already had in it stays in front.
  url.do_get_url(&out);
  EXPECT_EQ(out, "prefix:https://example.com/x");
}

TEST(UrlTest, FindsQueryAttributesTextually) {
  struct Case {
    const char* url;
    const char* name;
    bool found;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"https://h/a?x=1&y=2", "y", true, "2"},
      {"https://h/a?x=1&y=2", "x", true, "1"},
      {"https://h/a?x=1&y=2", "z", false, ""},
      {"https://h/a?uid=5", "id", true, "5"},
      {"https://h/a?a=b%20c&d", "a", true, "b%20c"},
      {"https://h/a?k=", "k", true, ""},
      {"https://h/a?k", "k", false, ""},
      {"https://h/a?x=1", "x=1", false, ""},
      {"https://h/a?=5", "", true, "5"},
      {"https://h/a", "x", false, ""},
      // The first occurrence decides, even inside a value.
      {"https://h/a?q=y&y=2", "y", false, ""},
  };
  for (const Case& c : cases) {
    std::string value = "untouched";
    EXPECT_EQ(Url(c.url).get_attribute(c.name, &value), c.found) << c.url << " " << c.name;
    // The value is compared for hits only; what a miss leaves in it is not part of this test.
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.url << " " << c.name;
    }
  }
}

TEST(UrlTest, StrchrnStopsAtTheCountAndAtZero) {
  const char text[] = "ab/c\0/d";
  EXPECT_EQ(strchrn(text, 7, '/'), text + 2);
  EXPECT_EQ(strchrn(text, 2, '/'), nullptr);
  EXPECT_EQ(strchrn(text + 3, 4, '/'), nullptr) << "stops at the zero byte";
  // A count of zero returns the start of the text, not null, although 'x' does not occur.
  EXPECT_EQ(strchrn(text, 0, 'x'), text);
}

}  // namespace
}  // namespace rtc
