// Live connection statistics and the historic samples with their fixed-layout texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/client_payload.h"
#include "clientsdk/records/connection_stats.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {
namespace {

using brevanto_test::ClientPayload;

const WebsocketMessageHandler& StatsHandler() { return WebsocketMessageHandler::sharedInstance(); }

std::optional<std::vector<ConnectionStats>> ParseLive(const std::string& payload) {
  return StatsHandler().parseConnectionStats(ClientPayload(payload));
}

std::optional<std::vector<ConnectionStatsGroup>> ParseHistoric(const Json::Value& payload) {
  return StatsHandler().parseConnectionStatsGroup(payload);
}

// {"data": [{"time": 1700000000000, "connections": {"a1": {"udp": text}}}]}
Json::Value HistoricPayload(const std::string& text) {
  Json::Value sample(Json::objectValue);
  sample["time"] = Json::Int64(1700000000000);
  sample["connections"]["a1"]["udp"] = text;
  Json::Value payload(Json::objectValue);
  payload["data"].append(sample);
  return payload;
}

// The record of a one-sample payload; the default record when there is not exactly one.
ConnectionStats ParseOneSample(const std::string& text) {
  const std::optional<std::vector<ConnectionStatsGroup>> groups = ParseHistoric(HistoricPayload(text));
  if (!groups || groups->size() != 1) {
    ADD_FAILURE() << text;
    return ConnectionStats{};
  }
  EXPECT_EQ(groups->front().time, 1700000000000);
  return groups->front().connections;
}

// A full sample text with every field set and hexadecimal digits of both cases: connected,
// awake, send rate 0xaB, in flight 0x1c, window 0x2D, latency 0x3e, losses 0x19 and 0x0F,
// receive rate 0xaA.
const std::string kFullSample =
    std::string("10") + "00000000000000aB" + "0000001c" + "0000002D" + "003e" + "19" + "0F" + "00000000000000aA";

TEST(ClientConnectionStatsTest, LiveList) {
  EXPECT_EQ(ParseLive("{}"), std::nullopt);
  EXPECT_EQ(ParseLive(R"({"other": []})"), std::nullopt);
  EXPECT_EQ(ParseLive("[]"), std::nullopt);
  EXPECT_EQ(ParseLive(R"({"connections": 5})"), std::vector<ConnectionStats>{});
  EXPECT_EQ(ParseLive(R"({"connections": null})"), std::vector<ConnectionStats>{});
  EXPECT_EQ(ParseLive(R"({"connections": [{}, 5]})"), std::vector<ConnectionStats>{});
  EXPECT_EQ(ParseLive(R"({"connections": []})"), std::vector<ConnectionStats>{});

  const std::optional<std::vector<ConnectionStats>> one = ParseLive(R"({"connections": [{}]})");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front(), ConnectionStats{});
  EXPECT_TRUE(one->front().connected);
  EXPECT_EQ(one->front().jitterMs, -1);
  EXPECT_EQ(one->front().adapterID, "");
}

TEST(ClientConnectionStatsTest, LiveMembers) {
  const std::optional<std::vector<ConnectionStats>> full = ParseLive(R"({"connections": [{
      "cnnct": false, "guid": "g-1", "bInF": 1500, "bInFL": 64000, "ltMs": 35, "localIp": "192.168.1.20",
      "lsR": 0.25, "lsS": 0.5, "privateIp": "10.8.0.2", "protocol": "udp", "numConns": 3,
      "remoteIp": "203.0.113.9", "zzz": true, "totBps": 9000, "key": "k-1", "sndBps": 4000, "rcvBps": 5000,
      "sndEstMbps": 20.5, "rcvEstMbps": 80, "jtms": 4, "mos": 4, "sndBytes": 18446744073709551615,
      "rcvBytes": 9007199254740993, "bondFilter": true, "slowConn": true, "poorConn": true, "adapterID": "x"}]})");
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->size(), 1u);
  const ConnectionStats expected{"",
                                 false,
                                 "g-1",
                                 1500,
                                 64000,
                                 35,
                                 "192.168.1.20",
                                 0.25,
                                 0.5,
                                 "10.8.0.2",
                                 "udp",
                                 3,
                                 "203.0.113.9",
                                 true,
                                 9000,
                                 "k-1",
                                 4000,
                                 5000,
                                 20.5,
                                 80,
                                 4,
                                 4,
                                 18446744073709551615u,
                                 9007199254740993u,
                                 true,
                                 true,
                                 true};
  EXPECT_EQ(full->front(), expected);

  struct Case {
    const char* member;
    int32_t sockets;
  };
  const std::vector<Case> sockets = {
      {R"("numConns": 4294967296)", 0},
      {R"("numConns": 2147483648)", 0},
      {R"("numConns": -2147483648)", -2147483648},
      {R"("numConns": 2147483647)", 2147483647},
      {R"("numConns": 1.5)", 0},
      {R"("numConns": "3")", 0},
  };
  for (const Case& c : sockets) {
    const std::optional<std::vector<ConnectionStats>> list =
        ParseLive(std::string(R"({"connections": [{)") + c.member + "}]}");
    ASSERT_TRUE(list && list->size() == 1) << c.member;
    EXPECT_EQ(list->front().numberOfSockets, c.sockets) << c.member;
  }

  const std::optional<std::vector<ConnectionStats>> partial =
      ParseLive(R"({"connections": [{"cnnct": false, "zzz": true, "numConns": 3, "lsR": 0.25, "sndBytes": -1}]})");
  ASSERT_TRUE(partial && partial->size() == 1);
  EXPECT_FALSE(partial->front().connected);
  EXPECT_TRUE(partial->front().sleeping);
  EXPECT_EQ(partial->front().numberOfSockets, 3);
  EXPECT_EQ(partial->front().lossReceive, 0.25);
  EXPECT_EQ(partial->front().sendBytes, 0u);

  // Equality is by value: a NaN never equals itself.
  ConnectionStats nan;
  nan.lossSend = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(nan == nan);
}

TEST(ClientConnectionStatsTest, HexToDecimal) {
  struct Case {
    const char* hex;
    int64_t value;
  };
  const std::vector<Case> cases = {
      {"ff", 255},
      {"FF", 255},
      {"fF", 255},
      {"-10", -16},
      {"+a", 10},
      {"0", 0},
      {"-0", 0},
      {"000000000000000000000001", 1},
      {"7fffffffffffffff", std::numeric_limits<int64_t>::max()},
      {"8000000000000000", 0},
      {"-8000000000000000", std::numeric_limits<int64_t>::min()},
      {"-8000000000000001", 0},
      {"ffffffffffffffff", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"0x10", 0},
      {"12g", 0},
      {" 12", 0},
      {"12 ", 0},
      {"+-1", 0},
      {"--1", 0},
      {"++1", 0},
      {"1-", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(WebsocketMessageHandler::translatesHexToDecimal(c.hex), c.value) << c.hex;
}

TEST(ClientConnectionStatsTest, HistoricListLevel) {
  struct Case {
    const char* payload;
    std::optional<size_t> groups;
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {R"({"data": []})", std::nullopt},
      {R"({"data": [1]})", std::nullopt},
      {R"({"data": [{"time": 5}, 1]})", std::nullopt},
      {R"({"data": {"time": 5}})", std::nullopt},
      {R"({"data": [{"time": 5}]})", 0},
      {R"({"data": [{}]})", 0},
      {R"({"data": [{"time": 5, "connections": {}}]})", 0},
      // One member that is not an object spoils the whole sample.
      {R"({"data": [{"time": 5, "connections": {"a1": {"udp": "11"}, "a2": 5}}]})", 0},
      {R"({"data": [{"time": 5, "connections": [{"udp": "11"}]}]})", 0},
      // A transport that is not text is skipped alone.
      {R"({"data": [{"time": 5, "connections": {"a1": {"udp": 5, "tcp": "11"}}}]})", 1},
      {R"({"data": [{"time": 5, "connections": {"a1": {"udp": "\u00ff"}}}]})", 1},
      // A time that is not a number drops every record of its sample.
      {R"({"data": [{"time": "1700000000000", "connections": {"a1": {"udp": "11", "tcp": "11"}}}]})", 0},
      {R"({"data": [{"time": null, "connections": {"a1": {"udp": "11"}}}]})", 0},
      {R"({"data": [{"connections": {"a1": {"udp": "11"}}}]})", 0},
      {R"({"data": [{"time": 1, "connections": {"a1": {"udp": "11", "tcp": "01"}, "a2": {"udp": ""}}},
                    {"time": 2, "connections": {"a2": {"tcp": "00"}}}]})",
       4},
  };
  for (const Case& c : cases) {
    const std::optional<std::vector<ConnectionStatsGroup>> groups = ParseHistoric(ClientPayload(c.payload));
    EXPECT_EQ(groups ? std::optional<size_t>(groups->size()) : std::nullopt, c.groups) << c.payload;
  }
}

TEST(ClientConnectionStatsTest, HistoricSample) {
  const std::optional<std::vector<ConnectionStatsGroup>> groups =
      ParseHistoric(HistoricPayload("10" + std::string(56, '0')));
  ASSERT_TRUE(groups && groups->size() == 1);
  ConnectionStats expected;
  expected.adapterID = "a1";
  expected.protocolUsed = "udp";
  EXPECT_EQ(groups->front(), (ConnectionStatsGroup{1700000000000, expected}));

  const ConnectionStats full = ParseOneSample(kFullSample);
  expected.sendBps = 0xab;
  expected.inFlight = 0x1c;
  expected.inFlightWindow = 0x2d;
  expected.latencyMs = 0x3e;
  expected.lossReceive = 0.25;
  expected.lossSend = 0.15;
  expected.receiveBps = 0xaa;
  expected.totalBps = 0xab + 0xaa;
  EXPECT_EQ(full, expected);

  // The two digits: asleep counts as connected, whatever the first one says.
  struct Case {
    const char* digits;
    bool connected;
    bool sleeping;
  };
  const std::vector<Case> digits = {
      {"10", true, false},  {"01", true, true},   {"00", false, false}, {"11", true, true}, {"90", true, false},
      {"x0", false, false}, {"0x", false, false}, {"1", true, false},   {"", false, false}, {"-1", true, true},
  };
  for (const Case& c : digits) {
    const ConnectionStats stats = ParseOneSample(c.digits);
    EXPECT_EQ(stats.connected, c.connected) << c.digits;
    EXPECT_EQ(stats.sleeping, c.sleeping) << c.digits;
    EXPECT_EQ(stats.sendBps, 0) << c.digits;
    EXPECT_EQ(stats.jitterMs, -1) << c.digits;
  }

  // Rates that add up past the signed range stop at its top.
  const std::string fast = "10" + std::string("7fffffffffffffff") + std::string(24, '0') + "00000000000000ff";
  const ConnectionStats saturated = ParseOneSample(fast);
  EXPECT_EQ(saturated.sendBps, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(saturated.receiveBps, 0xff);
  EXPECT_EQ(saturated.totalBps, std::numeric_limits<int64_t>::max());
  // A 16-digit rate beyond the signed range is 0.
  EXPECT_EQ(ParseOneSample("10" + std::string(16, 'f')).sendBps, 0);
}

TEST(ClientConnectionStatsTest, HistoricFieldsPresentExactlyWhenTheyFit) {
  struct Field {
    const char* name;
    size_t first;
    size_t end;  // last position + 1
    double full;
    double (*read)(const ConnectionStats&);
  };
  const std::vector<Field> fields = {
      {"sendBps", 2, 18, 0xab, [](const ConnectionStats& s) { return double(s.sendBps); }},
      {"inFlight", 18, 26, 0x1c, [](const ConnectionStats& s) { return double(s.inFlight); }},
      {"inFlightWindow", 26, 34, 0x2d, [](const ConnectionStats& s) { return double(s.inFlightWindow); }},
      {"latencyMs", 34, 38, 0x3e, [](const ConnectionStats& s) { return double(s.latencyMs); }},
      {"lossReceive", 38, 40, 0.25, [](const ConnectionStats& s) { return s.lossReceive; }},
      {"lossSend", 40, 42, 0.15, [](const ConnectionStats& s) { return s.lossSend; }},
      {"receiveBps", 42, 58, 0xaa, [](const ConnectionStats& s) { return double(s.receiveBps); }},
  };
  const std::string longer = kFullSample + "0123456789abcdefABCDEF";
  for (const size_t length : {0, 1, 2, 17, 18, 25, 26, 40, 41, 42, 57, 58, 80}) {
    const ConnectionStats stats = ParseOneSample(longer.substr(0, length));
    for (const Field& field : fields) {
      EXPECT_EQ(field.read(stats), length >= field.end ? field.full : 0.0) << field.name << " at length " << length;
    }
    EXPECT_EQ(stats.totalBps, stats.sendBps + stats.receiveBps) << length;
    EXPECT_EQ(stats.connected, length >= 1) << length;
    EXPECT_FALSE(stats.sleeping) << length;
  }

  // A field holding any character but a hexadecimal digit, a sign included, is 0; the fields
  // beside it keep their values, also after a character of several bytes, which takes one
  // place.
  const std::vector<std::string> spoilers = {
      "g", " ", "-", "+", "x", std::string(1, '\0'), "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (const std::string& spoiler : spoilers) {
    for (const Field& field : fields) {
      for (const size_t position : {field.first, field.end - 1}) {
        std::string text = kFullSample;
        text.replace(position, 1, spoiler);
        const ConnectionStats stats = ParseOneSample(text);
        for (const Field& other : fields) {
          EXPECT_EQ(other.read(stats), &other == &field ? 0.0 : other.full)
              << other.name << " with " << testing::PrintToString(spoiler) << " at " << position;
        }
      }
    }
  }

  // Text that is not UTF-8 is no sample, and names that are not UTF-8 name nothing.
  Json::Value broken = HistoricPayload(kFullSample + "\xff");
  broken["data"][0]["connections"]["\xff"]["udp"] = kFullSample;
  broken["data"][0]["connections"]["a2"]["\xc3"] = kFullSample;
  EXPECT_EQ(ParseHistoric(broken), std::vector<ConnectionStatsGroup>{});
}

TEST(ClientConnectionStatsTest, HistoricTimes) {
  struct Case {
    Json::Value time;
    std::optional<int64_t> kept;
  };
  const std::vector<Case> cases = {
      {Json::Value(Json::Int64(1700000000000)), 1700000000000},
      {Json::Value(1700000000000.75), 1700000000000},
      {Json::Value(-1.5), -1},
      {Json::Value(Json::Int64(std::numeric_limits<int64_t>::max())), std::numeric_limits<int64_t>::max()},
      {Json::Value(Json::Int64(std::numeric_limits<int64_t>::min())), std::numeric_limits<int64_t>::min()},
      {Json::Value(-9223372036854775808.0), std::numeric_limits<int64_t>::min()},
      {Json::Value(9223372036854775808.0), std::nullopt},
      {Json::Value(Json::UInt64(9223372036854775808ull)), std::nullopt},
      {Json::Value(-9223372036854777856.0), std::nullopt},
      {Json::Value(1e300), std::nullopt},
      {Json::Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {Json::Value(-std::numeric_limits<double>::infinity()), std::nullopt},
      {Json::Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {Json::Value(true), std::nullopt},
      {Json::Value("5"), std::nullopt},
  };
  for (const Case& c : cases) {
    Json::Value payload = HistoricPayload("11");
    payload["data"][0]["time"] = c.time;
    const std::optional<std::vector<ConnectionStatsGroup>> groups = ParseHistoric(payload);
    ASSERT_TRUE(groups.has_value()) << c.time;
    ASSERT_EQ(groups->size(), c.kept ? 1u : 0u) << c.time;
    EXPECT_EQ(groups->empty() ? std::nullopt : std::optional<int64_t>(groups->front().time), c.kept) << c.time;
  }
}

}  // namespace
}  // namespace brevanto::client
