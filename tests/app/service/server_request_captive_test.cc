// The captive-portal check: which networks it probes, and, in network namespaces the test
// makes, how it classifies the answers of two links, retries once when nothing answered and
// removes its thread after the result.

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "app/service/service_client_settings.h"
#include "settings/settings.h"
#include "support/netns_harness.h"
#include "tests/app/service/server_request_test_peer.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::RecordedRequest;
using brevanto_test::Refusal;
using brevanto_test::ServiceClientFixture;
using brevanto_test::ServiceLinks;
using brevanto_test::ServiceSignalRecorder;
using brevanto_test::WaitUntil;
using Entry = RequestHelper::InterfaceEntry;

constexpr char kProbePath[] = "/generate_204";

Entry Network(const std::string& name, rtc::AdapterType type, const std::string& address = "192.0.2.1") {
  return Entry{name, address, false, type, "", "", 0};
}

Json::Value Connection(const std::string& guid, bool connected) {
  Json::Value connection(Json::objectValue);
  connection["guid"] = guid;
  connection["cnnct"] = connected;
  return connection;
}

std::vector<std::string> Names(const Json::Value& array) {
  std::vector<std::string> names;
  for (const Json::Value& name : array) names.push_back(name.asString());
  return names;
}

class ServerRequestCaptiveTest : public ServiceClientFixture {
 protected:
  ServerRequestTestPeer Peer(ServerRequest* client = nullptr) {
    return ServerRequestTestPeer(client ? client : client_.get());
  }
  void SetProbeHost(const std::string& host) {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[service_client_keys::SERVICE_CLIENT][service_client_keys::CAPTIVE_PROBE_HOST] = host;
  }
};

TEST_F(ServerRequestCaptiveTest, ChecksOnlyNetworksThatNeitherCarryTheTunnelNorAreCellularOrShared) {
  struct Case {
    const char* what;
    std::vector<Entry> networks;
    std::vector<Json::Value> connections;
    std::string network_name;
    std::vector<std::string> checked;  // empty: the empty-array result at once
  };
  const std::vector<Case> cases = {
      {"Wi-Fi carrying the tunnel and a cellular network",
       {Network("wifi", rtc::ADAPTER_TYPE_WIFI), Network("cell", rtc::ADAPTER_TYPE_CELLULAR)},
       {Connection("wifi", true)},
       "",
       {}},
      {"a single network handed over with type 0",
       {Network("cell", rtc::ADAPTER_TYPE_UNKNOWN)},
       {},
       "",
       {"cell"}},
      {"second connection of a network is up",
       {Network("eth", rtc::ADAPTER_TYPE_ETHERNET), Network("wifi", rtc::ADAPTER_TYPE_WIFI)},
       {Connection("eth", false), Connection("eth", true)},
       "",
       {"wifi"}},
      {"tunnel connection down, shared network",
       {Network("eth", rtc::ADAPTER_TYPE_ETHERNET), Network("peer", rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT)},
       {Connection("eth", false)},
       "",
       {"eth"}},
      {"one named network", {Network("eth", rtc::ADAPTER_TYPE_ETHERNET), Network("wifi", rtc::ADAPTER_TYPE_WIFI)}, {},
       "wifi", {"wifi"}},
      {"named network that is not a request network", {Network("eth", rtc::ADAPTER_TYPE_ETHERNET)}, {}, "wifi", {}},
      {"no request network", {}, {}, "", {}},
  };
  for (const Case& c : cases) {
    networks_.Set(c.networks);
    Json::Value connections(Json::arrayValue);
    for (const Json::Value& connection : c.connections) connections.append(connection);
    signals_->Clear();
    log_->Clear();
    if (c.checked.empty()) {
      engine_->OnMain([&] { Peer().CheckForCaptivePortalAmong(connections, c.network_name); });
      engine_->Flush();
      ASSERT_EQ(signals_->Names(), std::vector<std::string>({"CaptivityResults"})) << c.what;
      EXPECT_EQ(signals_->Events()[0].args, Json::Value(Json::arrayValue)) << c.what;
      EXPECT_TRUE(log_->Contains("Reporting no captive networks")) << c.what;
      EXPECT_EQ(engine_->OnMain([&] { return Peer().CaptiveThread(); }), nullptr) << c.what;
      continue;
    }
    // The check's thread is made ahead and held, so that the posted check can be looked at.
    engine_->OnMain([&] { Peer().CreateCaptiveThread(); });
    rtc::Thread* captive = engine_->OnMain([&] { return Peer().CaptiveThread(); });
    HeldThread held(captive);
    engine_->OnMain([&] { Peer().CheckForCaptivePortalAmong(connections, c.network_name); });
    std::vector<Taken> taken = Take(captive, client_.get());
    ASSERT_EQ(taken.size(), 1u) << c.what;
    EXPECT_EQ(taken[0].id, SR_CAPTIVE_PORTAL_CHECK) << c.what;
    auto* record = dynamic_cast<ServerRequest::CaptivePortalRequest*>(taken[0].record.get());
    ASSERT_NE(record, nullptr) << c.what;
    EXPECT_FALSE(record->retried) << c.what;
    std::vector<std::string> names;
    for (const Entry& entry : record->interfaces) names.push_back(entry.name);
    EXPECT_EQ(names, c.checked) << c.what;
    EXPECT_EQ(signals_->Names(), std::vector<std::string>({"ServerRequestActive"})) << c.what;
    // A result lets the idle thread go before the next case.
    held.Release();
    captive->BlockingCall([] {});
    engine_->OnMain([&] { client_->ReportNoCaptiveNetworksResult(); });
    engine_->Flush();
    EXPECT_EQ(engine_->OnMain([&] { return Peer().CaptiveThread(); }), nullptr) << c.what;
  }
}

TEST_F(ServerRequestCaptiveTest, ACheckUnderWayIsNotRepeatedAndAnEarlyEmptyResultKeepsItsThread) {
  networks_.Set({Network("eth", rtc::ADAPTER_TYPE_ETHERNET)});
  engine_->OnMain([&] { Peer().CreateCaptiveThread(); });
  rtc::Thread* captive = engine_->OnMain([&] { return Peer().CaptiveThread(); });
  HeldThread held(captive);
  client_->SetOngoingCaptivityCheck(true);
  signals_->Clear();
  engine_->OnMain([&] { client_->CheckForCaptivePortal(nullptr, ""); });
  EXPECT_TRUE(Take(captive, client_.get()).empty());
  EXPECT_TRUE(signals_->Names().empty());

  // "Nothing to check" while the check runs: reported, but the check's thread stays.
  engine_->OnMain([&] { client_->CheckForCaptivePortal(nullptr, "other"); });
  engine_->Flush();
  EXPECT_EQ(signals_->Names(), std::vector<std::string>({"CaptivityResults"}));
  EXPECT_EQ(engine_->OnMain([&] { return Peer().CaptiveThread(); }), captive);
  held.Release();
  client_->SetOngoingCaptivityCheck(false);
}

TEST_F(ServerRequestCaptiveTest, AStoppingClientQueuesNoCheck) {
  networks_.Set({Network("eth", rtc::ADAPTER_TYPE_ETHERNET)});
  engine_->OnMain([&] {
    client_->StopThreads();
    client_->CheckForCaptivePortal(nullptr, "");
  });
  EXPECT_EQ(engine_->OnMain([&] { return Peer().CaptiveThread(); }), nullptr);
  EXPECT_TRUE(signals_->Names().empty());
}

TEST_F(ServerRequestCaptiveTest, TheProbeHostComesFromTheSettingsWhenItIsAHostAndPort) {
  struct Case {
    Json::Value value;
    std::string host;
  };
  const std::string built_in = service_client_defaults::kCaptiveProbeHost;
  const std::vector<Case> cases = {
      {Json::Value(), built_in},
      {Json::Value("probe.example:8080"), "probe.example:8080"},
      {Json::Value("[2001:db8::1]:80"), "[2001:db8::1]:80"},
      {Json::Value("probe.example/other?x=1"), built_in},
      {Json::Value("user@probe.example"), built_in},
      {Json::Value(""), built_in},
      {Json::Value(80), built_in},
  };
  for (const Case& c : cases) {
    {
      settings* store = settings::Instance();
      rtc::CritScope lock(&store->_lock);
      Json::Value& object = (*store)[service_client_keys::SERVICE_CLIENT];
      if (c.value.isNull()) {
        object.removeMember(service_client_keys::CAPTIVE_PROBE_HOST);
      } else {
        object[service_client_keys::CAPTIVE_PROBE_HOST] = c.value;
      }
    }
    EXPECT_EQ(ServiceClientSettings::Load().captive_probe_host, c.host) << c.value.toStyledString();
  }
}

// Two links to one probe host; the host answers the probe by the link it came over.
class ServerRequestCaptiveNetnsTest : public ServerRequestCaptiveTest {
 protected:
  void SetUp() override {
    ServerRequestCaptiveTest::SetUp();
    if (HasFatalFailure() || !brevanto_test::HasNetAdmin()) return;
    ASSERT_TRUE(brevanto_test::BuildServiceLinks(harness_, {"eth1", "wlan1"}, &net_)) << harness_.error();
    // A route to the probe host over each link; a probe bound to a link takes that link's.
    int metric = 100;
    for (const ServiceLinks::Link& link : net_.links) {
      ASSERT_TRUE(harness_.Ip(net_.client, std::string("route add ") + ServiceLinks::kServiceIp + " via " +
                                               link.gateway_ip + " dev " + link.name + " metric " +
                                               std::to_string(metric++)))
          << harness_.error();
    }
    uint16_t port = 0;
    ASSERT_TRUE(brevanto_test::RunInNamespace(net_.service, [&] {
      brevanto_test::ListenerOptions probe;
      probe.name = "probe";
      probe.scheme = brevanto_test::Scheme::kHttp;
      probe.address = ServiceLinks::kServiceIp;
      port = fake_->AddListener(probe);
    }));
    ASSERT_NE(port, 0) << fake_->error();
    SetProbeHost(std::string(ServiceLinks::kServiceIp) + ":" + std::to_string(port));
    networks_.Set({Entry{"eth1", net_.links[0].client_ip, false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0},
                   Entry{"wlan1", net_.links[1].client_ip, false, rtc::ADAPTER_TYPE_WIFI, "", "", 0}});
  }

  // Advances the fake clock and lets `engine`'s "main" run what became due.
  void AdvanceFor(brevanto_test::RecordingServiceEngine& engine, int64_t ms) {
    clock_->AdvanceTimeMillis(ms);
    engine.Flush();
  }
  size_t Probes() const { return fake_->RequestsTo(kProbePath).size(); }

  brevanto_test::NetnsHarness harness_;
  ServiceLinks net_;
};

// A client made on a thread inside the client namespace: its engine's "main", and so the
// captive thread that "main" makes, live there too.
struct NamespaceClient {
  NamespaceClient() {
    client->SetEngine(engine.get());
    signals = std::make_unique<ServiceSignalRecorder>(client.get(), engine->main());
    engine->OnMain([&] { client->Initialize(); });
  }
  ~NamespaceClient() {
    engine->OnMain([&] { client->StopThreads(); });
    signals.reset();
    client.reset();
    engine.reset();
  }
  rtc::Thread* CaptiveThread() {
    return engine->OnMain([&] { return ServerRequestTestPeer(client.get()).CaptiveThread(); });
  }
  void Check() {
    engine->OnMain([&] { client->CheckForCaptivePortal(nullptr, ""); });
  }

  std::unique_ptr<brevanto_test::RecordingServiceEngine> engine =
      std::make_unique<brevanto_test::RecordingServiceEngine>();
  std::unique_ptr<ServerRequest> client = std::make_unique<ServerRequest>();
  std::unique_ptr<ServiceSignalRecorder> signals;
};

TEST_F(ServerRequestCaptiveNetnsTest, EachLinkIsClassifiedByItsAnswerAndTheThreadGoesAfterTheResult) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string free_link = net_.links[0].client_ip;
  fake_->SetHandler("GET", kProbePath, [free_link](const RecordedRequest& request) {
    return request.peer_address == free_link ? FakeAnswer::Text(204, "")
                                             : FakeAnswer::Text(200, "<html>sign in</html>", "text/html");
  });
  ASSERT_TRUE(brevanto_test::RunInNamespace(net_.client, [&] {
    NamespaceClient ns;
    ns.Check();
    const ServiceSignalRecorder::Event result = ns.signals->WaitFor("CaptivityResults");
    ASSERT_EQ(result.name, "CaptivityResults");
    EXPECT_EQ(Names(result.args["not_captive"]), std::vector<std::string>({"eth1"})) << result.args.toStyledString();
    EXPECT_EQ(Names(result.args["captive"]), std::vector<std::string>({"wlan1"})) << result.args.toStyledString();
    EXPECT_TRUE(result.args["errored"].empty()) << result.args.toStyledString();
    EXPECT_EQ(ns.CaptiveThread(), nullptr);
    EXPECT_FALSE(ns.client->OngoingCaptivityCheck());
  }));
  EXPECT_EQ(Probes(), 2u);
  EXPECT_TRUE(log_->Contains("Stopping captive portal request thread"));
}

TEST_F(ServerRequestCaptiveNetnsTest, NoAnswerIsRetriedOnceFiveSecondsLaterThenReportedAsErrored) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  fake_->SetDefault("GET", kProbePath, FakeAnswer::Refuse(Refusal::kClose));
  ASSERT_TRUE(brevanto_test::RunInNamespace(net_.client, [&] {
    NamespaceClient ns;
    ns.Check();
    ASSERT_TRUE(WaitUntil([&] { return Probes() >= 2; }));
    rtc::Thread* captive = ns.CaptiveThread();
    ASSERT_NE(captive, nullptr);
    captive->BlockingCall([] {});
    EXPECT_TRUE(log_->Contains("No captive portal results, retrying..."));
    EXPECT_TRUE(ns.client->OngoingCaptivityCheck()) << "the flag stays set while the retry waits";
    // A check asked for meanwhile queues nothing.
    ns.signals->Clear();
    ns.Check();
    EXPECT_TRUE(ns.signals->Names().empty());

    AdvanceFor(*ns.engine, 4999);
    captive->BlockingCall([] {});
    EXPECT_EQ(Probes(), 2u);
    EXPECT_EQ(ns.signals->Count("CaptivityResults"), 0u);
    AdvanceFor(*ns.engine, 1);
    const ServiceSignalRecorder::Event result = ns.signals->WaitFor("CaptivityResults");
    ASSERT_EQ(result.name, "CaptivityResults");
    EXPECT_EQ(Names(result.args["errored"]), std::vector<std::string>({"eth1", "wlan1"})) << result.args.toStyledString();
    EXPECT_TRUE(result.args["captive"].empty());
    EXPECT_TRUE(result.args["not_captive"].empty());
    EXPECT_EQ(Probes(), 4u);
    EXPECT_EQ(ns.CaptiveThread(), nullptr);
  }));
}

}  // namespace
}  // namespace brevanto
