// The engine with its real service client against the fake service on loopback: what the
// request bodies carry, and what a link that changes the directory lets reach the new one.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <json/value.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/brevantosettings.h"
#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/engine/message_ids.h"
#include "app/engine/post.h"
#include "app/packetpath/appmonitor.h"
#include "app/service/server_request.h"
#include "app/service/service_client_settings.h"
#include "app/usage/session_report_source.h"
#include "base/jsonutil.h"
#include "base/process_paths.h"
#include "base/secret_encryption.h"
#include "base/timefunc.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "tests/app/connect/connect_road_test_support.h"
#include "tests/app/service/service_test_support.h"
#include "tests/fake_service/fake_service.h"
#include "urlfetcher/url_fetcher.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::FakeService;
using brevanto_test::ListenerOptions;
using brevanto_test::LogCapture;
using brevanto_test::ParseJson;
using brevanto_test::RecordedRequest;

constexpr char kHostB[] = "dirb.fake.test";

// The connect-road engine's components, but the real service client.
class RealServiceFactory : public brevanto_test::ConnectRoadFactory {
 public:
  std::unique_ptr<ServerRequest> CreateServerRequest() override {
    std::unique_ptr<ServerRequest> created = EngineComponentFactory::CreateServerRequest();
    client = created.get();
    return created;
  }
  ServerRequest* client = nullptr;  // owned by the engine
};

// One finished session whose disconnect event waits to be reported.
class OneFinishedSession : public SessionReportSource {
 public:
  uint64_t getMostRecentSessionId() override { return 1; }
  Json::Value getDisconnectReportsSince(uint64_t watermark, uint32_t) override {
    Json::Value rows(Json::arrayValue);
    if (watermark >= 1) return rows;
    Json::Value row(Json::objectValue);
    row["id"] = 1;
    row["sessionUUID"] = "session-1";
    row["disconnectReason"] = "USERINITIATED";
    row["extendedDisconnectReason"] = "";
    row["sessionStart"] = Json::Int64(TimeUTCSeconds() - 600);
    row["sessionEnd"] = Json::Int64(TimeUTCSeconds() - 60);
    row["server"] = "Fake Server 1";
    row["tunnel_type"] = "udp";
    rows.append(row);
    return rows;
  }
};

// Everything a request showed the service: a Basic authorisation decoded, the analytics
// record deciphered (no reporting key is set, so the built-in key reads it).
std::string Exposed(const RecordedRequest& request) {
  std::string text = request.method + " " + request.path + "?" + request.query + "\n" + request.body + "\n";
  const Json::Value body = request.JsonBody();
  if (body.isObject() && body["brevantoData"].isString()) text += decryptString(body["brevantoData"].asString());
  for (const auto& [name, value] : request.headers) {
    text += name + ": " + value + "\n";
    if (value.rfind("Basic ", 0) == 0) {
      const std::string encoded = value.substr(6);
      std::string decoded(encoded.size(), '\0');
      const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                    reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
      if (n > 0) text += decoded.substr(0, static_cast<size_t>(n)) + "\n";
    }
  }
  return text;
}

class EngineAtFakeServiceTest : public brevanto_test::EngineRoadFixture<RealServiceFactory> {
 protected:
  EngineAtFakeServiceTest() {
    setCryptoKeyFolder(brevanto_test::SharedKeyFolder());
    ConnectRoadTestPeer(engine()).shouldAutoConnect() = false;
    fake_ = std::make_unique<FakeService>(folders_.dir().path());
    EXPECT_TRUE(fake_->ok());
    EXPECT_TRUE(fake_->WriteCaBundle(folders_.dir().path()));
    setResourcePath(folders_.dir().path().c_str());
    port_a_ = AddListener("dir-a", "127.0.0.1", "localhost");
    port_b_ = AddListener("dir-b", "127.0.0.2", kHostB);
    const uint16_t doh_port = AddListener("doh", "127.0.0.1", "doh.fake.test");
    fake_->SetDnsAddress("localhost", "127.0.0.1");
    fake_->SetDnsAddress(kHostB, "127.0.0.2");
    {
      settings* store = settings::Instance();
      rtc::CritScope lock(&store->_lock);
      Json::Value& resolver = (*store)[service_client_keys::SERVICE_CLIENT][service_client_keys::DOH_RESOLVER];
      resolver["host"] = "doh.fake.test";
      resolver["port"] = doh_port;
      resolver["ipv4"].append("127.0.0.1");
      (*store)[keys::DISCONNECT_TRACKING][keys::DT_ENABLED] = true;
    }
    ServiceClientSettings::Load().Apply();
    URLFetcher::DoHCache::getInstance().ResetForTesting();
    RequestHelper::InterfaceEntry loopback;
    loopback.name = "lo";
    loopback.address = "127.0.0.1";
    loopback.type = rtc::ADAPTER_TYPE_ETHERNET;
    request_networks_.Set({loopback});
    ServerRequest::SetRequestNetworkSource(&request_networks_);
    factory_.client->SetSessionReportSource(&sessions_);
    engine().setDirectoryDomain(HostA(), false);
    StartWithOneNetwork();
  }
  ~EngineAtFakeServiceTest() override {
    // The service client's threads stop with the engine, before what they use goes.
    AppMonitor::pInstance_.store(nullptr);
    engine_.reset();
    ServerRequest::SetRequestNetworkSource(nullptr);
    fake_->Stop();
    fake_.reset();
    URLFetcher::setDohResolver(URLFetcher::defaultDohResolver());
    URLFetcher::setAllowUnverifiedSelfHostedServers(false);
    URLFetcher::DoHCache::getInstance().ResetForTesting();
    setResourcePath("");
    setCryptoKeyFolder("");
  }

  uint16_t AddListener(const std::string& name, const std::string& address, const std::string& host) {
    ListenerOptions options;
    options.name = name;
    options.address = address;
    options.cert_names = {host};
    options.cert_addresses = {address};
    const uint16_t port = fake_->AddListener(options);
    EXPECT_NE(port, 0) << fake_->error();
    return port;
  }
  std::string HostA() const { return "localhost:" + std::to_string(port_a_); }
  std::string HostB() const { return std::string(kHostB) + ":" + std::to_string(port_b_); }

  // Runs "main" on the fake clock until `done` holds; false after 30 s of real time.
  template <class Done>
  bool RunUntil(Done done) {
    return brevanto_test::WaitUntil(
        [&] {
          Run(10);
          return done();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(2));
  }
  bool SignIn(std::unique_ptr<LoginMessageData> login) {
    PostToMainFromApi(MSG_USER_LOGIN, std::move(login));
    return RunUntil([&] { return engine().GetUserState() == LOGGED_IN; });
  }
  std::vector<RecordedRequest> At(const std::string& listener) const {
    std::vector<RecordedRequest> at;
    for (const RecordedRequest& request : fake_->Requests()) {
      if (request.listener == listener) at.push_back(request);
    }
    return at;
  }
  size_t ReportsSent() const {
    return fake_->RequestsTo("/api/v1/users/logout").size() + fake_->RequestsTo("/api/v1/users/client-disconnects").size();
  }
  // Follows a link to the directory B and waits until the `reports` that the sign-out
  // delayed have gone out or were dropped.
  void FollowLinkToB(const std::string& attributes, size_t reports) {
    LogCapture log(rtc::LS_WARNING);
    const size_t sent_before = ReportsSent();
    PostToMainFromApi(MSG_HANDLE_URL_SCHEME, std::make_unique<StringMessageData>(
                                                 "brevanto://open/V2.0/login?" + attributes + "directoryDomain=" + HostB()));
    ASSERT_TRUE(RunUntil([&] { return engine().GetDirectoryOverrideUrl() == HostB(); }));
    // They wait 5 s on "main" before a request thread takes them.
    ASSERT_TRUE(RunUntil([&] {
      const size_t sent = ReportsSent() - sent_before;
      return sent + log.Count("dropping a delayed report") >= reports;
    }));
  }

  std::unique_ptr<FakeService> fake_;
  uint16_t port_a_ = 0;
  uint16_t port_b_ = 0;
  brevanto_test::FakeRequestNetworks request_networks_;
  OneFinishedSession sessions_;
};

TEST_F(EngineAtFakeServiceTest, EveryJsonBodyCarriesTheEncipheredRecord) {
  ASSERT_TRUE(SignIn(std::make_unique<LoginMessageData>("pat@example.test", "pw-1", false, false, true)));
  ASSERT_TRUE(RunUntil([&] { return !fake_->RequestsTo("/api/v1/globalSettings").empty(); }));
  size_t json_bodies = 0;
  for (const RecordedRequest& request : fake_->Requests()) {
    const Json::Value body = request.JsonBody();
    if (!body.isObject()) continue;
    ++json_bodies;
    EXPECT_EQ(body["brevantoVersion"].asString(), "17.2.1.4121") << request.path;
    ASSERT_TRUE(body["brevantoData"].isString()) << request.path;
    const Json::Value data = ParseJson(decryptString(body["brevantoData"].asString()));
    EXPECT_EQ(data["version"].asString(), "17.2.1.4121") << request.path;
    EXPECT_EQ(data["environment"]["uuid"].asString(), engine().getUuid()) << request.path;
  }
  EXPECT_GE(json_bodies, 2u) << "the sign-in and the feature flags";
}

TEST_F(EngineAtFakeServiceTest, ALinkToAnotherDirectoryTakesNoTokenOfThePreviousAccountThere) {
  ASSERT_TRUE(SignIn(std::make_unique<LoginMessageData>("", "token-of-a-7d1e", false, true, true)));
  // The sign-out notice and the disconnect events, each with the token.
  FollowLinkToB("", 2);
  EXPECT_EQ(engine().GetUserState(), LOGGED_OUT);
  ASSERT_TRUE(RunUntil([&] { return !At("dir-b").empty(); })) << "the new directory is asked for its flags";
  for (const RecordedRequest& request : At("dir-b")) {
    EXPECT_EQ(Exposed(request).find("token-of-a-7d1e"), std::string::npos) << request.path;
    EXPECT_FALSE(request.HasHeader("Authorization")) << request.path;
  }
}

TEST_F(EngineAtFakeServiceTest, ALinkWithCredentialsSignsInThereWithThemAlone) {
  ASSERT_TRUE(SignIn(std::make_unique<LoginMessageData>("pat@example.test", "password-of-a-4c2f", false, false, true)));
  LogCapture log(rtc::LS_VERBOSE);
  Events();
  // The disconnect events with the password (a password sign-in sends no sign-out notice).
  FollowLinkToB("username=sam%40example.test&password=password-of-b-9e0a&", 1);
  ASSERT_TRUE(RunUntil([&] { return engine().GetUserState() == LOGGED_IN; })) << "signed in at the new directory";
  bool signed_in_at_b = false;
  for (const RecordedRequest& request : At("dir-b")) {
    const std::string exposed = Exposed(request);
    EXPECT_EQ(exposed.find("password-of-a-4c2f"), std::string::npos) << request.path;
    EXPECT_EQ(exposed.find("pat@example.test"), std::string::npos) << request.path;
    signed_in_at_b = signed_in_at_b || request.JsonBody()["password"].asString() == "password-of-b-9e0a";
  }
  EXPECT_TRUE(signed_in_at_b);
  for (const RecordedRequest& request : At("dir-a")) {
    EXPECT_EQ(Exposed(request).find("password-of-b-9e0a"), std::string::npos) << request.path;
  }
  EXPECT_FALSE(log.Contains("password-of-b-9e0a"));
  for (const brevanto_test::ApiEvent& event : Events()) {
    EXPECT_EQ(CompactJsonLine(event.payload).find("password-of-b-9e0a"), std::string::npos) << event.name;
  }
}

}  // namespace
}  // namespace brevanto
