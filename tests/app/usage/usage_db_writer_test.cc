// The usage database's writer thread: transactions, timers, the close, unknown messages,
// the statement cache and the working copy.

#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/message_data.h"
#include "app/usage/brevanto_db.h"
#include "app/usage/statements.h"
#include "app/usage/usage_db_test_support.h"
#include "base/timefunc.h"
#include "rtc_base/time_utils.h"
#include "support/scope_exit.h"
#include "support/wait_until.h"

namespace brevanto {
namespace {

using brevanto_test::FlushWriter;
using brevanto_test::RawDb;
using brevanto_test::WaitUntil;

Json::Value WriterResult(int n) {
  Json::Value result(Json::objectValue);
  result["n"] = n;
  return result;
}

class UsageDbWriterTest : public brevanto_test::UsageDbFixture {
 protected:
  BrevantoDb* Open(const std::string& temp = "") { return UsageDbFixture::Open(file_, temp); }
  size_t Stored(BrevantoDb* db) { return db->getSpeedtestResultsSince(1000).size(); }
};

TEST_F(UsageDbWriterTest, ATransactionsWritesReachReadersOnlyAtItsCommit) {
  BrevantoDb* db = Open();
  BrevantoDb::Transaction transaction = db->transaction();
  for (int i = 0; i < 3; ++i) db->addSpeedtestResult(WriterResult(i));
  FlushWriter(db);
  EXPECT_EQ(Stored(db), 0u) << "readers see nothing before the commit";
  transaction.commit();
  FlushWriter(db);
  EXPECT_EQ(Stored(db), 3u);
  EXPECT_EQ(log_.Count("failed to"), 0u);
}

TEST_F(UsageDbWriterTest, AHandleThatGoesCommitsAndOneRolledBackPostsNothingMore) {
  BrevantoDb* db = Open();
  {
    BrevantoDb::Transaction transaction = db->transaction();
    db->addSpeedtestResult(WriterResult(1));
    // A moved-from handle ends nothing.
    BrevantoDb::Transaction moved(std::move(transaction));
    db->addSpeedtestResult(WriterResult(2));
  }
  FlushWriter(db);
  EXPECT_EQ(Stored(db), 2u);
  {
    BrevantoDb::Transaction transaction = db->transaction();
    db->addSpeedtestResult(WriterResult(3));
    transaction.rollback();
    transaction.commit();
  }
  FlushWriter(db);
  EXPECT_EQ(Stored(db), 2u) << "the rolled-back write is gone";
  // A second end would have been a COMMIT without a transaction.
  EXPECT_EQ(log_.Count("failed to"), 0u);
}

TEST_F(UsageDbWriterTest, CloseRunsAfterTheMessagesAlreadyQueued) {
  BrevantoDb* db = Open();
  for (int i = 0; i < 50; ++i) db->addSpeedtestResult(WriterResult(i));
  BrevantoDb::Deinit();
  EXPECT_EQ(log_.Count("could not close"), 0u);
  RawDb raw(file_, SQLITE_OPEN_READONLY);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM speedtest_results"), 50);
}

// A record that tells when it goes.
class WatchedRecord : public rtc::MessageData {
 public:
  explicit WatchedRecord(bool* deleted) : deleted_(deleted) {}
  ~WatchedRecord() override { *deleted_ = true; }

 private:
  bool* deleted_;
};

TEST_F(UsageDbWriterTest, AnUnknownMessageIsLoggedAndItsRecordDeleted) {
  BrevantoDb* db = Open();
  bool deleted = false;
  db->thread()->Post(RTC_FROM_HERE, db, 150, new WatchedRecord(&deleted));
  FlushWriter(db);
  EXPECT_TRUE(log_.Contains("DB request unknown message type: 150"));
  EXPECT_TRUE(deleted);
}

// After the clock moves, what became due runs before a second flush returns (the first may
// overtake it).
void FlushDue(BrevantoDb* db) {
  FlushWriter(db);
  FlushWriter(db);
}

TEST_F(UsageDbWriterTest, TheLogIsCheckpointedEveryHour) {
  rtc::ScopedFakeClock clock;
  BrevantoDb* db = Open();
  ASSERT_TRUE(WaitUntil([&] { return db->thread()->HasPending(db, BrevantoDb::MSG_WAL_CHECKPOINT); }));
  const std::string line = "running WAL checkpoint (truncate)";
  clock.AdvanceTimeMillis(3600000 - 1);
  FlushDue(db);
  EXPECT_EQ(log_.Count(line), 0u);
  clock.AdvanceTimeMillis(1);
  FlushDue(db);
  EXPECT_EQ(log_.Count(line), 1u);
  clock.AdvanceTimeMillis(3600000);
  FlushDue(db);
  EXPECT_EQ(log_.Count(line), 2u);
}

// The roll-up of old sessions is asked for a minute after the start and then daily, with
// the cutoff 60 days back; a clock less than 60 days after 1970 asks for none.
TEST_F(UsageDbWriterTest, TheRollupIsScheduledAMinuteAfterTheStartAndThenDaily) {
  struct Case {
    int64_t utc_start_ms;
    bool rolls_up;
  };
  for (const Case& c : std::vector<Case>{{1767225600000, true}, {1000000, false}}) {
    SCOPED_TRACE(c.utc_start_ms);
    rtc::ScopedFakeClock clock(1000000, c.utc_start_ms);
    BrevantoDb* db = Open();
    ASSERT_TRUE(WaitUntil([&] { return db->thread()->HasPending(db, BrevantoDb::MSG_SCHEDULE_ROLLUP); }));
    for (int day = 0; day < 2; ++day) {
      // Due with the schedule and posted after it, so it runs right after it and takes the
      // roll-up off the queue.
      rtc::MessageList rollups;
      db->thread()->PostDelayedTask(
          [&] { db->thread()->Clear(db, BrevantoDb::MSG_ROLLUP_SESSIONS, &rollups); }, day == 0 ? 60000 : 86400000);
      clock.AdvanceTimeMillis(day == 0 ? 60000 : 86400000);
      FlushDue(db);
      ASSERT_EQ(rollups.size(), c.rolls_up ? 1u : 0u);
      for (rtc::Message& rollup : rollups) {
        auto* cutoff = dynamic_cast<UInt64MessageData*>(rollup.pdata);
        ASSERT_NE(cutoff, nullptr);
        EXPECT_EQ(cutoff->data, TimeUTCSeconds32() - 5184000u);
        delete rollup.pdata;
      }
      EXPECT_TRUE(db->thread()->HasPending(db, BrevantoDb::MSG_SCHEDULE_ROLLUP));
    }
    BrevantoDb::Deinit();
    std::filesystem::remove(file_);
  }
}

const char kCacheProbeSql[] = "select ?1";

TEST_F(UsageDbWriterTest, EachThreadGetsItsOwnStatementBackResetAndUnbound) {
  BrevantoDb* db = Open();
  sqlite3_stmt* first = nullptr;
  {
    CachedStmt stmt = db->getCachedStmt(kCacheProbeSql);
    ASSERT_TRUE(stmt);
    first = stmt.get();
    ASSERT_EQ(sqlite3_bind_int(stmt.get(), 1, 7), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
  }
  {
    CachedStmt again = db->getCachedStmt(kCacheProbeSql);
    EXPECT_EQ(again.get(), first);
    EXPECT_FALSE(sqlite3_stmt_busy(again.get())) << "reset";
    ASSERT_EQ(sqlite3_step(again.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_type(again.get(), 0), SQLITE_NULL) << "bindings cleared";
    // Another connection is another statement.
    CachedStmt reader = db->getCachedStmt(kCacheProbeSql, db->read_db());
    EXPECT_NE(reader.get(), first);
  }
  // A thread that has ended still has its statements finalized at the close.
  sqlite3_stmt* other = nullptr;
  std::thread([&] {
    other = db->getCachedStmt(kCacheProbeSql).get();
    CachedStmt reader = db->getCachedStmt(kCacheProbeSql, db->read_db());
  }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, first);

  BrevantoDb::Deinit();
  EXPECT_EQ(log_.Count("could not close"), 0u) << "a statement was left unfinalized";
}

TEST_F(UsageDbWriterTest, WithoutCachingEveryStatementIsNewAndGoesWithItsHandle) {
  BrevantoDb* db = Open();
  BrevantoDb::enable_stmt_caching_ = false;
  brevanto_test::ScopeExit restore{[] { BrevantoDb::enable_stmt_caching_ = true; }};
  CachedStmt first = db->getCachedStmt(kCacheProbeSql);
  CachedStmt second = db->getCachedStmt(kCacheProbeSql);
  ASSERT_TRUE(first);
  EXPECT_NE(first.get(), second.get());
  first = std::move(second);
  first = CachedStmt();
  EXPECT_EQ(sqlite3_next_stmt(db->db(), nullptr), nullptr) << "a released statement is finalized";
}

TEST_F(UsageDbWriterTest, AStatementThatCannotBePreparedIsNotCachedAndIsTriedAgain) {
  static const char kBroken[] = "select n from nowhere";
  BrevantoDb* db = Open();
  EXPECT_FALSE(db->getCachedStmt(kBroken));
  EXPECT_FALSE(db->getCachedStmt(kBroken));
  EXPECT_EQ(log_.Count("Failed to prepare cached statement (no such table: nowhere) for: select n from nowhere"),
            2u);
}

TEST_F(UsageDbWriterTest, TheWorkingCopyIsMadeUsedAndCopiedBackOncePerBurst) {
  {
    BrevantoDb* db = Open();
    db->addSpeedtestResult(WriterResult(1));
    BrevantoDb::Deinit();
  }
  rtc::ScopedFakeClock clock;
  const std::string temp = dir_.File("work.db");
  BrevantoDb* db = Open(temp);
  EXPECT_TRUE(log_.Contains("copying persistent database to temp location"));
  EXPECT_EQ(Stored(db), 1u) << "the working copy holds what the persistent file held";

  db->addSpeedtestResult(WriterResult(2));
  // Ten writes that ask for a copy, 100 ms apart.
  for (int i = 0; i < 10; ++i) {
    if (i) clock.AdvanceTimeMillis(100);
    db->thread()->BlockingCall([db] { db->postDebouncedCopy(); });
  }
  const std::string copying = "copying temp database to persistent location";
  clock.AdvanceTimeMillis(2999);
  FlushDue(db);
  EXPECT_EQ(log_.Count(copying), 0u);
  {
    RawDb persistent(file_, SQLITE_OPEN_READONLY);
    EXPECT_EQ(persistent.Int("SELECT count(*) FROM speedtest_results"), 1);
  }
  clock.AdvanceTimeMillis(1);
  FlushDue(db);
  EXPECT_EQ(log_.Count(copying), 1u);
  {
    RawDb persistent(file_, SQLITE_OPEN_READONLY);
    EXPECT_EQ(persistent.Int("SELECT count(*) FROM speedtest_results"), 2);
  }

  // The last writes reach the persistent file when the database goes.
  db->addSpeedtestResult(WriterResult(3));
  BrevantoDb::Deinit();
  EXPECT_EQ(log_.Count(copying), 2u);
  RawDb persistent(file_, SQLITE_OPEN_READONLY);
  EXPECT_EQ(persistent.Int("SELECT count(*) FROM speedtest_results"), 3);
  EXPECT_EQ(brevanto_test::IntegrityCheck(file_), "ok");
}

// The files of a database whose log still holds changes, as a process that stopped without
// closing it leaves them.
void WriteWithPendingLog(const std::string& path, int rows) {
  const std::string scratch = path + ".scratch";
  {
    RawDb writer(scratch);
    ASSERT_TRUE(writer.Exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                            "CREATE TABLE t (n INTEGER);"))
        << writer.error();
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(writer.Exec("INSERT INTO t VALUES (" + std::to_string(i) + ")"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::copy_file(scratch + suffix, path + suffix, std::filesystem::copy_options::overwrite_existing);
    }
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(scratch + suffix);
}

int64_t RowsOfT(const std::string& path) {
  RawDb db(path, SQLITE_OPEN_READONLY);
  return db.Int("SELECT count(*) FROM t");
}

TEST_F(UsageDbWriterTest, CopyDatabaseCarriesTheCompanionsAndLeavesNoStaleOnes) {
  const std::string target = dir_.File("target.db");
  // Onto no file: the source's log comes along.
  const std::string source = dir_.File("source.db");
  ASSERT_NO_FATAL_FAILURE(WriteWithPendingLog(source, 3));
  ASSERT_TRUE(BrevantoDb::copyDatabase(rtc::Pathname(source), rtc::Pathname(target)));
  EXPECT_TRUE(std::filesystem::exists(target + "-wal"));
  EXPECT_EQ(RowsOfT(target), 3);

  // Onto a file from a source without companions: the target's are removed.
  const std::string plain = dir_.File("plain.db");
  {
    RawDb writer(plain);
    ASSERT_TRUE(writer.Exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1);"));
  }
  ASSERT_TRUE(brevanto_test::WriteFileText(target + "-shm", "stale"));
  ASSERT_TRUE(BrevantoDb::copyDatabase(rtc::Pathname(plain), rtc::Pathname(target)));
  EXPECT_FALSE(std::filesystem::exists(target + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(target + "-shm"));
  EXPECT_EQ(RowsOfT(target), 1);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string().find(".copying"), std::string::npos) << entry.path();
  }

  // A missing source is no error and leaves the target alone.
  EXPECT_TRUE(BrevantoDb::copyDatabase(rtc::Pathname(dir_.File("missing.db")), rtc::Pathname(target)));
  EXPECT_EQ(RowsOfT(target), 1);
}

// Two files cannot be replaced in one step, so a copy never puts a log beside a main file
// that it does not belong to: a target's pending log is folded into it first, and a
// source with a pending log is not copied over an existing target.
TEST_F(UsageDbWriterTest, CopyDatabaseNeverPairsAMainFileWithAForeignLog) {
  const std::string target = dir_.File("target.db");
  const std::string source = dir_.File("source.db");
  ASSERT_NO_FATAL_FAILURE(WriteWithPendingLog(target, 5));
  ASSERT_NO_FATAL_FAILURE(WriteWithPendingLog(source, 2));
  EXPECT_FALSE(BrevantoDb::copyDatabase(rtc::Pathname(source), rtc::Pathname(target)));
  EXPECT_EQ(RowsOfT(target), 5) << "the target keeps its content, its log folded in";
  const std::string log = target + "-wal";
  EXPECT_TRUE(!std::filesystem::exists(log) || std::filesystem::file_size(log) <= 32u);

  {
    RawDb settle(source);
    ASSERT_TRUE(settle.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  ASSERT_TRUE(BrevantoDb::copyDatabase(rtc::Pathname(source), rtc::Pathname(target)));
  EXPECT_EQ(RowsOfT(target), 2);
  EXPECT_EQ(brevanto_test::IntegrityCheck(target), "ok");
}

}  // namespace
}  // namespace brevanto
