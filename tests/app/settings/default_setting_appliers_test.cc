// The default-setting appliers and the new-adapter presets: which engine message each preset
// entry posts, with which record, for which networks, posted as the engine's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/settings/default_settings_apply.h"
#include "app/settings/default_settings_test_support.h"
#include "support/p2p_loopback.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;
using Posts = std::vector<std::string>;

// Each test hands preset entries straight to an applier, then takes the resulting messages off the
// queue without handling them. The engine does not carry the presets out, so one engine with its
// fixed set of networks can serve a whole table of cases.
class DefaultSettingAppliersTest : public brevanto_test::PresetEngineTest {
 protected:
  const BrevantoNetworkManager* Manager() { return engine_->GetTransportChannel()->GetNetworkManager(); }
  // The value is given as JSON text so that its kind is explicit: 1 becomes a number, "1" in
  // quotes a string, and the appliers tell them apart. The entry is unlocked, so the cases also
  // show that an applier does not wait for a lock.
  static Json::Value Entry(const char* value) {
    Json::Value entry(Json::objectValue);
    entry["value"] = ParseJson(value);
    entry["locked"] = false;
    return entry;
  }
};

TEST_F(DefaultSettingAppliersTest, GlobalEntriesPostTheirCommandsMessageWhenTheValueHasTheRightKind) {
  // The posts are the expected lines in queue order, each a message id followed by the record as
  // DescribePresetRecord writes it.
  struct Case {
    const char* key;
    const char* value;
    Posts posts;
  };
  // An empty list means that nothing may be posted. Numbers out of range differ by key: fixedDelay
  // 70000 is cut to 65535, the largest 16-bit value, rateLimit 5000000000, above the 32-bit limit
  // of 4294967295, becomes 0, and maxRedundantSends 4294967296 posts nothing. The two spaces in
  // "316 rate  0 0" surround an empty guid, since a global record names no network. For
  // connectMethod, "us-nyc-3" is split at its hyphens into us|nyc|3, and a leading # needs all
  // three parts, so "#us-nyc" posts nothing.
  const std::vector<Case> cases = {
      {"jumboPackets", "true", {"401 bool true"}},
      {"jumboPackets", "1", {}},
      {"encrypted", "false", {"380 encryption  false"}},
      {"allowChaChaEncryption", "true", {"420 bool true"}},
      {"bondingMode", "\"speed\"", {"333 text SP"}},
      {"bondingMode", "\"redundant\"", {"333 text RD"}},
      {"bondingMode", "\"streaming\"", {"333 text STR"}},
      {"bondingMode", "\"RR\"", {}},
      {"transportMode", "\"tcp-multi\"", {"402 text tcp-multi"}},
      {"transportMode", "\"quic\"", {}},
      {"tcpCca", "\"bbr\"", {"403 text bbr"}},
      {"tcpCca", "\"BBR\"", {}},
      {"overflowThreshold", "30", {"399 double 30.000000"}},
      {"priorityOverflowThreshold", "2.5", {"400 double 2.500000"}},
      {"overflowThreshold", "\"30\"", {}},
      {"overflowThreshold", "true", {}},
      {"forwardedPorts", "[]", {"413 json []"}},
      {"dnsAddresses", "[\"1.1.1.1\"]", {"428 json [\"1.1.1.1\"]"}},
      {"firewallPorts", "{}", {}},
      {"killswitch", "\"true\"", {}},
      {"restrictToPrivate", "true", {"331 bool true"}},
      {"ctReportingEnabled", "false", {"477 bool false"}},
      {"networkSharingP2pEnabled", "true", {"528 bool true"}},
      {"eventLogRetentionDays", "7", {"468 uint 7"}},
      {"eventLogRetentionDays", "-1", {}},
      {"maxRedundantSends", "4294967296", {}},
      {"daemonLogSettings", R"({"log_level": "info"})", {R"(411 json {"log_level":"info"})"}},
      {"daemonLogSettings", "[]", {}},
      {"vendorLocalSettings", R"({"a": 1})", {R"(444 vendor {"a":1} false)"}},
      {"networkSharingPairRequestBehavior", "false", {}},
      {"networkSharingPairRequestBehavior", "\"ask\"", {"523 text ask"}},
      {"kestoranRoutingMode", "\"single\"", {"556 text single"}},
      {"rateLimit", "5000000", {"316 rate  5000000 5000000"}},
      {"rateLimit", "5000000000", {"316 rate  0 0"}},
      {"rateLimit", R"({"downloadBps": 1})", {}},
      {"rateLimit", "1.5", {}},
      {"fixedDelay", "150", {"570 uint16 150"}},
      {"fixedDelay", "70000", {"570 uint16 65535"}},
      {"fixedDelay", "-3", {}},
      {"requestToDisableDoH", "1", {"530 bool true"}},
      {"requestToDisableDoH", "0", {"530 bool false"}},
      {"requestToDisableDoH", "null", {"530 bool false"}},
      {"requestToDisableDoH", "\"yes\"", {}},
      {"requestToDisableDoH", "[]", {}},
      {"connectMethod", "\"closest\"", {"330 connect user "}},
      {"connectMethod", "\"public\"", {"330 connect userpublic "}},
      {"connectMethod", "\"private\"", {"330 connect userprivate "}},
      {"connectMethod", "\"p2p\"", {"330 connect p2p "}},
      {"connectMethod", "\"proxy\"", {"330 connect proxy "}},
      {"connectMethod", "\"us\"", {"330 connect country us"}},
      {"connectMethod", "\"us-nyc\"", {"330 connect country us|nyc"}},
      {"connectMethod", "\"us-nyc-3\"", {"330 connect country us|nyc|3"}},
      {"connectMethod", "\"#us-nyc-3\"", {"330 connect exact us|nyc|3"}},
      {"connectMethod", "\"#us-nyc\"", {}},
      {"connectMethod", "\"us-a-b-c\"", {}},
      {"connectMethod", "5", {}},
      {"connect", "\"proxy\"", {}},
      {"connect", "\"closest\"", {}},
      {"connect", "\"us-nyc\"", {"348 text us|nyc"}},
      {"connect", "\"#us-nyc-3\"", {"348 text us|nyc|3"}},
      {"connect", "\"us\"", {}},
      {"connect", "\"us-nyc-3\"", {}},
      {"pepAllowed", "false", {}},
      {"networkSharingHostEnabled", "true", {}},
  };
  for (const Case& c : cases) {
    applyGlobalDefaultSetting(c.key, Entry(c.value));
    // Taking the posts empties the queue, so a message from one case cannot be counted in the
    // next. The full posts are needed here because the text alone does not show the origin.
    const std::vector<brevanto_test::PresetPost> posts = TakePosts();
    Posts texts;
    for (const auto& post : posts) {
      texts.push_back(post.text);
      EXPECT_EQ(post.origin, kMessageOriginEngine) << c.key;
    }
    // Comparing the whole list catches a surplus message as well as a missing one.
    EXPECT_EQ(texts, c.posts) << c.key << " = " << c.value;
  }
}

TEST_F(DefaultSettingAppliersTest, AnEntryWithoutValueOrOfAnotherShapeChangesNothing) {
  // In turn: an object that lacks the value, a null, an array and a bare value that is not wrapped
  // in an entry.
  for (const char* entry : {R"({"locked": true})", "null", "[true]", "true"}) {
    applyGlobalDefaultSetting("killswitch", ParseJson(entry));
    // Wi-Fi has two known networks, so an entry accepted by mistake would show up as posts. The
    // single check below covers both appliers.
    applyAdapterDefaultSetting(Manager(), "priorities", "Wi-Fi", ParseJson(entry));
    EXPECT_EQ(TakePostTexts(), Posts{}) << entry;
  }
}

TEST_F(DefaultSettingAppliersTest, PerAdapterEntriesPostOncePerNetworkOfTheirType) {
  struct Case {
    const char* key;
    const char* type;
    const char* value;
    Posts posts;
  };
  // The priority words become numbers: always 0, secondary 1, backup 2, never 100, automatic 200.
  // An unknown word gives 0, but a value that is not text posts nothing. A plain rate serves both
  // directions, while an object sets each one, with 0 for a missing or negative side: downloadBps
  // -5 with uploadBps 9 gives 0 and 9. An overlimit rate of 4294967296 is capped at 4294967295,
  // and a reset day of 99999999999 at 2147483647. A reset day may be absent and is then 0, but one
  // given as text rejects the whole limit.
  const std::vector<Case> cases = {
      {"priorities", "Wi-Fi", "\"backup\"", {"314 priority wifi0 2", "314 priority wifi1 2"}},
      {"priorities", "Cellular", "\"never\"", {"314 priority cell0 100"}},
      {"priorities", "Ethernet", "\"automatic\"", {"314 priority lan7 200"}},
      {"priorities", "Ethernet", "\"sometimes\"", {"314 priority lan7 0"}},
      {"priorities", "Ethernet", "2", {}},
      {"priorities", "NetworkShare Host", "\"secondary\"", {"314 priority nsh0 1"}},
      {"priorities", "NetworkShare Client", "\"always\"", {"314 priority nsc0 0"}},
      // Every type without a name of its own, VPN, loopback and Bluetooth included.
      {"priorities",
       "Unknown",
       "\"never\"",
       {"314 priority odd0 100", "314 priority vpn0 100", "314 priority lo0 100", "314 priority bt0 100"}},
      {"priorities", "VPN", "\"never\"", {"314 priority vpn0 100"}},
      {"priorities", "Bluetooth", "\"never\"", {"314 priority bt0 100"}},
      {"perConnectionEncryptionSettings", "Ethernet", "true", {"381 encryption lan7 true"}},
      {"perConnectionEncryptionSettings", "Ethernet", "1", {}},
      {"rateLimit", "Cellular", R"({"downloadBps": 1000000})", {"315 rate cell0 1000000 0"}},
      {"rateLimit", "Cellular", R"({"downloadBps": -5, "uploadBps": 9})", {"315 rate cell0 0 9"}},
      {"rateLimit", "Cellular", "2000000", {"315 rate cell0 2000000 2000000"}},
      {"rateLimit", "Cellular", "\"fast\"", {"315 rate cell0 0 0"}},
      {"monthlyLimit",
       "Ethernet",
       R"({"monthlyLimit": 10000000000, "monthlyResetDay": 3})",
       {"335 limit lan7 10000000000 3"}},
      {"monthlyLimit", "Ethernet", R"({"monthlyLimit": 5})", {"335 limit lan7 5 0"}},
      {"monthlyLimit", "Ethernet", R"({"monthlyLimit": 5, "monthlyResetDay": 99999999999})",
       {"335 limit lan7 5 2147483647"}},
      {"monthlyLimit", "Ethernet", R"({"monthlyLimit": "5"})", {}},
      {"monthlyLimit", "Ethernet", R"({"monthlyLimit": 5, "monthlyResetDay": "3"})", {}},
      {"monthlyLimit", "Ethernet", "5", {}},
      {"dailyLimit", "Ethernet", "1000", {"336 limit lan7 1000 0"}},
      {"dailyLimit", "Ethernet", "\"1000\"", {}},
      {"overlimitRateLimit", "Ethernet", "5000000", {"317 rate lan7 5000000 5000000"}},
      {"overlimitRateLimit", "Ethernet", "4294967296", {"317 rate lan7 4294967295 4294967295"}},
      {"overlimitRateLimit", "Ethernet", "-1", {"317 rate lan7 0 0"}},
      {"overlimitRateLimit", "Ethernet", "1.5", {}},
      {"killswitch", "Ethernet", "true", {}},
  };
  for (const Case& c : cases) {
    // The adapter type is matched by its text and may cover several networks, so one call can post
    // several messages: Wi-Fi reaches both wifi0 and wifi1.
    applyAdapterDefaultSetting(Manager(), c.key, c.type, Entry(c.value));
    EXPECT_EQ(TakePostTexts(), c.posts) << c.key << " / " << c.type << " = " << c.value;
  }
}

// Enumerated networks are those found in the interface list, here en0. Remembered ones come from
// the cached networks stored before the engine started, here wifi0 and wifi1.
TEST_F(DefaultSettingAppliersTest, PerAdapterEntriesReachEnumeratedNetworksBeforeRememberedOnes) {
  BrevantoNetworkManager* manager = engine_->GetTransportChannel()->GetNetworkManager();
  // "en0" names a Wi-Fi interface.
  source_.Set({{"en0", "10.0.0.5", 24}});
  // The interface list must be filled before this message is handled, because the check it starts
  // reads that list.
  PostToMain(MSG_CHECK_NETWORK_CHANGES);
  // The enumeration runs on its own thread in real time: up to about 10 s on a busy machine.
  ASSERT_TRUE(brevanto_test::PumpUntil(
      main_,
      [&] {
        // The engine's timers follow the fake clock, which stands still unless it is moved. Each
        // poll advances it by 1 ms so that delayed work on the main thread can come due while the
        // enumeration thread runs.
        clock_.AdvanceTimeMillis(1);
        const std::vector<std::string> guids = manager->getGuidsByType(rtc::ADAPTER_TYPE_WIFI);
        // The wait looks for en0 itself, since other Wi-Fi networks are already known and a list
        // with entries would not prove that the enumeration has finished.
        return std::find(guids.begin(), guids.end(), "en0") != guids.end();
      },
      2000));
  // Drops whatever the network change itself posted, so that the comparison below sees just the
  // preset's messages.
  TakePosts();
  applyAdapterDefaultSetting(manager, "priorities", "Wi-Fi", Entry("\"backup\""));
  EXPECT_EQ(TakePostTexts(), (Posts{"314 priority en0 2", "314 priority wifi0 2", "314 priority wifi1 2"}));
}

// Unlike the per-type applier, this path serves a single guid: a Wi-Fi preset set up for wifi1
// posts nothing for wifi0.
TEST_F(DefaultSettingAppliersTest, NewAdaptersTakeTheStoredTeamDocumentsPresetsOfTheirType) {
  struct Case {
    const char* what;
    const char* document;
    const char* guid;
    Posts posts;
  };
  // Values are converted more loosely here than in the appliers above: a daily limit of true
  // counts as 1, a monthly limit of null as 0, an encryption value of 1 as true, and the number 5
  // as a priority gives 0. Text that is no number, such as "x" for a limit, still posts nothing.
  // The order of the posts is fixed by the code and not by the document: priority, encryption,
  // rate, monthly, daily, then overlimit rate. A global entry has no member named after an adapter
  // type, so it yields nothing.
  const std::vector<Case> cases = {
      {"a Wi-Fi priority, whatever its lock",
       R"({"priorities": {"Wi-Fi": {"value": "backup", "locked": false}}})",
       "wifi1",
       {"314 priority wifi1 2"}},
      {"Bluetooth takes the Unknown entries",
       R"({"priorities": {"Unknown": {"value": "never", "locked": true}, "Wi-Fi": {"value": "backup", "locked": true}}})",
       "bt0",
       {"314 priority bt0 100"}},
      {"an entry without value gives priority 0",
       R"({"priorities": {"Cellular": {"locked": true}}})",
       "cell0",
       {"314 priority cell0 0"}},
      {"a monthly limit without a reset day",
       R"({"monthlyLimit": {"Ethernet": {"value": {"monthlyLimit": 10000000000}}}})",
       "lan7",
       {"335 limit lan7 10000000000 0"}},
      {"one rate for both directions", R"({"rateLimit": {"Wi-Fi": {"value": 2000000}}})", "wifi0",
       {"315 rate wifi0 2000000 2000000"}},
      {"global entries only", R"({"rateLimit": {"value": 0, "locked": false}, "killswitch": {"value": true, "locked": true}})",
       "lan7",
       {}},
      {"every key in its order, converted loosely",
       R"({"overlimitRateLimit": {"Ethernet": {"value": 4294967296}},
           "dailyLimit": {"Ethernet": {"value": true}},
           "monthlyLimit": {"Ethernet": {"value": null}},
           "rateLimit": {"Ethernet": {"value": {"uploadBps": 7}}},
           "perConnectionEncryptionSettings": {"Ethernet": {"value": 1}},
           "priorities": {"Ethernet": {"value": 5}}})",
       "lan7",
       {"314 priority lan7 0", "381 encryption lan7 true", "315 rate lan7 0 7", "335 limit lan7 0 0",
        "336 limit lan7 1 0", "317 rate lan7 4294967295 4294967295"}},
      {"values that do not convert post nothing",
       R"({"dailyLimit": {"Ethernet": {"value": "x"}},
           "monthlyLimit": {"Ethernet": {"value": "x"}},
           "perConnectionEncryptionSettings": {"Ethernet": {"value": "on"}},
           "priorities": {"Ethernet": {"value": ["always"]}},
           "overlimitRateLimit": {"Ethernet": {"value": {"a": 1}}}})",
       "lan7",
       {}},
      {"another type's presets", R"({"priorities": {"Wi-Fi": {"value": "backup"}}})", "lan7", {}},
      {"a document that is no object", "[1, 2]", "lan7", {}},
  };
  for (const Case& c : cases) {
    // Storing replaces the whole document, so the cases do not build on one another.
    Store(brevantosettings::DEFAULT_BREVANTO_SETTINGS, c.document);
    engine_->setupNewAdapterViaDefaultSettings(c.guid);
    EXPECT_EQ(TakePostTexts(), c.posts) << c.what;
    // Setting up an adapter reads the team document and must leave it as it was.
    EXPECT_EQ(Stored(brevantosettings::DEFAULT_BREVANTO_SETTINGS), ParseJson(c.document)) << c.what;
  }

  // Nothing stored at all.
  {
    settings* store = settings::Instance();
    // The store is shared, so its lock is held while the member is removed. The block ends the
    // lock before the engine is called.
    rtc::CritScope lock(&store->_lock);
    store->removeMember(brevantosettings::DEFAULT_BREVANTO_SETTINGS);
  }
  // wifi0 is a known network, so the empty result comes from the absent document and not from an
  // unknown guid.
  engine_->setupNewAdapterViaDefaultSettings("wifi0");
  EXPECT_EQ(TakePostTexts(), Posts{});
}

}  // namespace
}  // namespace brevanto
