// Which offered shares become links: every admission step for every source, the error events
// that only connect codes raise, the address filters and the choice of the local network.

#include <functional>
#include <string>
#include <vector>

#include "share_controller_fixture.h"

namespace networksharing {
namespace share_controller_test {
namespace {


// Drives one offer at a time into a fresh controller and reads back what came of it from three
// places: the log line of a new link, the stored peer record and the recorded status events. A
// table runs the address, directory, uuid and p2p cases, with each row changing one otherwise
// acceptable offer. Two further tests cover switches that belong to this device rather than to the
// offer. The networks here are two separate IPv4 /24 subnets and one IPv6 /64, so the record's
// networkCache key shows which of them was chosen.
brevanto::NetworkDataList AdmissionNetworks() {
  return {Network("wifi", "192.0.2.10", 24), Network("eth", "198.51.100.10", 24), Network("v6", "2001:db8::10", 64)};
}

struct AdmissionCase {
  const char* name;
  NetworkShareSource source;
  std::function<void(NetworkShareData&)> change;
  // The local address the link was made on (its networkCache key); empty: no link.
  const char* localAddress;
  // The error event's key; null: no event.
  const char* errorKey = nullptr;
  // Compared only when errorKey is set, so rows without an event can leave it at 0.
  int errorType = 0;
  bool clientOff = false;
};

class ShareAdmissionTest : public ShareControllerFixture {};

TEST_F(ShareAdmissionTest, EveryStepForEverySource) {
  // The returned closure copies the list, because it is stored in the table and runs long after
  // the argument is gone. It replaces the default address rather than adding to it.
  const auto addresses = [](std::vector<std::string> list) {
    return [list](NetworkShareData& share) {
      share.addresses.clear();
      for (const std::string& text : list) share.addresses.push_back(Ip(text));
    };
  };
  const auto otherDirectory = [](bool hostAllows) {
    return [hostAllows](NetworkShareData& share) {
      share.directory = "elsewhere";
      share.allowCrossDirectory = hostAllows;
    };
  };
  const std::vector<AdmissionCase> cases = {
      {"discovery on the first subnet", DISCOVERY, addresses({"192.0.2.20"}), "192.0.2.10"},
      {"local address by subnet", DISCOVERY, addresses({"198.51.100.30"}), "198.51.100.10"},
      {"IPv6 takes the first IPv6 network", DISCOVERY, addresses({"2001:db8:ffff::5"}), "2001:db8::10"},
      {"link-local dropped, the rest kept", CONNECT_CODE, addresses({"169.254.1.1", "192.0.2.20"}), "192.0.2.10"},
      {"only link-local", CONNECT_CODE, addresses({"169.254.1.1"}), "", ErrorKeys::shareNotOnNetwork, 1},
      {"only IPv6 link-local", CONNECT_CODE, addresses({"fe80::1"}), "", ErrorKeys::shareNotOnNetwork, 1},
      {"only loopback", CONNECT_CODE, addresses({"127.0.0.5"}), "", ErrorKeys::shareNotOnNetwork, 1},
      {"only IPv4-mapped loopback", CONNECT_CODE, addresses({"::ffff:127.0.0.1"}), "", ErrorKeys::shareNotOnNetwork, 1},
      {"only unspecified", CONNECT_CODE, addresses({"0.0.0.0", "::"}), "", ErrorKeys::shareNotOnNetwork, 1},
      {"only link-local, discovered", DISCOVERY, addresses({"169.254.1.1"}), ""},
      {"port 0", CONNECT_CODE, [](NetworkShareData& s) { s.port = 0; }, "", ErrorKeys::shareNotOnNetwork, 1},
      {"outside every subnet", CONNECT_CODE, addresses({"203.0.113.5"}), "", ErrorKeys::shareNotOnNetwork, 1},
      {"outside every subnet, discovered", DISCOVERY, addresses({"203.0.113.5"}), ""},
      {"local address of no network", CONNECT_CODE, [](NetworkShareData& s) { s.localAddress = Ip("203.0.113.1"); },
       "", ErrorKeys::shareNotOnNetwork, 1},
      {"remote addresses off the given network", CONNECT_CODE,
       [](NetworkShareData& s) {
         // The remote address alone would link through the "eth" subnet, as in the second row.
         // Naming the "wifi" address as the local one rules that out, so the offer is refused.
         s.localAddress = Ip("192.0.2.10");
         s.addresses = {Ip("198.51.100.30")};
       },
       "", ErrorKeys::shareNotOnNetwork, 1},
      {"client switched off", CONNECT_CODE, nullptr, "", ErrorKeys::receivingDisabled, 3, true},
      {"client switched off, discovered", DISCOVERY, nullptr, "", nullptr, 0, true},
      {"own uuid", CONNECT_CODE, [](NetworkShareData& s) { s.uuid = kSelfUuid; }, ""},
      {"own address", CONNECT_CODE, addresses({"192.0.2.10"}), ""},
      {"own address, discovered", DISCOVERY, addresses({"198.51.100.10"}), ""},
      {"other directory, both allow", CONNECT_CODE, otherDirectory(true), "192.0.2.10"},
      {"other directory, host forbids", CONNECT_CODE, otherDirectory(false), "", ErrorKeys::differentDirectory, 5},
      {"other directory, discovered", DISCOVERY, otherDirectory(false), ""},
      {"other directory, cached host", CACHED_RECONNECT, otherDirectory(false), "192.0.2.10"},
      {"other directory, gateway probe", GATEWAY_PROBE,
       [otherDirectory](NetworkShareData& s) {
         // A probe offer carries no uuid, so this row is judged by the log line alone; the record
         // checks below skip it.
         otherDirectory(false)(s);
         s.uuid.clear();
       },
       "192.0.2.10"},
      {"p2p", CONNECT_CODE, [](NetworkShareData& s) { s.p2p = true; }, "", ErrorKeys::p2pNotSupported, 5},
      {"p2p, discovered", DISCOVERY, [](NetworkShareData& s) { s.p2p = true; }, ""},
      {"uuid not canonical", DISCOVERY, [](NetworkShareData& s) { s.uuid = "host-a"; }, ""},
      {"no uuid, not a probe", CONNECT_CODE, [](NetworkShareData& s) { s.uuid.clear(); }, ""},
  };
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings store outlives each controller in this loop, so the record left by the row
    // before has to go or the size checks would count it.
    WriteRecords(Json::Value(Json::arrayValue));
    ShareController& controller = Start(AdmissionNetworks(), /*loopback=*/false);
    // Has to follow Start, which switches the client on.
    if (c.clientOff) controller.setClientEnabled(false);
    // Drops what starting and switching produced, so that the checks see only the effects of the
    // offer.
    api_.Clear();
    log_.Clear();
    NetworkShareData share = Share(kHostA, {"192.0.2.20"});
    share.directory = "dir";
    if (c.change) c.change(share);

    controller.OnNetworkShareAvailable(share, c.source, brevanto::NetworkData());

    const bool linked = *c.localAddress != '\0';
    EXPECT_EQ(log_.Count(kNewLink), linked ? 1u : 0u) << log_.Text();
    if (linked && !share.uuid.empty()) {
      const Json::Value records = StoredRecords();
      ASSERT_EQ(records.size(), 1u);
      // Comparing the whole list of keys also shows that the link was filed under no second
      // network.
      EXPECT_EQ(records[0]["networkCache"].getMemberNames(), std::vector<std::string>{c.localAddress});
    }
    if (!linked && !share.uuid.empty()) {
      EXPECT_EQ(StoredRecords().size(), 0u) << "no record for a refused offer";
    }
    // The same event also reports plain state with type 0, so only other types count as errors.
    const std::vector<RecordingApiSender::Event> errors = [&] {
      std::vector<RecordingApiSender::Event> found;
      for (const auto& event : api_.Named(ApiEvents::peerStatusChange)) {
        if (event.payload["type"].asInt() != 0) found.push_back(event);
      }
      return found;
    }();
    if (!c.errorKey) {
      EXPECT_TRUE(errors.empty()) << errors.size();
      continue;
    }
    // Guards errors[0]; a failure here ends the whole test, not just this row.
    ASSERT_EQ(errors.size(), 1u);
    const Json::Value& error = errors[0].payload;
    EXPECT_EQ(error["type"].asInt(), c.errorType);
    EXPECT_EQ(error["msg"].asString(), TranslatedText(c.errorKey));
    EXPECT_EQ(error["uuid"].asString(), share.uuid);
    EXPECT_EQ(error["peerStatus"].asInt(), 0);
    EXPECT_EQ(error["tunnelStatus"].asInt(), 0);
    EXPECT_EQ(error["peer_role"].asString(), "host");
  }
}

// The table varies the host's permission; here this device's own switch is off, and that is enough
// to refuse a connect code from another directory.
TEST_F(ShareAdmissionTest, OwnCrossDirectorySwitchDecidesForConnectCodes) {
  ShareController& controller = Start(AdmissionNetworks(), false);
  UserData self;
  self.uuid = kSelfUuid;
  self.directory = "dir";
  self.allowCrossDirectory = false;
  // Turning cross-directory use off resets the peers; there are none yet.
  controller.setUserData(self);
  NetworkShareData share = Share(kHostA, {"192.0.2.20"});
  share.directory = "elsewhere";
  controller.OnNetworkShareAvailable(share, CONNECT_CODE, brevanto::NetworkData());
  // With no event, Last gives null and its msg reads as empty text, so this fails for a missing
  // event as well as for a wrong one.
  EXPECT_EQ(api_.Last(ApiEvents::peerStatusChange)["msg"].asString(), TranslatedText(ErrorKeys::differentDirectory));
  EXPECT_FALSE(log_.Contains(kNewLink));
}

// The switch is kept per peer and holds back only offers that arrive without the user asking.
TEST_F(ShareAdmissionTest, AutoReconnectOffStopsAutomaticOffersButNotConnectCodes) {
  ShareController& controller = Start(AdmissionNetworks(), false);
  controller.setPeerReconnect(kHostA, false);
  const NetworkShareData share = Share(kHostA, {"192.0.2.20"});
  // The log is not cleared between offers, so the connect code has to come last: its link line
  // would make these checks fail.
  for (NetworkShareSource source : {DISCOVERY, CACHED_RECONNECT}) {
    controller.OnNetworkShareAvailable(share, source, brevanto::NetworkData());
    EXPECT_FALSE(log_.Contains(kNewLink)) << source;
  }
  controller.OnNetworkShareAvailable(share, CONNECT_CODE, brevanto::NetworkData());
  EXPECT_TRUE(log_.Contains(kNewLink));
}

}  // namespace
}  // namespace share_controller_test
}  // namespace networksharing
