// Transfers built by the fetcher, performed with libcurl against the fake service.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/socketutil.h"
#include "tests/support/log_capture.h"
#include "tests/urlfetcher/fetcher_test_support.h"
#include "urlfetcher/shareable_curl_multi.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::RecordedRequest;
using Entry = RequestHelper::InterfaceEntry;

Entry Loopback() { return Entry{"lo", "127.0.0.1", false, rtc::ADAPTER_TYPE_LOOPBACK, "", "", 0}; }

// Adds what the enricher would: a member of its own.
class MarkingEnricher : public RequestDataEnricher {
 public:
  Json::Value EnrichData(Json::Value payload, bool encrypt) override {
    payload["enriched"] = encrypt;
    return payload;
  }
};

class TransferTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    setUserAgent("Brevanto-Test/1.0");
  }
  void TearDown() override {
    RequestHelper::setPreferredLanguage("");
    URLFetcher::setAllowUnverifiedSelfHostedServers(false);
    SetEngineSocketMark(0);
    ShareableCurlMulti::Shared().reset();
    FakeServiceTest::TearDown();
  }

  // Builds the transfer of `fetcher` for `url` over `iface` and runs it.
  Outcome Run(TestFetcher& fetcher, const std::string& url, const Entry* iface = nullptr) {
    fetcher.selectURL(url);
    return PerformAndDestroy(fetcher.CreateCurlRequest(iface, false, URLFetcher::SYSTEM_DNS, true,
                                                       URLFetcher::INTERFACE_LOOKUP));
  }
};

TEST_F(TransferTest, MethodBodyAndContentTypeFollowTheBodyRules) {
  MarkingEnricher enricher;
  static const char kRaw[] = {'r', 'a', 'w', '\0', 'x'};
  Json::Value json;
  json["a"] = 1;
  struct Case {
    const char* what;
    std::function<void(TestFetcher&)> configure;
    std::string method;
    std::string body;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"no body", [](TestFetcher&) {}, "GET", "", ""},
      {"JSON", [&](TestFetcher& f) { f.requestData(json, "label"); }, "POST", "{\"a\":1}\n", "application/json"},
      {"JSON through the enricher",
       [&](TestFetcher& f) {
         f.requestData(json, "label");
         f.setRequestDataEnricher(&enricher);
       },
       "POST", "{\"a\":1,\"enriched\":true}\n", "application/json"},
      {"text", [](TestFetcher& f) { f.requestData(std::string("a=1&b=2")); }, "POST", "a=1&b=2",
       "application/x-www-form-urlencoded"},
      {"JSON wins over text",
       [&](TestFetcher& f) {
         f.requestData(std::string("a=1"));
         f.requestData(json, "");
       },
       "POST", "{\"a\":1}\n", "application/json"},
      {"raw bytes", [](TestFetcher& f) { f.rawRequestData({const_cast<char*>(kRaw), sizeof(kRaw)}); }, "POST",
       std::string(kRaw, sizeof(kRaw)), "application/octet-stream"},
      {"PUT with JSON",
       [&](TestFetcher& f) {
         f.requestData(json, "");
         f.isPut();
       },
       "PUT", "{\"a\":1}\n", "application/json"},
      {"own content type",
       [](TestFetcher& f) {
         f.requestData(std::string("<x/>"));
         f.setContentType("application/xml");
       },
       "POST", "<x/>", "application/xml"},
  };
  for (const Case& c : cases) {
    fake_->ClearRecord();
    TestFetcher f;
    c.configure(f);
    const Outcome outcome = Run(f, HttpsUrl("/api/v1/users/ulp"));
    ASSERT_EQ(outcome.code, CURLE_OK) << c.what << ": " << curl_easy_strerror(outcome.code);
    const RecordedRequest request = OnlyRequest();
    EXPECT_EQ(request.method, c.method) << c.what;
    EXPECT_EQ(request.body, c.body) << c.what;
    EXPECT_EQ(request.Header("Content-Type"), c.content_type) << c.what;
    EXPECT_EQ(request.Headers("Content-Type").size(), c.content_type.empty() ? 0u : 1u) << c.what;
    EXPECT_EQ(request.Header("User-Agent"), "Brevanto-Test/1.0") << c.what;
    if (!c.content_type.empty()) {
      EXPECT_EQ(f.content_type(), c.content_type) << c.what << ": the default is kept";
    }
  }
}

TEST_F(TransferTest, AddedHeadersGoOnlyWithAttemptHeaders) {
  RequestHelper::setPreferredLanguage("de");
  const Entry lo = Loopback();
  std::map<std::string, Json::Value> per_interface;
  Json::Value header;
  header["header"] = "X-Forwarded-For";
  header["value"] = "192.0.2.7";
  per_interface["127.0.0.1"].append(header);
  per_interface["192.0.2.1"].append(header);
  Json::Value json;
  json["k"] = "v";
  for (bool attempt_header : {true, false}) {
    fake_->ClearRecord();
    TestFetcher f;
    f.addHeader("X-Quindlevar-Connection-Attempt-GUID", "guid-1");
    f.addHeader("X-Other", "2");
    f.setAttemptHeader(attempt_header);
    f.setPerRequestHeaders(per_interface);
    f.requestData(json, "");
    ASSERT_EQ(Run(f, HttpsUrl("/api/v1/users/ulp"), &lo).code, CURLE_OK);
    const RecordedRequest request = OnlyRequest();
    EXPECT_EQ(request.Header("Accept-Language"), "de");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("X-Forwarded-For"), "192.0.2.7");
    EXPECT_EQ(request.Headers("X-Forwarded-For").size(), 1u) << "only the entry of this interface's address";
    EXPECT_EQ(request.HasHeader("X-Quindlevar-Connection-Attempt-GUID"), attempt_header);
    EXPECT_EQ(request.Header("X-Other"), attempt_header ? "2" : "");
  }
}

TEST_F(TransferTest, FormPartsGoInNameOrderAndValuesAreNeverFiles) {
  ASSERT_TRUE(brevanto_test::WriteFileText(dir_.File("report.zip"), "zipped logs"));
  TestFetcher f;
  f.isPost();
  f.addFormField("message", "@" + dir_.File("report.zip"));
  f.addFormField("email", "a@b.test");
  f.addFormField("appName", "Brevanto");
  f.sendFile("file", dir_.File("report.zip"), "logs.zip");
  ASSERT_EQ(Run(f, HttpsUrl("/support/upload")).code, CURLE_OK);
  const RecordedRequest request = OnlyRequest();
  ASSERT_EQ(request.parts.size(), 4u);
  const std::vector<std::string> names = {request.parts[0].name, request.parts[1].name, request.parts[2].name,
                                          request.parts[3].name};
  EXPECT_EQ(names, (std::vector<std::string>{"appName", "email", "file", "message"}));
  EXPECT_EQ(request.parts[2].data, "zipped logs");
  EXPECT_EQ(request.parts[2].filename, "logs.zip");
  EXPECT_EQ(request.parts[3].data, "@" + dir_.File("report.zip")) << "a value starting with @ is text";
  EXPECT_EQ(request.parts[3].filename, "");
  EXPECT_EQ(request.Header("Content-Type").rfind("multipart/form-data", 0), 0u);

  // Without a display name the part is named after the file.
  fake_->ClearRecord();
  TestFetcher plain;
  plain.sendFile("file", dir_.File("report.zip"));
  ASSERT_EQ(Run(plain, HttpsUrl("/support/upload")).code, CURLE_OK);
  ASSERT_EQ(OnlyRequest().parts.size(), 1u);
  EXPECT_EQ(OnlyRequest().parts[0].filename, "report.zip");
}

TEST_F(TransferTest, AuthenticationHeaders) {
  struct Case {
    std::function<void(TestFetcher&)> configure;
    std::string authorization;
  };
  for (const Case& c : std::vector<Case>{
           {[](TestFetcher& f) { f.setAuthBasic("user", "pw"); }, "Basic dXNlcjpwdw=="},
           {[](TestFetcher& f) { f.setAuthOauth("tok.en"); }, "Bearer tok.en"},
           {[](TestFetcher&) {}, ""},
       }) {
    fake_->ClearRecord();
    TestFetcher f;
    c.configure(f);
    ASSERT_EQ(Run(f, HttpsUrl("/api/metric")).code, CURLE_OK);
    EXPECT_EQ(OnlyRequest().Header("Authorization"), c.authorization);
  }
}

TEST_F(TransferTest, InterfaceProxyCarriesItsCredentials) {
  Entry proxied = Loopback();
  proxied.proxyUrl = HttpUrl("");
  proxied.proxyCredentials = "puser:ppass";
  TestFetcher f;
  const Outcome outcome = Run(f, "http://portal.fake.test/generate_204", &proxied);
  ASSERT_EQ(outcome.code, CURLE_OK) << curl_easy_strerror(outcome.code);
  EXPECT_EQ(outcome.status, 204);
  const RecordedRequest request = OnlyRequest();
  EXPECT_EQ(request.listener, "http") << "the request went to the proxy";
  EXPECT_EQ(request.Header("Proxy-Authorization"), "Basic cHVzZXI6cHBhc3M=");
  EXPECT_EQ(request.Header("Host"), "portal.fake.test");
  EXPECT_EQ(request.proxy_target, "http://portal.fake.test/generate_204");
}

TEST_F(TransferTest, TransferLimitIsThePerRequestOneElseTheOverallOne) {
  struct Case {
    int64_t timeout;
    int64_t per_request;
  };
  for (const Case& c : std::vector<Case>{{1, 0}, {20, 1}}) {
    fake_->Enqueue("GET", "/api/metric", FakeAnswer::Refuse(brevanto_test::Refusal::kHang));
    TestFetcher f;
    f.setTimeout(c.timeout);
    f.perRequestTimeout(c.per_request);
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = Run(f, HttpsUrl("/api/metric"));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(URLFetcher::ConvertCurlErrorToRequestError(outcome.code), ERR_TIMED_OUT);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

TEST_F(TransferTest, PostStaysAPostAcrossARedirect) {
  fake_->Enqueue("POST", "/api/old", FakeAnswer::Text(302, "").WithHeader("Location", "/api/new"));
  fake_->SetDefault("POST", "/api/new", FakeAnswer::Text(200, "moved"));
  Json::Value json;
  json["a"] = 1;
  TestFetcher f;
  f.requestData(json, "");
  const Outcome outcome = Run(f, HttpsUrl("/api/old"));
  ASSERT_EQ(outcome.code, CURLE_OK);
  EXPECT_EQ(outcome.body, "moved");
  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/api/new");
  EXPECT_EQ(requests[1].body, "{\"a\":1}\n");
}

TEST_F(TransferTest, RedirectsNeverLeaveHttpsAndPlainHttpFollowsNone) {
  fake_->Enqueue("GET", "/api/metric", FakeAnswer::Text(302, "").WithHeader("Location", HttpUrl("/api/metric")));
  TestFetcher secure;
  EXPECT_EQ(Run(secure, HttpsUrl("/api/metric")).code, CURLE_UNSUPPORTED_PROTOCOL);

  fake_->Enqueue("GET", "/generate_204", FakeAnswer::Text(302, "").WithHeader("Location", HttpsUrl("/portal")));
  TestFetcher probe;
  const Outcome outcome = Run(probe, HttpUrl("/generate_204"));
  EXPECT_EQ(outcome.code, CURLE_OK);
  EXPECT_EQ(outcome.status, 302) << "the portal's redirect is the answer";
  EXPECT_EQ(fake_->RequestsTo("/portal").size(), 0u);
}

TEST_F(TransferTest, TransportFailuresGiveTheirCodes) {
  brevanto_test::TempDir other_dir;
  brevanto_test::TestCa other(other_dir.path());
  ASSERT_TRUE(other.WriteCaBundle(other_dir.path()));
  brevanto_test::TempDir broken_dir;
  ASSERT_TRUE(brevanto_test::WriteFileText(broken_dir.File("cacert.pem"), "not a certificate"));
  // A port that was free a moment ago: nothing listens there.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(any);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length);
  const std::string closed_url = "https://127.0.0.1:" + std::to_string(ntohs(any.sin_port)) + "/";
  close(probe);

  struct Case {
    const char* what;
    std::string url;
    std::string resources;
    CURLcode code;
    RequestErrorType error;
  };
  const std::vector<Case> cases = {
      {"nothing listens", closed_url, dir_.path(), CURLE_COULDNT_CONNECT, ERR_NOT_CONNECT},
      {"TLS to a plain-HTTP listener", "https://127.0.0.1:" + std::to_string(http_port_) + "/", dir_.path(),
       CURLE_SSL_CONNECT_ERROR, ERR_SSL_CONNECT},
      {"another CA", HttpsUrl("/api/metric"), other_dir.path(), CURLE_PEER_FAILED_VERIFICATION, ERR_SSL_CACERT},
      {"unreadable bundle", HttpsUrl("/api/metric"), broken_dir.path(), CURLE_SSL_CACERT_BADFILE,
       ERR_SSL_CACERT_BADFILE},
      {"refused at once", HttpsUrl("/refused"), dir_.path(), CURLE_GOT_NOTHING, ERR_OTHER},
  };
  fake_->SetDefault("GET", "/refused", FakeAnswer::Refuse(brevanto_test::Refusal::kClose));
  for (const Case& c : cases) {
    setResourcePath(c.resources.c_str());
    TestFetcher f;
    f.setTimeout(5);
    const Outcome outcome = Run(f, c.url);
    EXPECT_EQ(outcome.code, c.code) << c.what << ": " << curl_easy_strerror(outcome.code);
    EXPECT_EQ(URLFetcher::ConvertCurlErrorToRequestError(outcome.code), c.error) << c.what;
  }
}

TEST_F(TransferTest, SelfSignedIsAcceptedOnlyWhileTheProcessAllowsIt) {
  brevanto_test::TempDir other_dir;
  brevanto_test::TestCa other(other_dir.path());
  ASSERT_TRUE(other.WriteCaBundle(other_dir.path()));
  setResourcePath(other_dir.path().c_str());
  brevanto_test::LogCapture logs;
  TestFetcher refused;
  refused.acceptSelfSignedCertificates(true);
  EXPECT_EQ(Run(refused, HttpsUrl("/api/metric")).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(logs.Contains("unverified self-hosted servers are not allowed"));

  URLFetcher::setAllowUnverifiedSelfHostedServers(true);
  TestFetcher allowed;
  allowed.acceptSelfSignedCertificates(true);
  EXPECT_EQ(Run(allowed, HttpsUrl("/api/metric")).code, CURLE_OK);
  TestFetcher ordinary;
  EXPECT_EQ(Run(ordinary, HttpsUrl("/api/metric")).code, CURLE_PEER_FAILED_VERIFICATION)
      << "the switch alone relaxes nothing";
}

// What the kernel says about the sockets that a transfer opened.
struct SocketFacts {
  std::vector<uint32_t> marks;
  std::vector<std::string> devices;
};

int InspectSocket(void* facts, curl_socket_t fd, curlsocktype) {
  auto* out = static_cast<SocketFacts*>(facts);
  uint32_t mark = 0;
  socklen_t length = sizeof(mark);
  getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &length);
  char device[IFNAMSIZ] = {};
  socklen_t device_length = sizeof(device);
  getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &device_length);
  out->marks.push_back(mark);
  out->devices.push_back(device);
  return CURL_SOCKOPT_OK;
}

TEST_F(TransferTest, EverySocketIsMarkedAndBoundSocketsUseTheirInterface) {
  SetEngineSocketMark(0x4b1d);
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const bool can_mark = ApplyEngineSocketMark(fd);
    close(fd);
    if (!can_mark) GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN, which this test lacks";
  }
  const Entry lo = Loopback();
  const Entry unnamed{"", "127.0.0.1", false, rtc::ADAPTER_TYPE_UNKNOWN, "", "", 0};
  struct Case {
    const char* what;
    const Entry* iface;
    std::string device;
  };
  for (const Case& c : std::vector<Case>{{"default route", nullptr, ""}, {"lo", &lo, "lo"}, {"no name", &unnamed, ""}}) {
    TestFetcher f;
    f.selectURL(HttpsUrl("/api/metric"));
    CURL* easy = f.CreateCurlRequest(c.iface, false, URLFetcher::SYSTEM_DNS, true, URLFetcher::INTERFACE_LOOKUP);
    ASSERT_NE(easy, nullptr) << c.what;
    SocketFacts facts;
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &InspectSocket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &facts);
    ASSERT_EQ(PerformAndDestroy(easy).code, CURLE_OK) << c.what;
    ASSERT_EQ(facts.marks.size(), 1u) << c.what;
    EXPECT_EQ(facts.marks[0], 0x4b1du) << c.what;
    EXPECT_EQ(facts.devices[0], c.device) << c.what;
  }
  // The bound transfer left its record with the thread, holding the socket it opened.
  ShareableCurlMulti& shared = ShareableCurlMulti::Shared();
  ASSERT_EQ(shared.sockInfos.size(), 1u);
  EXPECT_EQ(shared.sockInfos[0]->interfaceName, "lo");
  EXPECT_GE(shared.sockInfos[0]->fd, 0);
  shared.reset();
  EXPECT_TRUE(shared.sockInfos.empty());
}

TEST_F(TransferTest, InterfaceEntriesThatGiveNoTransferOrFail) {
  const Entry no_address{"lo", "", false, rtc::ADAPTER_TYPE_LOOPBACK, "", "", 0};
  TestFetcher f;
  f.selectURL(HttpsUrl("/api/metric"));
  EXPECT_EQ(f.CreateCurlRequest(&no_address, false, URLFetcher::SYSTEM_DNS, true, URLFetcher::INTERFACE_LOOKUP),
            nullptr);
  // An interface that is gone fails the transfer instead of sending it elsewhere.
  const Entry gone{"brvgone0", "192.0.2.99", false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0};
  EXPECT_EQ(Run(f, HttpsUrl("/api/metric"), &gone).code, CURLE_INTERFACE_FAILED);
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(TransferTest, ConnectionsAreReusedOnlyOverTheSameInterfaceAndResetDropsThem) {
  const Entry lo = Loopback();
  std::vector<const Entry*> order = {nullptr, nullptr, &lo, &lo, nullptr};
  for (const Entry* iface : order) {
    TestFetcher f;
    f.selectURL(HttpsUrl("/api/metric"));
    ASSERT_EQ(RunOnSharedMulti(f.CreateCurlRequest(iface, false, URLFetcher::SYSTEM_DNS, true,
                                                   URLFetcher::INTERFACE_LOOKUP)),
              CURLE_OK);
  }
  ShareableCurlMulti::Shared().reset();
  {
    TestFetcher f;
    f.selectURL(HttpsUrl("/api/metric"));
    ASSERT_EQ(RunOnSharedMulti(f.CreateCurlRequest(&lo, false, URLFetcher::SYSTEM_DNS, true,
                                                   URLFetcher::INTERFACE_LOOKUP)),
              CURLE_OK);
  }
  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].connection_id, requests[1].connection_id) << "default route reuses its connection";
  EXPECT_NE(requests[2].connection_id, requests[1].connection_id) << "lo never takes the default route's connection";
  EXPECT_EQ(requests[3].connection_id, requests[2].connection_id) << "lo reuses its own";
  EXPECT_EQ(requests[4].connection_id, requests[0].connection_id)
      << "the default route takes its own connection, not the one opened over lo";
  EXPECT_NE(requests[5].connection_id, requests[3].connection_id) << "after reset a new connection is opened";
}

TEST_F(TransferTest, AThreadThatEndsLeavesNoConnectionOrRecordBehind) {
  // Run under the leak checker: a thread's handle and records must go with the thread even
  // when nobody reset them.
  const Entry lo = Loopback();
  std::thread worker([&] {
    TestFetcher f;
    f.selectURL(HttpsUrl("/api/metric"));
    EXPECT_EQ(RunOnSharedMulti(f.CreateCurlRequest(&lo, false, URLFetcher::SYSTEM_DNS, true,
                                                   URLFetcher::INTERFACE_LOOKUP)),
              CURLE_OK);
    EXPECT_EQ(ShareableCurlMulti::Shared().sockInfos.size(), 1u);
  });
  worker.join();
  EXPECT_TRUE(ShareableCurlMulti::Shared().sockInfos.empty()) << "each thread has its own record";
}

TEST_F(TransferTest, PinnedTransferUsesItsResolveEntry) {
  TestFetcher f;
  const std::string port = std::to_string(https_port_);
  f.setIp("fake.test", https_port_, "127.0.0.1", false);
  f.selectURL("https://fake.test:" + port + "/api/metric");
  brevanto_test::LogCapture logs;
  CURL* easy = f.CreateCurlRequest(nullptr, true, URLFetcher::PINNED, true, URLFetcher::DEFAULT_ROUTE_PINNED);
  f.PrintCurlInfo(easy, nullptr, URLFetcher::PINNED);
  const Outcome outcome = PerformAndDestroy(easy);
  ASSERT_EQ(outcome.code, CURLE_OK) << curl_easy_strerror(outcome.code);
  EXPECT_EQ(OnlyRequest().sni, "fake.test");
  EXPECT_TRUE(logs.Contains("Request: Creating Fetcher #0, with type: 101, with Interface Name: default"));
}

}  // namespace
}  // namespace brevanto
