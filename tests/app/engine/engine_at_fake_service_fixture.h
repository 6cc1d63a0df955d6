#ifndef TESTS_APP_ENGINE_ENGINE_AT_FAKE_SERVICE_FIXTURE_H_
#define TESTS_APP_ENGINE_ENGINE_AT_FAKE_SERVICE_FIXTURE_H_

// The engine with its real service client against the fake service on loopback: the
// connect-road engine (recording transport channel, fake clock, API events) whose service
// client asks the fake, which plays two directory hosts and a DNS-over-HTTPS resolver. The
// request networks are loopback.

#include <json/value.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/packetpath/appmonitor.h"
#include "app/service/server_request.h"
#include "app/service/service_client_settings.h"
#include "app/usage/session_report_source.h"
#include "base/message_ids.h"
#include "base/process_paths.h"
#include "base/secret_encryption.h"
#include "base/timefunc.h"
#include "settings/brevantosettings.h"
#include "support/wait_until.h"
#include "tests/app/connect/connect_road_test_support.h"
#include "tests/app/service/service_test_support.h"
#include "tests/fake_service/fake_service.h"
#include "urlfetcher/url_fetcher.h"

namespace brevanto {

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

class EngineAtFakeServiceFixture : public brevanto_test::EngineRoadFixture<RealServiceFactory> {
 protected:
  static constexpr char kHostB[] = "dirb.fake.test";

  // `before_start` scripts the fake service, given with its first host, before the engine starts
  // and asks for anything, such as the feature flags, which it requests at once.
  using BeforeStart = std::function<void(brevanto_test::FakeService& fake, const std::string& host_a)>;
  explicit EngineAtFakeServiceFixture(const BeforeStart& before_start = {}) {
    setCryptoKeyFolder(brevanto_test::SharedKeyFolder());
    ConnectRoadTestPeer(engine()).shouldAutoConnect() = false;
    fake_ = std::make_unique<brevanto_test::FakeService>(folders_.dir().path());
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
      (*store)[brevantosettings::DISCONNECT_TRACKING][brevantosettings::DT_ENABLED] = true;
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
    if (before_start) before_start(*fake_, HostA());
    StartWithOneNetwork();
  }
  ~EngineAtFakeServiceFixture() override {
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
    brevanto_test::ListenerOptions options;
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

  // Runs "main" on the fake clock until `done` holds; false after 120 s of real time (the
  // service's answers come on real threads, which a loaded machine runs late).
  template <class Done>
  bool RunUntil(Done done) {
    return brevanto_test::WaitUntil(
        [&] {
          Run(10);
          return done();
        },
        std::chrono::seconds(120), std::chrono::milliseconds(2));
  }
  bool SignIn(std::unique_ptr<LoginMessageData> login) {
    PostToMainFromApi(MSG_USER_LOGIN, std::move(login));
    return RunUntil([&] { return engine().GetUserState() == LOGGED_IN; });
  }
  std::vector<brevanto_test::RecordedRequest> At(const std::string& listener) const {
    std::vector<brevanto_test::RecordedRequest> at;
    for (const brevanto_test::RecordedRequest& request : fake_->Requests()) {
      if (request.listener == listener) at.push_back(request);
    }
    return at;
  }

  std::unique_ptr<brevanto_test::FakeService> fake_;
  uint16_t port_a_ = 0;
  uint16_t port_b_ = 0;
  brevanto_test::FakeRequestNetworks request_networks_;
  OneFinishedSession sessions_;
};

}  // namespace brevanto

#endif  // TESTS_APP_ENGINE_ENGINE_AT_FAKE_SERVICE_FIXTURE_H_
