#ifndef TESTS_URLFETCHER_FETCHER_TEST_SUPPORT_H_
#define TESTS_URLFETCHER_FETCHER_TEST_SUPPORT_H_

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/process_paths.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/temp_dir.h"
#include "urlfetcher/shareable_curl_multi.h"
#include "urlfetcher/url_fetcher.h"

namespace brevanto {

// A fetcher with read access to its description, for tests that build and perform its
// transfers themselves.
class TestFetcher : public URLFetcher {
 public:

  // Read access to the description for the tests.
  Mode mode() const { return mode_; }
  int64_t tier_delay() const { return tierDelay_; }
  int32_t tier_step() const { return tierStep_; }
  int64_t timeout() const { return timeout_; }
  int64_t per_request_timeout() const { return perRequestTimeout_; }
  int64_t connect_timeout() const { return connectTimeout_; }
  const std::string& tag() const { return tag_; }
  bool use_default_route() const { return useDefaultRoute_; }
  bool doh() const { return doh_; }
  bool doh_fallback() const { return dohFallback_; }
  bool attempt_header() const { return attemptHeader_; }
  bool user_agent() const { return userAgent_; }
  bool attempt_dns() const { return attemptDns_; }
  bool save_all_bodies() const { return saveAllBodies_; }
  bool accept_self_signed() const { return acceptSelfSigned_; }
  bool put() const { return put_; }
  bool post() const { return post_; }
  SupportedAuth auth_type() const { return authType_; }
  const std::string& auth_value() const { return authValue_; }
  const std::vector<InterfaceEntry>& interfaces() const { return interfaces_; }
  const std::map<std::string, FormField>& form_fields() const { return formFields_; }
  const Json::Value& request_json() const { return requestJson_; }
  const std::string& content_type() const { return contentType_; }
  void set_raw_code(int code) { rawCode_ = code; }
};

// What one transfer brought back.
struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Runs a transfer made by CreateCurlRequest to its end and destroys it.
inline Outcome PerformAndDestroy(CURL* easy) {
  Outcome outcome;
  if (easy == nullptr) {
    outcome.code = CURLE_FAILED_INIT;
    return outcome;
  }
  outcome.code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
  URLFetcher::CurlHelpers* record = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &record);
  if (record != nullptr && record->response.ptr != nullptr) outcome.body.assign(record->response.ptr, record->response.len);
  URLFetcher::DestroyCurlRequest(easy);
  return outcome;
}

// Runs a transfer made by CreateCurlRequest on the thread's shared multi handle, so that its
// connection is kept for the next one, and destroys it; gives up after ten seconds.
inline CURLcode RunOnSharedMulti(CURL* easy) {
  if (easy == nullptr) return CURLE_FAILED_INIT;
  CURLM* multi = ShareableCurlMulti::Shared().GetOrCreateMulti();
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OPERATION_TIMEDOUT;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int running = 1;
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  URLFetcher::DestroyCurlRequest(easy);
  return result;
}

// A fake service with an HTTPS listener on 127.0.0.1 ("https", certificate for 127.0.0.1 and
// "fake.test") and a plain-HTTP one ("http"); its CA is the engine's trusted bundle.
class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<brevanto_test::FakeService>(dir_.path());
    ASSERT_TRUE(fake_->ok());
    ASSERT_TRUE(fake_->WriteCaBundle(dir_.path()));
    setResourcePath(dir_.path().c_str());
    brevanto_test::ListenerOptions https;
    https.name = "https";
    https.cert_names = {"fake.test"};
    https.cert_addresses = {"127.0.0.1"};
    https_port_ = fake_->AddListener(https);
    ASSERT_NE(https_port_, 0) << fake_->error();
    brevanto_test::ListenerOptions http;
    http.name = "http";
    http.scheme = brevanto_test::Scheme::kHttp;
    http_port_ = fake_->AddListener(http);
    ASSERT_NE(http_port_, 0) << fake_->error();
  }
  void TearDown() override {
    fake_->Stop();
    setResourcePath("");
  }

  std::string HttpsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
  }
  std::string HttpUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  // The only request the fake saw.
  brevanto_test::RecordedRequest OnlyRequest() const {
    const auto requests = fake_->Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? brevanto_test::RecordedRequest() : requests.back();
  }

  brevanto_test::TempDir dir_;
  std::unique_ptr<brevanto_test::FakeService> fake_;
  uint16_t https_port_ = 0;
  uint16_t http_port_ = 0;
};

}  // namespace brevanto

#endif  // TESTS_URLFETCHER_FETCHER_TEST_SUPPORT_H_
