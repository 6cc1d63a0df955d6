// The usage database's writes: speed-test results and adapter usage posted through the
// writer thread, each against a bare SQLite loop that steps the same prepared statements with
// the same values on a file with the same pragmas; a hit of the statement cache; the adapter
// manager's usage-limit record from the cache and from the tables; and the roll-up of old
// sessions.

#include <benchmark/benchmark.h>
#include <json/value.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "app/usage/statements.h"
#include "bench/support/bench_folder.h"
#include "webrtc/usage_limit_database.h"

namespace {

using brevanto::BrevantoDb;

// Parameter 1 takes the completion time and parameter 2 the result as JSON text. The bare loop,
// the statement cache hit and the release benchmark all prepare this one text.
const char kInsert[] = "insert into `speedtest_results` (`test_completion_time`, `result`) values (?1,?2)";
constexpr int32_t kCompletionTime = 1767225600;

// The fractions are exact in binary (312.5, 48.25, 1.5). Indexing the missing "server" key creates
// the nested object on first use.
Json::Value BenchResult() {
  Json::Value result(Json::objectValue);
  result["download"] = 312.5;
  result["upload"] = 48.25;
  result["latency"] = 14;
  result["jitter"] = 1.5;
  result["server"]["id"] = "us-east";
  result["server"]["longName"] = "US East";
  return result;
}

// A fresh folder, removed with what it holds.
class BenchFolder : public brevanto_bench::BenchFolder {
 public:
  BenchFolder() : brevanto_bench::BenchFolder("usage_db_bench") {}
};

// A database file with the engine's tables, its pragmas and its writer thread.
BrevantoDb* OpenDatabase(const std::string& file) {
  // Init and Deinit work on one shared instance, so a caller must call Deinit before it opens
  // another file. The pointer returned below is borrowed and ends with that Deinit.
  BrevantoDb::Init(rtc::Pathname(file), rtc::Pathname());
  return BrevantoDb::_instance.load();
}

// The writer thread runs its tasks in order, so an empty blocking call returns only after the
// writes posted before it have run. It has to come from another thread: on the writer itself the
// call would run at once and wait for nothing.
void Flush(BrevantoDb* db) {
  db->thread()->BlockingCall([] {});
}

// The bare loop: the same file, made by the database and closed, opened again by itself.
void BareInserts(benchmark::State& state, bool one_transaction) {
  BenchFolder folder;
  const std::string file = folder.File("sql.db");
  // Opening and closing once leaves a file that has the tables, which the insert needs before it
  // can be prepared.
  OpenDatabase(file);
  BrevantoDb::Deinit();
  sqlite3* db = nullptr;
  // Without the CREATE flag a missing file is an error instead of a new empty database. FULLMUTEX
  // selects serialized mode, so the calls pay for the connection's lock here too.
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite keeps this setting per connection and not in the file, so the new connection has to set
  // it for itself.
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
  // Built once, outside the timed loop, so the bare loop's time holds no JSON formatting.
  const std::string text = BenchResult().toStyledString();
  for (auto _ : state) {
    // Without this each insert commits by itself: with an argument of 1000 that is 1000 commits
    // per iteration instead of one.
    if (one_transaction) sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    for (int64_t i = 0; i < state.range(0); ++i) {
      sqlite3_bind_int(stmt, 1, kCompletionTime);
      sqlite3_bind_text(stmt, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
      // A stepped statement must be reset before it can be bound again. Reset keeps the old
      // values, so the bindings are cleared separately.
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
    if (one_transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // The order matters: sqlite3_close refuses with SQLITE_BUSY while a prepared statement is still
  // open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

void WriterInserts(benchmark::State& state, bool one_transaction) {
  BenchFolder folder;
  BrevantoDb* db = OpenDatabase(folder.File("sql.db"));
  const Json::Value result = BenchResult();
  for (auto _ : state) {
    if (one_transaction) {
      // The object lives in this block so that it is gone before Flush. The wait then covers the
      // end of the transaction as well as the inserts.
      BrevantoDb::Transaction transaction = db->transaction();
      for (int64_t i = 0; i < state.range(0); ++i) db->addSpeedtestResult(result);
    } else {
      for (int64_t i = 0; i < state.range(0); ++i) db->addSpeedtestResult(result);
    }
    // Inside the timed loop on purpose: without the wait the benchmark would measure only how fast
    // writes are posted, and the queue would grow from one iteration to the next.
    Flush(db);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  BrevantoDb::Deinit();
}

void BM_UsageDb_BareLoopAutocommit(benchmark::State& state) { BareInserts(state, false); }
void BM_UsageDb_WriterAutocommit(benchmark::State& state) { WriterInserts(state, false); }
void BM_UsageDb_BareLoopTransaction(benchmark::State& state) { BareInserts(state, true); }
void BM_UsageDb_WriterTransaction(benchmark::State& state) { WriterInserts(state, true); }
// Wall time is used because the writer thread does the work of the Writer variants, and the CPU
// time of the benchmark's own thread would leave it out.
BENCHMARK(BM_UsageDb_BareLoopAutocommit)->Arg(1000)->UseRealTime();
BENCHMARK(BM_UsageDb_WriterAutocommit)->Arg(1000)->UseRealTime();
BENCHMARK(BM_UsageDb_BareLoopTransaction)->Arg(1000)->UseRealTime();
BENCHMARK(BM_UsageDb_WriterTransaction)->Arg(1000)->UseRealTime();

// Asking for a statement that this thread has prepared before, and handing it back.
void BM_UsageDb_StatementCacheHit(benchmark::State& state) {
  BenchFolder folder;
  BrevantoDb* db = OpenDatabase(folder.File("sql.db"));
  { brevanto::CachedStmt warm = db->getCachedStmt(kInsert); }
  // The statement was prepared and handed back in the block above, so the first timed request
  // already finds it in the cache.
  for (auto _ : state) {
    // It goes back at the end of each iteration, so the time covers both the lookup and the
    // release that BM_UsageDb_StatementRelease measures alone.
    brevanto::CachedStmt stmt = db->getCachedStmt(kInsert);
    benchmark::DoNotOptimize(stmt.get());
  }
  BrevantoDb::Deinit();
}
BENCHMARK(BM_UsageDb_StatementCacheHit);

// What handing a statement back costs alone: SQLite's reset and clearing of its bindings,
// each under the connection's lock (serialized mode).
void BM_UsageDb_StatementRelease(benchmark::State& state) {
  BenchFolder folder;
  BrevantoDb* db = OpenDatabase(folder.File("sql.db"));
  sqlite3_stmt* stmt = nullptr;
  // Prepared directly on the database's connection, past the cache, so this function owns it and
  // must finalize it before Deinit.
  sqlite3_prepare_v2(db->db(), kInsert, -1, &stmt, nullptr);
  for (auto _ : state) {
    // The statement is never bound or stepped, so there is nothing to undo and the time is that of
    // the calls and their locking.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  sqlite3_finalize(stmt);
  BrevantoDb::Deinit();
}
BENCHMARK(BM_UsageDb_StatementRelease);

constexpr int kAdapters = 16;

std::string AdapterGuid(int i) { return "adapter-" + std::to_string(i); }

// The database with `kAdapters` adapters that have rows, closed again when it goes.
BrevantoDb* OpenWithAdapters(const std::string& file) {
  BrevantoDb* db = OpenDatabase(file);
  // Usage updates look an adapter up by its guid, so the rows must exist first. The Flush below
  // makes sure of that before a caller closes the file or starts timing.
  for (int i = 0; i < kAdapters; ++i) db->initAdapter(AdapterGuid(i));
  Flush(db);
  return db;
}

const char kSelectAdapterId[] = "select `id` from `interface` where `guid`=?1";
const char kSelectUsage[] = "select `usage` from `intf_netw_stats` where `interface_id`=?1 and `day`=?2";
// Makes the day's row on an adapter's first update and does nothing on later ones, so the update
// that follows has a row to change.
const char kInsertUsage[] =
    "insert or ignore into `intf_netw_stats` (`interface_id`, `network_id`,`day`) values (?1,0,?2)";
const char kUpdateUsage[] =
    " update `intf_netw_stats` set `day`=?1, `usage`=?2 where `interface_id`=?3 and `network_id`=0 and `day`=?4";

// The four statements of a usage update, by hand, on the database's own file.
void BareUsageUpdates(benchmark::State& state, bool one_transaction) {
  BenchFolder folder;
  const std::string file = folder.File("sql.db");
  OpenWithAdapters(file);
  BrevantoDb::Deinit();
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  // The index gives the order of use: 0 finds the adapter, 1 reads its usage, 2 makes the day's
  // row, 3 stores the new total.
  sqlite3_stmt* statements[4] = {};
  const char* texts[4] = {kSelectAdapterId, kSelectUsage, kInsertUsage, kUpdateUsage};
  for (int i = 0; i < 4; ++i) sqlite3_prepare_v2(db, texts[i], -1, &statements[i], nullptr);
  std::vector<std::string> guids;
  for (int i = 0; i < kAdapters; ++i) guids.push_back(AdapterGuid(i));
  // Also ends a select that stopped on a row, which would otherwise keep its read open. Column
  // values must be fetched before this, as a reset invalidates them.
  const auto done = [&](sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  };
  for (auto _ : state) {
    if (one_transaction) sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    for (int64_t i = 0; i < state.range(0); ++i) {
      // Updates go round the adapters: of 1000, adapters 0 to 7 get 63 each and adapters 8 to 15
      // get 62.
      const std::string& guid = guids[static_cast<size_t>(i % kAdapters)];
      // Taken once per update, so that the read, the insert and the update agree on the day even
      // around midnight.
      const int32_t day = brevanto::UsageDayKeyNow();
      sqlite3_bind_text(statements[0], 1, guid.data(), static_cast<int>(guid.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(statements[0]) != SQLITE_ROW) state.SkipWithError("no adapter");
      const int64_t id = sqlite3_column_int64(statements[0], 0);
      done(statements[0]);
      sqlite3_bind_int64(statements[1], 1, id);
      sqlite3_bind_int(statements[1], 2, day);
      // No row yet counts as 0, so an adapter's first update stores 1400 and its second 2800.
      const int64_t usage = sqlite3_step(statements[1]) == SQLITE_ROW ? sqlite3_column_int64(statements[1], 0) : 0;
      done(statements[1]);
      sqlite3_bind_int64(statements[2], 1, id);
      sqlite3_bind_int(statements[2], 2, day);
      sqlite3_step(statements[2]);
      done(statements[2]);
      sqlite3_bind_int(statements[3], 1, day);
      sqlite3_bind_int64(statements[3], 2, usage + 1400);
      sqlite3_bind_int64(statements[3], 3, id);
      sqlite3_bind_int(statements[3], 4, day);
      if (sqlite3_step(statements[3]) != SQLITE_DONE) state.SkipWithError("update failed");
      done(statements[3]);
    }
    if (one_transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
  sqlite3_close(db);
}

void WriterUsageUpdates(benchmark::State& state, bool one_transaction) {
  BenchFolder folder;
  BrevantoDb* db = OpenWithAdapters(folder.File("sql.db"));
  std::vector<std::string> guids;
  for (int i = 0; i < kAdapters; ++i) guids.push_back(AdapterGuid(i));
  for (auto _ : state) {
    // The optional lets one loop body serve both modes; it stays empty for autocommit.
    std::optional<BrevantoDb::Transaction> transaction;
    if (one_transaction) transaction.emplace(db->transaction());
    for (int64_t i = 0; i < state.range(0); ++i) db->updateUsageFor(guids[static_cast<size_t>(i % kAdapters)], 1400);
    // Ends the transaction before the Flush, so its end is part of the measured time. On an empty
    // optional this does nothing.
    transaction.reset();
    Flush(db);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  BrevantoDb::Deinit();
}

void BM_UsageDb_UsageBareLoopAutocommit(benchmark::State& state) { BareUsageUpdates(state, false); }
void BM_UsageDb_UsageWriterAutocommit(benchmark::State& state) { WriterUsageUpdates(state, false); }
void BM_UsageDb_UsageBareLoopTransaction(benchmark::State& state) { BareUsageUpdates(state, true); }
void BM_UsageDb_UsageWriterTransaction(benchmark::State& state) { WriterUsageUpdates(state, true); }
BENCHMARK(BM_UsageDb_UsageBareLoopAutocommit)->Arg(1000)->UseRealTime();
BENCHMARK(BM_UsageDb_UsageWriterAutocommit)->Arg(1000)->UseRealTime();
BENCHMARK(BM_UsageDb_UsageBareLoopTransaction)->Arg(1000)->UseRealTime();
BENCHMARK(BM_UsageDb_UsageWriterTransaction)->Arg(1000)->UseRealTime();

// The adapter manager's read of a record that the day's cache holds.
void BM_UsageDb_UsageLimitCacheHit(benchmark::State& state) {
  BenchFolder folder;
  BrevantoDb* db = OpenWithAdapters(folder.File("sql.db"));
  db->updateLimitFor(AdapterGuid(0), 1000000, 15);
  Flush(db);
  // This read takes the one expected miss and fills the cache. The Flush before it makes sure that
  // the limit is already stored.
  db->getUsageLimitFor(AdapterGuid(0), brevanto::UsageLimitDatabase::kStoredResetDay);
  for (auto _ : state) {
    benchmark::DoNotOptimize(db->getUsageLimitFor(AdapterGuid(0), brevanto::UsageLimitDatabase::kStoredResetDay));
  }
  // Exactly the warm-up's miss is accepted; a second one would mean that the loop had timed a read
  // of the tables.
  if (db->usageLimitCacheMisses() != 1) state.SkipWithError("the cache missed");
  BrevantoDb::Deinit();
}
BENCHMARK(BM_UsageDb_UsageLimitCacheHit);

// The same record read from the tables (a reset day is given, so the cache is not asked),
// with 400 days of usage for each of 16 adapters.
void BM_UsageDb_UsageLimitUncached(benchmark::State& state) {
  BenchFolder folder;
  const std::string file = folder.File("sql.db");
  BrevantoDb* db = OpenWithAdapters(file);
  for (int i = 0; i < kAdapters; ++i) db->updateLimitFor(AdapterGuid(i), 1000000, 15);
  // Lets the posted writes finish before a second connection writes to the same file, so the two
  // don't compete for SQLite's write lock.
  Flush(db);
  {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // k runs from 0 to 399, giving 400 days for each adapter, 6400 rows for the 16. The day key is
    // year * 10000 - 19000000 + month and day: 7 March 2025 gives 20250000 - 19000000 + 307 =
    // 1250307. Days that already have a row are left as they are.
    sqlite3_exec(raw,
                 "BEGIN; WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 399) "
                 "INSERT OR IGNORE INTO intf_netw_stats (interface_id, network_id, day, usage) "
                 "SELECT interface.id, 0, CAST(strftime('%Y', 'now', '-' || k || ' days') AS INTEGER) * 10000 - 19000000 "
                 "+ CAST(strftime('%m%d', 'now', '-' || k || ' days') AS INTEGER), 1000 FROM interface, n; COMMIT;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  int i = 0;
  for (auto _ : state) {
    auto record = db->getUsageLimitFor(AdapterGuid(i++ % kAdapters), 15);
    // Each seeded row holds 1000, so a total of zero shows that none of them was counted.
    if (record->usage == 0) state.SkipWithError("no usage read");
    benchmark::DoNotOptimize(record);
  }
  BrevantoDb::Deinit();
}
BENCHMARK(BM_UsageDb_UsageLimitUncached);

// Folding 100,000 sessions older than the cutoff, in the writer's batches, until committed.
void BM_UsageDb_Rollup100k(benchmark::State& state) {
  constexpr int kSessions = 100000;
  // The seeded sessions start at 900000001 and the last ends at 900100101, so all of them lie
  // before the cutoff.
  constexpr uint32_t kCutoff = 1000000000;
  for (auto _ : state) {
    state.PauseTiming();
    BenchFolder folder;
    const std::string file = folder.File("sql.db");
    OpenDatabase(file);
    BrevantoDb::Deinit();
    {
      sqlite3* raw = nullptr;
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
      // Puts in 100001 sessions, one more than kSessions, while the check at the end expects
      // exactly 100000 to be folded.
      sqlite3_exec(raw,
                   "BEGIN; WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 100001) "
                   "INSERT INTO sessions (session_start, session_end, session_length, bytes_recv, bytes_sent, uuid, "
                   "server) SELECT 900000000 + k, 900000100 + k, 100, 12345, 6789, 'session-' || k, 'us-east' FROM n; "
                   "COMMIT;",
                   nullptr, nullptr, nullptr);
      sqlite3_close(raw);
    }
    BrevantoDb* db = OpenDatabase(file);
    state.ResumeTiming();
    // The fold runs as messages on the writer thread, so the loop below waits until none is
    // queued.
    db->rollupOldSessions(kCutoff);
    // Asked on the writer thread, between two batches.
    for (bool pending = true; pending;) {
      db->thread()->BlockingCall([&] { pending = db->thread()->HasPending(db, BrevantoDb::MSG_ROLLUP_SESSIONS); });
    }
    state.PauseTiming();
    const std::optional<brevanto::msgSessionData> summary = db->getSessionRollup();
    const uint32_t folded = summary ? summary->num_sessions : 0;
    BrevantoDb::Deinit();
    // Timing resumes before the check because the library expects a running timer when the loop
    // ends, and ResumeTiming must not follow SkipWithError.
    state.ResumeTiming();
    if (folded != kSessions) state.SkipWithError(("folded " + std::to_string(folded)).c_str());
  }
}
// A single iteration folds the whole set once, and each further one would have to build and fill a
// new database.
BENCHMARK(BM_UsageDb_Rollup100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
