#include "urlfetcher/request_helper.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/urlfetcher/fetcher_test_support.h"

namespace brevanto {
namespace {

TEST(RequestHelperTest, NewRequestHasTheDocumentedDefaults) {
  TestFetcher f;
  EXPECT_EQ(f.mode(), MODE_TIERED);
  EXPECT_EQ(f.tier_delay(), 1000);
  EXPECT_EQ(f.tier_step(), 2);
  EXPECT_EQ(f.timeout(), 20);
  EXPECT_EQ(f.per_request_timeout(), 0);
  EXPECT_EQ(f.connect_timeout(), 0);
  EXPECT_EQ(f.tag(), "Request");
  EXPECT_TRUE(f.use_default_route());
  EXPECT_TRUE(f.doh_fallback());
  EXPECT_TRUE(f.attempt_header());
  EXPECT_TRUE(f.user_agent());
  EXPECT_TRUE(f.attempt_dns());
  EXPECT_FALSE(f.doh());
  EXPECT_FALSE(f.save_all_bodies());
  EXPECT_FALSE(f.accept_self_signed());
  EXPECT_FALSE(f.put());
  EXPECT_FALSE(f.post());
  EXPECT_EQ(f.auth_type(), AUTH_NONE);
  // Results of a fetcher that never ran.
  EXPECT_EQ(f.getRawErrorCode(), 2);
  EXPECT_EQ(f.getErrorCode(), ERR_OTHER);
  EXPECT_FALSE(f.isSuccess());
  EXPECT_FALSE(f.timedOut());
  EXPECT_EQ(f.GetRequestDuration(), 0u);
  EXPECT_EQ(f.getHttpStatus(), 0);
  EXPECT_EQ(f.getRawResultBody().ptr, nullptr);
  EXPECT_EQ(f.getRawResultBody().len, 0u);
}

TEST(RequestHelperTest, SettersClampTheirValues) {
  struct Case {
    const char* what;
    std::function<void(TestFetcher&)> set;
    std::function<int64_t(TestFetcher&)> get;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"tierStep(0)", [](TestFetcher& f) { f.tierStep(0); }, [](TestFetcher& f) { return f.tier_step(); }, 1},
      {"tierStep(1)", [](TestFetcher& f) { f.tierStep(1); }, [](TestFetcher& f) { return f.tier_step(); }, 1},
      {"tierStep(-5)", [](TestFetcher& f) { f.tierStep(-5); }, [](TestFetcher& f) { return f.tier_step(); }, 1},
      {"tierStep(3)", [](TestFetcher& f) { f.tierStep(3); }, [](TestFetcher& f) { return f.tier_step(); }, 3},
      {"tierDelay(-1)", [](TestFetcher& f) { f.tierDelay(-1); }, [](TestFetcher& f) { return f.tier_delay(); }, 0},
      {"tierDelay(250)", [](TestFetcher& f) { f.tierDelay(250); }, [](TestFetcher& f) { return f.tier_delay(); }, 250},
      {"setTimeout(-7)", [](TestFetcher& f) { f.setTimeout(-7); }, [](TestFetcher& f) { return f.getTimeout(); }, 0},
      {"perRequestTimeout(-1)", [](TestFetcher& f) { f.perRequestTimeout(-1); },
       [](TestFetcher& f) { return f.getPerRequestTimeout(); }, 0},
      {"connectTimeout(0)", [](TestFetcher& f) { f.connectTimeout(0); },
       [](TestFetcher& f) { return f.getConnectTimeout(); }, 0},
      {"connectTimeout(5)", [](TestFetcher& f) { f.connectTimeout(5); },
       [](TestFetcher& f) { return f.getConnectTimeout(); }, 5},
  };
  for (const Case& c : cases) {
    TestFetcher f;
    c.set(f);
    EXPECT_EQ(c.get(f), c.expected) << c.what;
  }
}

TEST(RequestHelperTest, SavingAllBodiesSwitchesToParallelUntilALaterSetMode) {
  TestFetcher f;
  f.setMode(MODE_TIERED);
  f.saveAllSuccessfulResultBodies(5);
  EXPECT_EQ(f.getMode(), MODE_PARALLEL);
  EXPECT_TRUE(f.saveAllSuccessfulResultBodies());
  EXPECT_EQ(f.timeoutAfterFirstResponse(), 5);
  f.setMode(MODE_SEQUENTIAL);
  EXPECT_EQ(f.getMode(), MODE_SEQUENTIAL);
}

TEST(RequestHelperTest, AuthenticationAndBodyKindsReplaceEachOther) {
  TestFetcher f;
  f.setAuthBasic("user", "secret");
  EXPECT_EQ(f.auth_type(), AUTH_BASIC);
  EXPECT_EQ(f.auth_value(), "user:secret");
  f.setAuthOauth("token");
  EXPECT_EQ(f.auth_type(), AUTH_OAUTH);
  EXPECT_EQ(f.auth_value(), "token");

  TestFetcher json;
  Json::Value body;
  body["a"] = 1;
  json.requestData(body, "label");
  EXPECT_TRUE(json.post());
  EXPECT_EQ(json.request_json(), body);
}

TEST(RequestHelperTest, FormFieldsKeepFilesApartFromValues) {
  TestFetcher f;
  f.sendFile("log", "/tmp/x.zip");
  ASSERT_EQ(f.form_fields().count("log"), 1u);
  EXPECT_TRUE(f.form_fields().at("log").isFile);
  EXPECT_EQ(f.form_fields().at("log").value, "/tmp/x.zip");
  f.addFormField("log", "@/etc/passwd");
  EXPECT_FALSE(f.form_fields().at("log").isFile);
  EXPECT_EQ(f.form_fields().at("log").value, "@/etc/passwd");
  f.sendFile("file", "/tmp/a;filename=b.txt");
  EXPECT_EQ(f.form_fields().at("file").value, "/tmp/a;filename=b.txt") << "a path is never split";
  EXPECT_EQ(f.form_fields().at("file").fileName, "");
}

TEST(RequestHelperTest, SetInterfaceLeavesOneEntryAndEqualityIgnoresTheExtraFields) {
  TestFetcher f;
  f.addInterface("eth0", "192.0.2.1", rtc::ADAPTER_TYPE_ETHERNET);
  f.addInterface("wlan0", "192.0.2.2", rtc::ADAPTER_TYPE_WIFI);
  f.setInterface("eth1", "192.0.2.3", rtc::ADAPTER_TYPE_ETHERNET);
  ASSERT_EQ(f.interfaces().size(), 1u);
  EXPECT_EQ(f.interfaces()[0].name, "eth1");

  RequestHelper::InterfaceEntry a{"eth0", "192.0.2.1", false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0};
  RequestHelper::InterfaceEntry b = a;
  b.nat64 = true;
  b.proxyUrl = "http://proxy";
  b.scopeId = 7;
  EXPECT_EQ(a, b);
  b.type = rtc::ADAPTER_TYPE_WIFI;
  EXPECT_NE(a, b);
}

TEST(RequestHelperTest, ErrorNames) {
  struct Case {
    uint32_t value;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{0, "ERR_NONE"},
                                         {1, "ERR_PROXY_RESOLVE"},
                                         {5, "ERR_TIMED_OUT"},
                                         {9, "ERR_SSL_CACERT_BADFILE"},
                                         {10, "ERR_HTTP_ERROR"},
                                         {11, "ERR_OTHER"},
                                         {12, "ERR_OTHER"},
                                         {4294967295u, "ERR_OTHER"}}) {
    EXPECT_STREQ(RequestErrorToString(static_cast<RequestErrorType>(c.value)), c.name) << c.value;
  }
}

TEST(RequestHelperTest, CurlCodesMapToRequestErrors) {
  struct Case {
    int code;
    RequestErrorType error;
  };
  for (const Case& c : std::vector<Case>{{0, ERR_OTHER},
                                         {2, ERR_OTHER},
                                         {5, ERR_PROXY_RESOLVE},
                                         {6, ERR_HOST_RESOLVE},
                                         {7, ERR_NOT_CONNECT},
                                         {9, ERR_ACCESS_DENIED},
                                         {28, ERR_TIMED_OUT},
                                         {35, ERR_SSL_CONNECT},
                                         {52, ERR_OTHER},
                                         {58, ERR_SSL_CERT},
                                         {60, ERR_SSL_CACERT},
                                         {77, ERR_SSL_CACERT_BADFILE}}) {
    EXPECT_EQ(URLFetcher::ConvertCurlErrorToRequestError(c.code), c.error) << c.code;
  }
}

TEST(RequestHelperTest, TimedOutMeansCouldNotConnect) {
  struct Case {
    int raw;
    bool timed_out;
    RequestErrorType error;
  };
  for (const Case& c : std::vector<Case>{{7, true, ERR_NOT_CONNECT}, {28, false, ERR_TIMED_OUT}, {2, false, ERR_OTHER}}) {
    TestFetcher f;
    f.set_raw_code(c.raw);
    EXPECT_EQ(f.timedOut(), c.timed_out) << c.raw;
    EXPECT_EQ(f.getErrorCode(), c.error) << c.raw;
  }
}

TEST(RequestHelperTest, HostAndPortOfUrls) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
  };
  for (const Case& c : std::vector<Case>{
           {"https://user:pw@h:8443/a/b?c=d", "h", 8443},
           {"https://10.233.0.2/api", "10.233.0.2", 443},
           {"https://[2001:db8::1]:8443/a", "[2001:db8::1]", 8443},
           {"https://user@[::1]/a", "[::1]", 443},
           {"http://[::ffff:192.0.2.1]", "[::ffff:192.0.2.1]", 80},
           {"https://h/path", "h", 443},
           {"http://h", "h", 80},
           {"HTTPS://h/", "h", 80},
           {"h/path", "", 80},
           {"ht2p://h/", "", 80},
           {"https:///path", "", 80},
           {"", "", 80},
       }) {
    EXPECT_EQ(RequestHelper::hostnameFromURL(c.url), c.host) << c.url;
    EXPECT_EQ(RequestHelper::portFromURL(c.url), c.port) << c.url;
  }
}

TEST(RequestHelperTest, PreferredLanguageIsProcessWide) {
  RequestHelper::setPreferredLanguage("de");
  EXPECT_EQ(RequestHelper::getPreferredLanguage(), "de");
  RequestHelper::setPreferredLanguage("");
  EXPECT_EQ(RequestHelper::getPreferredLanguage(), "");
}

}  // namespace
}  // namespace brevanto
