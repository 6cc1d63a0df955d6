// The geo lookup over two links in network namespaces the test makes: each link's attempt
// carries its own X-Forwarded-For header, the best location is chosen by accuracy, the link
// data is keyed by each link's address (none for a shared network), and an answer that comes
// more than 5 s after the first one is not waited for. A DNS-over-HTTPS resolver that never
// answers costs nothing when the service is named by its address: no resolver is asked.

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/service/server_request.h"
#include "app/service/service_client_settings.h"
#include "settings/settings.h"
#include "support/netns_harness.h"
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

constexpr char kGeoPath[] = "/api/v1/location";

Json::Value Candidate(int radius, const std::string& isp) {
  Json::Value candidate(Json::objectValue);
  candidate["latitude"] = 48.1;
  candidate["longitude"] = 11.5;
  candidate["accuracyRadius"] = radius;
  candidate["isp"]["isp"] = isp;
  return candidate;
}

Json::Value Answer(const std::string& public_ip, const Json::Value& candidate) {
  Json::Value answer(Json::objectValue);
  answer["ip"] = public_ip;
  answer["results"]["only"] = candidate;
  return answer;
}

class ServerRequestGeoNetnsTest : public ServiceClientFixture {
 protected:
  void SetUp() override {
    ServiceClientFixture::SetUp();
    if (HasFatalFailure() || !brevanto_test::HasNetAdmin()) return;
    ASSERT_TRUE(brevanto_test::BuildServiceLinks(harness_, {"eth1", "wlan1"}, &net_)) << harness_.error();
    int metric = 100;
    for (const ServiceLinks::Link& link : net_.links) {
      ASSERT_TRUE(harness_.Ip(net_.client, std::string("route add ") + ServiceLinks::kServiceIp + " via " +
                                               link.gateway_ip + " dev " + link.name + " metric " +
                                               std::to_string(metric++)))
          << harness_.error();
    }
    ASSERT_TRUE(brevanto_test::RunInNamespace(net_.service, [&] {
      brevanto_test::ListenerOptions service;
      service.name = "geo";
      service.address = ServiceLinks::kServiceIp;
      service.cert_addresses = {ServiceLinks::kServiceIp};
      service_port_ = fake_->AddListener(service);
    }));
    ASSERT_NE(service_port_, 0) << fake_->error();
    // The wireless link is a shared network here: its answers count for the location only.
    networks_.Set({Entry{"eth1", net_.links[0].client_ip, false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0},
                   Entry{"wlan1", net_.links[1].client_ip, false, rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT, "", "", 0}});
  }

  // A client on a thread inside the client namespace, directed at the service address.
  struct NamespaceClient {
    explicit NamespaceClient(const std::string& host) {
      engine->SetOverrideUrl(host);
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
    void Lookup(const Json::Value& connections) {
      engine->OnMain([&] { client->RequestGeoipLocation(connections); });
    }
    std::unique_ptr<brevanto_test::RecordingServiceEngine> engine =
        std::make_unique<brevanto_test::RecordingServiceEngine>();
    std::unique_ptr<ServerRequest> client = std::make_unique<ServerRequest>();
    std::unique_ptr<ServiceSignalRecorder> signals;
  };

  std::string Host() const { return std::string(ServiceLinks::kServiceIp) + ":" + std::to_string(service_port_); }
  // The fake's geo requests by the link they came over.
  std::vector<RecordedRequest> From(const std::string& link_ip) const {
    std::vector<RecordedRequest> matching;
    for (const RecordedRequest& request : fake_->RequestsTo(kGeoPath)) {
      if (request.peer_address == link_ip) matching.push_back(request);
    }
    return matching;
  }

  brevanto_test::NetnsHarness harness_;
  ServiceLinks net_;
  uint16_t service_port_ = 0;
};

TEST_F(ServerRequestGeoNetnsTest, EachLinkGetsItsHeaderTheMostAccurateWinsAndOnlyTheOwnLinkHasData) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string eth = net_.links[0].client_ip;
  const std::string wlan = net_.links[1].client_ip;
  fake_->SetHandler("GET", kGeoPath, [eth](const RecordedRequest& request) {
    return request.peer_address == eth ? FakeAnswer::Json(200, Answer("203.0.113.9", Candidate(500, "Wired Co")))
                                       : FakeAnswer::Json(200, Answer("198.51.100.4", Candidate(20, "Shared Co")));
  });
  Json::Value connections(Json::arrayValue);
  for (const auto& [local, private_ip, protocol] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"10.8.0.5", eth, "udp"}, {"10.8.0.6", wlan, "https"}, {wlan, wlan, "udp"}}) {
    Json::Value connection(Json::objectValue);
    connection["localIp"] = local;
    connection["privateIp"] = private_ip;
    connection["protocol"] = protocol;
    connections.append(connection);
  }
  ASSERT_TRUE(brevanto_test::RunInNamespace(net_.client, [&] {
    NamespaceClient ns(Host());
    ns.Lookup(connections);
    const ServiceSignalRecorder::Event data = ns.signals->WaitFor("DynamicConnectionDataComplete");
    ASSERT_EQ(data.name, "DynamicConnectionDataComplete");
    Json::Value expected(Json::objectValue);
    expected[eth]["publicIp"] = "203.0.113.x";
    expected[eth]["isp"] = "Wired Co";
    EXPECT_EQ(data.args, expected) << data.args.toStyledString();
    const auto location = ns.signals->Named("GeoipComplete");
    ASSERT_EQ(location.size(), 1u);
    EXPECT_EQ(location[0].args, Candidate(20, "Shared Co")) << "the shared link's answer is the more accurate";
  }));
  const auto over_eth = From(eth);
  const auto over_wlan = From(wlan);
  ASSERT_EQ(over_eth.size(), 1u);
  ASSERT_EQ(over_wlan.size(), 1u);
  EXPECT_EQ(over_eth[0].Headers("X-Forwarded-For"), std::vector<std::string>({"10.8.0.5"}));
  EXPECT_TRUE(over_wlan[0].Headers("X-Forwarded-For").empty()) << "https and same-address connections add none";
}

TEST_F(ServerRequestGeoNetnsTest, ALinkThatAnswersMoreThanFiveSecondsAfterTheFirstIsNotWaitedFor) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string eth = net_.links[0].client_ip;
  fake_->SetHandler("GET", kGeoPath, [eth](const RecordedRequest& request) {
    return request.peer_address == eth ? FakeAnswer::Json(200, Answer("203.0.113.9", Candidate(500, "Wired Co")))
                                       : FakeAnswer::Refuse(Refusal::kHang);
  });
  ASSERT_TRUE(brevanto_test::RunInNamespace(net_.client, [&] {
    NamespaceClient ns(Host());
    ns.Lookup(Json::Value(Json::arrayValue));
    // The first answer has been read.
    ASSERT_TRUE(WaitUntil([&] {
      for (const std::string& line : log_->Lines()) {
        if (line.find("Geoip Request: Fetcher #") != std::string::npos && line.find("http code 200") != std::string::npos)
          return true;
      }
      return false;
    }));
    clock_->AdvanceTimeMillis(4000);
    EXPECT_EQ(ns.signals->Count("GeoipComplete"), 0u) << "still waiting for the other link";
    clock_->AdvanceTimeMillis(1001);
    const ServiceSignalRecorder::Event location = ns.signals->WaitFor("GeoipComplete");
    ASSERT_EQ(location.name, "GeoipComplete");
    EXPECT_EQ(location.args, Candidate(500, "Wired Co"));
    const ServiceSignalRecorder::Event data = ns.signals->WaitFor("DynamicConnectionDataComplete");
    EXPECT_TRUE(data.args.isMember(eth)) << data.args.toStyledString();
  }));
}

TEST_F(ServerRequestGeoNetnsTest, AResolverThatNeverAnswersIsNotAskedForAServiceNamedByItsAddress) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  // The resolver's address leads over the wired link into the service namespace, which
  // drops it without a word, as a network that blocks DNS-over-HTTPS does.
  constexpr char kSilentResolver[] = "10.232.0.53";
  ASSERT_TRUE(harness_.Ip(net_.client, std::string("route add ") + kSilentResolver + " via " +
                                           net_.links[0].gateway_ip + " dev " + net_.links[0].name))
      << harness_.error();
  ASSERT_TRUE(harness_.Ip(net_.service, std::string("route add blackhole ") + kSilentResolver)) << harness_.error();
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& resolver = (*store)[service_client_keys::SERVICE_CLIENT][service_client_keys::DOH_RESOLVER];
    resolver = Json::Value(Json::objectValue);
    resolver["host"] = "doh.silent.test";
    resolver["ipv4"].append(kSilentResolver);
  }
  const std::string eth = net_.links[0].client_ip;
  fake_->SetHandler("GET", kGeoPath, [](const RecordedRequest&) {
    return FakeAnswer::Json(200, Answer("203.0.113.9", Candidate(20, "Wired Co")));
  });
  networks_.Set({Entry{"eth1", eth, false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0}});
  // The lookup's limit and the transfers' own limits all run on the real clock here.
  clock_.reset();
  ASSERT_TRUE(brevanto_test::RunInNamespace(net_.client, [&] {
    NamespaceClient ns(Host());
    ns.Lookup(Json::Value(Json::arrayValue));
    const ServiceSignalRecorder::Event location = ns.signals->WaitFor("GeoipComplete", 90000);
    ASSERT_EQ(location.name, "GeoipComplete");
    EXPECT_EQ(location.args, Candidate(20, "Wired Co")) << location.args.toStyledString();
  }));
  EXPECT_EQ(From(eth).size(), 1u);
  bool unresolved = false;
  bool fell_back = false;
  for (const std::string& line : log_->Lines()) {
    unresolved = unresolved || line.find("DoH: the host is an IP address") != std::string::npos;
    fell_back = fell_back || line.find("DoH falling back to DNS") != std::string::npos;
  }
  EXPECT_TRUE(unresolved);
  EXPECT_FALSE(fell_back) << "the silent resolver was asked for an address";
}

}  // namespace
}  // namespace brevanto
