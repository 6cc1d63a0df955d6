// The usage database's session history: session and overall streaming rows with their
// in-memory lists, the roll-up of old sessions, disconnect reasons and disconnect reports.

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "app/usage/usage_db_test_support.h"
#include "base/message_ids.h"

namespace brevanto {
namespace {

using brevanto_test::EnginePosts;
using brevanto_test::FlushWriter;
using brevanto_test::RawDb;

// Builds one session record for the tests. The length is derived as `end - start`, so 1000 to 1100
// gives 100, and the same byte figure fills all four byte counters. `recorded` tells the database
// that an earlier record of this session has already been handed in.
std::unique_ptr<msgSessionData> Session(const std::string& uuid, bool recorded, uint32_t start, uint32_t end,
                                        uint64_t bytes) {
  return std::make_unique<msgSessionData>(uuid, recorded, start, end, static_cast<int32_t>(end - start), 1, 2, 3, 4,
                                          5.5, 6.5, bytes, bytes, bytes, bytes, "vpn", "us-east");
}

class UsageDbSessionsTest : public brevanto_test::UsageDbFixture {
 protected:
  // Keeps the pointer in `db_` for the helpers below. After `BrevantoDb::Deinit()` it has to be
  // called again before `db_` is used.
  BrevantoDb* Open() {
    db_ = UsageDbFixture::Open(file_);
    return db_;
  }
  void Flush() { FlushWriter(db_); }
  // Each `sessions` row as "<id> <uuid> <start> <end> <bytes_recv>".
  std::vector<std::string> SessionRows() {
    // Reads through a connection of its own, so it shows what the file holds and not the lists in
    // memory. `uuid` needs `ifnull` because in SQLite joining NULL with `||` makes the whole text
    // NULL.
    RawDb raw(file_, SQLITE_OPEN_READONLY);
    return raw.Column(
        "SELECT id || ' ' || ifnull(uuid, 'NULL') || ' ' || session_start || ' ' || session_end || ' ' || "
        "bytes_recv FROM sessions ORDER BY id");
  }
  // Stores `count` sessions that ended at `end` beside the database object, in one go.
  void StoreSessions(int count, uint32_t end, const std::string& uuid_prefix = "s") {
    // Bypasses the database object, so a list it has already loaded does not learn of these rows.
    // The uuids are the prefix plus 0 to `count - 1`. `end` must be at least 100, since the start
    // is the unsigned `end - 100`.
    RawDb raw(file_);
    std::string sql = "BEGIN;";
    for (int i = 0; i < count; ++i) {
      sql += "INSERT INTO sessions (session_start, session_end, session_length, bytes_recv, uuid, "
             "disconnect_reason) VALUES (" +
             std::to_string(end - 100) + ", " + std::to_string(end) + ", 100, 10, '" + uuid_prefix +
             std::to_string(i) + "', 'USER');";
    }
    // A failed ASSERT only leaves this helper, not the test that called it, which is why callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(raw.Exec(sql + "COMMIT;")) << raw.error();
  }

  EnginePosts posts_;
  BrevantoDb* db_ = nullptr;
};

TEST_F(UsageDbSessionsTest, ASessionsNextRecordUpdatesItsRowAndANewDatabaseObjectInsertsAgain) {
  Open();
  db_->addSessionInfo(Session("a", false, 1000, 1100, 7));
  // Same uuid and start with `recorded` set: row 1 is updated to end 1200 and 8 bytes, and no
  // second row appears.
  db_->addSessionInfo(Session("a", true, 1000, 1200, 8));
  // A record of another start is another session, recorded or not.
  db_->addSessionInfo(Session("b", true, 2000, 2100, 9));
  db_->addSessionInfo(Session("b", true, 2000, 2200, 10));
  Flush();
  EXPECT_EQ(SessionRows(), (std::vector<std::string>{"1 a 1000 1200 8", "2 b 2000 2200 10"}));

  // The new object does not know which row the old one wrote. The next record of "b" therefore
  // becomes row 3, although uuid and start match row 2 and `recorded` is true.
  BrevantoDb::Deinit();
  Open();
  db_->addSessionInfo(Session("b", true, 2000, 2300, 11));
  Flush();
  EXPECT_EQ(SessionRows(), (std::vector<std::string>{"1 a 1000 1200 8", "2 b 2000 2200 10", "3 b 2000 2300 11"}));
  EXPECT_EQ(db_->getMostRecentSessionId(), 3u);
  EXPECT_EQ(db_->getMostRecentSessionUuid(), "b");
  uint32_t start = 0, end = 0;
  ASSERT_TRUE(db_->getSessionTimes("a", &start, &end));
  EXPECT_EQ(start, 1000u);
  EXPECT_EQ(end, 1200u);
  EXPECT_FALSE(db_->getSessionTimes("zz", &start, &end));
}

TEST_F(UsageDbSessionsTest, OverallStreamingRowsFollowTheSameRule) {
  Open();
  // All rows share the start 100, so only `recorded` decides between update and insert.
  const auto row = [](bool recorded, uint32_t end, uint32_t streams) {
    auto record = std::make_unique<msgOverallStreamingData>();
    record->stream_start_time = 100;
    record->stream_end_time = end;
    record->recorded = recorded;
    record->total_streams = streams;
    record->unique_saves = 1;
    return record;
  };
  // This read comes before the writes so that the list is already loaded and the writer has to
  // keep it current itself.
  EXPECT_TRUE(db_->getOverallStreamingInfo(false).empty());
  db_->addOverallStreamingInfo(row(false, 200, 1));
  // Updates the row of the call before, which ends up with end 300 and 2 streams. The third call
  // has `recorded` false and inserts again despite the equal start, so two rows remain.
  db_->addOverallStreamingInfo(row(true, 300, 2));
  db_->addOverallStreamingInfo(row(false, 400, 3));
  Flush();
  // Has to be taken before the refresh on the next line, which reads the file anew and would hide
  // a list that had drifted from it.
  const std::vector<msgOverallStreamingData> kept = db_->getOverallStreamingInfo(false);
  const std::vector<msgOverallStreamingData> read = db_->getOverallStreamingInfo(true);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].stream_end_time, 300u);
  EXPECT_EQ(read[0].total_streams, 2u);
  EXPECT_EQ(read[1].stream_end_time, 400u);
  ASSERT_EQ(kept.size(), 2u) << "the list the writer kept is what the file holds";
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].stream_end_time, read[i].stream_end_time);
    EXPECT_EQ(kept[i].total_streams, read[i].total_streams);
  }
  // A wrapped stream count reads as 0.
  RawDb raw(file_);
  // 4294967295 is what an unsigned 32-bit count becomes when 1 is taken from 0.
  ASSERT_TRUE(raw.Exec("UPDATE overall_streaming_stats SET total_streams = 4294967295"));
  EXPECT_EQ(db_->getOverallStreamingInfo(true)[0].total_streams, 0u);
}

TEST_F(UsageDbSessionsTest, TheSessionListIsReadOnceAndKeptCurrentByTheWriter) {
  Open();
  db_->addSessionInfo(Session("a", false, 1000, 1100, 7));
  Flush();
  // Loads the list while it holds one session. The update of "a" and the insert of "b" that follow
  // must then reach it through the writer.
  ASSERT_EQ(db_->getSessionInfo(false).size(), 1u);
  db_->addSessionInfo(Session("a", true, 1000, 1200, 8));
  db_->addSessionInfo(Session("b", false, 2000, 2100, 9));
  Flush();
  // Changed behind the writer's back: only a refresh sees it.
  RawDb raw(file_);
  ASSERT_TRUE(raw.Exec("UPDATE sessions SET server = 'elsewhere'"));
  // The old server name in this copy shows that the file was not read again. The uuid "a" is there
  // because the entry came from the record handed in.
  const std::vector<msgSessionData> kept = db_->getSessionInfo(false);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, 1u);
  EXPECT_EQ(kept[0].session_end, 1200u);
  EXPECT_EQ(kept[0].uuid, "a");
  EXPECT_EQ(kept[1].id, 2u);
  EXPECT_EQ(kept[1].server, "us-east");
  const std::vector<msgSessionData> read = db_->getSessionInfo(true);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].server, "elsewhere");
  EXPECT_EQ(read[0].session_end, 1200u);
  EXPECT_EQ(read[0].uuid, "") << "the list's reads carry no uuid";
}

TEST_F(UsageDbSessionsTest, TheRollupFoldsOldSessionsInBatchesAndNeverTheNewest) {
  Open();
  constexpr uint32_t kCutoff = 1000000;
  // 5001 old sessions, then the newest row, old as well.
  ASSERT_NO_FATAL_FAILURE(StoreSessions(5002, kCutoff - 1));
  // Flushed before the next insert, so this session gets id 5003 and "last0" gets 5004. That makes
  // the newest row one that is older than the cutoff, while "recent" stays because it ends after
  // it.
  db_->addSessionInfo(Session("recent", false, kCutoff + 10, kCutoff + 20, 1));
  Flush();
  ASSERT_NO_FATAL_FAILURE(StoreSessions(1, kCutoff - 500, "last"));
  ASSERT_EQ(db_->getSessionInfo(false).size(), 5004u);

  db_->rollupOldSessions(kCutoff);
  // One request goes on over several writer messages, so a single flush would not be enough: 5002
  // sessions take a batch of 5000 and a batch of 2.
  brevanto_test::FlushWriterUntilNone(db_, BrevantoDb::MSG_ROLLUP_SESSIONS);
  EXPECT_TRUE(log_.Contains("rolled up 5000 sessions older than 1000000; rollup now covers 5000 sessions (was 0)"));
  EXPECT_TRUE(log_.Contains("rolled up 2 sessions older than 1000000; rollup now covers 5002 sessions (was 5000)"))
      << log_.Text();
  EXPECT_EQ(SessionRows(), (std::vector<std::string>{"5003 recent 1000010 1000020 1", "5004 last0 999400 999500 10"}));

  const std::vector<msgSessionData> sessions = db_->getSessionInfo(false);
  // The summary comes first in the list, followed by the two sessions that were left.
  ASSERT_EQ(sessions.size(), 3u);
  const msgSessionData& summary = sessions[0];
  EXPECT_TRUE(summary.is_rollup);
  EXPECT_EQ(summary.id, msgSessionData::kRollupId);
  EXPECT_EQ(summary.num_sessions, 5002u);
  // Each folded session ran from 999899 to 999999. The sums are 5002 * 100 = 500200 for the length
  // and 5002 * 10 = 50020 for the bytes.
  EXPECT_EQ(summary.session_start, kCutoff - 101);
  EXPECT_EQ(summary.session_end, kCutoff - 1);
  EXPECT_EQ(summary.session_length, 500200);
  EXPECT_EQ(summary.bytes_recv, 50020u);
  EXPECT_EQ(sessions[1].id, 5003u);

  // Nothing left to fold: nothing changes.
  db_->rollupOldSessions(kCutoff);
  brevanto_test::FlushWriterUntilNone(db_, BrevantoDb::MSG_ROLLUP_SESSIONS);
  // Still the two lines of the first run. "last0" is older than the cutoff but remains the newest
  // row, so it is not folded now either.
  EXPECT_EQ(log_.Count("rolled up "), 2u);
  EXPECT_EQ(db_->getSessionRollup()->num_sessions, 5002u);
}

TEST_F(UsageDbSessionsTest, AFailingRollupBatchChangesNothing) {
  Open();
  ASSERT_NO_FATAL_FAILURE(StoreSessions(10, 500));
  {
    RawDb raw(file_);
    // Lets the batch write its summary and then makes the delete fail. Without a common
    // transaction the sessions would be counted in the summary and still be stored as rows.
    ASSERT_TRUE(raw.Exec("CREATE TRIGGER refuse BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END"))
        << raw.error();
  }
  const std::vector<std::string> before = SessionRows();
  db_->rollupOldSessions(1000);
  brevanto_test::FlushWriterUntilNone(db_, BrevantoDb::MSG_ROLLUP_SESSIONS);
  EXPECT_TRUE(log_.Contains("failed to delete rolled-up sessions: refused"));
  EXPECT_EQ(SessionRows(), before);
  EXPECT_FALSE(db_->getSessionRollup().has_value()) << "the summary write was rolled back with the batch";
  RawDb raw(file_, SQLITE_OPEN_READONLY);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM sessions_rollup"), 0);
  // A summary row of no sessions is no summary.
  RawDb writer(file_);
  ASSERT_TRUE(writer.Exec("INSERT INTO sessions_rollup (id, num_sessions) VALUES (1, 0)")) << writer.error();
  EXPECT_FALSE(db_->getSessionRollup().has_value());
}

TEST_F(UsageDbSessionsTest, ADisconnectReasonWithoutUuidGoesToTheNewestSessionOnlyWhileItHasNone) {
  Open();
  db_->addSessionInfo(Session("a", false, 1000, 1100, 1));
  db_->addSessionInfo(Session("b", false, 2000, 2100, 1));
  db_->setDisconnectReason("", "USER", "");
  // "b" already has its reason from the call before, so this one changes no row and does not fall
  // through to "a".
  db_->setDisconnectReason("", "CRASH", "ext_crash");
  Flush();
  Json::Value reason = db_->getDisconnectReason("b");
  EXPECT_EQ(reason["disconnectReason"], "USER");
  EXPECT_TRUE(reason["extendedDisconnectReason"].isNull()) << "an empty extended reason is stored as none";
  EXPECT_EQ(reason["sessionLength"].asUInt(), 100u);
  EXPECT_EQ(reason["sessionEnd"].asUInt(), 2100u);
  EXPECT_EQ(posts_.Count(MSG_REQUEST_DISCONNECT_REASON), 2u) << "posted also when no row matched";

  // A uuid replaces the reason of its session.
  db_->setDisconnectReason("a", "SLEEP", "ext_sleep");
  // Matches no row but is still posted, which brings the count from 2 to 4.
  db_->setDisconnectReason("nobody", "SLEEP", "");
  Flush();
  reason = db_->getDisconnectReason("a");
  EXPECT_EQ(reason["disconnectReason"], "SLEEP");
  EXPECT_EQ(reason["extendedDisconnectReason"], "ext_sleep");
  EXPECT_EQ(posts_.Count(MSG_REQUEST_DISCONNECT_REASON), 4u);
  EXPECT_EQ(db_->getDisconnectReason("nobody")["disconnectReason"], "NONE");

  // Without a uuid the last session with a reason, or one that is not the newest, answers.
  db_->addSessionInfo(Session("c", false, 3000, 3100, 1));
  Flush();
  EXPECT_EQ(db_->getDisconnectReason("")["sessionUUID"], "b");
  // A newest row without a uuid takes the reason by its id, and no other row without one.
  RawDb raw(file_);
  // These become rows 4 and 5. An update by the empty uuid would change both, while one by id
  // reaches only row 5.
  ASSERT_TRUE(raw.Exec("INSERT INTO sessions (uuid) VALUES (''); INSERT INTO sessions (uuid) VALUES ('')"));
  db_->setDisconnectReason("", "NETWORK", "");
  Flush();
  EXPECT_EQ(raw.Column("SELECT ifnull(disconnect_reason, 'NULL') FROM sessions WHERE uuid = '' ORDER BY id"),
            (std::vector<std::string>{"NULL", "NETWORK"}));
}

TEST_F(UsageDbSessionsTest, DisconnectReportsArePagedAfterTheWatermark) {
  Open();
  ASSERT_NO_FATAL_FAILURE(StoreSessions(600, 5000));
  {
    RawDb raw(file_);
    // Row 1 covers the replaced values: no reason is reported as "UNKNOWN" and the type "Vpn" as
    // "VPN". The new rows get the ids 601 (NULL uuid), 602 (empty uuid) and 603 ("open", without a
    // reason).
    ASSERT_TRUE(raw.Exec("UPDATE sessions SET session_type = 'Vpn', server = 'us-east', disconnect_reason = NULL, "
                         "extended_disconnect_reason = 'ext' WHERE id = 1;"
                         "INSERT INTO sessions (uuid) VALUES (NULL); INSERT INTO sessions (uuid) VALUES ('');"
                         "INSERT INTO sessions (uuid) VALUES ('open')"))
        << raw.error();
  }
  Json::Value page = db_->getDisconnectReportsSince(0, 500);
  ASSERT_EQ(page.size(), 500u);
  Json::Value first;
  // JsonCpp's equality also compares the kind of number, so the expected numbers must be unsigned
  // like the reported ones. Comparing the whole object also catches a missing or an extra key.
  first["id"] = Json::UInt64(1);
  first["sessionUUID"] = "s0";
  first["disconnectReason"] = "UNKNOWN";
  first["extendedDisconnectReason"] = "ext";
  first["sessionStart"] = Json::UInt(4900);
  first["sessionEnd"] = Json::UInt(5000);
  first["server"] = "us-east";
  first["tunnel_type"] = "VPN";
  EXPECT_EQ(page[0], first);
  EXPECT_TRUE(page[1]["server"].isNull());
  EXPECT_EQ(page[1]["tunnel_type"], "");
  EXPECT_EQ(page[499]["id"].asUInt64(), 500u);

  // Neither rows without a uuid nor the newest session before it has a reason.
  page = db_->getDisconnectReportsSince(500, 500);
  // Ids 501 to 600. A missing reason holds back only the newest session: row 1 had none either and
  // was reported.
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(page[99]["id"].asUInt64(), 600u);
  EXPECT_EQ(db_->getMostRecentSessionId(), 603u);
  db_->setDisconnectReason("open", "USER", "");
  Flush();
  page = db_->getDisconnectReportsSince(600, 500);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["sessionUUID"], "open");
  // Taken as a signed number this watermark would be -1, and every report would come back.
  EXPECT_EQ(db_->getDisconnectReportsSince(UINT64_MAX, 500).size(), 0u);
}

TEST_F(UsageDbSessionsTest, MergingKeepsTheEarliestStartTheLatestEndAndAddsTheRest) {
  msgSessionData sum;
  sum.Reset();
  EXPECT_EQ(sum.num_sessions, 0u);
  // The start 0 counts as unknown and is not taken as the earliest, but the end and the length of
  // 50 still go in.
  mergeSessionData(sum, *Session("a", false, 0, 50, 0));
  mergeSessionData(sum, *Session("b", false, 300, 400, 10));
  // A plain addition of 10 and UINT64_MAX would wrap round to 9.
  mergeSessionData(sum, *Session("c", false, 200, 250, UINT64_MAX));
  msgSessionData negative;
  negative.session_length = -5;
  // The record still counts as a session, which makes four, although its length adds nothing.
  mergeSessionData(sum, negative);
  EXPECT_EQ(sum.num_sessions, 4u);
  EXPECT_EQ(sum.session_start, 200u) << "the earliest start that is not 0";
  EXPECT_EQ(sum.session_end, 400u);
  EXPECT_EQ(sum.session_length, 50 + 100 + 50) << "negative lengths are left out";
  EXPECT_EQ(sum.bytes_recv, UINT64_MAX) << "saturated";
  // The highest speed is kept, not added up: three sessions of 5.5 do not give 16.5.
  EXPECT_EQ(sum.max_upload_mbps, 5.5);
  EXPECT_EQ(sum.uuid, "");
}

}  // namespace
}  // namespace brevanto
