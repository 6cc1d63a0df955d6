// Request networks, the default network, request outcomes, type lookups and forgetting an
// adapter.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/service/server_request.h"
#include "webrtc/network_manager_fixture.h"

namespace brevanto_test {
namespace {

using brevanto::BrevantoNetworkList;
using brevanto::BrevantoNetworkPtr;
using Entry = brevanto::RequestHelper::InterfaceEntry;

constexpr auto kEthernetType = rtc::ADAPTER_TYPE_ETHERNET;
constexpr auto kWifiType = rtc::ADAPTER_TYPE_WIFI;
constexpr auto kShareClientType = rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT;
constexpr auto kShareHostType = rtc::ADAPTER_TYPE_NETWORKSHARE_HOST;

// name address nat64 type proxy-url proxy-credentials
std::string Describe(const Entry& e) {
  // An empty proxy URL or credential shows as "-", while name and address are printed as they are.
  // A blank entry therefore reads "  - 0 - -", with two spaces in front.
  return e.name + " " + e.address + " " + (e.nat64 ? "v6only" : "-") + " " + std::to_string(e.type) + " " +
         (e.proxyUrl.empty() ? "-" : e.proxyUrl) + " " + (e.proxyCredentials.empty() ? "-" : e.proxyCredentials);
}
// Keeps the order of the entries, so the expected lists also fix the order in which networks are
// returned.
std::vector<std::string> Describe(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(Describe(e));
  return out;
}

class RequestNetworksTest : public ManagerFixture {
 protected:
  // Gives the client a peer network name that differs from its guid, because request entries carry
  // that name: share1 appears as peer-share1. Credentials are set only along with a proxy.
  static BrevantoNetworkPtr ShareClient(const std::string& guid, const std::string& address,
                                        const std::string& proxy) {
    BrevantoNetworkPtr network = Network(guid, address, kShareClientType);
    network->set_peer_network_name("peer-" + guid);
    network->proxy_url = proxy;
    if (!proxy.empty()) network->proxy_credentials = "u:p";
    return network;
  }
};

// Types are kept only while the entries cover at least two guids. With a single guid left, each
// entry gets type 0, even if the guid has two addresses.
TEST_F(RequestNetworksTest, EntriesFollowTheUsableNetworks) {
  struct Case {
    const char* name;
    std::vector<BrevantoNetworkPtr> networks;
    bool allow_ipv6;
    std::vector<std::string> expected;
  };
  // Changes the network behind the pointer and hands the same pointer back, so it can be wrapped
  // around a network inside the table.
  auto ignored = [](BrevantoNetworkPtr n) {
    n->set_ignored(true);
    return n;
  };
  // The enumeration marks an interface with both families; the test lists do it by hand.
  auto dual = [](BrevantoNetworkPtr n) {
    n->dual_stack = true;
    return n;
  };
  // Networks are filtered before the guids are counted. With IPv6 refused wlan0 drops out, eth0 is
  // the only guid left and its type becomes 0. A share client with a proxy does count as a guid:
  // next to share1, eth0 keeps type 1. An IPv6 address shows v6only unless its network is marked
  // dual_stack.
  const std::vector<Case> cases = {
      {"two guids keep their types",
       {Network("eth0", "10.0.0.5", kEthernetType), Network("wlan0", "192.168.1.20", kWifiType)},
       true,
       {"eth0 10.0.0.5 - 1 - -", "wlan0 192.168.1.20 - 2 - -"}},
      {"one guid with both families loses its type",
       {dual(Network("eth0", "10.0.0.5", kEthernetType)), dual(Network("eth0", "2001:db8:1::5", kEthernetType, 64))},
       true,
       {"eth0 10.0.0.5 - 0 - -", "eth0 2001:db8:1::5 - 0 - -"}},
      {"IPv6-only network", {Network("wlan0", "2001:db8:2::7", kWifiType, 64)}, true, {"wlan0 2001:db8:2::7 v6only 0 - -"}},
      {"IPv6 refused",
       {Network("wlan0", "2001:db8:2::7", kWifiType, 64), Network("eth0", "10.0.0.5", kEthernetType)},
       false,
       {"eth0 10.0.0.5 - 0 - -"}},
      {"share clients with a proxy only, hosts never",
       {Network("eth0", "10.0.0.5", kEthernetType), ShareClient("share1", "10.9.0.2", "http://10.9.0.1:3128"),
        ShareClient("share2", "10.9.1.2", ""), Network("host1", "10.8.0.1", kShareHostType)},
       true,
       {"eth0 10.0.0.5 - 1 - -", "peer-share1 10.9.0.2 - 2048 http://10.9.0.1:3128 u:p"}},
      {"ignored left out",
       {ignored(Network("eth0", "10.0.0.5", kEthernetType)), Network("wlan0", "192.168.1.20", kWifiType)},
       true,
       {"wlan0 192.168.1.20 - 0 - -"}},
      {"nothing usable", {ignored(Network("eth0", "10.0.0.5", kEthernetType))}, true, {}},
  };
  for (const Case& c : cases) {
    // A new manager for each case, so no networks or priorities carry over.
    Make();
    Adopt(c.networks);
    std::vector<Entry> list;
    manager().GetRequestNetworks(list, c.allow_ipv6);
    EXPECT_EQ(Describe(list), c.expected) << c.name;
  }
}

// The service client asks the engine's adapter manager when no other source was handed in
// and the host asked for it; otherwise it has no networks to send requests over.
TEST_F(RequestNetworksTest, TheServiceClientTakesTheManagersNetworksWhenTheHostAsks) {
  Make();
  Adopt({Network("eth0", "10.0.0.5", kEthernetType)});
  // These settings are static and outlive a test, so the source is cleared first to start from a
  // known state.
  brevanto::ServerRequest::SetRequestNetworkSource(nullptr);
  std::vector<Entry> list;
  EXPECT_FALSE(brevanto::ServerRequest::GetRequestNetworks(list, true));
  // Handing in the manager is not enough; the call succeeds only once UseNetworkManagerForRequests
  // is on as well.
  brevanto::ServerRequest::SetNetworkManager(&manager());
  EXPECT_FALSE(brevanto::ServerRequest::GetRequestNetworks(list, true)) << "until the host asks for it";
  brevanto::ServerRequest::UseNetworkManagerForRequests(true);
  EXPECT_TRUE(brevanto::ServerRequest::GetRequestNetworks(list, true));
  brevanto::ServerRequest::UseNetworkManagerForRequests(false);
  // Takes the pointer out again, since this manager does not live on into other tests. The list
  // was filled before that and is still valid to compare.
  brevanto::ServerRequest::SetNetworkManager(nullptr);
  EXPECT_EQ(Describe(list), (std::vector<std::string>{"eth0 10.0.0.5 - 0 - -"}));
}

// Five networks are adopted: eth0 twice, wlan0, and two share clients. share2 has no proxy and is
// not available, which leaves 4; the guids without share clients are eth0 and wlan0, hence 2.
TEST_F(RequestNetworksTest, NeverNetworksAreInNoListAndNoCount) {
  Make();
  BrevantoNetworkPtr eth6 = Network("eth0", "2001:db8:1::5", kEthernetType, 64);
  eth6->dual_stack = true;
  Adopt({Network("eth0", "10.0.0.5", kEthernetType), eth6,
         Network("wlan0", "192.168.1.20", kWifiType), ShareClient("share1", "10.9.0.2", "http://p"),
         ShareClient("share2", "10.9.1.2", "")});
  // Counts networks and not adapters, so eth0 with its two addresses counts twice, here and in the
  // count by type.
  EXPECT_EQ(manager().NumberNetworks(), 5);
  EXPECT_EQ(manager().NumberNetworksOfType(kEthernetType), 2);
  EXPECT_EQ(manager().NumberAvailableNetworks(), 4);
  EXPECT_EQ(manager().NumberAvailableGuids(), 2) << "share clients do not count as guids";
  EXPECT_EQ(log_.Count("4 active networks"), 1u);

  manager().SetNetworkPriority("wlan0", brevanto::PRIORITY_NEVER);
  // What remains is eth0 with both addresses and share1; eth0 is the only guid that counts.
  EXPECT_EQ(manager().NumberAvailableNetworks(), 3);
  EXPECT_EQ(manager().NumberAvailableGuids(), 1);
  // An entry already in the caller's list also loses its type when one guid is left.
  std::vector<Entry> list(1);
  list[0].name = "earlier";
  list[0].type = kWifiType;
  manager().GetRequestNetworks(list, true);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].type, kWifiType) << "eth0 and share1 are two guids";
  manager().SetNetworkPriority("share1", brevanto::PRIORITY_NEVER);
  // Cuts the list back to the earlier entry, which still has its Wi-Fi type. The next call finds
  // eth0 as the only guid and sets the type of all three entries to 0, including the one it did
  // not add.
  list.resize(1);
  manager().GetRequestNetworks(list, true);
  EXPECT_EQ(Describe(list), (std::vector<std::string>{"earlier  - 0 - -", "eth0 10.0.0.5 - 0 - -",
                                                      "eth0 2001:db8:1::5 - 0 - -"}));
}

// The lowest priority value wins and the first of equals stays, except that a guid named
// "cellular" gives way to a later equal. A preferred network beats lower values, but not when it
// is absent or at NEVER.
TEST_F(RequestNetworksTest, TheDefaultNetwork) {
  struct Case {
    const char* name;
    // A vector of pairs and not a map, because the result for equal priorities depends on the
    // order of the networks.
    std::vector<std::pair<std::string, uint32_t>> priorities;  // in list order
    std::string preferred;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"lowest priority", {{"a", 2}, {"b", 1}, {"c", 3}}, "", "b"},
      {"first of equals", {{"a", 1}, {"b", 1}}, "", "a"},
      {"a later equal beats cellular", {{"cellular", 1}, {"b", 1}}, "", "b"},
      {"preferred over a lower priority", {{"a", 0}, {"b", 2}}, "b", "b"},
      {"preferred first stays", {{"b", 2}, {"a", 0}}, "b", "b"},
      {"preferred at NEVER", {{"a", 1}, {"b", brevanto::PRIORITY_NEVER}, {"c", 0}}, "b", "c"},
      {"preferred absent", {{"a", 1}, {"c", 0}}, "zz", "c"},
      {"all NEVER", {{"a", brevanto::PRIORITY_NEVER}}, "", ""},
  };
  for (const Case& c : cases) {
    Make();
    BrevantoNetworkList networks;
    int n = 0;
    for (const auto& [guid, priority] : c.priorities) {
      networks.push_back(Network(guid, "10.0." + std::to_string(++n) + ".5", kEthernetType));
      // Priorities are stored by guid, so they can be set before the network is adopted.
      manager().SetNetworkPriority(guid, priority);
    }
    networks.push_back(ShareClient("share1", "10.9.0.2", "http://p"));
    // The share client has the best possible priority in every case and still must not be chosen.
    // In the last case it is the only one not at NEVER, and the result is nonetheless empty.
    manager().SetNetworkPriority("share1", 0);
    Adopt(networks);
    // Left alone when the case has no preference. The manager is new in each round, so the
    // preference of the previous case is gone.
    if (!c.preferred.empty()) manager().SetPreferredDefaultNetwork(c.preferred);
    const BrevantoNetworkPtr chosen = manager().GetDefaultNetworkPtr();
    EXPECT_EQ(chosen ? chosen->guid() : std::string(), c.expected) << c.name;
    // The request entry must follow the same choice as the network pointer. Without a default
    // network it is a blank entry, not an error.
    const Entry entry = manager().GetDefaultRequestNetwork();
    EXPECT_EQ(entry.name, c.expected) << c.name;
    if (c.expected.empty()) {
      EXPECT_EQ(Describe(entry), "  - 0 - -") << c.name;
    }
  }
}

// Higher states are better, and a key without outcomes starts in the middle at 2. Order matters as
// well as the counts: a failure followed by a success gives 2, a success followed by a failure
// gives 1.
TEST_F(RequestNetworksTest, RequestStateVerdicts) {
  struct Case {
    std::vector<bool> outcomes;
    int state;
  };
  // Only the latest five outcomes count. In the last row the early failure has been pushed out by
  // five successes and the state is 4, whereas one failure and two successes give 3.
  const std::vector<Case> cases = {
      {{}, 2},
      {{true}, 3},
      {{true, true}, 4},
      {{false}, 1},
      {{false, false}, 0},
      {{false, true}, 2},
      {{true, false}, 1},
      {{false, true, true}, 3},
      {{true, true, false}, 1},
      // The sixth outcome pushes out the first: S = 1, F = 4, last ok.
      {{false, false, false, false, false, true}, 1},
      {{false, true, true, true, true, true}, 4},
  };
  Make();
  int n = 0;
  for (const Case& c : cases) {
    // Each row gets its own key, so outcomes of different rows do not mix. The tenth row becomes
    // eth010, the key looked up in the log below.
    const std::string key = "eth0" + std::to_string(++n);
    for (bool ok : c.outcomes) manager().AddNetworkRequestResult(key, ok);
    EXPECT_EQ(manager().GetNetworkRequestState(key), c.state) << key;
  }
  EXPECT_GE(log_.Count("GetNetworkRequestState eth010, numSuccess = 1, numFail = 4"), 1u);
}

TEST_F(RequestNetworksTest, RequestOutcomesOfNetworksAndEntries) {
  Make();
  const BrevantoNetworkPtr share = ShareClient("share1", "10.9.0.2", "http://p");
  const BrevantoNetworkPtr eth = Network("eth0", "10.0.0.5", kEthernetType);
  Adopt({eth, share});
  manager().OnNetworkRequestError(eth.get(), brevanto::ERR_TIMED_OUT);
  // The cast picks the overload that takes a network; a bare nullptr would not say which form is
  // meant. The call must be ignored without a log line.
  manager().OnNetworkRequestError(static_cast<const brevanto::BrevantoNetwork*>(nullptr), brevanto::ERR_TIMED_OUT);
  manager().OnNetworkRequestSuccess(static_cast<const brevanto::BrevantoNetwork*>(nullptr));
  manager().OnNetworkRequestSuccess(share.get());
  std::vector<Entry> list;
  manager().GetRequestNetworks(list, true);
  // Stops the test here if the share entry is missing, since list[1] is used next.
  ASSERT_EQ(list.size(), 2u);
  manager().OnNetworkRequestSuccess(list[1]);
  manager().OnNetworkRequestError(list[1], brevanto::ERR_HTTP_ERROR);
  EXPECT_EQ(manager().GetNetworkRequestState("eth010.0.0.5"), 1);
  // The share network had one success through the network form, which gives 3. The entry form had
  // a success and then an error, which gives 1.
  EXPECT_EQ(manager().GetNetworkRequestState("share110.9.0.2"), 3) << "the network's key is its guid";
  EXPECT_EQ(manager().GetNetworkRequestState("peer-share110.9.0.2"), 1) << "the entry's key is its name";
  // One line is for eth0 and one for the share entry.
  EXPECT_EQ(log_.Count("OnNetworkRequestError "), 2u) << "a null network logs nothing";

  // Only the network form counts a request error in the statistics.
  brevanto::NetworkStats& stats = *manager().GetNetworkStatsManager();
  brevanto::NetworkStats::NetworkKey key;
  ASSERT_TRUE(manager().PopulateNetworkKeyForGuid("eth0", key));
  EXPECT_EQ(key.adapter_type, "Ethernet");
  EXPECT_EQ(key.local_address.ToString(), "10.0.0.5");
  // Asking with an equal key returns the id that was given out when the error was counted. A key
  // that differed in any compared part would get a new id, and the error would not show up under
  // this one.
  const uint32_t id = stats.RequestNetworkId(key);
  EXPECT_EQ(id, 1u) << "the error's key came first";
  stats.NetworkActive(id);
  stats.SetConnected(id);
  Advance(1000);
  // Closes the running set after a second of connected time, so the error counted earlier shows up
  // in the results.
  stats.StartNewStatSet(false);
  EXPECT_EQ(stats.GetStatResultJson()[0]["ERR_TIMED_OUT"].asUInt(), 1u);
  brevanto::NetworkStats::NetworkKey untouched;
  // A marker value: for an unknown guid the call returns false and must leave the caller's key as
  // it was.
  untouched.protocol = "udp";
  EXPECT_FALSE(manager().PopulateNetworkKeyForGuid("eth9", untouched));
  EXPECT_EQ(untouched.protocol, "udp");
  EXPECT_TRUE(untouched.adapter_type.empty());
}

// Present networks come first, one item for each address, so eth0 appears twice. A cached guid is
// added only if it is not present: eth7 joins the list, while the cached eth0 does not add a third
// item.
TEST_F(RequestNetworksTest, GuidsByTypeIncludeCachedOnes) {
  Json::Value cached(Json::objectValue);
  cached["eth7"]["type"] = "Ethernet";
  cached["eth0"]["type"] = "Ethernet";
  cached["wlan9"]["type"] = "Wi-Fi";
  settings_.Set("cached_networks", cached);
  Make();
  Adopt({Network("eth0", "10.0.0.5", kEthernetType), Network("eth0", "2001:db8:1::5", kEthernetType, 64),
         Network("wlan0", "192.168.1.20", kWifiType)});
  EXPECT_EQ(manager().getGuidsByType(kEthernetType), (std::vector<std::string>{"eth0", "eth0", "eth7"}));
  EXPECT_EQ(manager().getGuidsByType(kWifiType), (std::vector<std::string>{"wlan0", "wlan9"}));
  EXPECT_TRUE(manager().getGuidsByType(rtc::ADAPTER_TYPE_CELLULAR).empty());
}

// eth7 has entries in several settings documents and in the database, and eth8 is the neighbour
// that must survive. The documents are written before Make() so that the manager loads them.
TEST_F(RequestNetworksTest, RemoveAdapterForgetsItsSettingsAndUsage) {
  Json::Value cached(Json::objectValue);
  cached["eth7"]["type"] = "Ethernet";
  cached["eth8"]["type"] = "Ethernet";
  settings_.Set("cached_networks", cached);
  Json::Value priorities(Json::objectValue);
  priorities["eth7"] = 2;
  priorities["eth8"] = 1;
  settings_.Set("priority_settings", priorities);
  Json::Value rates(Json::objectValue);
  rates["eth7"] = 1000000;
  settings_.Set("rate_limit", rates);
  database_.AddUsageForTesting("eth7", kJan1, 100);
  // eth9 has usage but appears in no settings document.
  database_.AddUsageForTesting("eth9", kJan1, 100);
  Make();
  // Confirms that the saved priority was loaded; without this the last check on eth7 would prove
  // nothing.
  ASSERT_EQ(manager().GetSavedNetworkPriority("eth7"), 2u);

  manager().removeAdapter("eth7");
  EXPECT_FALSE(settings_.Get("priority_settings").isMember("eth7"));
  EXPECT_TRUE(settings_.Get("priority_settings").isMember("eth8"));
  EXPECT_FALSE(settings_.Get("cached_networks").isMember("eth7"));
  EXPECT_TRUE(settings_.Get("cached_networks").isMember("eth8"));
  EXPECT_FALSE(settings_.Get("rate_limit").isMember("eth7"));
  // Removal must not create a document just to delete a member from it.
  EXPECT_TRUE(settings_.Get("overlimit_rate_limit").isNull()) << "an absent member stays absent";
  EXPECT_FALSE(database_.HasAdapter("eth7"));
  EXPECT_EQ(manager().getGuidsByType(kEthernetType), std::vector<std::string>{"eth8"});
  // The value held by the manager has to go too, not only the one in the settings.
  EXPECT_NE(manager().GetSavedNetworkPriority("eth7"), 2u);

  // Unknown to the settings: nothing saved, the usage still goes.
  manager().removeAdapter("eth9");
  EXPECT_FALSE(database_.HasAdapter("eth9"));
  EXPECT_TRUE(settings_.Get("cached_networks").isMember("eth8"));
}

// Another thread gets a snapshot that the owning thread keeps up to date. The checks cover its
// three ways to change: a new network list, a new priority, and a reader that refuses IPv6.
TEST_F(RequestNetworksTest, RequestThreadsReadTheOwnersSnapshot) {
  Make();
  Adopt({Network("eth0", "10.0.0.5", kEthernetType), Network("wlan0", "192.168.1.20", kWifiType)});
  manager().OnNetworksChanged();
  // Runs the call on a thread of its own and joins it at once, so the list is complete and no
  // longer shared when it is described.
  const auto from_other_thread = [&](bool allow_ipv6) {
    std::vector<Entry> list;
    std::thread([&] { manager().GetRequestNetworks(list, allow_ipv6); }).join();
    return Describe(list);
  };
  std::vector<Entry> on_main;
  manager().GetRequestNetworks(on_main, true);
  EXPECT_EQ(from_other_thread(true), Describe(on_main));

  manager().SetNetworkPriority("wlan0", brevanto::PRIORITY_NEVER);
  EXPECT_EQ(from_other_thread(true), std::vector<std::string>{"eth0 10.0.0.5 - 0 - -"})
      << "a priority change refreshes the snapshot; one guid left";

  Adopt({Network("eth0", "10.0.0.5", kEthernetType), Network("eth1", "2001:db8:3::1", kEthernetType, 64)});
  // Called after Adopt and before the other thread reads, so the snapshot holds the new list. The
  // priority change above needed no such call.
  manager().OnNetworksChanged();
  EXPECT_EQ(from_other_thread(true), (std::vector<std::string>{"eth0 10.0.0.5 - 1 - -",
                                                               "eth1 2001:db8:3::1 v6only 1 - -"}));
  // The IPv6 choice is applied for each call and not stored in the snapshot. Without eth1 there is
  // one guid left, so the type of eth0 falls from 1 to 0.
  EXPECT_EQ(from_other_thread(false), std::vector<std::string>{"eth0 10.0.0.5 - 0 - -"});
}

// Readers on two threads run against an owner that keeps replacing the list. The lists have 0, 1
// or 3 usable entries, so a result of 2 or of more than 3 would be a mix of two states.
TEST_F(RequestNetworksTest, RequestThreadsRaceTheOwnerSafely) {
  Make();
  const BrevantoNetworkList full = {Network("eth0", "10.0.0.5", kEthernetType),
                                    Network("eth0", "2001:db8:1::5", kEthernetType, 64),
                                    Network("wlan0", "192.168.1.20", kWifiType)};
  const BrevantoNetworkList partial = {Network("wlan0", "192.168.1.20", kWifiType)};
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      // Ends after a fixed number of reads or as soon as the owner is done, whichever comes first,
      // so the readers cannot run on forever.
      for (int i = 0; i < 20000 && !done.load(); ++i) {
        std::vector<Entry> list;
        manager().GetRequestNetworks(list, true);
        // Counted in an atomic and checked once at the end, because both readers may add to it at
        // the same time.
        if (list.size() != 0 && list.size() != 1 && list.size() != 3) bad.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    // Goes through empty, full and partial in turn, 100 rounds each, so the list both grows and
    // shrinks under the readers.
    Adopt(round % 3 == 0 ? BrevantoNetworkList{} : (round % 3 == 1 ? full : partial));
    manager().OnNetworksChanged();
    std::vector<Entry> list;
    // The owner reads as well, so its own path runs while the other threads are reading. The
    // result is not checked here.
    manager().GetRequestNetworks(list, true);
  }
  done = true;
  // The threads use local variables by reference, so they must all have ended before these go out
  // of scope and before the count is read.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace brevanto_test
