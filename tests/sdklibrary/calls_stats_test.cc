// Statistics, disconnect-event and system-data calls against the fake engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sdklibrary/call_harness.h"

namespace brevanto_test {
namespace {

// A live report in the engine's short key names. The first entry sets its numbers to different
// values, so a field read from the wrong key shows up in the expected text. The second entry is
// empty and brings out the defaults. Flags may come as numbers: "zzz":1 has to read as sleeping
// true.
constexpr char kConnectionStats[] =
    R"({"time":123,"connections":[{"bInF":100,"bInFL":200,"cnnct":true,"zzz":1,"guid":"en0",)"
    R"("key":"en0-udp","localIp":"192.0.2.5","lsR":0.5,"lsS":0.25,"ltMs":30,)"
    R"("privateIp":"10.8.0.2","protocol":"udp","numConns":4,"remoteIp":"203.0.113.7",)"
    R"("totBps":3000,"sndBps":1000,"rcvBps":2000,"sndEstMbps":1.5,"rcvEstMbps":2.5,"jtMs":7,)"
    R"("mos":4.25,"sndBytes":111,"rcvBytes":222,"congested":true,"uploadCongested":false,)"
    R"("downloadCongested":true,"bondFilter":true,"slowConn":false,"poorConn":true},{}]})";
// The record expected from the report above, compared as exact text, so key order and number
// format count too. In the entry built from {} most fields are zero, false or empty, but jitterMs
// is -1 and protocol is "auto". A change to either default has to be made here as well.
constexpr char kConnectionStatsJson[] =
    R"({"connections":[{"adapterID":"en0","bondingFiltered":true,"congested":true,)"
    R"("connected":true,"connectionID":"en0-udp","downloadCongested":true,"inFlight":100,)"
    R"("inFlightWindow":200,"jitterMs":7,"latencyMs":30,"localIp":"192.0.2.5",)"
    R"("lossReceive":0.5,"lossSend":0.25,"mos":4.25,"numberOfSockets":4,"poorConnection":true,)"
    R"("privateIp":"10.8.0.2","protocol":"udp","receiveBps":2000,"receiveBytes":222,)"
    R"("receiveEstimateMbps":2.5,"remoteIp":"203.0.113.7","sendBps":1000,"sendBytes":111,)"
    R"("sendEstimateMbps":1.5,"sleeping":true,"slowConnection":false,"totalBps":3000,)"
    R"("uploadCongested":false},{"adapterID":"","bondingFiltered":false,"congested":false,)"
    R"("connected":false,"connectionID":"","downloadCongested":false,"inFlight":0,)"
    R"("inFlightWindow":0,"jitterMs":-1,"latencyMs":0,"localIp":"","lossReceive":0.0,)"
    R"("lossSend":0.0,"mos":0.0,"numberOfSockets":0,"poorConnection":false,"privateIp":"",)"
    R"("protocol":"auto","receiveBps":0,"receiveBytes":0,"receiveEstimateMbps":0.0,)"
    R"("remoteIp":"","sendBps":0,"sendBytes":0,"sendEstimateMbps":0.0,"sleeping":false,)"
    R"("slowConnection":false,"totalBps":0,"uploadCongested":false}],"time":123})";

// One period of session statistics for which the report gives no values. Speeds print as 0.0 and
// counters as 0, so the text also fixes which fields are floating point. The session row uses it
// twice, for "current" and for "total".
constexpr char kZeroPeriodJson[] =
    R"({"bytesReceived":0,"bytesSent":0,"captivePortal":{"detections":0,"successes":0},)"
    R"("daysSinceFirst":0,"encryptedBytesReceived":0,"encryptedBytesSent":0,)"
    R"("maxDownloadSpeed":0.0,"maxUploadSpeed":0.0,"mbpsDownBenefit":0.0,"mbpsUpBenefit":0.0,)"
    R"("numFailovers":0,"numSessions":0,"packetHandler":{"bytesIn":0,"bytesOut":0,)"
    R"("packetsIn":0,"packetsOut":0,"retries":0},"periodStartTime":0,"retransBytes":0,)"
    R"("streaming":{"totalFailoverSaves":0,"totalRedundantModeSaves":0,)"
    R"("totalSpeedModeSaves":0,"totalStreams":0,"uniqueSaves":0},"totalConnectedMinutes":0,)"
    R"("tun":{"bufferWaits":0,"bytesIn":0,"bytesOut":0,"droppedIncoming":0,"packetWaits":0,)"
    R"("packetsIn":0,"packetsOut":0,"readQueue":0}})";

// Two values here are too large for their fields, and the expected record shows them wrapped: dscp
// 300 becomes 300 - 256 = 44, and remote_port 70000 becomes 70000 - 65536 = 4464. "badLatency" is
// left out on purpose of the default, and "user_priority" has no counterpart in the record.
constexpr char kStreamingStats[] =
    R"({"bonding_mode":"RD","badLoss":true,"streams":[{"active":true,"duration":60,"id":7,)"
    R"("group_id":8,"start_time":100,"upload_speed":1.5,"download_speed":2.5,)"
    R"("average_upload_speed":1.25,"average_download_speed":2.25,"redundant_saves":1,)"
    R"("speed_saves":2,"failover_saves":3,"retransmit_rate":0.5,"rtt":20.5,"health":2,)"
    R"("dscp":300,"remoteIp":"203.0.113.8","remote_port":70000,"protocol":"tcp",)"
    R"("hostname":"video.example","user_priority":true,"name":"Video"}]})";
// Codes turn into names on the way: bonding_mode "RD" becomes "redundant" and health 2 becomes
// "good". The missing "badLatency" reads as false, and "hostname" is delivered as "domain".
constexpr char kStreamingStatsJson[] =
    R"({"badLatency":false,"badLoss":true,"bondingMode":"redundant","streams":[{"active":true,)"
    R"("averageDownloadSpeed":2.25,"averageUploadSpeed":1.25,"domain":"video.example",)"
    R"("downloadSpeed":2.5,"dscp":44,"duration":60,"failoverSaves":3,"groupId":8,)"
    R"("health":"good","id":7,"name":"Video","protocol":"tcp","redundantModeSaves":1,)"
    R"("remoteIp":"203.0.113.8","remotePort":4464,"retransmitRate":0.5,"rtt":20.5,)"
    R"("speedModeSaves":2,"startTime":100,"uploadSpeed":1.5}]})";

// The fake clock's wall clock less five minutes.
constexpr char kHistoricRequest[] = R"({"dataSince":1767225300000})";
// One historic connection as a text of 58 hex digits. The adapter and the protocol are not taken
// from it: they come from the two JSON keys around it, here "eth0" and "udp". In the record that
// follows, totalBps is the sum of both directions, 256 + 512 = 768, and the losses carry 17
// significant digits because they are printed as doubles.
constexpr char kPacked[] = "1000000000000001000000000200001000000c05300000000000000200";
constexpr char kPackedJson[] =
    R"({"adapterID":"eth0","connected":true,"inFlight":2,"inFlightWindow":4096,"latencyMs":12,)"
    R"("lossReceive":0.050000000000000003,"lossSend":0.47999999999999998,"protocol":"udp",)"
    R"("receiveBps":512,"sendBps":256,"sleeping":false,"totalBps":768})";

// Adds the historic exchange to the shared client fixture, since several tests differ just in the
// history they send and in how many records they expect. The other tests drive the engine, the
// clock and the client themselves.
class StatsCallsTest : public ClientTest {
 protected:
  // Starts the historic call and answers it with `payload`; the records its callback received.
  std::vector<Delivery> Historic(const std::string& payload, size_t deliveries) {
    Sink sink;
    // Taken before the call, so that the wait below is for this call's own request and not for one
    // sent earlier in the test.
    const size_t before = engine_.Requests().size();
    SDK_CALL(ConnectionStatsResult, getHistoricConnectionStats(cb, x)).async(*client_, &sink);
    // EXPECT is needed here: a fatal ASSERT returns without a value, which does not compile in a
    // function that returns the deliveries.
    EXPECT_TRUE(engine_.WaitForRequests(before + 1, 3000));
    engine_.SendText(Event("report_historic_connection_stats", payload));
    EXPECT_TRUE(sink.WaitFor(deliveries));
    Flush();  // anything more would have come with the event
    return sink.deliveries();
  }
};

TEST_F(StatsCallsTest, EachCallSendsItsRequestAndFillsItsRecord) {
  // Each row pairs a call with its request frame, the report that answers it and the exact record
  // expected. Two rows also show what is dropped. The disconnect record leaves out sessionEnd and
  // sessionLength, and the 40 characters of the system uuid are cut to the first 36.
  const std::vector<CallRow> rows = {
      {"getConnectionStats",
       SDK_CALL(ConnectionStatsResult, getConnectionStats(cb, x)),
       {Frame("request_connection_stats")},
       "5000 report_connection_stats",
       "",
       {Event("report_connection_stats", kConnectionStats)},
       kConnectionStatsJson},
      {"getHistoricConnectionStats",
       SDK_CALL(ConnectionStatsResult, getHistoricConnectionStats(cb, x)),
       {Frame("request_historic_connection_stats", kHistoricRequest)},
       "5000 report_historic_connection_stats",
       "",
       {Event("report_historic_connection_stats",
              std::string(R"([{"time":9,"connections":{"eth0":{"udp":")") + kPacked + "\"}}}]")},
       std::string(R"({"connections":[)") + kPackedJson + R"(],"time":9})"},
      {"getSessionStats",
       SDK_CALL(SessionStatsResult, getSessionStats(cb, x)),
       {Frame("request_session_stats")},
       "5000 report_session_stats",
       "",
       {Event("report_session_stats", R"({"-1":{},"0":{"dscp":[]}})")},
       std::string(R"({"current":)") + kZeroPeriodJson + R"(,"total":)" + kZeroPeriodJson + "}"},
      {"getStreamingStats",
       SDK_CALL(StreamingStatsResult, getStreamingStats(cb, x)),
       {Frame("request_streaming_stats")},
       "5000 report_streaming_stats",
       "",
       {Event("report_streaming_stats", kStreamingStats)},
       kStreamingStatsJson},
      {"getLastDisconnectEvent",
       SDK_CALL(DisconnectEventResult, getLastDisconnectEvent(cb, x)),
       {Frame("request_disconnect_reason")},
       "5000 report_disconnect_reason",
       "",
       {Event("report_disconnect_reason",
              R"({"disconnectReason":"USERINITIATED","sessionEnd":5,"sessionLength":6,)"
              R"("extendedDisconnectReason":"bye"})")},
       R"({"disconnectReason":"USERINITIATED","extendedDisconnectReason":"bye"})"},
      {"getSystemData",
       SDK_CALL(SystemDataResult, getSystemData(cb, x)),
       {Frame("request_system_data")},
       "5000 report_system_data",
       "",
       {Event("report_system_data",
              R"({"uuid":"0123456789abcdef0123456789abcdef01234567","vendor":"V","model":"M",)"
              R"("role":"router"})")},
       R"({"model":"M","role":"router","uuid":"0123456789abcdef0123456789abcdef0123",)"
       R"("vendor":"V"})"},
  };
  for (const CallRow& row : rows) RunRow(row);
}

TEST_F(StatsCallsTest, HistoricStatisticsReachTheCallbackOncePerSnapshotInOrder) {
  // The first snapshot lists adapter "b" before "a", so the expected order cannot come from the
  // order of the text. Within "a", "TCP" sorts ahead of "tcp-multi" because capitals have lower
  // byte values. The middle snapshot has a time but no connections.
  const std::string snapshots = std::string(R"([{"time":1,"connections":{"b":{"tcp":")") + kPacked +
                                R"("},"a":{"TCP":")" + kPacked + R"(","tcp-multi":")" + kPacked +
                                R"("}}},{"time":2},{"time":3,"connections":{"eth0":{"udp":")" +
                                kPacked + "\"}}}]";
  const std::vector<Delivery> deliveries = Historic(snapshots, 3);
  // Fatal, because deliveries[2] is read further down.
  ASSERT_EQ(deliveries.size(), 3u);
  std::vector<std::string> seen;
  for (const Delivery& d : deliveries) {
    // Each record is reduced to one line such as "3: eth0/udp", so a wrong order or a missing
    // connection is readable in the failure message.
    const Json::Value record = ParseJson(d.json);
    std::string line = record["time"].asString() + ":";
    for (const Json::Value& c : record["connections"]) {
      line += " " + c["adapterID"].asString() + "/" + c["protocol"].asString();
    }
    seen.push_back(line);
  }
  // Adapters and transports in byte order; "TCP" is not a transport name and reads as auto. A
  // snapshot without connections is delivered empty, its time included.
  EXPECT_EQ(seen, (std::vector<std::string>{"1: a/auto a/tcp-multi b/tcp", "0:", "3: eth0/udp"}));
  // The summary lines leave out the unpacked numbers, so one record is also compared in full.
  EXPECT_EQ(deliveries[2].json,
            std::string(R"({"connections":[)") + kPackedJson + R"(],"time":3})");
}

// Four candidates, one of them valid: "a"/"tcp" is one digit short at 57, "a"/"udp" has the right
// length but holds letters that are not hex, "b"/"udp" is a number, and "c"/"tcp" is good. The
// good one comes last, which shows that a bad entry does not end the reading of the snapshot.
TEST_F(StatsCallsTest, HistoricRecordsThatAreNotPackedTextsAreSkipped) {
  const std::string good = kPacked;
  std::string not_hex = good;
  // Replaces 16 characters with 16, so the length stays at 58 and the digits alone can be the
  // reason for skipping it.
  not_hex.replace(2, 16, "zzzzzzzzzzzzzzzz");
  const std::string snapshot = R"([{"time":4,"connections":{"a":{"tcp":")" + good.substr(0, 57) +
                               R"(","udp":")" + not_hex + R"("},"b":{"udp":5},"c":{"tcp":")" +
                               good + "\"}}}]";
  const std::vector<Delivery> deliveries = Historic(snapshot, 1);
  ASSERT_EQ(deliveries.size(), 1u);
  const Json::Value record = ParseJson(deliveries[0].json);
  ASSERT_EQ(record["connections"].size(), 1u);
  EXPECT_EQ(record["connections"][0]["adapterID"], "c");
}

TEST_F(StatsCallsTest, AHistoricSnapshotKeepsAtMost275Connections) {
  std::string connections;
  for (int i = 0; i < 300; ++i) {
    // Starting at 1000 gives the 300 adapters distinct names of equal width, a1000 to a1299. Each
    // holds one valid connection, so the 25 missing from the record were dropped by the limit and
    // not as bad data.
    connections += std::string(i ? "," : "") + "\"a" + std::to_string(1000 + i) + R"(":{"udp":")" +
                   kPacked + "\"}";
  }
  const std::vector<Delivery> deliveries =
      Historic(R"([{"time":5,"connections":{)" + connections + "}}]", 1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(ParseJson(deliveries[0].json)["connections"].size(), 275u);
}

TEST_F(StatsCallsTest, AnEmptyOrMalformedHistoryCompletesWithAnEmptyRecord) {
  // An empty list and three values that are not lists. Each must still give one delivery without
  // an error, so that a caller waiting for the history is not left without an answer.
  for (const char* payload : {"[]", "{}", "null", "7"}) {
    SCOPED_TRACE(payload);
    const std::vector<Delivery> deliveries = Historic(payload, 1);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_FALSE(deliveries[0].head.error);
    EXPECT_EQ(deliveries[0].json, R"({"connections":[],"time":0})");
  }
}

// The engine keeps its history by wall-clock time, so the request counts from the epoch.
TEST_F(StatsCallsTest, HistoricRequestCountsFiveMinutesBackOnTheWallClockAndNeverBelowZero) {
  struct Case {
    int64_t utc_ms;
    const char* payload;
  };
  // Five minutes are 300000 ms. The first clock value less that gives 1767225300000, the second
  // lands exactly on 0, and the third would give -299000 and is raised to 0.
  for (const Case& c : std::vector<Case>{{1767225600000, R"({"dataSince":1767225300000})"},
                                         {300000, R"({"dataSince":0})"},
                                         {1000, R"({"dataSince":0})"}}) {
    clock_.SetUTCMillis(c.utc_ms);
    const size_t before = engine_.Requests().size();
    Sink sink;
    const BrevantoSDK_BaseResult head =
        SDK_CALL(ConnectionStatsResult, getHistoricConnectionStats(cb, x)).async(*client_, &sink);
    ASSERT_TRUE(engine_.WaitForRequests(before + 1, 3000));
    EXPECT_EQ(FramesFrom(before),
              std::vector<std::string>{Frame("request_historic_connection_stats", c.payload)});
    // No report is sent in this test, so the call is still registered here. The sink lives for one
    // pass of the loop and must not be reachable through the callback afterwards.
    client_->unregisterCallback(head.callbackId);
  }
}

TEST_F(StatsCallsTest, LiveStatisticsSubscriptionRefillsEveryEntry) {
  // With keep set, the callback stays registered after the first delivery, so one call receives
  // all three reports.
  Sink sink(/*keep=*/true);
  const BrevantoSDK_BaseResult head =
      SDK_CALL(ConnectionStatsResult, getConnectionStats(cb, x)).async(*client_, &sink);
  ASSERT_TRUE(engine_.WaitForRequestNamed("request_connection_stats", 3000));
  // Here "connections" is an object instead of a list. It is accepted, and the adapter ID comes
  // from "guid" and not from the key "x".
  engine_.SendText(Event("report_connection_stats",
                         R"({"time":1,"connections":{"x":{"guid":"en0","jtMs":3}}})"));
  engine_.SendText(Event("report_connection_stats", R"({"time":2,"connections":[{}]})"));
  engine_.SendText(Event("report_connection_stats", R"({"connections":[{}]})"));
  ASSERT_TRUE(sink.WaitFor(3));
  // Ends the subscription before the deliveries are read and before the local sink goes away.
  client_->unregisterCallback(head.callbackId);
  const std::vector<Delivery> deliveries = sink.deliveries();
  EXPECT_EQ(ParseJson(deliveries[0].json)["connections"][0]["adapterID"], "en0");
  // A later report without "guid" empties the entry that an earlier one filled.
  EXPECT_EQ(ParseJson(deliveries[1].json)["connections"][0]["adapterID"], "");
  EXPECT_EQ(ParseJson(deliveries[1].json)["connections"][0]["jitterMs"], -1);
  // Without "time" nothing is filled.
  EXPECT_EQ(deliveries[2].json, R"({"connections":[],"time":0})");
}

}  // namespace
}  // namespace brevanto_test
