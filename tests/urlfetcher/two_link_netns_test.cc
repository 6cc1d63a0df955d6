// Transfers over two links between namespaces that the test makes: each bound transfer leaves
// by its own link whatever the routes say, every socket carries the engine's mark (which
// policy routing then acts on), and an interface's transfer never rides on a connection that
// was opened for another interface or for the default route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/socketutil.h"
#include "support/netns_harness.h"
#include "tests/urlfetcher/fetcher_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ServiceLinks;
using Entry = RequestHelper::InterfaceEntry;

constexpr uint32_t kMark = 0x2e1d;
constexpr const char* kMarkTable = "232";

TEST(TwoLinkNetnsTest, TransfersLeaveByTheirLinkAndEverySocketIsMarked) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  brevanto_test::NetnsHarness harness;
  ServiceLinks net;
  ASSERT_TRUE(brevanto_test::BuildServiceLinks(harness, {"eth1", "eth2"}, &net)) << harness.error();
  const ServiceLinks::Link& eth1 = net.links[0];
  const ServiceLinks::Link& eth2 = net.links[1];
  // The main table sends everything by eth1; marked sockets are sent by eth2.
  ASSERT_TRUE(harness.Ip(net.client, "route add default via " + eth1.gateway_ip + " dev eth1")) << harness.error();
  ASSERT_TRUE(harness.Ip(net.client, "route add default via " + eth2.gateway_ip + " dev eth2 table " + kMarkTable))
      << harness.error();
  ASSERT_TRUE(harness.Ip(net.client, "rule add fwmark " + std::to_string(kMark) + " lookup " + kMarkTable +
                                         " priority 100"))
      << harness.error();

  brevanto_test::TempDir dir;
  brevanto_test::FakeService fake(dir.path());
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(fake.WriteCaBundle(dir.path()));
  setResourcePath(dir.path().c_str());
  uint16_t port = 0;
  ASSERT_TRUE(brevanto_test::RunInNamespace(net.service, [&] {
    brevanto_test::ListenerOptions options;
    options.name = "service";
    options.address = ServiceLinks::kServiceIp;
    options.cert_addresses = {ServiceLinks::kServiceIp};
    port = fake.AddListener(options);
  }));
  ASSERT_NE(port, 0) << fake.error();
  const std::string url = std::string("https://") + ServiceLinks::kServiceIp + ":" + std::to_string(port) + "/api/metric";

  const Entry link1{"eth1", eth1.client_ip, false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0};
  const Entry link2{"eth2", eth2.client_ip, false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0};
  struct Case {
    const char* what;
    const Entry* iface;
    std::string leaves_from;
  };
  const std::vector<Case> cases = {
      {"default route, marked", nullptr, eth2.client_ip},
      {"eth2", &link2, eth2.client_ip},
      {"eth1", &link1, eth1.client_ip},
      {"eth2 again", &link2, eth2.client_ip},
      {"eth1 again", &link1, eth1.client_ip},
  };
  SetEngineSocketMark(kMark);
  ASSERT_TRUE(brevanto_test::RunInNamespace(net.client, [&] {
    for (const Case& c : cases) {
      TestFetcher f;
      f.selectURL(url);
      EXPECT_EQ(RunOnSharedMulti(f.CreateCurlRequest(c.iface, false, URLFetcher::SYSTEM_DNS, true,
                                                     URLFetcher::INTERFACE_LOOKUP)),
                CURLE_OK)
          << c.what;
    }
    ShareableCurlMulti::Shared().reset();
    // Without the mark the same default-route transfer takes the main table's route.
    SetEngineSocketMark(0);
    TestFetcher unmarked;
    unmarked.selectURL(url);
    EXPECT_EQ(PerformAndDestroy(unmarked.CreateCurlRequest(nullptr, false, URLFetcher::SYSTEM_DNS, true,
                                                           URLFetcher::DEFAULT_ROUTE_LOOKUP))
                  .code,
              CURLE_OK);
  }));
  setResourcePath("");
  fake.Stop();

  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(requests[i].peer_address, cases[i].leaves_from) << cases[i].what;
  EXPECT_EQ(requests.back().peer_address, eth1.client_ip) << "unmarked default route";

  EXPECT_NE(requests[1].connection_id, requests[0].connection_id)
      << "eth2 does not take the default route's connection although both leave by eth2";
  EXPECT_NE(requests[2].connection_id, requests[1].connection_id);
  EXPECT_NE(requests[2].connection_id, requests[0].connection_id);
  EXPECT_EQ(requests[3].connection_id, requests[1].connection_id) << "eth2 reuses its own connection";
  EXPECT_EQ(requests[4].connection_id, requests[2].connection_id) << "eth1 reuses its own connection";
}

}  // namespace
}  // namespace brevanto
