// The sharing reports: the debounced shares report, who it lists and with which keys, peer
// usage, new-peer events, status and error events, and the sharing statistics.

#include <cstdio>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "share_controller_fixture.h"
#include "support/wait_until.h"

namespace networksharing {
namespace share_controller_test {
namespace {

// The buffer holds the 36 characters of a uuid and the terminating null. The number is padded to
// the last twelve digits, so 7 gives 00000000-0000-4000-8000-000000000007.
std::string NumberedUuid(int n) {
  char text[37];
  std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", n);
  return text;
}

// Builds a settled peer: "reported" is set, so no new-peer event is due unless a test removes it.
// The two roles get different "allow" values so that a mix-up between them is visible, and
// "initialized", "networkCache" and "reported" are the keys that a report must leave out.
Json::Value Record(const std::string& uuid, const std::string& name, bool initialized = true) {
  Json::Value record(Json::objectValue);
  record["initialized"] = initialized;
  record["uuid"] = uuid;
  record["display_name"] = name;
  record["supports_host"] = false;
  record["auto_reconnect"] = true;
  record["peer_as_host"]["allow"] = true;
  record["peer_as_client"]["allow"] = false;
  record["networkCache"]["192.0.2.10"]["u"] = uuid;
  record["reported"] = true;
  return record;
}

class ShareReportsTest : public ShareControllerFixture {
 protected:
  static brevanto::NetworkDataList TestNetworks() { return {Network("wifi", "192.0.2.10", 24)}; }
  // Being paired means that a token is stored for the uuid; this adds neither a record nor a link.
  void Pair(const std::string& uuid) { storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(uuid), "t-" + uuid); }
};

TEST_F(ShareReportsTest, BurstOfEditsGivesOneReportASecondAfterTheLast) {
  Start(TestNetworks(), false);
  // Edits fall at 0, 100, up to 900 ms, and the loop ends at 1000 ms. The last edit puts the
  // report at 1900 ms, so 899 ms more give none and one further millisecond gives it. A timer that
  // was not restarted by each edit would already have fired at 1000 ms.
  for (int i = 0; i < 10; ++i) {
    controller_->OnNetworkShareAvailable(Share(NumberedUuid(i), {"192.0.2.20"}), DISCOVERY, brevanto::NetworkData());
    Advance(100);
  }
  Advance(899);
  EXPECT_EQ(api_.Count(ApiEvents::sharesAvailable), 0u);
  Advance(1);
  EXPECT_EQ(api_.Count(ApiEvents::sharesAvailable), 1u);
  // The five further seconds show that the burst leaves no second report waiting.
  Advance(5000);
  EXPECT_EQ(api_.Count(ApiEvents::sharesAvailable), 1u);
}

TEST_F(ShareReportsTest, ListsPairedAndLinkedPeersWithoutInternalKeys) {
  const std::string paired = NumberedUuid(1), linked = NumberedUuid(2), unknown = NumberedUuid(3),
                    marker = NumberedUuid(4), idle = NumberedUuid(5), stranger = NumberedUuid(6);
  Json::Value records(Json::arrayValue);
  records.append(Record(paired, "Paired"));
  records.append(Record(linked, "Linked"));
  records.append(Record(unknown, "Unknown"));
  // The marker gets both a token and a live link below and still has to stay out of the list,
  // because its record is not initialized.
  records.append(Record(marker, "Marker", false));
  records.append(Record(idle, "Idle"));
  // Entries that are not objects must be skipped without disturbing those after them, which is why
  // the odd record follows this one.
  records.append("not a record");
  Json::Value odd = Record(NumberedUuid(7), "Odd");
  // A role that is not an object is replaced by a new one holding just the two statuses, so the
  // expected entry has no "allow" there.
  odd["peer_as_host"] = 5;
  records.append(odd);
  WriteRecords(records);
  Pair(paired);
  Pair(marker);
  Pair(NumberedUuid(7));
  // The last two numbers are the peer and tunnel status. The linked peer is listed for its status
  // of 1 without having a token, while the idle one, with 0 and no token, is left out. The
  // stranger has a link but no record, so it is left out too.
  const std::vector<ShareController::ConnectionSnapshot> snapshots = {
      {linked, "Linked Now", true, 1, 6}, {marker, "", true, 2, 1}, {idle, "", true, 0, 0}, {stranger, "S", true, 2, 1}};

  // The function is static and reads the records from the settings, so no controller has to be
  // started. Live data wins over stored data: "Linked Now" replaces "Linked", and supports_host
  // turns true.
  const Json::Value shares = ShareController::buildAvailableShares(snapshots, &storage_);

  const Json::Value expected = ParseJson(R"([
    {"uuid":")" + paired + R"(","display_name":"Paired","supports_host":false,"auto_reconnect":true,
     "have_auth_token":true,"peer_as_host":{"allow":true,"peerStatus":0,"tunnelStatus":0},
     "peer_as_client":{"allow":false,"peerStatus":0,"tunnelStatus":0}},
    {"uuid":")" + linked + R"(","display_name":"Linked Now","supports_host":true,"auto_reconnect":true,
     "have_auth_token":false,"peer_as_host":{"allow":true,"peerStatus":1,"tunnelStatus":6},
     "peer_as_client":{"allow":false,"peerStatus":0,"tunnelStatus":0}},
    {"uuid":")" + NumberedUuid(7) + R"(","display_name":"Odd","supports_host":false,"auto_reconnect":true,
     "have_auth_token":true,"peer_as_host":{"peerStatus":0,"tunnelStatus":0},
     "peer_as_client":{"allow":false,"peerStatus":0,"tunnelStatus":0}}])");
  EXPECT_EQ(shares, expected) << shares.toStyledString();
  // The records are still in the settings at this point, so the empty result comes from the
  // missing token store and the missing links.
  EXPECT_EQ(ShareController::buildAvailableShares({}, nullptr), Json::Value(Json::arrayValue))
      << "without a token store nobody is paired";
}

TEST_F(ShareReportsTest, ReportCarriesPeerUsageWhenTheDatabaseExists) {
  brevanto::BrevantoDb::Init(rtc::Pathname(dir_.File("sql.db")), rtc::Pathname());
  brevanto::BrevantoDb* db = brevanto::BrevantoDb::_instance.load();
  ASSERT_NE(db, nullptr);
  const std::string peer = NumberedUuid(1);
  db->updateUsageFor(peer + "/tunnel-1", 1234);
  // Waits until the booked amount has passed through the database thread, so the report cannot
  // read the usage too early.
  db->thread()->BlockingCall([] {});
  Json::Value records(Json::arrayValue);
  records.append(Record(peer, "Paired"));
  WriteRecords(records);
  Pair(peer);
  Start(TestNetworks(), false);

  controller_->reportSharesAvailable();
  // With a database the report may arrive after the call has returned, hence the wait. Without
  // one, at the end of this test, it is there on return.
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return api_.Count(ApiEvents::sharesAvailable) == 1; }));
  const Json::Value shares = api_.Last(ApiEvents::sharesAvailable);
  ASSERT_EQ(shares.size(), 1u);
  const Json::Value& usage = shares[0]["peer_as_host"]["usage"];
  EXPECT_EQ(usage["total"].asUInt64(), 1234u) << usage;
  for (const char* period : {"today", "week", "month"}) EXPECT_TRUE(usage.isMember(period)) << period;
  // A missing key also reads as null in JsonCpp, so the key's presence is checked apart from its
  // null value.
  EXPECT_TRUE(shares[0]["peer_as_client"].isMember("usage"));
  EXPECT_TRUE(shares[0]["peer_as_client"]["usage"].isNull());
  controller_.reset();
  brevanto::BrevantoDb::Deinit();

  // The fixture is started again after Deinit: the same stored peer is reported, but without a
  // "usage" key at all instead of an empty one.
  Start(TestNetworks(), false);
  controller_->reportSharesAvailable();
  EXPECT_FALSE(api_.Last(ApiEvents::sharesAvailable)[0]["peer_as_host"].isMember("usage"));
}

TEST_F(ShareReportsTest, NewPeerEventOncePerNamedUnpairedPeer) {
  const std::string fresh = NumberedUuid(1), paired = NumberedUuid(2), nameless = NumberedUuid(3),
                    dissolved = NumberedUuid(4);
  Json::Value records(Json::arrayValue);
  for (const auto& [uuid, name] : std::vector<std::pair<std::string, std::string>>{
           {fresh, "Fresh"}, {paired, "Paired"}, {nameless, ""}, {dissolved, "Gone"}}) {
    Json::Value record = Record(uuid, name);
    // Record marks its peers as reported, which would silence all four of them.
    record.removeMember("reported");
    if (uuid == dissolved) record["unpaired"] = true;
    records.append(record);
  }
  WriteRecords(records);
  Pair(paired);
  Start(TestNetworks(), false);

  controller_->reportNewShares();
  // The second call must add nothing, since the first has stored the mark in the records.
  controller_->reportNewShares();
  ASSERT_EQ(api_.Count(ApiEvents::newPeerAvailable), 1u);
  EXPECT_EQ(api_.Last(ApiEvents::newPeerAvailable),
            ParseJson(R"({"uuid":")" + fresh + R"(","display_name":"Fresh","have_auth_token":false})"));
  Json::Value stored = StoredRecords();
  // The paired and the unpaired peer raise no event but are marked all the same, so they do not
  // come up again. The nameless one stays unmarked and gets its event once a name is stored.
  for (Json::ArrayIndex i : {0u, 1u, 3u}) EXPECT_TRUE(stored[i]["reported"].asBool()) << i;
  EXPECT_FALSE(stored[2].isMember("reported")) << "waits for a name";

  stored[2]["display_name"] = "Named Later";
  WriteRecords(stored);
  controller_->reportNewShares();
  ASSERT_EQ(api_.Count(ApiEvents::newPeerAvailable), 2u);
  EXPECT_EQ(api_.Last(ApiEvents::newPeerAvailable)["uuid"].asString(), nameless);
}

TEST_F(ShareReportsTest, WithoutASenderPeersAreStillMarkedReported) {
  Json::Value records(Json::arrayValue);
  Json::Value record = Record(NumberedUuid(1), "Fresh");
  record.removeMember("reported");
  records.append(record);
  WriteRecords(records);
  Start(TestNetworks(), false);
  controller_->setBaseApi(nullptr);
  // The new-peer pass runs as part of this report, which is why the mark appears without a call to
  // reportNewShares.
  controller_->reportSharesAvailable();
  EXPECT_TRUE(StoredRecords()[0]["reported"].asBool());
  EXPECT_EQ(api_.Count(ApiEvents::newPeerAvailable), 0u);
}

TEST_F(ShareReportsTest, ConnectCodeErrorsAndLinkStatusesAreStatusEvents) {
  Start(LoopbackNetworks());
  struct Case {
    std::string code;
    std::string uuid;
    const char* key;
  };
  // Three ways to fail: text that cannot be read as a code, a code lacking a key, and a code with
  // a key but no address to try. The first two are refused as bad codes with no uuid in the event;
  // the third is understood, so its event names the peer.
  NetworkShareData keyless = Share(kHostB, {"127.0.0.2"});
  NetworkShareData::dataOptions withKey;
  withKey.uuid = withKey.secretKey = withKey.addresses = withKey.port = true;
  NetworkShareData unknownHost = Share(kHostB, {});
  unknownHost.secretKey = "s3cret";
  for (const Case& c : {Case{"not a code", "", ErrorKeys::badConnectCode},
                        Case{keyless.toString(withKey), "", ErrorKeys::badConnectCode},
                        Case{unknownHost.toString(withKey), kHostB, ErrorKeys::noPeerFound}}) {
    SCOPED_TRACE(c.code);
    api_.Clear();
    controller_->connectTo(c.code);
    ASSERT_EQ(api_.Count(ApiEvents::peerStatusChange), 1u);
    Json::Value expected = ParseJson(R"({"peer_role":"host","peerStatus":0,"tunnelStatus":0,"type":3})");
    expected["uuid"] = c.uuid;
    // The event carries the translated message and not the key, so the expected text goes through
    // the translation as well.
    expected["msg"] = TranslatedText(c.key);
    EXPECT_EQ(api_.Last(ApiEvents::peerStatusChange), expected);
  }

  api_.Clear();
  Host& host = StartHost();
  controller_->OnNetworkShareAvailable(ShareOf(host), DISCOVERY, brevanto::NetworkData());
  ASSERT_TRUE(Pump([&] {
    // Searching through all status events instead of the last one lets the link pass through other
    // statuses on its way to 1.
    for (const auto& event : api_.Named(ApiEvents::peerStatusChange)) {
      if (event.payload["peerStatus"].asInt() == 1) return true;
    }
    return false;
  }));
  const Json::Value status = api_.Last(ApiEvents::peerStatusChange);
  EXPECT_EQ(status["uuid"].asString(), kHostA);
  EXPECT_EQ(status["type"].asInt(), 0);
  EXPECT_EQ(status["msg"].asString(), "");
  EXPECT_EQ(status["peer_role"].asString(), "host");
}

TEST_F(ShareReportsTest, DiscoveryStateIsPublishedAsItIs) {
  Start(TestNetworks(), false);
  api_.Clear();
  controller_->discover(false);
  const Json::Value state = api_.Last(ApiEvents::discovery);
  EXPECT_TRUE(state["discovering"].asBool());
  EXPECT_EQ(state["host_port"].asInt(), 0);
  EXPECT_TRUE(state["enable_requests"].asBool());
  EXPECT_EQ(state["service_name"].asString(), kSelfUuid);
  EXPECT_EQ(state["service_type"].asString(), "_brevantosharing._tcp");

  // Switched off, a request only repeats the state.
  controller_->setClientEnabled(false);
  // Time passes before the events are cleared, so whatever the switch-off itself publishes is not
  // counted with the one event expected from discover.
  Advance(40000, 1000);
  api_.Clear();
  controller_->discover(false);
  ASSERT_EQ(api_.Count(ApiEvents::discovery), 1u);
  EXPECT_FALSE(api_.Last(ApiEvents::discovery)["discovering"].asBool());
}

TEST_F(ShareReportsTest, TotalsCountTheClientSwitchAndReset) {
  Start(TestNetworks(), false);
  Json::Value stats;
  controller_->GetTotalStats(stats);
  // JsonCpp returns member names in sorted order, so the list can be compared as a whole, and an
  // added or lost key fails here.
  EXPECT_EQ(stats.getMemberNames(), (std::vector<std::string>{"pasAdvertisingClient", "pasAdvertisingHost", "pasClients",
                                                               "pasHosts", "pasOtherAccounts"}));
  EXPECT_FALSE(stats["pasAdvertisingHost"].asBool());
  EXPECT_TRUE(stats["pasAdvertisingClient"].asBool());
  EXPECT_EQ(stats["pasHosts"].asUInt(), 0u);
  EXPECT_EQ(stats["pasClients"].asUInt(), 0u);
  EXPECT_FALSE(stats["pasOtherAccounts"].asBool());
  controller_->setClientEnabled(false);
  controller_->ResetTotalStats();
  // A fresh value makes the second reading stand alone, with nothing left over from the first.
  stats = Json::Value();
  controller_->GetTotalStats(stats);
  EXPECT_FALSE(stats["pasAdvertisingClient"].asBool());
}

}  // namespace
}  // namespace share_controller_test
}  // namespace networksharing
