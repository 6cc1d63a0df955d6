// The usage database's writes: speed-test results posted through the writer thread, against
// a bare SQLite loop that steps the same prepared statement with the same values on a file
// with the same pragmas; and a hit of the statement cache.

#include <benchmark/benchmark.h>
#include <json/value.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/usage/brevanto_db.h"
#include "app/usage/statements.h"

namespace {

using brevanto::BrevantoDb;

const char kInsert[] = "insert into `speedtest_results` (`test_completion_time`, `result`) values (?1,?2)";
constexpr int32_t kCompletionTime = 1767225600;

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
class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "usage_db_bench.XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~BenchFolder() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A database file with the engine's tables, its pragmas and its writer thread.
BrevantoDb* OpenDatabase(const std::string& file) {
  BrevantoDb::Init(rtc::Pathname(file), rtc::Pathname());
  return BrevantoDb::_instance.load();
}

void Flush(BrevantoDb* db) {
  db->thread()->BlockingCall([] {});
}

// The bare loop: the same file, made by the database and closed, opened again by itself.
void BareInserts(benchmark::State& state, bool one_transaction) {
  BenchFolder folder;
  const std::string file = folder.File("sql.db");
  OpenDatabase(file);
  BrevantoDb::Deinit();
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
  const std::string text = BenchResult().toStyledString();
  for (auto _ : state) {
    if (one_transaction) sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    for (int64_t i = 0; i < state.range(0); ++i) {
      sqlite3_bind_int(stmt, 1, kCompletionTime);
      sqlite3_bind_text(stmt, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
    if (one_transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

void WriterInserts(benchmark::State& state, bool one_transaction) {
  BenchFolder folder;
  BrevantoDb* db = OpenDatabase(folder.File("sql.db"));
  const Json::Value result = BenchResult();
  for (auto _ : state) {
    if (one_transaction) {
      BrevantoDb::Transaction transaction = db->transaction();
      for (int64_t i = 0; i < state.range(0); ++i) db->addSpeedtestResult(result);
    } else {
      for (int64_t i = 0; i < state.range(0); ++i) db->addSpeedtestResult(result);
    }
    Flush(db);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  BrevantoDb::Deinit();
}

void BM_UsageDb_BareLoopAutocommit(benchmark::State& state) { BareInserts(state, false); }
void BM_UsageDb_WriterAutocommit(benchmark::State& state) { WriterInserts(state, false); }
void BM_UsageDb_BareLoopTransaction(benchmark::State& state) { BareInserts(state, true); }
void BM_UsageDb_WriterTransaction(benchmark::State& state) { WriterInserts(state, true); }
BENCHMARK(BM_UsageDb_BareLoopAutocommit)->Arg(1000)->UseRealTime();
BENCHMARK(BM_UsageDb_WriterAutocommit)->Arg(1000)->UseRealTime();
BENCHMARK(BM_UsageDb_BareLoopTransaction)->Arg(1000)->UseRealTime();
BENCHMARK(BM_UsageDb_WriterTransaction)->Arg(1000)->UseRealTime();

// Asking for a statement that this thread has prepared before, and handing it back.
void BM_UsageDb_StatementCacheHit(benchmark::State& state) {
  BenchFolder folder;
  BrevantoDb* db = OpenDatabase(folder.File("sql.db"));
  { brevanto::CachedStmt warm = db->getCachedStmt(kInsert); }
  for (auto _ : state) {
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
  sqlite3_prepare_v2(db->db(), kInsert, -1, &stmt, nullptr);
  for (auto _ : state) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  sqlite3_finalize(stmt);
  BrevantoDb::Deinit();
}
BENCHMARK(BM_UsageDb_StatementRelease);

}  // namespace
