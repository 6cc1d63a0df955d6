// Folding enumerations into the current list: kept, new and vanished networks, what the
// network event log records about them, and the memory of best addresses.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json_event_logger.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/network_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::Brief;
using brevanto_test::Enumerate;
using brevanto_test::EventRecordsOfType;
using brevanto_test::FakeInterface;

// The parse result is not checked, so callers must pass well-formed literals. Text that does not
// parse would come back as an unspecified address and show up later as a mismatch in a comparison.
rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress ip;
  rtc::IPFromString(text, &ip);
  return ip;
}

// Deriving from has_slots lets OnTransition be connected to the manager's sigslot signal.
// Transitions can then be checked both from the signal and from the log file.
class NetworkMergeTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  // The logger gets its file before the manager gets the logger, so the first merge already has
  // somewhere to write. The manager is handed a plain pointer. It stays valid because logger_ is
  // declared before manager_ and is therefore destroyed after it.
  NetworkMergeTest() {
    logger_.Initialize(dir_.File("events.txt"));
    manager_.SetEventLogger(&logger_);
    manager_.SignalNetworkTransition.connect(this, &NetworkMergeTest::OnTransition);
  }

  // Merges one enumeration of `interfaces`; returns the removed guids.
  std::vector<std::string> Merge(const std::vector<FakeInterface>& interfaces, bool* changed,
                                 const NetEnumInputs& inputs = NetEnumInputs()) {
    return MergeList(Enumerate(manager_, interfaces, inputs), changed);
  }
  // `removed` starts empty on each call, so the result covers this merge alone. The merge writes
  // `changed` both ways: tests pass the same variable again and expect it to drop from true to
  // false.
  std::vector<std::string> MergeList(const BrevantoNetworkList& networks, bool* changed) {
    std::vector<std::string> removed;
    manager_.MergeNetworkList(networks, changed, &removed);
    return removed;
  }
  // The list holds shared pointers to the manager's own objects, so comparing two results compares
  // identity and not just contents. Tests index into it by key order.
  BrevantoNetworkList Current() const {
    BrevantoNetworkList networks;
    manager_.GetNetworks(&networks);
    return networks;
  }
  // Reads the event file from its beginning each time, so the result accumulates over the test.
  // Use TakeEvents to see what a single merge wrote.
  std::vector<std::string> NetworkEvents() {
    std::vector<std::string> events;
    for (const Json::Value& record : EventRecordsOfType(dir_.File("events.txt"), "network")) {
      events.push_back(Brief(record));
    }
    return events;
  }
  // The "network" records written since the last call. Networks added by one merge are
  // logged in no set order (by object address), so callers sort those.
  std::vector<std::string> TakeEvents() {
    // taken_ is a position in the accumulated list. After a first merge with three records it
    // becomes 3, and the next call returns what follows index 2. This relies on the file only
    // growing during a test.
    std::vector<std::string> events = NetworkEvents();
    std::vector<std::string> fresh(events.begin() + static_cast<std::ptrdiff_t>(taken_), events.end());
    taken_ = events.size();
    return fresh;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> events) {
    std::sort(events.begin(), events.end());
    return events;
  }
  // Counts from here are cumulative too: a transition checked earlier in a test is still in the
  // result later on.
  std::vector<Json::Value> Transitions() { return EventRecordsOfType(dir_.File("events.txt"), "network_transition"); }

  void OnTransition(const rtc::IPAddress& from, const rtc::IPAddress& to, uint32_t ms) {
    transitions_.push_back(from.ToString() + " -> " + to.ToString() + " after " + std::to_string(ms));
  }

  // Declared first, so fake time is in force before the manager is built and until after it is
  // gone. Time moves when a test advances it, which is why durations can be compared exactly.
  rtc::ScopedFakeClock clock_;
  size_t taken_ = 0;
  brevanto_test::TempDir dir_;
  JsonEventLogger logger_;
  // Comes before manager_ so that it is in place when the manager is constructed and outlasts it.
  brevanto_test::ManagerSettings settings_;
  BrevantoNetworkManager manager_;
  // Filled by the signal and not from the event file, so it checks the second way a transition is
  // reported.
  std::vector<std::string> transitions_;
};

TEST_F(NetworkMergeTest, MergingTheSameInterfacesAgainChangesNothing) {
  const std::vector<FakeInterface> interfaces = {
      {"eth0", "10.0.0.5", 24}, {"eth0", "2001:db8:1::5", 64}, {"wlan0", "192.168.1.20", 24}};
  bool changed = false;
  EXPECT_TRUE(Merge(interfaces, &changed).empty());
  EXPECT_TRUE(changed);
  const BrevantoNetworkList first = Current();
  ASSERT_EQ(first.size(), 3u);
  std::vector<uint16_t> ids;
  for (const BrevantoNetworkPtr& network : first) ids.push_back(network->id());
  // The keys sort as eth0 with its IPv4 prefix, eth0 with its IPv6 prefix, then wlan0. Ids are
  // handed out in that order, giving 1, 2, 3.
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 3})) << "ids in key order: name, then prefix";
  EXPECT_EQ(Sorted(TakeEvents()), (std::vector<std::string>{"connect eth0 10.0.0.5", "connect eth0 2001:db8:1::5",
                                                            "connect wlan0 192.168.1.20"}));

  EXPECT_TRUE(Merge(interfaces, &changed).empty());
  EXPECT_FALSE(changed);
  // The second enumeration builds its own network objects, but the merge keeps the ones it already
  // had. Pointer equality shows this, where equal contents would not.
  EXPECT_EQ(Current(), first) << "the same objects";
  EXPECT_TRUE(TakeEvents().empty()) << "no event for an unchanged list";
}

TEST_F(NetworkMergeTest, AddressesOfOneKeyShareOneNetworkAndTheListOrderPicksTheBest) {
  bool changed = false;
  const BrevantoNetworkList networks =
      Enumerate(manager_, {{"eth0", "10.0.0.9", 24}, {"eth1", "10.1.0.2", 24}, {"eth0", "10.0.0.5", 24}});
  MergeList(networks, &changed);
  EXPECT_EQ(Sorted(TakeEvents()), (std::vector<std::string>{"connect eth0 10.0.0.9", "connect eth1 10.1.0.2"}));
  const BrevantoNetworkList current = Current();
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0], networks[0]) << "the first in order provides the object";
  EXPECT_EQ(current[0]->GetIPs().size(), 2u);
  EXPECT_EQ(current[0]->GetBestIP(), Ip("10.0.0.9"));
  EXPECT_EQ(current[1]->name(), "eth1");

  // One address of the key changes: the object stays, its addresses change, one event.
  MergeList(Enumerate(manager_, {{"eth0", "10.0.0.9", 24}, {"eth1", "10.1.0.2", 24}, {"eth0", "10.0.0.6", 24}}),
            &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(Current()[0], networks[0]);
  EXPECT_EQ(Current()[0]->GetIPs().back(), rtc::InterfaceAddress(Ip("10.0.0.6")));
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"connect eth0 10.0.0.9"}));
}

TEST_F(NetworkMergeTest, AUsableNetworkWinsOverAnIgnoredOneOfTheSameKey) {
  // Both variants have the same name and prefix, hence the same key. Their addresses differ, so a
  // merged network that kept both can be told from one that kept a single address.
  auto make = [](bool ignored) {
    auto network =
        std::make_shared<BrevantoNetwork>("eth0", "eth0", Ip("10.0.0.0"), 24, rtc::ADAPTER_TYPE_ETHERNET, nullptr);
    network->AddIP(rtc::InterfaceAddress(Ip(ignored ? "10.0.0.1" : "10.0.0.2")));
    network->set_ignored(ignored);
    return network;
  };
  const BrevantoNetworkPtr ignored = make(true);
  const BrevantoNetworkPtr usable = make(false);
  bool changed = false;
  // The ignored network goes first on purpose of the check: by list order alone it would provide
  // the object, so seeing `usable` kept proves that usability outranks position.
  MergeList({ignored, usable}, &changed);
  ASSERT_EQ(Current().size(), 1u);
  EXPECT_EQ(Current()[0], usable);
  EXPECT_FALSE(Current()[0]->ignored());
  EXPECT_EQ(Current()[0]->GetIPs().size(), 2u) << "the addresses of both";

  // The kept network follows a change of the ignored flag.
  MergeList({make(true)}, &changed);
  EXPECT_TRUE(changed);
  // The incoming object is a fresh one and is not adopted. Its flag is carried over to the object
  // already held, so pointers that others hold see the change.
  EXPECT_EQ(Current()[0], usable);
  EXPECT_TRUE(usable->ignored());
}

TEST_F(NetworkMergeTest, AVanishedNetworkComesBackWithATransitionRecord) {
  bool changed = false;
  Merge({{"eth0", "10.0.0.5", 24}, {"eth1", "10.1.0.2", 24}}, &changed);
  // Holding this pointer keeps the removed object alive, so the returning network cannot be
  // allocated at the same address. Without it the later inequality check could fail by chance.
  const BrevantoNetworkPtr before = Current()[0];
  EXPECT_EQ(before->id(), 1);
  EXPECT_EQ(Sorted(TakeEvents()), (std::vector<std::string>{"connect eth0 10.0.0.5", "connect eth1 10.1.0.2"}));

  EXPECT_EQ(Merge({{"eth1", "10.1.0.2", 24}}, &changed), (std::vector<std::string>{"eth0"}));
  EXPECT_TRUE(changed);
  EXPECT_EQ(Current().size(), 1u);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"disconnect eth0 10.0.0.5"}));

  // The time away runs from the merge that dropped eth0 to the merge that brings it back. The
  // clock moves 4500 ms between them, and that exact figure is expected in both the record and the
  // signal.
  clock_.AdvanceTimeMillis(4500);
  EXPECT_TRUE(Merge({{"eth0", "10.0.0.5", 24}, {"eth1", "10.1.0.2", 24}}, &changed).empty());
  EXPECT_TRUE(changed);
  const BrevantoNetworkPtr after = Current()[0];
  EXPECT_NE(after, before) << "a new object";
  // eth0 and eth1 took ids 1 and 2. The id of a removed network is not given out again, so the
  // return gets the next one, 3.
  EXPECT_EQ(after->id(), 3) << "and a new id";

  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"connect eth0 10.0.0.5"}));
  const std::vector<Json::Value> transitions = Transitions();
  ASSERT_EQ(transitions.size(), 1u);
  EXPECT_EQ(transitions[0]["original_ip"], "10.0.0.5");
  EXPECT_EQ(transitions[0]["new_ip"], "10.0.0.5");
  EXPECT_EQ(transitions[0]["duration"], 4500);
  EXPECT_TRUE(transitions[0].isMember("time"));
  EXPECT_EQ(transitions_, (std::vector<std::string>{"10.0.0.5 -> 10.0.0.5 after 4500"}));

  // The removal record went with the return: a later new key of the guid is no transition.
  Merge({{"eth0", "10.0.0.5", 24}, {"eth0", "10.0.7.5", 24}, {"eth1", "10.1.0.2", 24}}, &changed);
  EXPECT_EQ(Transitions().size(), 1u);
}

TEST_F(NetworkMergeTest, TheRememberedAddressFollowsTheReturningFamily) {
  struct Case {
    const char* what;
    std::vector<FakeInterface> gone;
    FakeInterface returning;
    std::string original;
  };
  const std::vector<Case> cases = {
      {"IPv6 comes back to its own IPv6",
       {{"eth0", "10.0.0.5", 24}, {"eth0", "2001:db8:1::5", 64}},
       {"eth0", "2001:db8:9::5", 64},
       "2001:db8:1::5"},
      {"IPv6 comes back to the IPv4 when no IPv6 was seen",
       {{"eth0", "10.0.0.5", 24}},
       {"eth0", "2001:db8:9::5", 64},
       "10.0.0.5"},
      {"IPv4 comes back to the IPv6 when no IPv4 was seen",
       {{"eth0", "2001:db8:1::5", 64}},
       {"eth0", "10.0.9.5", 24},
       "2001:db8:1::5"},
  };
  // Each case gets its own manager, since remembered addresses and removal records from one case
  // would otherwise affect the next.
  for (const Case& c : cases) {
    brevanto_test::ManagerSettings settings;
    BrevantoNetworkManager manager;
    std::vector<std::string> seen;
    struct Listener : sigslot::has_slots<> {
      std::vector<std::string>* seen;
      void On(const rtc::IPAddress& from, const rtc::IPAddress&, uint32_t) { seen->push_back(from.ToString()); }
    } listener;
    listener.seen = &seen;
    // The listener is declared after the manager, so it is destroyed first and its has_slots base
    // drops the connection while the signal still exists.
    manager.SignalNetworkTransition.connect(&listener, &Listener::On);
    bool changed = false;
    std::vector<std::string> removed;
    manager.MergeNetworkList(Enumerate(manager, c.gone), &changed, &removed);
    // The empty merge makes eth0 vanish and leaves the removal record. The merge after it can then
    // count as a return.
    manager.MergeNetworkList({}, &changed, &removed);
    manager.MergeNetworkList(Enumerate(manager, {c.returning}), &changed, &removed);
    EXPECT_EQ(seen, (std::vector<std::string>{c.original})) << c.what << " (no event logger: the signal still comes)";
  }
}

TEST_F(NetworkMergeTest, AKnownTypeIsCopiedOntoTheKeptNetworkAndUnknownNeverOverwrites) {
  struct Listener : sigslot::has_slots<> {
    int changes = 0;
    void On(const rtc::Network*) { ++changes; }
  } listener;
  bool changed = false;
  Merge({{"en5", "10.0.0.5", 24}}, &changed);
  const BrevantoNetworkPtr kept = Current()[0];
  EXPECT_EQ(kept->type(), rtc::ADAPTER_TYPE_ETHERNET);
  // Connected to the kept object itself, so the counter moves only if the merge updates that
  // object in place instead of replacing it.
  kept->SignalTypeChanged.connect(&listener, &Listener::On);

  NetEnumInputs cellular;
  cellular.adapter_types["en5"] = rtc::ADAPTER_TYPE_CELLULAR;
  Merge({{"en5", "10.0.0.5", 24}}, &changed, cellular);
  EXPECT_TRUE(changed);
  EXPECT_EQ(Current()[0], kept);
  EXPECT_EQ(kept->type(), rtc::ADAPTER_TYPE_CELLULAR);
  EXPECT_EQ(listener.changes, 1);

  NetEnumInputs unknown;
  unknown.adapter_types["en5"] = rtc::ADAPTER_TYPE_UNKNOWN;
  Merge({{"en5", "10.0.0.5", 24}}, &changed, unknown);
  // An unknown type counts as no information: it leaves the cellular type alone, raises no signal
  // and does not mark the list as changed.
  EXPECT_FALSE(changed);
  EXPECT_EQ(kept->type(), rtc::ADAPTER_TYPE_CELLULAR);
  EXPECT_EQ(listener.changes, 1);
}

TEST_F(NetworkMergeTest, AnEmptyEnumerationRemovesEveryNetworkOncePerKey) {
  bool changed = false;
  Merge({{"eth1", "10.1.0.2", 24}, {"eth0", "10.0.0.5", 24}, {"eth0", "2001:db8:1::5", 64}}, &changed);
  // Drains the connect records, so the comparison below sees the disconnects alone.
  TakeEvents();
  // eth0 is returned twice because its IPv4 and IPv6 prefixes are separate keys sharing one guid.
  // The order follows the keys although eth1 was merged first.
  EXPECT_EQ(Merge({}, &changed), (std::vector<std::string>{"eth0", "eth0", "eth1"}));
  EXPECT_TRUE(changed);
  EXPECT_TRUE(Current().empty());
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"disconnect eth0 10.0.0.5", "disconnect eth0 2001:db8:1::5",
                                                    "disconnect eth1 10.1.0.2"}))
      << "removals in key order";
}

TEST_F(NetworkMergeTest, EventRecordsCarryTypeAndPriorities) {
  NetEnumInputs inputs;
  inputs.adapter_types["en9"] = rtc::ADAPTER_TYPE_CELLULAR;
  inputs.cell_network_name = "Carrier";
  bool changed = false;
  Merge({{"en9", "10.9.0.2", 24}, {"eth0", "10.0.0.5", 24}}, &changed, inputs);
  std::map<std::string, Json::Value> records;
  for (const Json::Value& record : EventRecordsOfType(dir_.File("events.txt"), "network")) {
    // Records of one merge come in no set order, so they are looked up by interface name. Each
    // name has one network here, so no record overwrites another.
    records[record["ifname"].asString()] = record;
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records["en9"]["net_type"], "Cellular");
  EXPECT_EQ(records["en9"]["cellnet"], "Carrier");
  EXPECT_EQ(records["en9"]["priority"], "ALWAYS");
  EXPECT_EQ(records["en9"]["workingPriority"], "ALWAYS");
  EXPECT_EQ(records["eth0"]["net_type"], "Unknown");
  // The carrier name is supplied for the whole enumeration, but it shows up on the cellular
  // network's record and not on this one.
  EXPECT_FALSE(records["eth0"].isMember("cellnet"));
  EXPECT_FALSE(records["eth0"].isMember("ratelimit_down_kbps"));

  // A settings change is logged for the network as it is.
  manager_.LogUpdatedNetwork(*Current()[1]);
  EXPECT_EQ(NetworkEvents().back(), "settings eth0 10.0.0.5");
}

TEST_F(NetworkMergeTest, ANewBestAddressIsLoggedOncePerChange) {
  brevanto_test::LogCapture log(rtc::LS_INFO);
  bool changed = false;
  Merge({{"eth0", "10.0.0.5", 24}, {"eth1", "10.1.0.2", 24}}, &changed);
  manager_.UpdateNetworkIps(Current());
  // No best addresses are remembered before the first call, hence "0 IPs", and both networks are
  // reported.
  EXPECT_EQ(log.Count("not found in 0 IPs, network eth"), 2u);

  log.Clear();
  manager_.UpdateNetworkIps(Current());
  EXPECT_EQ(log.Count("New IP "), 0u) << "an unchanged list";

  Merge({{"eth0", "10.0.0.5", 24}, {"eth1", "10.1.7.2", 24}}, &changed);
  manager_.UpdateNetworkIps(Current());
  manager_.UpdateNetworkIps(Current());
  EXPECT_EQ(log.Count("New IP "), 1u);
  EXPECT_TRUE(log.Contains("New IP 10.1.7.2 not found in 1 IPs, network eth1 changed"));
}

TEST_F(NetworkMergeTest, DumpListsEveryNetwork) {
  brevanto_test::LogCapture log(rtc::LS_INFO);
  manager_.DumpNetworks();
  EXPECT_TRUE(log.Contains("NetworkManager detected 0 networks:"));
  EXPECT_EQ(log.Lines().size(), 1u);

  bool changed = false;
  Merge({{"eth0", "10.0.0.5", 24}, {"docker0", "172.17.0.1", 16}}, &changed);
  // Discards what the merge itself logged, along with the earlier dump.
  log.Clear();
  manager_.DumpNetworks();
  EXPECT_TRUE(log.Contains("NetworkManager detected 2 networks:"));
  // docker0 sorts before eth0 and so gets id 1 despite being listed second. The dump masks the
  // last part of the address.
  EXPECT_TRUE(log.Contains("Net[docker0:172.17.0.x/16:Unknown id=1]: docker0, docker0, Ignored"));
  EXPECT_TRUE(log.Contains("Net[eth0:10.0.0.x/24:Unknown id=2]: eth0, eth0"));
}

}  // namespace
}  // namespace brevanto
