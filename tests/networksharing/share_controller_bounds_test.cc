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


// Checks the limits the controller puts on input, seen through stored records, tokens, usage
// totals, events and the log. One shared list of API calls is run with malformed uuids, which must
// change nothing, and with upper-case ones, which must reach the peer already known in lower case.
// The last two tests fill the records or links exactly to their bound, then show that automatic
// offers from new hosts stop while known hosts and connect codes pass. Tests that open the usage
// database destroy the controller before closing it.
std::string BoundsUuid(int n) {
  // The text is always 36 characters for the small numbers used here, plus the terminating zero.
  // For example, 7 gives a last group of 000000000007.
  char text[37];
  std::snprintf(text, sizeof(text), "00000000-0000-4000-9000-%012d", n);
  return text;
}

std::string Upper(std::string text) {
  // toupper is undefined for negative values, hence the cast through unsigned char. Digits and
  // dashes stay as they are, so 0b9e3c52 becomes 0B9E3C52.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The controller is passed in with each call because the list is static and outlives the
// controller of any one test.
struct Entry {
  const char* name;
  std::function<void(ShareController&, const std::string&)> call;
};

// Gives calls with different signatures one shape. The two tunnel calls take a tunnel id, so the
// uuid under test is the part before the slash.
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

// Three kinds of bad uuid are tried: empty, one character short, and the right length with a '%'
// where a hex digit belongs. Each is refused before it can touch a record, a token or usage data.
TEST_F(ShareBoundsTest, EveryApiEntryRefusesWhatIsNotAWholeUuid) {
  brevanto::BrevantoDb::Init(rtc::Pathname(dir_.File("sql.db")), rtc::Pathname());
  brevanto::BrevantoDb* db = brevanto::BrevantoDb::_instance.load();
  ASSERT_NE(db, nullptr);
  db->updateUsageFor(std::string(kHostB) + "/tunnel-1", 777);
  // An empty blocking call returns only after the tasks queued before it on the database thread,
  // so the usage row is in place before the calls start.
  db->thread()->BlockingCall([] {});
  Start(TestNetworks(), false);
  std::string percent = kHostA;
  percent[9] = '%';
  for (const std::string& bad : {std::string(), std::string(kHostA).substr(1), percent}) {
    // A token is stored under the bad uuid's own key, so a call that went on to delete it would be
    // noticed.
    storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(bad), "kept");
    for (const Entry& entry : ApiEntries()) {
      SCOPED_TRACE(std::string(entry.name) + " with \"" + bad + "\"");
      api_.Clear();
      log_.Clear();
      entry.call(*controller_, bad);
      // Gives delayed work two seconds of fake time to show up before the checks.
      Advance(2000);
      EXPECT_EQ(StoredRecords().size(), 0u);
      EXPECT_EQ(api_.Count(ApiEvents::peerStatusChange) + api_.Count(ApiEvents::peerPairChange) +
                    api_.Count(ApiEvents::sharesAvailable),
                0u);
      EXPECT_EQ(Token(bad), "kept");
      EXPECT_TRUE(log_.Contains("not a peer uuid") || log_.Contains("without a peer uuid")) << log_.Text();
    }
  }
  // Waits for the database thread again; a deletion still in its queue would otherwise be missed
  // by the next read.
  db->thread()->BlockingCall([] {});
  // Usage of an unrelated host is the witness: a deletion that took the empty uuid as a prefix
  // would have removed this row too.
  EXPECT_EQ(db->getPeerUsageData(kHostB)["peer_as_host"]["total"].asUInt64(), 777u);
  // The fixture's destructor would drop the controller only after this test had closed the
  // database, so it is done here first.
  controller_.reset();
  brevanto::BrevantoDb::Deinit();
}

TEST_F(ShareBoundsTest, UpperCaseUuidsAreTaken) {
  Start(TestNetworks(), false);
  const std::string upper = Upper(kHostA);
  Json::Value known(Json::arrayValue);
  known[0]["initialized"] = true;
  known[0]["uuid"] = kHostA;
  for (const Entry& entry : ApiEntries()) {
    SCOPED_TRACE(entry.name);
    log_.Clear();
    // Written anew for each call, since earlier ones such as unpairPeer alter the record.
    WriteRecords(known);
    api_.Clear();
    entry.call(*controller_, upper);
    EXPECT_FALSE(log_.Contains("not a peer uuid") || log_.Contains("without a peer uuid")) << log_.Text();
    // The peer keeps its one record, under the spelling it is known by, and is reported so.
    const Json::Value records = StoredRecords();
    ASSERT_EQ(records.size(), 1u) << records;
    EXPECT_EQ(records[0]["uuid"].asString(), kHostA);
    // The search is case-sensitive, so one line naming the peer in capitals is enough to fail.
    EXPECT_EQ(log_.Count(upper), 0u) << log_.Text();
    for (const char* event : {ApiEvents::peerStatusChange, ApiEvents::peerPairChange}) {
      const Json::Value last = api_.Last(event);
      // Not each call reports an event; the spelling is checked only where one came.
      if (!last.isNull()) {
        EXPECT_EQ(last["uuid"].asString(), kHostA) << event;
      }
    }
  }
}

// A peer this device does not know yet keeps the upper-case letters the local API gave it.
TEST_F(ShareBoundsTest, AnUnknownPeerKeepsItsUpperCaseSpelling) {
  Start(TestNetworks(), false);
  const std::string upper = Upper(kHostA);
  WriteRecords(Json::Value(Json::arrayValue));
  // The store was just emptied, so this call itself creates the record, and there is no earlier
  // spelling to adopt.
  controller_->setPeerReconnect(upper, true);
  const Json::Value records = StoredRecords();
  ASSERT_EQ(records.size(), 1u) << records;
  EXPECT_EQ(records[0]["uuid"].asString(), upper);
}

// Both hosts get usage and a token, so the test shows that unpairing one clears its data and
// leaves the other's alone.
TEST_F(ShareBoundsTest, UnpairInUpperCaseForgetsThePeerKnownInLowerCase) {
  brevanto::BrevantoDb::Init(rtc::Pathname(dir_.File("sql.db")), rtc::Pathname());
  brevanto::BrevantoDb* db = brevanto::BrevantoDb::_instance.load();
  ASSERT_NE(db, nullptr);
  db->updateUsageFor(std::string(kHostA) + "/tunnel-1", 1000);
  db->updateUsageFor(std::string(kHostB) + "/tunnel-1", 2000);
  db->thread()->BlockingCall([] {});
  Start(LoopbackNetworks());
  storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostA), "tokenOfA");
  storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostB), "tokenOfB");
  controller_->setPeerReconnect(kHostA, true);
  ASSERT_EQ(StoredRecords().size(), 1u);

  controller_->unpairPeer(Upper(kHostA));
  EXPECT_EQ(Token(kHostA), "");
  EXPECT_EQ(Token(Upper(kHostA)), "");
  EXPECT_EQ(Token(kHostB), "tokenOfB");
  const Json::Value records = StoredRecords();
  ASSERT_EQ(records.size(), 1u) << records;
  // Compares the whole record: it is not erased but cut down to these three members, with
  // "unpaired" left as a mark.
  EXPECT_EQ(records[0], ParseJson(std::string(R"({"initialized":false,"uuid":")") + kHostA + R"(","unpaired":true})"));
  db->thread()->BlockingCall([] {});
  EXPECT_EQ(db->getPeerUsageData(kHostA)["peer_as_host"]["total"].asUInt64(), 0u);
  EXPECT_EQ(db->getPeerUsageData(kHostB)["peer_as_host"]["total"].asUInt64(), 2000u);

  // A host offered in upper case is linked under its own spelling (no host listens there).
  controller_->OnNetworkShareAvailable(Share(Upper(kHostB), {"127.0.0.2"}), DISCOVERY, brevanto::NetworkData());
  // kHostB has no stored record, so unlike kHostA there is no lower-case spelling to fall back on.
  EXPECT_EQ(log_.Count(std::string(kNewLink) + Upper(kHostB)), 1u) << log_.Text();
  controller_.reset();
  brevanto::BrevantoDb::Deinit();
}

TEST_F(ShareBoundsTest, AutomaticOffersStopAtTheRecordBound) {
  Json::Value records(Json::arrayValue);
  // Fills the store exactly to the bound. The test needs a bound above 7 and no higher than 1000,
  // so that BoundsUuid(7) is known and BoundsUuid(1000) is not.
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
  // A probe names no peer, so it cannot count as a known one and is held back too.
  NetworkShareData probe = Share("", {"192.0.2.1"});
  controller_->OnNetworkShareAvailable(probe, GATEWAY_PROBE, brevanto::NetworkData());
  EXPECT_EQ(log_.Count(kNewLink), 0u);
  EXPECT_TRUE(log_.Contains("peer records"));
  EXPECT_EQ(StoredRecords().size(), ShareController::kMaxPeerRecords);

  controller_->OnNetworkShareAvailable(Share(BoundsUuid(7), {"192.0.2.21"}), DISCOVERY, brevanto::NetworkData());
  EXPECT_EQ(log_.Count(kNewLink), 1u) << "a known peer still goes";
  controller_->OnNetworkShareAvailable(stranger, CONNECT_CODE, brevanto::NetworkData());
  EXPECT_EQ(log_.Count(kNewLink), 2u) << "a connect code still goes";
  // The connect code may take the store one past the bound; the known peer reused its record.
  EXPECT_EQ(StoredRecords().size(), ShareController::kMaxPeerRecords + 1);
}

TEST_F(ShareBoundsTest, AutomaticOffersStopAtTheLinkBound) {
  Start(TestNetworks(), false);
  // All offers share one address and differ only in uuid, so it is hosts that count toward the
  // bound. The thread is not pumped in this test, which keeps the links from ending and freeing
  // room.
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
  // One more than the bound also proves that the repeated offer from BoundsUuid(3) made no second
  // link.
  EXPECT_EQ(log_.Count(kNewLink), ShareController::kMaxLinks + 1);
}

}  // namespace
}  // namespace share_controller_test
}  // namespace networksharing
