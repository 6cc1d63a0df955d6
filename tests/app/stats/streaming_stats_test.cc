// The statistics of the user's streams: streams starting, merging and ending, retention,
// saves, the live and periodic reports, and the stream history in the usage database.

#include "net/base/streaming_stats.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "app/usage/usage_db_test_support.h"
#include "net/base/rate_stats.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

using brevanto_test::FlushWriter;
using brevanto_test::RawDb;

// The fake clock's wall time, UTC seconds.
constexpr uint64_t kStreamNow = 1767225600;

// Only id lacks a default, so a test names just what matters to it. The rest describes an active,
// ordinary stream that began ten seconds ago. Designated initializers must follow the declaration
// order, so a new field belongs where existing calls stay in order.
struct StreamSpec {
  uint64_t id;
  // Seconds before now that the stream started.
  int64_t age = 10;
  const char* ip = "192.0.2.1";
  bool active = true;
  bool priority = false;
  bool test = false;
  uint64_t duration = 5;
};

// The port is derived from the id, so id 5 gets port 4005. The start time is kStreamNow - age in
// unsigned arithmetic: a negative age wraps and moves the start into the future, so age -1 gives
// kStreamNow + 1.
FlowStats StreamOf(const StreamSpec& spec) {
  FlowStats stream(spec.id, rtc::SocketAddress(spec.ip, 4000 + static_cast<int>(spec.id)), "stream", "UDP",
                   "host.example", kStreamNow - spec.age, spec.duration, 1.5, 1.25, 2.5, 2.25, spec.test, 46,
                   spec.priority, 0.5, 30);
  // The constructor call carries no active flag, so it is set afterwards.
  stream.active = spec.active;
  return stream;
}

// active_streams counts every spec, ended ones included. The tests don't lean on it: the first
// round of RoundsAddCountAndMergeStreams passes 4 here and still expects numActive() to be 2.
RateStats RoundOf(const std::vector<StreamSpec>& specs) {
  RateStats rates;
  for (const StreamSpec& spec : specs) rates.streams.push_back(StreamOf(spec));
  rates.active_streams = static_cast<uint32_t>(specs.size());
  return rates;
}

// A stream is identified by id and start time together. The age must therefore be the one the
// stream was built with; the same id with another age names a different stream.
FlowStatsKeyStore KeyOf(const StreamSpec& spec) { return {spec.id, kStreamNow - spec.age}; }

// The ids come in the map's key order, and callers compare the result as an exact vector, so both
// the set and the order of streams are checked.
std::vector<uint64_t> KeptIds(const StreamingStats& stats) {
  std::vector<uint64_t> ids;
  for (const auto& [key, stream] : stats.flows()) ids.push_back(key.flowId);
  return ids;
}

// Keeps the order of the report. A null value iterates as empty, so a missing "streams" member
// looks the same here as an empty list.
std::vector<uint64_t> ReportedIds(const Json::Value& streams) {
  std::vector<uint64_t> ids;
  for (const Json::Value& stream : streams) ids.push_back(stream["id"].asUInt64());
  return ids;
}

class StreamingStatsTest : public ::testing::Test {
 protected:
  // `count` streams with ids first, first+1, ..., each a second younger than the one before.
  void StartStreams(uint64_t first, int count, uint64_t duration = 5) {
    std::vector<StreamSpec> specs;
    for (int i = 0; i < count; ++i) {
      // Works out to age = 1000 - id: id 1 is 999 s old and id 100 is 900 s old, so a batch from 1
      // is older than a batch from 100. Ids must stay below 1000 to start in the past. Durations
      // grow by one with each id.
      specs.push_back({.id = first + i, .age = 1000 - static_cast<int64_t>(first) - i, .duration = duration + i});
    }
    stats_.UpdateStreamingInformation(RoundOf(specs));
  }
  void EndStreams(uint64_t first, int count) {
    for (int i = 0; i < count; ++i) {
      // Repeats the age formula of StartStreams, because the key holds the start time. If the two
      // drift apart, the keys match no stream and nothing ends. The duration isn't part of the key
      // and can be left out.
      const StreamSpec spec{.id = first + i, .age = 1000 - static_cast<int64_t>(first) - i};
      stats_.OnStreamEnd(KeyOf(spec), 0.5, 0.25);
    }
  }

  // Declared before stats_ so that the fake time is in place when stats_ is built and outlives it.
  rtc::ScopedFakeClock clock_;
  StreamingStats stats_;
};

TEST_F(StreamingStatsTest, RoundsAddCountAndMergeStreams) {
  struct Case {
    const char* what;
    std::vector<StreamSpec> round;
    std::vector<uint64_t> kept;
    uint32_t total_streams;
    uint32_t active;
  };
  // Rounds run one after the other on one object.
  const std::vector<Case> cases = {
      {"new streams; a rule's stream is not counted, one seen ended only is",
       {{.id = 1}, {.id = 2, .priority = true}, {.id = 3, .active = false}, {.id = 4, .active = false, .priority = true}},
       {1, 2, 3},
       2,
       2},
      {"the same streams again are merged, not counted again", {{.id = 1}, {.id = 2, .priority = true}}, {1, 2, 3}, 2, 2},
      {"a rule's stream reported ended is forgotten at once",
       {{.id = 2, .active = false, .priority = true}},
       {1, 3},
       2,
       1},
  };
  // The order of the cases matters, since totals carry over. In round one, streams 1 and 3 make
  // the total 2, while 1 and 2 are the active ones. Round three lists only stream 2, yet stream 1
  // stays active: being absent from a round doesn't end a stream.
  for (const Case& c : cases) {
    stats_.UpdateStreamingInformation(RoundOf(c.round));
    EXPECT_EQ(KeptIds(stats_), c.kept) << c.what;
    EXPECT_EQ(stats_.GetCurrentStreamStats().total_streams, c.total_streams) << c.what;
    EXPECT_EQ(stats_.numActive(), c.active) << c.what;
  }
  EXPECT_TRUE(stats_.pending_records().empty()) << "a stream first seen ended gets no record";
  EXPECT_TRUE(stats_.unreported_streams().empty());

  // Same id and default age as stream 1, hence the same key, so this round updates the kept entry
  // instead of adding one. The name is blanked by hand because StreamSpec has no field for it.
  StreamSpec renamed{.id = 1, .duration = 99};
  FlowStats newer = StreamOf(renamed);
  newer.name = "";
  RateStats rates;
  rates.streams = {newer};
  stats_.UpdateStreamingInformation(rates);
  const FlowStats& kept = stats_.flows().at(KeyOf(renamed));
  EXPECT_EQ(kept.duration, 99u);
  EXPECT_EQ(kept.name, "stream") << "an empty name keeps the known one";
}

TEST_F(StreamingStatsTest, StreamsToOneAddressShareAGroupNumberedByTheirOldestStream) {
  stats_.UpdateStreamingInformation(RoundOf({{.id = 1, .age = 50, .ip = "192.0.2.9"},
                                             {.id = 2, .age = 40, .ip = "192.0.2.5"},
                                             {.id = 3, .age = 30, .ip = "192.0.2.9"},
                                             {.id = 4, .age = 20, .ip = "2001:db8::1"}}));
  std::vector<uint64_t> groups;
  for (const auto& [key, stream] : stats_.flows()) groups.push_back(stream.group_id);
  EXPECT_EQ(groups, (std::vector<uint64_t>{1, 2, 1, 3}));
}

TEST_F(StreamingStatsTest, EndedStreamsAreKeptForADayFromTheirStart) {
  struct Case {
    int64_t age;
    bool kept;
  };
  // The limit is inclusive: 86400 s is kept and one second more is not. The negative ages are
  // start times in the future, which are dropped even when just one second ahead.
  for (const Case& c : std::vector<Case>{{86400, true}, {86401, false}, {0, true}, {-1, false}, {-86400, false}}) {
    // A fresh object for each case, so that no stream or total from the case before can affect the
    // counts.
    StreamingStats stats;
    const StreamSpec ended{.id = 7, .age = c.age};
    stats.UpdateStreamingInformation(RoundOf({ended}));
    stats.OnStreamEnd(KeyOf(ended), 1, 1);
    // An empty round after the end gives the object a pass in which to drop expired streams. The
    // age runs from the start, so a stream that ended this instant can already be too old.
    stats.UpdateStreamingInformation(RateStats());
    EXPECT_EQ(stats.flows().count(KeyOf(ended)), c.kept ? 1u : 0u) << "started " << c.age << " s ago";
    EXPECT_EQ(stats.ended_streams().count(KeyOf(ended)), c.kept ? 1u : 0u) << "started " << c.age << " s ago";
  }
}

TEST_F(StreamingStatsTest, AStreamEndsOnceWithItsFinalSpeeds) {
  StartStreams(1, 2);
  // This round leaves out streams 1 and 2, which still count as active, so the total of active
  // streams is 3.
  stats_.UpdateStreamingInformation(RoundOf({{.id = 9, .age = 1, .priority = true}}));
  ASSERT_EQ(stats_.numActive(), 3u);
  struct Case {
    const char* what;
    FlowStatsKeyStore key;
    uint32_t active_after;
    size_t records_after;
  };
  // StartStreams gives id 1 an age of 1000 - 1 = 999 s, so this is the key of its first stream.
  const FlowStatsKeyStore first{1, kStreamNow - 999};
  // Active streams go 3, 2, 2, 2, 1. The third case reuses id 1 with another start time, which
  // must match nothing. The last lowers the active count but adds no record, as a rule's stream
  // leaves no history.
  for (const Case& c : std::vector<Case>{{"an active stream", first, 2, 1},
                                         {"the same stream again", first, 2, 1},
                                         {"an unknown key", {1, kStreamNow - 5}, 2, 1},
                                         {"a rule's stream", {9, kStreamNow - 1}, 1, 1}}) {
    stats_.OnStreamEnd(c.key, 0.75, 0.5);
    EXPECT_EQ(stats_.numActive(), c.active_after) << c.what;
    EXPECT_EQ(stats_.pending_records().size(), c.records_after) << c.what;
  }
  EXPECT_EQ(stats_.flows().count({9, kStreamNow - 1}), 0u) << "an ended rule's stream is forgotten";
  const FlowStats& ended = stats_.flows().at(first);
  EXPECT_FALSE(ended.active);
  // The speeds given at the end replace those from the round. The two values differ, so swapping
  // upload and download would show.
  EXPECT_EQ(ended.upload_speed, 0.75);
  EXPECT_EQ(ended.download_speed, 0.5);
  const msgStreamingData& record = stats_.pending_records().front();
  EXPECT_EQ(record.flow_id, 1u);
  EXPECT_EQ(record.start_time, kStreamNow - 999);
  EXPECT_EQ(record.session_json.back(), '\n');
  // The first newline is also the last character, so the record holds exactly one line.
  EXPECT_EQ(record.session_json.find('\n'), record.session_json.size() - 1) << "one line";
  // Unlike the periodic report, the stored record includes the remote address. The search text has
  // no space after the colon, so it also depends on compact JSON output.
  EXPECT_NE(record.session_json.find("\"remoteIp\":\"192.0.2.1\""), std::string::npos) << record.session_json;
  // Stream 9 has ended too, but a rule's stream isn't queued for the periodic report.
  EXPECT_EQ(stats_.unreported_streams().size(), 1u);
}

TEST_F(StreamingStatsTest, SpeedSavesNeedFifteenQuietSecondsAndGoToTheOldestEligibleStream) {
  // Oldest first: a stream test, an ended stream, then two active streams.
  stats_.UpdateStreamingInformation(RoundOf({{.id = 1, .age = 40, .test = true},
                                             {.id = 2, .age = 30},
                                             {.id = 3, .age = 20},
                                             {.id = 4, .age = 10}}));
  stats_.OnStreamEnd({2, kStreamNow - 30}, 1, 1);
  struct Case {
    int64_t advance_ms;
    uint32_t total_after;
  };
  // The first signal credits (the last one is at 0), then only signals more than 15 s after
  // the previous one do; every signal restarts the wait.
  for (const Case& c : std::vector<Case>{{0, 1}, {15000, 1}, {15000, 1}, {16000, 2}, {1000, 2}, {15001, 2},
                                         {16000, 3}}) {
    // Advances add up, so the signals fall at 0, 15, 30, 46, 47, 62.001 and 78.001 s. The one at
    // 30 s earns nothing although 30 s have passed since the last credit, because the signal at 15
    // s restarted the wait. The +15001 ms step earns nothing either, which fits a wait measured in
    // whole seconds: 62 - 47 = 15.
    clock_.AdvanceTimeMillis(c.advance_ms);
    stats_.UpdateSavedConnection(SpeedSave);
    EXPECT_EQ(stats_.GetCurrentStreamStats().speed_saves, c.total_after) << "after +" << c.advance_ms << " ms";
  }
  // at() throws for an unknown key, so the ages passed below must match those in the round above.
  const auto saves = [&](uint64_t id, uint64_t age) { return stats_.flows().at({id, kStreamNow - age}).speed_saves; };
  EXPECT_EQ(saves(1, 40), 0u) << "never a stream test";
  EXPECT_EQ(saves(2, 30), 0u) << "never an ended stream";
  EXPECT_EQ(saves(3, 20), 3u);
  EXPECT_EQ(saves(4, 10), 0u) << "one signal credits one stream";
  // Counts streams that were saved, not signals: three credits to stream 3 still make one.
  EXPECT_EQ(stats_.GetCurrentStreamStats().unique_saves, 1u);
}

TEST_F(StreamingStatsTest, OtherSavesGoToEveryActiveStreamThatIsNoStreamTest) {
  stats_.UpdateStreamingInformation(RoundOf({{.id = 1, .test = true}, {.id = 2, .age = 9}, {.id = 3, .age = 8}}));
  stats_.UpdateSavedConnection(RedundantSave);
  stats_.UpdateSavedConnection(FailoverSave);
  // A value outside the three save kinds used in these tests must change no counter; the totals
  // below would show it.
  stats_.UpdateSavedConnection(static_cast<SaveType>(7));
  const OverallStreamingStats totals = stats_.GetCurrentStreamStats();
  // The 3 is the number of streams: a stream test counts there even though it receives no saves.
  // Two streams with two kinds of save each still make two unique saves.
  EXPECT_EQ(totals, (OverallStreamingStats{2, 0, 2, 3, 2}));
  for (const auto& [key, stream] : stats_.flows()) {
    EXPECT_EQ(stream.redundant_saves, stream.test ? 0u : 1u) << key.flowId;
    EXPECT_EQ(stream.failover_saves, stream.test ? 0u : 1u) << key.flowId;
  }
  // A stream test is reported under its own name.
  const Json::Value streams = stats_.getSessionInformation()["streams"];
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[0]["name"].asString(), "stream_test");
  EXPECT_TRUE(streams[0]["test"].asBool());
  EXPECT_EQ(streams[1]["name"].asString(), "stream");
}

TEST_F(StreamingStatsTest, DroppingActiveStreamsTakesThemOutOfTheTotalNeverBelowZero) {
  struct Case {
    const char* what;
    bool reset_first;
    uint32_t total_after;
  };
  // The rule's stream was never in the total, so it starts at 2. Ending stream 1 leaves it there,
  // and dropping active stream 2 takes it to 1. After a reset the same drop would take 1 from an
  // unsigned 0, which has to stop at 0 instead of wrapping.
  for (const Case& c : std::vector<Case>{{"counted streams", false, 1}, {"after a reset of the totals", true, 0}}) {
    StreamingStats stats;
    stats.UpdateStreamingInformation(
        RoundOf({{.id = 1, .age = 30}, {.id = 2, .age = 20}, {.id = 3, .age = 10, .priority = true}}));
    stats.OnStreamEnd({1, kStreamNow - 30}, 1, 1);
    if (c.reset_first) stats.ResetTotalCounts();
    stats.DropActive();
    EXPECT_EQ(stats.GetCurrentStreamStats().total_streams, c.total_after) << c.what;
    EXPECT_EQ(stats.numActive(), 0u) << c.what;
    EXPECT_EQ(KeptIds(stats), std::vector<uint64_t>{1}) << c.what;
    // A second drop finds no active streams and must not subtract again.
    stats.DropActive();
    EXPECT_EQ(stats.GetCurrentStreamStats().total_streams, c.total_after) << c.what;
  }
}

TEST_F(StreamingStatsTest, TheLiveReportShowsActiveStreamsAndTheNewestEndedUpToTen) {
  // Ten limits only how far ended streams fill the list. With 12 active, all 12 appear and no
  // ended one. With 3 active there is room for 7 of the 9 ended, so the two oldest, 1 and 2, are
  // left out. The list still runs from oldest to newest.
  struct Case {
    int active;
    int ended;
    std::vector<uint64_t> listed;
  };
  // Ended streams are the oldest (ids from 1), active ones follow (ids from 100).
  for (const Case& c : std::vector<Case>{
           {12, 5, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}},
           {3, 9, {3, 4, 5, 6, 7, 8, 9, 100, 101, 102}},
           {10, 2, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}},
           {0, 12, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
       }) {
    // Replaces the fixture's object so that streams of the case before don't take up places in the
    // list.
    stats_ = StreamingStats();
    StartStreams(1, c.ended);
    EndStreams(1, c.ended);
    StartStreams(100, c.active);
    const Json::Value info = stats_.getSessionInformation();
    EXPECT_EQ(ReportedIds(info["streams"]), c.listed) << c.active << " active, " << c.ended << " ended";
    EXPECT_EQ(info["active"].asUInt64(), static_cast<uint64_t>(c.active));
  }
}

TEST_F(StreamingStatsTest, TheLiveReportNamesTheModeAndShowsARulesStreamOnlyWhileActive) {
  stats_.SetBondingMode(CHOOSER_VARIABLE_MINIMAX);
  stats_.UpdateStreamingInformation(RoundOf({{.id = 5, .priority = true}}));
  Json::Value info = stats_.getSessionInformation();
  // JsonCpp returns member names sorted, so the expected list must be in order and complete; a new
  // member in the report fails here until it is added.
  EXPECT_EQ(info.getMemberNames(), (std::vector<std::string>{"active", "bonding_mode", "priority_flow_count", "streams"}));
  EXPECT_EQ(info["bonding_mode"].asString(), "SP") << "variable minimax is recorded as speed";
  EXPECT_EQ(info["priority_flow_count"].asUInt64(), 1u);
  ASSERT_EQ(info["streams"].size(), 1u);
  const Json::Value& stream = info["streams"][0];
  EXPECT_TRUE(stream["user_priority"].asBool());
  EXPECT_EQ(stream["remoteIp"].asString(), "192.0.2.1");
  EXPECT_EQ(stream["remote_port"].asInt(), 4005);
  EXPECT_EQ(stream["dscp"].asInt(), 46);
  EXPECT_EQ(stream["rtt"].asDouble(), 30);
  // The start time follows from the default age of 10 s. Ending a rule's stream removes it at
  // once, so it doesn't appear among the ended ones either.
  stats_.OnStreamEnd({5, kStreamNow - 10}, 0, 0);
  EXPECT_EQ(stats_.getSessionInformation()["streams"].size(), 0u);

  for (const auto& [mode, id] : std::vector<std::pair<ConnectionChooserType, std::string>>{
           {CHOOSER_STREAMING, "STR"}, {CHOOSER_REDUNDANT, "RD"}, {CHOOSER_NONE, ""}}) {
    stats_.SetBondingMode(mode);
    EXPECT_EQ(stats_.getSessionInformation()["bonding_mode"].asString(), id);
  }
}

TEST_F(StreamingStatsTest, ThePeriodicReportGivesTenUnreportedStreamsAtATime) {
  StartStreams(1, 13);
  EndStreams(1, 13);
  StartStreams(100, 2);
  struct Case {
    std::vector<uint64_t> reported;
  };
  // Each call takes what it returns off the queue: 13 ended streams come out as 10, then 3, then
  // none. Streams 100 and 101 are still active and stay out of this kind of report.
  for (const Case& c : std::vector<Case>{{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, {{11, 12, 13}}, {{}}}) {
    const Json::Value report = stats_.getReportInformation(false);
    EXPECT_EQ(ReportedIds(report["streams"]), c.reported);
    for (const Json::Value& stream : report["streams"]) EXPECT_FALSE(stream.isMember("remoteIp"));
  }
}

TEST_F(StreamingStatsTest, ReportingAllGivesTheTenLongestStreamsActiveOnesIncludedAndForgetsTheRest) {
  struct Case {
    const char* what;
    int ended;
    int active;
    // In the second case ended ids 1 to 12 last 5 to 16 s and active ids 100 and 101 last 50 and
    // 51 s. The two active ones and the eight longest ended ones, down to id 5 with 9 s, fill the
    // ten places.
    std::vector<uint64_t> reported;
  };
  // Durations grow with the ids within each batch; active streams are the longest.
  for (const Case& c : std::vector<Case>{
           {"few: in key order, ended first", 2, 2, {1, 2, 100, 101}},
           {"many: longest first", 12, 2, {101, 100, 12, 11, 10, 9, 8, 7, 6, 5}},
       }) {
    stats_ = StreamingStats();
    StartStreams(1, c.ended);
    EndStreams(1, c.ended);
    StartStreams(100, c.active, 50);
    EXPECT_EQ(ReportedIds(stats_.getReportInformation(true)["streams"]), c.reported) << c.what;
    // Ids 1 to 4 of the second case were not reported, yet they leave the queue as well, so the
    // next periodic report must be empty.
    EXPECT_TRUE(stats_.unreported_streams().empty()) << c.what;
    EXPECT_EQ(ReportedIds(stats_.getReportInformation(false)["streams"]), std::vector<uint64_t>{}) << c.what;
  }
}

TEST_F(StreamingStatsTest, TheJsonOfAStreamCarriesEveryMember) {
  FlowStats stream = StreamOf({.id = 3, .test = true});
  stream.group_id = 2;
  stream.redundant_saves = 4;
  const Json::Value json = StreamingStats::GetFlowStatsJson(stream, false);
  EXPECT_EQ(json.getMemberNames(),
            (std::vector<std::string>{"active", "average_download_speed", "average_upload_speed", "download_speed",
                                      "dscp", "duration", "failover_saves", "group_id", "health", "hostname", "id",
                                      "name", "protocol", "redundant_saves", "remoteIp", "remote_port", "retransmit_rate",
                                      "rtt", "speed_saves", "start_time", "test", "upload_speed", "user_priority"}));
  EXPECT_EQ(json["name"].asString(), "stream_test");
  EXPECT_EQ(json["group_id"].asUInt64(), 2u);
  EXPECT_EQ(json["redundant_saves"].asUInt64(), 4u);
  EXPECT_EQ(json["start_time"].asUInt64(), kStreamNow - 10);
  EXPECT_FALSE(StreamingStats::GetFlowStatsJson(stream, true).isMember("remoteIp"));
}

// ---- The stored history.

class StreamingHistoryTest : public brevanto_test::UsageDbFixture {
 protected:
  void SetUp() override { db_ = Open(file_); }
  // Each stored row as "<flow_id> <start_time>".
  std::vector<std::string> StoredRows() {
    // Reads the file through a separate connection, which sees only committed rows. Tests that
    // write through the database's writer call FlushWriter first.
    return RawDb(file_, SQLITE_OPEN_READONLY)
        .Column("SELECT flow_id || ' ' || start_time FROM streaming_stats ORDER BY flow_id");
  }
  void Store(uint64_t flow_id, uint64_t start, const std::string& json) {
    RawDb raw(file_);
    sqlite3_stmt* stmt = nullptr;
    // The insert relies on the table having exactly three columns in the order flow id, start
    // time, JSON. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(sqlite3_prepare_v2(raw.get(), "INSERT INTO streaming_stats VALUES (?1, ?2, ?3)", -1, &stmt, nullptr),
              SQLITE_OK);
    // SQLite integers are signed 64-bit, hence the casts.
    sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(flow_id));
    sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(start));
    sqlite3_bind_text(stmt, 3, json.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }

  rtc::ScopedFakeClock clock_;
  BrevantoDb* db_ = nullptr;
};

TEST_F(StreamingHistoryTest, TheLastDaysStreamsAreLoadedOnceAndNeverCounted) {
  Store(1, kStreamNow - 100,
        R"({"id":1,"name":"video","start_time":123,"duration":60,"upload_speed":1.5,"download_speed":2.5,)"
        R"("average_upload_speed":1,"average_download_speed":2,"group_id":4,"redundant_saves":3,)"
        R"("speed_saves":2,"failover_saves":1,"test":true,"active":true,"remoteIp":"192.0.2.7"})");
  struct Row {
    uint64_t flow_id;
    const char* json;
  };
  // What does not parse as an object is skipped; members of the wrong kind read as nothing.
  for (const Row& row : std::vector<Row>{{2, "not json"},
                                         {3, "[1, 2]"},
                                         {4, R"({"id":"four","duration":-5,"upload_speed":"fast","test":1})"},
                                         {5, R"({"duration":1e30})"},
                                         {6, ""}}) {
    // Streams with a start time 50 s ago come after row 1 in key order, and those with equal start
    // times follow by flow id.
    Store(row.flow_id, kStreamNow - 50, row.json);
  }
  StreamingStats stats;
  stats.LoadStreamingData();
  EXPECT_TRUE(stats.loaded());
  EXPECT_EQ(KeptIds(stats), (std::vector<uint64_t>{1, 4, 5})) << "oldest first";
  // The key comes from the row's columns, while the stream's own fields come from the JSON. That
  // is why start_time can be 123 under a key that says kStreamNow - 100. The JSON also says
  // active, but a loaded stream is treated as ended.
  const FlowStats& loaded = stats.flows().at({1, kStreamNow - 100});
  EXPECT_FALSE(loaded.active);
  EXPECT_EQ(loaded.id, 1u);
  EXPECT_EQ(loaded.name, "video");
  EXPECT_EQ(loaded.start_time, 123u);
  EXPECT_EQ(loaded.duration, 60u);
  EXPECT_EQ(loaded.upload_speed, 1.5);
  EXPECT_EQ(loaded.average_download_speed, 2);
  EXPECT_EQ(loaded.group_id, 4u);
  EXPECT_EQ(loaded.redundant_saves + loaded.speed_saves + loaded.failover_saves, 6u);
  EXPECT_TRUE(loaded.test);
  EXPECT_TRUE(loaded.remote.IsNil()) << "the address is not loaded";
  const FlowStats& odd = stats.flows().at({4, kStreamNow - 50});
  // The JSON id is a string and reads as 0, yet the stream is still found under flow id 4 from its
  // column. The negative duration becomes 0, and the number 1 isn't accepted as a boolean.
  EXPECT_EQ(odd.id, 0u);
  EXPECT_EQ(odd.duration, 0u);
  EXPECT_EQ(odd.upload_speed, 0);
  EXPECT_FALSE(odd.test);
  // 1e30 doesn't fit in 64 bits and is clamped to the largest value.
  EXPECT_EQ(stats.flows().at({5, kStreamNow - 50}).duration, UINT64_MAX);
  // Loaded streams join the ended ones but aren't queued as unreported, so a restart doesn't
  // report them again.
  EXPECT_EQ(stats.ended_streams().size(), 3u);
  EXPECT_TRUE(stats.unreported_streams().empty());
  EXPECT_EQ(stats.GetCurrentStreamStats().total_streams, 0u);
  EXPECT_EQ(stats.numActive(), 0u);

  // Loaded once: rows stored later are not read again.
  Store(7, kStreamNow - 10, "{}");
  stats.LoadStreamingData();
  EXPECT_EQ(stats.flows().size(), 3u);
  // A new stream after loading counts, the loaded ones still do not.
  stats.UpdateStreamingInformation(RoundOf({{.id = 8}}));
  EXPECT_EQ(stats.GetCurrentStreamStats().total_streams, 1u);
  // One active stream plus the three loaded ones, which do appear in the live report.
  EXPECT_EQ(stats.getSessionInformation()["streams"].size(), 4u);
}

TEST_F(StreamingHistoryTest, AFlushDeletesRowsOlderThanADayThenWritesTheEndedStreamsInOneTransaction) {
  Store(1, kStreamNow - 86401, "{}");
  Store(2, kStreamNow - 86400, "{}");
  StreamingStats stats;
  // Stream 5 stays active, so it must not appear among the stored rows.
  stats.UpdateStreamingInformation(RoundOf({{.id = 3, .age = 30}, {.id = 4, .age = 20}, {.id = 5, .age = 10}}));
  stats.OnStreamEnd({3, kStreamNow - 30}, 1, 1);
  stats.OnStreamEnd({4, kStreamNow - 20}, 1, 1);

  // Held writer: everything the flush posts waits in its queue together.
  brevanto_test::HeldWriter held(db_);
  stats.FlushPendingStats();
  // The records leave the object when they are posted, before the writer has stored them.
  EXPECT_TRUE(stats.pending_records().empty());
  for (uint32_t id : {BrevantoDb::MSG_BEGIN_TRANSACTION, BrevantoDb::MSG_DELETE_STREAMING_INFO,
                      BrevantoDb::MSG_ADD_STREAMING_INFO, BrevantoDb::MSG_COMMIT_TRANSACTION}) {
    EXPECT_TRUE(db_->thread()->HasPending(db_, id)) << id;
  }
  held.Release();
  FlushWriter(db_);
  // The row aged exactly 86400 s survives and the one a second older is gone, the same inclusive
  // limit as for streams kept in memory.
  EXPECT_EQ(StoredRows(), (std::vector<std::string>{"2 " + std::to_string(kStreamNow - 86400),
                                                    "3 " + std::to_string(kStreamNow - 30),
                                                    "4 " + std::to_string(kStreamNow - 20)}));
  EXPECT_EQ(log_.Count("failed"), 0u);

  // Nothing pending: rows that aged meanwhile still go.
  clock_.AdvanceTimeMillis(2000);
  // Row 2 is now 86402 s old and is deleted, leaving rows 3 and 4. A flush must therefore post the
  // deletion even when it has no records to add.
  stats.FlushPendingStats();
  FlushWriter(db_);
  EXPECT_EQ(StoredRows().size(), 2u);
}

TEST_F(StreamingHistoryTest, ClearingForgetsTheStoredHistoryOnlyWhenEndedStreamsAreKept) {
  struct Case {
    const char* what;
    bool end_one;
    size_t rows_after;
    std::vector<uint64_t> kept;
  };
  for (const Case& c :
       std::vector<Case>{{"only active streams kept", false, 1, {3, 4}}, {"an ended stream kept", true, 0, {4}}}) {
    // The cases share one database file, so rows left by the case before are removed first.
    RawDb(file_).Exec("DELETE FROM streaming_stats");
    Store(1, kStreamNow - 100, "{}");
    StreamingStats stats;
    stats.UpdateStreamingInformation(RoundOf({{.id = 3, .age = 30}, {.id = 4, .age = 20}}));
    if (c.end_one) stats.OnStreamEnd({3, kStreamNow - 30}, 1, 1);
    // With an ended stream kept, the clear deletes all stored rows, including row 1, which this
    // object never loaded. Without one, storage is left alone. Active streams remain in both
    // cases.
    stats.ClearStreams();
    FlushWriter(db_);
    EXPECT_EQ(StoredRows().size(), c.rows_after) << c.what;
    EXPECT_EQ(KeptIds(stats), c.kept) << c.what;
    EXPECT_TRUE(stats.ended_streams().empty()) << c.what;
    EXPECT_TRUE(stats.unreported_streams().empty()) << c.what;
    // The record of a stream that ended before the clear is still written.
    stats.FlushPendingStats();
    FlushWriter(db_);
    // ClearStreams leaves pending records in place, so the second case goes from 0 rows to 1. In
    // the first case nothing is pending, and row 1, only 100 s old, survives the flush's own
    // deletion.
    EXPECT_EQ(StoredRows().size(), c.rows_after + (c.end_one ? 1 : 0)) << c.what;
  }
}

TEST_F(StreamingHistoryTest, WithoutADatabaseNothingIsLoadedAndAFlushDropsTheRecords) {
  // Closes the database that SetUp opened; from here on the test uses only stats.
  BrevantoDb::Deinit();
  StreamingStats stats;
  stats.LoadStreamingData();
  // Loading counts as done even though there was nothing to read from.
  EXPECT_TRUE(stats.loaded());
  EXPECT_TRUE(stats.empty());
  stats.UpdateStreamingInformation(RoundOf({{.id = 3}}));
  stats.OnStreamEnd({3, kStreamNow - 10}, 1, 1);
  // An ended stream is kept at this point, so this takes the path that deletes stored history,
  // which has to cope with having no database.
  stats.ClearStreams();
  stats.FlushPendingStats();
  EXPECT_TRUE(stats.pending_records().empty());
}

}  // namespace
}  // namespace brevanto
