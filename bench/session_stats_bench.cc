// The session statistics: the session report over 10,000 stored sessions built afresh and
// reused; the flush of 1,000 ended streams until the writer committed them, against a bare
// SQLite loop that writes the same rows in one transaction on a file with the same pragmas;
// and one round of rate statistics with 200 streams.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "webrtc/brevanto_stats.h"
#include "webrtc/session_stats.h"
#include "net/base/streaming_stats.h"
#include "app/usage/brevanto_db.h"
#include "base/timefunc.h"
#include "bench/support/bench_folder.h"
#include "net/base/rate_stats.h"

namespace {

using brevanto::BrevantoDb;

constexpr int kStoredSessions = 10000;
constexpr int kEndedStreams = 1000;
constexpr int kRoundStreams = 200;
const std::vector<uint32_t> kPeriods = {0, 24, 168, brevanto::kAllTimePeriod};

BrevantoDb* OpenDatabase(const std::string& file) {
  BrevantoDb::Init(rtc::Pathname(file), rtc::Pathname());
  return BrevantoDb::_instance.load();
}

void FlushWriter(BrevantoDb* db) {
  db->thread()->BlockingCall([] {});
}

// 10,000 sessions of the last 60 days, one streaming row each, and a summary row.
void StoreHistory(const std::string& file, uint32_t now) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* session = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO sessions (session_start, session_end, session_length, failovers, bytes_retrans, "
                     "cp_detect, max_upload_mbps, max_download_mbps, bytes_recv, bytes_sent, encrypted_bytes_recv, "
                     "encrypted_bytes_sent, uuid, session_type, server) VALUES (?1, ?2, ?3, 2, 1000, 1, 40.5, 200.25, "
                     "?4, ?5, ?4 + 100, ?5 + 100, ?6, 'vpn', 'us-east')",
                     -1, &session, nullptr);
  sqlite3_stmt* streaming = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO overall_streaming_stats (stream_start_time, stream_end_time, total_streams, "
                     "unique_saves_stream, total_speed_saves_stream) VALUES (?1, ?2, 3, 1, 2)",
                     -1, &streaming, nullptr);
  for (int i = 0; i < kStoredSessions; ++i) {
    const uint32_t end = now - static_cast<uint32_t>(i) * 500;
    const uint32_t start = end - 3000;
    const std::string uuid = "session-" + std::to_string(i);
    sqlite3_bind_int64(session, 1, start);
    sqlite3_bind_int64(session, 2, end);
    sqlite3_bind_int64(session, 3, 3000);
    sqlite3_bind_int64(session, 4, 1000000 + i);
    sqlite3_bind_int64(session, 5, 500000 + i);
    sqlite3_bind_text(session, 6, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(session);
    sqlite3_reset(session);
    sqlite3_bind_int64(streaming, 1, start);
    sqlite3_bind_int64(streaming, 2, end);
    sqlite3_step(streaming);
    sqlite3_reset(streaming);
  }
  sqlite3_exec(db,
               "INSERT INTO sessions_rollup (id, num_sessions, session_start, session_end, session_length, "
               "bytes_recv) VALUES (1, 20000, 1000, 2000, 60000000, 123456789)",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(session);
  sqlite3_finalize(streaming);
  sqlite3_close(db);
}

// The database with the stored history, its lists loaded as the running engine has them.
class HistoryDatabase {
 public:
  HistoryDatabase() {
    const std::string file = folder_.File("sql.db");
    OpenDatabase(file);
    BrevantoDb::Deinit();
    StoreHistory(file, brevanto::TimeUTCSeconds32());
    db_ = OpenDatabase(file);
    db_->getSessionInfo(true);
    db_->getOverallStreamingInfo(true);
  }
  ~HistoryDatabase() { BrevantoDb::Deinit(); }

 private:
  brevanto_bench::BenchFolder folder_{"session_stats_bench"};
  BrevantoDb* db_ = nullptr;
};

std::unique_ptr<brevanto::SessionStats> RunningSession(uint32_t start) {
  auto session = std::make_unique<brevanto::SessionStats>("vpn", "us-east");
  session->session_start_ = start;
  session->bytes_delivered_ = 123456;
  session->failovers_ = 1;
  return session;
}

void BM_SessionStats_ReportUncached(benchmark::State& state) {
  HistoryDatabase history;
  const uint32_t start = brevanto::TimeUTCSeconds32() - 600;
  uint32_t offset = 0;
  for (auto _ : state) {
    // Another start each time: the report is built from the stored lists.
    std::unique_ptr<brevanto::SessionStats> session = RunningSession(start - offset++);
    benchmark::DoNotOptimize(session->getSessionInformation(kPeriods));
  }
}
BENCHMARK(BM_SessionStats_ReportUncached)->Unit(benchmark::kMicrosecond);

void BM_SessionStats_ReportCached(benchmark::State& state) {
  HistoryDatabase history;
  std::unique_ptr<brevanto::SessionStats> session = RunningSession(brevanto::TimeUTCSeconds32() - 600);
  session->getSessionInformation(kPeriods);
  for (auto _ : state) benchmark::DoNotOptimize(session->getSessionInformation(kPeriods));
}
BENCHMARK(BM_SessionStats_ReportCached)->Unit(benchmark::kMicrosecond);

brevanto::FlowStats BenchStream(uint64_t id, uint64_t start) {
  return brevanto::FlowStats(id, rtc::SocketAddress("198.51.100.7", 443), "video", "QUIC", "media.example.com", start,
                             120, 4.5, 4.25, 12.5, 11.75, false, 34, false, 0.5, 28.5);
}

brevanto::RateStats BenchRound(uint64_t now, int streams) {
  brevanto::RateStats rates;
  for (int i = 0; i < streams; ++i) rates.streams.push_back(BenchStream(1000 + i, now - 3600 + i));
  rates.active_streams = static_cast<uint32_t>(streams);
  return rates;
}

// The stream records one flush hands over: 1,000 streams that ended.
brevanto::StreamingStats EndedStreams(uint64_t now) {
  brevanto::StreamingStats stats;
  stats.UpdateStreamingInformation(BenchRound(now, kEndedStreams));
  for (int i = 0; i < kEndedStreams; ++i) stats.OnStreamEnd({1000u + i, now - 3600 + i}, 4.5, 12.5);
  return stats;
}

void BM_StreamingStats_Flush1000(benchmark::State& state) {
  brevanto_bench::BenchFolder folder("session_stats_bench");
  BrevantoDb* db = OpenDatabase(folder.File("sql.db"));
  db->getStreamingInfo(true);
  const uint64_t now = static_cast<uint64_t>(brevanto::TimeUTCSeconds());
  for (auto _ : state) {
    state.PauseTiming();
    brevanto::StreamingStats stats = EndedStreams(now);
    state.ResumeTiming();
    stats.FlushPendingStats();
    FlushWriter(db);
  }
  state.SetItemsProcessed(state.iterations() * kEndedStreams);
  BrevantoDb::Deinit();
}
BENCHMARK(BM_StreamingStats_Flush1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows with a prepared one-row statement in one transaction, on the database's file
// with its pragmas.
void BM_StreamingStats_BareLoop1000(benchmark::State& state) {
  brevanto_bench::BenchFolder folder("session_stats_bench");
  const std::string file = folder.File("sql.db");
  OpenDatabase(file);
  BrevantoDb::Deinit();
  const uint64_t now = static_cast<uint64_t>(brevanto::TimeUTCSeconds());
  const std::vector<brevanto::msgStreamingData> rows = EndedStreams(now).pending_records();
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "replace into `streaming_stats` (`flow_id`, `start_time`, `session_json`) values (?1, ?2, ?3)",
                     -1, &stmt, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    for (const brevanto::msgStreamingData& row : rows) {
      sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(row.flow_id));
      sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(row.start_time));
      sqlite3_bind_text(stmt, 3, row.session_json.data(), static_cast<int>(row.session_json.size()),
                        SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kEndedStreams);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_StreamingStats_BareLoop1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamingStats_Update200(benchmark::State& state) {
  const uint64_t now = static_cast<uint64_t>(brevanto::TimeUTCSeconds());
  brevanto::StreamingStats stats;
  const brevanto::RateStats rates = BenchRound(now, kRoundStreams);
  stats.UpdateStreamingInformation(rates);
  for (auto _ : state) stats.UpdateStreamingInformation(rates);
}
BENCHMARK(BM_StreamingStats_Update200)->Unit(benchmark::kMicrosecond);

}  // namespace
