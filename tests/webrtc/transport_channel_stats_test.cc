// The session id, the session report and its periods, the debug statistics and connection
// lists, the text statistics block and the channel's answers about its connections.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "webrtc/session_stats.h"
#include "support/log_capture.h"
#include "transport_channel_data_fixture.h"
#include "webrtc/transport_channel_fixture.h"

namespace brevanto {
namespace {

using brevanto_test::TransportChannelTest;
using ChannelStatsTest = TransportChannelTest;

// Returning a set makes the comparisons below exact in both directions, a missing key and an extra
// one both fail, while the order of the members doesn't matter.
std::set<std::string> KeysOf(const Json::Value& value) {
  std::set<std::string> keys;
  for (const std::string& name : value.getMemberNames()) keys.insert(name);
  return keys;
}

// rfind with position 0 can match only at the start of the line, so this is a prefix test. It lets
// a check name the fixed text of a line and ignore the live numbers after it.
bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.rfind(text, 0) == 0) return true;
  }
  return false;
}

// The id is 18 bytes written as 36 lower-case hex digits, so byte n starts at digit 2n: byte 0,
// two country bytes, six time bytes from digit 6, six device bytes from digit 18, then byte 15 at
// digit 30 and two last bytes.
TEST(ChannelSessionIdTest, FormatAndCheckBytes) {
  const double seconds = 283996800.25;
  const std::string id = BrevantoTransportChannel::MakeSessionId("00", seconds, "device-1");
  ASSERT_EQ(id.size(), 36u);
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  EXPECT_EQ(id.substr(0, 6), "003030") << "byte 0, then the country \"00\"";
  EXPECT_EQ(id.substr(30, 2), "00") << "byte 15";
  uint8_t raw[8];
  // Copying the double's memory gives its bytes in the order of the host, the same order the id is
  // expected to hold, so no byte order is written into the test.
  std::memcpy(raw, &seconds, sizeof(seconds));
  char expected_time[13];
  // Each call writes two digits and a terminator, and the next call overwrites that terminator.
  // Six bytes fill 12 characters and the last terminator takes the thirteenth.
  for (int i = 0; i < 6; ++i) std::snprintf(expected_time + 2 * i, 3, "%02x", raw[i]);
  EXPECT_EQ(id.substr(6, 12), expected_time) << "the raw bytes of the double";
  EXPECT_TRUE(BrevantoTransportChannel::SessionIdChecks(id));

  EXPECT_EQ(BrevantoTransportChannel::MakeSessionId("00", seconds, "device-1"), id) << "deterministic";
  const std::string other = BrevantoTransportChannel::MakeSessionId("00", seconds, "device-2");
  // Only the device differs between the two calls, so a difference in digits 18 to 29 must come
  // from it.
  EXPECT_NE(other.substr(18, 12), id.substr(18, 12)) << "the device digest";
  // The country goes in as its character codes: 'U' is 0x55 and 'S' is 0x53, hence 5553 from digit
  // 2 on.
  EXPECT_EQ(BrevantoTransportChannel::MakeSessionId("US", seconds, "d").substr(2, 4), "5553");

  struct Case {
    const char* what;
    std::string text;
  };
  std::string tampered = id;
  // Digit 20 lies in the device bytes. The replacement always differs from the old digit and is
  // still valid hex, so only the check over the contents can reject it.
  tampered[20] = tampered[20] == '0' ? '1' : '0';
  std::string upper = id;
  // Subtracting 32 turns a lower-case letter into its capital. If the last digit is 0 to 9 it has
  // no capital and the copy stays equal to the id.
  upper[35] = upper[35] >= 'a' ? static_cast<char>(upper[35] - 32) : upper[35];
  std::string nonzero15 = id;
  // Digit 31 is the low half of byte 15, so the byte becomes 0x01.
  nonzero15[31] = '1';
  const Case bad[] = {{"a changed digit", tampered},
                      {"short", id.substr(0, 34)},
                      {"not hex", std::string(36, 'g')},
                      {"byte 15 not 0", nonzero15}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(BrevantoTransportChannel::SessionIdChecks(c.text));
  }
  // The upper-case case counts only when the copy really differs. An unchanged copy is a valid id
  // and would pass the check.
  if (upper != id) {
    EXPECT_FALSE(BrevantoTransportChannel::SessionIdChecks(upper));
  }
}

TEST_F(ChannelStatsTest, TheChannelsSessionIdPassesItsChecks) {
  channel_.SetDeviceUuid("3b6f1f0e-0000-4000-8000-000000000001");
  channel_.UpdateConnectionUUID();
  const std::string id = channel_.GetConnectionUUID();
  EXPECT_TRUE(BrevantoTransportChannel::SessionIdChecks(id)) << id;
  // The test sets no country, and the id then carries the codes of "00", the same prefix as in the
  // format test.
  EXPECT_EQ(id.substr(0, 6), "003030");
}

// A report is the difference between the running totals and the baseline left by the report before
// it, so taking one also starts the next period. Calling it twice does not give the same numbers.
TEST_F(ChannelStatsTest, EachReportCarriesTheTrafficSinceThePreviousOne) {
  EXPECT_TRUE(channel_.GetTunnelReportStats().isNull()) << "no period before connect";
  channel_.Connect();
  // The counters are written directly into the channel's own statistics object, which stands in
  // for real traffic. The pointer is good for this session only, since a reset makes a new object.
  std::shared_ptr<SessionStats> stats = channel_.GetSessionStatsObject();
  stats->bytes_sent_ = 1000;
  stats->packets_sent_ = 10;
  stats->failovers_ = 2;
  stats->streaming_.total_streams = 3;
  Advance(5000);

  const Json::Value first = channel_.GetTunnelReportStats();
  ASSERT_TRUE(first.isObject());
  const std::set<std::string> keys = {
      "type", "timestamp", "sessionUUID", "durationSeconds", "bondingMode", "streamMode", "numFailovers",
      "bytesReceived", "bytesSent", "sentPackets", "recvPackets", "maxDownload", "maxUpload", "connectTime",
      "server", "serverIsPrivate", "retransPackets", "redundPackets", "totalStreams", "streamFailoverSaves",
      "streamSpeedSaves", "streamRedundantSaves", "streamUniqueSaves", "streamSeconds", "streamBytesReceived",
      "streamBytesSent", "streamRecvBps", "streamSentBps"};
  // The whole key set is compared, so a field added to the report has to be added here too.
  EXPECT_EQ(KeysOf(first), keys);
  EXPECT_EQ(first["type"].asString(), "Tunnel");
  EXPECT_EQ(first["bytesSent"].asUInt64(), 1000u);
  EXPECT_EQ(first["sentPackets"].asUInt64(), 10u);
  EXPECT_EQ(first["numFailovers"].asUInt64(), 2u);
  EXPECT_EQ(first["totalStreams"].asUInt64(), 3u);
  EXPECT_GE(first["durationSeconds"].asInt64(), 5);
  // The stream rates are divided by the stream seconds, which are 0 here, and the report must give
  // 0 for that case.
  EXPECT_EQ(first["streamRecvBps"].asUInt64(), 0u) << "no stream seconds";
  EXPECT_EQ(first["sessionUUID"].asString(), channel_.GetConnectionUUID());
  EXPECT_EQ(first["bondingMode"].asString(), "Speed");
  EXPECT_EQ(first["streamMode"].asString(), "None");

  stats->bytes_sent_ = 1500;
  // The first report left a baseline of 10 packets. With the total now 4 the unsigned difference
  // would wrap to a huge number, so the report gives 0. The bytes show the normal case: 1500 -
  // 1000 = 500.
  stats->packets_sent_ = 4;  // below its baseline
  Advance(2000);
  const Json::Value second = channel_.GetTunnelReportStats();
  EXPECT_EQ(second["bytesSent"].asUInt64(), 500u);
  EXPECT_EQ(second["sentPackets"].asUInt64(), 0u);
  // The total is still 2, but those failovers were in the first report and must not be reported
  // twice.
  EXPECT_EQ(second["numFailovers"].asUInt64(), 0u);
  EXPECT_EQ(second["durationSeconds"].asInt64(), 2);

  // A change of chooser shows in the next report without a reconnect, and the stream mode is no
  // longer None once the chooser is the streaming one.
  channel_.UpdateConnectionChooserType(CHOOSER_STREAMING);
  const Json::Value streaming = channel_.GetTunnelReportStats();
  EXPECT_EQ(streaming["bondingMode"].asString(), "Streaming");
  EXPECT_EQ(streaming["streamMode"].asString(), "Speed");

  channel_.Reset();
  EXPECT_TRUE(channel_.GetTunnelReportStats().isNull()) << "after Reset";
  // Opens a period on a channel that is not connected. Its one report closes it, where a report on
  // a connected channel opens the next period.
  channel_.StartTunnelStatsSession();
  const Json::Value closing = channel_.GetTunnelReportStats();
  ASSERT_TRUE(closing.isObject()) << "a period opened after Reset reports once";
  EXPECT_EQ(closing["bondingMode"].asString(), "Unknown");
  EXPECT_EQ(closing["streamMode"].asString(), "None");
  EXPECT_TRUE(channel_.GetTunnelReportStats().isNull()) << "and is then closed";
}

// The channel is connected but has no connection, so the lists must still have their full shape,
// with zero counts and an empty but present array.
TEST_F(ChannelStatsTest, DebugStatisticsUsableCountsAndTheTextBlock) {
  channel_.Connect();
  Json::Value debug;
  channel_.GetDebugStatisticsJson(debug);
  EXPECT_EQ(KeysOf(debug), (std::set<std::string>{"time", "timestamp", "version", "tunnel", "connections"}));
  EXPECT_EQ(KeysOf(debug["tunnel"]),
            (std::set<std::string>{"connect_time", "server", "server_is_private", "num_conns", "protocol_pref",
                                   "overflow_threshold", "sent_packets", "recv_packets", "recv_bytes", "sent_bytes",
                                   "recv_mbps", "send_mbps", "recv_queue", "recv_wait", "inflight_queue",
                                   "retrans_packets", "retrans_requests", "successful_retrans",
                                   "pending_retrans_requests", "redund_packets", "num_failovers", "cp_detect",
                                   "cp_success"}));
  EXPECT_EQ(debug["tunnel"]["protocol_pref"].asString(), channel_.prefer_tcp_connections() ? "TCP" : "UDP");
  EXPECT_TRUE(debug["connections"].isArray());

  Json::Value usable;
  channel_.GetConnectionUsableJson(usable);
  EXPECT_EQ(KeysOf(usable), (std::set<std::string>{"networks", "udp", "tcp", "https"}));
  EXPECT_EQ(usable["networks"].asUInt(), 0u);

  const std::vector<std::string> lines = channel_.TunnelStatsLines();
  // Each entry ends where a value begins that depends on the run, such as the time or the
  // hardware. Entries with their number written out also check that the counter starts at 0.
  const char* fixed[] = {"----------Tunnel Statistics ( Now: ",
                         "Server: ",
                         "Number of connections: 0, chooser: ",
                         "Write connection: NULL, Preferred Protocol: ",
                         "Low latency connection: NULL",
                         "Messaging connection: NULL",
                         "Overflow threshold: 30 Mbps, Bypass: 0",
                         "Packets Sent: 0, Packets Recv: 0",
                         "Down Total: 0MB, Up Total: 0MB",
                         "Down Usage: 0.00 Mbps, Up Usage: 0.00 Mbps",
                         "Recv queue: 0, min = ",
                         "Inflight queue: 0, min = ",
                         "Encryption: 0, HW Support: ",
                         "Connection Failovers: 0",
                         "Num retrans requests: 0, Successful retrans: 0, Bytes retrans: 0",
                         "Seq ack sent: 0, seq ack recv: 0, Posted Messages: ",
                         "-----------Active Connections-----------"};
  for (const char* text : fixed) EXPECT_TRUE(HasLineStartingWith(lines, text)) << text;
  // These two parts are left out of the block entirely when there is nothing to show, and are not
  // printed with zeros.
  EXPECT_FALSE(HasLineStartingWith(lines, "Avg Queue Time: ")) << "no packet received";
  EXPECT_FALSE(HasLineStartingWith(lines, "-----------Dormant Connections-----------"));

  // The capture starts after the direct call above, so a block found in it was written by the
  // channel's own timer. 1100 ms is enough for one round of the once-a-second message.
  brevanto_test::LogCapture log(rtc::LS_INFO);
  Advance(1100);
  EXPECT_TRUE(log.Contains("----------Tunnel Statistics ( Now: ")) << "message 7 writes the block";
}

// With nothing to measure each question has a neutral answer and none may fail on the empty list.
TEST_F(ChannelStatsTest, AnswersWithoutConnections) {
  EXPECT_EQ(channel_.GetMaximumLoss(), 0.0);
  EXPECT_EQ(channel_.GetFastestConnEstimate(), 0.0);
  EXPECT_FALSE(channel_.PrimaryHighLatency());
  EXPECT_FALSE(channel_.isBondingSavingConnection(0.0));
  EXPECT_EQ(channel_.GetNumberUnderutilizedIncomingConnections(), 0u);
  // The largest 32-bit value stands for no limit. A 0 here would read as a window that is already
  // full.
  EXPECT_EQ(channel_.GetTotalInflightLimit(), 0xFFFFFFFFu);
  EXPECT_FALSE(channel_.SessionStatsEnabled());
  channel_.StartStatSession("proxy", "srv-1");
  EXPECT_TRUE(channel_.SessionStatsEnabled());
  EXPECT_EQ(channel_.GetSessionStatsObject()->server(), "srv-1");
  channel_.Reset();
  EXPECT_FALSE(channel_.SessionStatsEnabled());
}

TEST_F(ChannelStatsTest, TheSessionReportShowsTheStreamingCountersOfTheCurrentSession) {
  // The report is fetched anew on each call, so the second check sees the object that is current
  // after the reset and not an earlier copy.
  const auto streams = [&] { return channel_.GetSessionStats({0})["0"]["streaming"]["total_streams"].asUInt64(); };
  channel_.StartStatSession("vpn", "srv-1");
  channel_.UpdateStreamingStats(OverallStreamingStats{1, 2, 3, 4, 5});
  EXPECT_EQ(channel_.session_stats().streaming(), (OverallStreamingStats{1, 2, 3, 4, 5}));
  // total_streams is the fourth value of the structure, so 4 also shows that the fields were not
  // shifted on their way into the report.
  EXPECT_EQ(streams(), 4u);
  channel_.Reset();
  EXPECT_EQ(streams(), 0u) << "a reset starts a new statistics object";
}

using ChannelStatsPairTest = ChannelDataFixture;

TEST_F(ChannelStatsPairTest, ListsOverRealConnections) {
  ChannelLoopbackPair pair(thread_, clock_, 2);
  ASSERT_TRUE(ConnectDataPair(pair, 2)) << "no loopback pair";
  Json::Value list;
  pair.client.GetTunnelConnectionsJson(list);
  EXPECT_EQ(list.size(), 2u);
  Json::Value usable;
  pair.client.GetConnectionUsableJson(usable);
  EXPECT_EQ(usable["networks"].asUInt(), 2u);
  EXPECT_EQ(usable["udp"].asUInt(), 2u);
  EXPECT_EQ(usable["tcp"].asUInt(), 0u);
  Json::Value debug;
  pair.client.GetDebugStatisticsJson(debug);
  // The debug list follows the write connections, not all connections, so the expected size is
  // read from the channel.
  EXPECT_EQ(debug["connections"].size(), pair.client.write_connections().size());
  const std::vector<std::string> lines = pair.client.TunnelStatsLines();
  EXPECT_TRUE(HasLineStartingWith(lines, "ID: "));
  EXPECT_FALSE(pair.client.isBondingSavingConnection(0.0)) << "no send bandwidth detected yet";
  Json::Value speed(Json::objectValue);
  pair.client.EnrichSpeedtestResults(speed);
  EXPECT_EQ(speed["num_connections"].asUInt64(), pair.client.write_connections().size());
  EXPECT_EQ(speed["guid"].asString(), "");
}

// The overflow marks are worked out while the list is built, from the threshold set at that
// moment, so one pair serves both rows.
TEST_F(ChannelStatsPairTest, SecondaryConnectionsAreMarkedWhenAPrimaryReachesTheOverflowThreshold) {
  ChannelLoopbackPair pair(thread_, clock_, 2);
  ASSERT_TRUE(ConnectDataPair(pair, 2)) << "no loopback pair";
  pair.client.NetworkPriorityChange("lo-b", PRIORITY_SECONDARY);
  struct Case {
    double threshold;
    bool marked;
  };
  // A threshold of 0 is reached by a primary even without traffic, and 4000000 is far beyond what
  // the primary can reach here.
  for (const Case& c : {Case{0.0, true}, Case{4000000.0, false}}) {
    SCOPED_TRACE(c.threshold);
    pair.client.setOverflowThreshold(c.threshold);
    Json::Value list;
    pair.client.GetTunnelConnectionsJson(list);
    ASSERT_EQ(list.size(), 2u);
    int secondary = 0;
    for (const Json::Value& one : list) {
      const bool is_secondary = one["priority"].asInt() == 1;
      secondary += is_secondary ? 1 : 0;
      // A mark needs both a secondary connection and a reached threshold, so the primary entry
      // must stay without the members in either row.
      EXPECT_EQ(one.isMember("overflowFilterDown"), is_secondary && c.marked);
      EXPECT_EQ(one.isMember("overflowFilterUp"), is_secondary && c.marked);
    }
    // Counting the secondaries keeps the loop from passing emptily: if the priority change had not
    // taken effect, the marks would never have been checked.
    EXPECT_EQ(secondary, 1);
  }
}

}  // namespace
}  // namespace brevanto
