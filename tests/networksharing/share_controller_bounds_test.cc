// What the controller takes from outside: peer uuids of every API entry must be whole uuids,
// and automatic offers stop at the record and link bounds while the user's requests go on.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "share_controller_fixture.h"

namespace networksharing {
namespace share_controller_test {
namespace {


std::string BoundsUuid(int n) {
  char text[37];
  std::snprintf(text, sizeof(text), "00000000-0000-4000-9000-%012d", n);
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct Entry {
  const char* name;
  std::function<void(ShareController&, const std::string&)> call;
};

const std::vector<Entry>& ApiEntries() {
  static const std::vector<Entry> entries = {
      {"reconnectTo", [](ShareController& c, const std::string& u) { c.reconnectTo(u); }},
      {"setPeerReconnect", [](ShareController& c, const std::string& u) { c.setPeerReconnect(u, false); }},
      {"setPeerAllowAsHost", [](ShareController& c, const std::string& u) { c.setPeerAllowAsHost(u, false); }},
      {"unpairPeer", [](ShareController& c, const std::string& u) { c.unpairPeer(u); }},
      {"requestPeerPair", [](ShareController& c, const std::string& u) { c.requestPeerPair(u); }},
      {"allowPeerPair", [](ShareController& c, const std::string& u) { c.allowPeerPair(u, true); }},
      {"pauseTunnel", [](ShareController& c, const std::string& u) { c.pauseTunnel(u + "/tunnel-1"); }},
      {"resumeTunnel", [](ShareController& c, const std::string& u) { c.resumeTunnel(u + "/tunnel-1"); }},
  };
  return entries;
}

class ShareBoundsTest : public ShareControllerFixture {
 protected:
  static brevanto::NetworkDataList TestNetworks() { return {Network("wifi", "192.0.2.10", 24)}; }
};

TEST_F(ShareBoundsTest, EveryApiEntryRefusesWhatIsNotAWholeUuid) {
  brevanto::BrevantoDb::Init(rtc::Pathname(dir_.File("sql.db")), rtc::Pathname());
  brevanto::BrevantoDb* db = brevanto::BrevantoDb::_instance.load();
  ASSERT_NE(db, nullptr);
  db->updateUsageFor(std::string(kHostB) + "/tunnel-1", 777);
  db->thread()->BlockingCall([] {});
  Start(TestNetworks(), false);
  std::string percent = kHostA;
  percent[9] = '%';
  for (const std::string& bad : {std::string(), std::string(kHostA).substr(1), percent}) {
    storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(bad), "kept");
    for (const Entry& entry : ApiEntries()) {
      SCOPED_TRACE(std::string(entry.name) + " with \"" + bad + "\"");
      api_.Clear();
      log_.Clear();
      entry.call(*controller_, bad);
      Advance(2000);
      EXPECT_EQ(StoredRecords().size(), 0u);
      EXPECT_EQ(api_.Count(ApiEvents::peerStatusChange) + api_.Count(ApiEvents::peerPairChange) +
                    api_.Count(ApiEvents::sharesAvailable),
                0u);
      EXPECT_EQ(Token(bad), "kept");
      EXPECT_TRUE(log_.Contains("not a peer uuid") || log_.Contains("without a peer uuid")) << log_.Text();
    }
  }
  db->thread()->BlockingCall([] {});
  EXPECT_EQ(db->getPeerUsageData(kHostB)["peer_as_host"]["total"].asUInt64(), 777u);
  controller_.reset();
  brevanto::BrevantoDb::Deinit();
}

TEST_F(ShareBoundsTest, UpperCaseUuidsAreTaken) {
  Start(TestNetworks(), false);
  const std::string upper = Upper(kHostA);
  for (const Entry& entry : ApiEntries()) {
    SCOPED_TRACE(entry.name);
    log_.Clear();
    WriteRecords(Json::Value(Json::arrayValue));
    api_.Clear();
    entry.call(*controller_, upper);
    EXPECT_FALSE(log_.Contains("not a peer uuid") || log_.Contains("without a peer uuid")) << log_.Text();
    const std::string name = entry.name;
    if (name == "pauseTunnel" || name == "resumeTunnel") continue;  // no link to act on
    const Json::Value records = StoredRecords();
    const bool recorded = records.size() == 1 && records[0]["uuid"].asString() == upper;
    const bool reported = api_.Last(ApiEvents::peerStatusChange)["uuid"].asString() == upper ||
                          api_.Last(ApiEvents::peerPairChange)["uuid"].asString() == upper;
    EXPECT_TRUE(recorded || reported) << records << " " << log_.Text();
  }
}

TEST_F(ShareBoundsTest, AutomaticOffersStopAtTheRecordBound) {
  Json::Value records(Json::arrayValue);
  for (int i = 0; i < static_cast<int>(ShareController::kMaxPeerRecords); ++i) {
    Json::Value record(Json::objectValue);
    record["initialized"] = true;
    record["uuid"] = BoundsUuid(i);
    records.append(record);
  }
  WriteRecords(records);
  Start(TestNetworks(), false);

  const NetworkShareData stranger = Share(BoundsUuid(1000), {"192.0.2.20"});
  controller_->OnNetworkShareAvailable(stranger, DISCOVERY, brevanto::NetworkData());
  NetworkShareData probe = Share("", {"192.0.2.1"});
  controller_->OnNetworkShareAvailable(probe, GATEWAY_PROBE, brevanto::NetworkData());
  EXPECT_EQ(log_.Count(kNewLink), 0u);
  EXPECT_TRUE(log_.Contains("peer records"));
  EXPECT_EQ(StoredRecords().size(), ShareController::kMaxPeerRecords);

  controller_->OnNetworkShareAvailable(Share(BoundsUuid(7), {"192.0.2.21"}), DISCOVERY, brevanto::NetworkData());
  EXPECT_EQ(log_.Count(kNewLink), 1u) << "a known peer still goes";
  controller_->OnNetworkShareAvailable(stranger, CONNECT_CODE, brevanto::NetworkData());
  EXPECT_EQ(log_.Count(kNewLink), 2u) << "a connect code still goes";
  EXPECT_EQ(StoredRecords().size(), ShareController::kMaxPeerRecords + 1);
}

TEST_F(ShareBoundsTest, AutomaticOffersStopAtTheLinkBound) {
  Start(TestNetworks(), false);
  for (int i = 0; i < static_cast<int>(ShareController::kMaxLinks); ++i) {
    controller_->OnNetworkShareAvailable(Share(BoundsUuid(i), {"192.0.2.20"}), DISCOVERY, brevanto::NetworkData());
  }
  ASSERT_EQ(log_.Count(kNewLink), ShareController::kMaxLinks);
  const NetworkShareData extra = Share(BoundsUuid(99), {"192.0.2.30"});
  for (NetworkShareSource source : {DISCOVERY, CACHED_RECONNECT}) {
    controller_->OnNetworkShareAvailable(extra, source, brevanto::NetworkData());
  }
  EXPECT_EQ(log_.Count(kNewLink), ShareController::kMaxLinks);
  EXPECT_TRUE(log_.Contains("links"));
  // An offer for a host already linked reuses its link.
  controller_->OnNetworkShareAvailable(Share(BoundsUuid(3), {"192.0.2.20"}), DISCOVERY, brevanto::NetworkData());
  EXPECT_FALSE(log_.Contains(std::string("ignoring network share from ") + BoundsUuid(3)));
  controller_->OnNetworkShareAvailable(extra, CONNECT_CODE, brevanto::NetworkData());
  EXPECT_EQ(log_.Count(kNewLink), ShareController::kMaxLinks + 1);
}

}  // namespace
}  // namespace share_controller_test
}  // namespace networksharing
