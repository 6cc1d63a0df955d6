// The streaming report's decoder and the keyed forms of its records.

#include <gtest/gtest.h>
#include <json/writer.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "clientsdk/client_payload.h"
#include "clientsdk/records/streaming_stats.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {
namespace {

using brevanto_test::ClientPayload;

// Feeds JSON text through the two decoders for stream records and compares whole records. The
// report decoder and StreamStats::fromJson are lenient: a missing or ill-typed member keeps its
// default and the rest is still read. The keyed pair, encodeKeyed and decodeKeyed, is strict: it
// uses the field names as keys, needs every member, and on failure returns false with an error
// that names the kind and the place. FullStream supplies the non-default record that both halves
// of the tests share.
StreamingStats ParseStreaming(const char* payload) {
  return WebsocketMessageHandler::sharedInstance().parseStreamingStats(ClientPayload(payload));
}

// A stream whose every field differs from the default.
StreamStats FullStream() {
  StreamStats stream;
  stream.active = true;
  stream.duration = 3600;
  // The largest 64-bit value does not fit a signed integer or a double, so a decoder that goes
  // through either of them would return another id.
  stream.id = std::numeric_limits<uint64_t>::max();
  stream.startTime = 1700000000;
  stream.uploadSpeed = 1.25;
  stream.downloadSpeed = 8.5;
  stream.averageUploadSpeed = 0.75;
  stream.averageDownloadSpeed = 6.0;
  stream.groupID = 9007199254740993ull;  // 2^53 + 1: not exact as a double
  stream.name = "Video call — Zürich";
  stream.redundantSaves = 1;
  stream.speedSaves = 2;
  stream.failoverSaves = 3;
  stream.health = StreamHealth::poor;
  stream.remoteIp = "2001:db8::1";
  stream.remotePort = 65535;
  stream.streamProtocol = "udp";
  stream.hostname = "media.example.test";
  stream.userPriority = true;
  stream.retransmitRate = 0.02;
  // The default is -1.0, so a decoder that skipped this member would leave a visible difference.
  stream.rtt = 48.5;
  return stream;
}

TEST(ClientStreamingStatsTest, ReportLevel) {
  const StreamingStats empty = ParseStreaming("{}");
  EXPECT_EQ(empty, StreamingStats{});
  EXPECT_EQ(empty.bondingMode, BondingMode::speed);
  EXPECT_TRUE(empty.streams.empty());
  EXPECT_FALSE(empty.badLoss || empty.badLatency || empty.badMemory || empty.badCPU);

  struct Case {
    const char* payload;
    BondingMode mode;
  };
  // An absent key and an unknown value give different modes. Without the key the default, speed,
  // stays; once the key is there, whatever is not a known code becomes streaming, including a
  // lower-case code, a number, null or an array. Key names are case-sensitive, so "Bonding_mode"
  // counts as absent and the result is speed, not redundant.
  const std::vector<Case> modes = {
      {R"({"bonding_mode": "SP"})", BondingMode::speed},        {R"({"bonding_mode": "RD"})", BondingMode::redundant},
      {R"({"bonding_mode": "STR"})", BondingMode::streaming},   {R"({"bonding_mode": "sp"})", BondingMode::streaming},
      {R"({"bonding_mode": "speed"})", BondingMode::streaming}, {R"({"bonding_mode": ""})", BondingMode::streaming},
      {R"({"bonding_mode": 1})", BondingMode::streaming},       {R"({"bonding_mode": null})", BondingMode::streaming},
      {R"({"bonding_mode": ["SP"]})", BondingMode::streaming},  {R"({"Bonding_mode": "RD"})", BondingMode::speed},
  };
  for (const Case& c : modes) EXPECT_EQ(ParseStreaming(c.payload).bondingMode, c.mode) << c.payload;

  // The engine spells the processor flag "badCpu"; "badCPU" is not read.
  const StreamingStats flags =
      ParseStreaming(R"({"badLoss": true, "badLatency": true, "badMemory": true, "badCPU": true})");
  EXPECT_TRUE(flags.badLoss && flags.badLatency && flags.badMemory);
  EXPECT_FALSE(flags.badCPU);
  EXPECT_TRUE(ParseStreaming(R"({"badCpu": true})").badCPU);
  // Flags take JSON booleans alone; the number 1 is not read as true.
  EXPECT_FALSE(ParseStreaming(R"({"badCpu": 1})").badCPU);
}

TEST(ClientStreamingStatsTest, StreamsKeepObjectsInOrder) {
  // Elements that are not objects are dropped and leave no gap. Six elements go in and two records
  // come out, so the object at index 5 of the JSON array ends up at index 1.
  const StreamingStats mixed = ParseStreaming(R"({"streams": [{"id": 7}, 3, "x", null, [], {"name": "a"}]})");
  ASSERT_EQ(mixed.streams.size(), 2u);
  EXPECT_EQ(mixed.streams[0].id, 7u);
  EXPECT_EQ(mixed.streams[1].id, 0u);
  EXPECT_EQ(mixed.streams[1].name, "a");
  EXPECT_TRUE(ParseStreaming(R"({"streams": {"id": 7}})").streams.empty());
  EXPECT_TRUE(ParseStreaming(R"({"streams": "[{}]"})").streams.empty());
}

TEST(ClientStreamingStatsTest, StreamFields) {
  // These are the engine's keys, which do not follow one style: most are snake_case, "remoteIp" is
  // not, and "protocol" fills streamProtocol. The integer 6 must also be accepted for a field that
  // holds a double.
  const StreamStats full = StreamStats::fromJson(ClientPayload(R"({
      "active": true, "duration": 3600, "id": 18446744073709551615, "start_time": 1700000000,
      "upload_speed": 1.25, "download_speed": 8.5, "average_upload_speed": 0.75, "average_download_speed": 6,
      "group_id": 9007199254740993, "name": "Video call — Zürich", "redundant_saves": 1, "speed_saves": 2,
      "failover_saves": 3, "health": 1, "remoteIp": "2001:db8::1", "remote_port": 65535, "protocol": "udp",
      "hostname": "media.example.test", "user_priority": true, "retransmit_rate": 0.02, "rtt": 48.5})"));
  EXPECT_EQ(full, FullStream());

  const StreamStats empty = StreamStats::fromJson(ClientPayload("{}"));
  EXPECT_EQ(empty, StreamStats{});
  EXPECT_EQ(empty.rtt, -1.0);
  EXPECT_EQ(empty.health, StreamHealth::stopped);

  struct Case {
    const char* payload;
    StreamStats expected;
  };
  // Builds the expected record from one changed field. Comparing it as a whole also proves that
  // decoding that member left the other fields at their defaults.
  const auto with = [](auto field, auto value) {
    StreamStats stream;
    stream.*field = value;
    return stream;
  };
  // A number is judged by its value, not by how it is written: 2.0 is a valid health and 1e3 a
  // valid duration of 1000, while 2.5 is refused. Values out of range fall back to the default and
  // are not wrapped: 70000 cut to 16 bits would give port 4464, and 18446744073709551616 is one
  // more than a 64-bit duration can hold.
  const std::vector<Case> cases = {
      {R"({"rtt": 12.5})", with(&StreamStats::rtt, 12.5)},
      {R"({"rtt": 0})", with(&StreamStats::rtt, 0.0)},
      {R"({"rtt": "12.5"})", StreamStats{}},
      {R"({"health": 2})", with(&StreamStats::health, StreamHealth::good)},
      {R"({"health": 1})", with(&StreamStats::health, StreamHealth::poor)},
      {R"({"health": 2.0})", with(&StreamStats::health, StreamHealth::good)},
      {R"({"health": 0})", StreamStats{}},
      {R"({"health": 3})", StreamStats{}},
      {R"({"health": -1})", StreamStats{}},
      {R"({"health": "good"})", StreamStats{}},
      {R"({"remote_port": 443})", with(&StreamStats::remotePort, uint16_t{443})},
      {R"({"remote_port": 70000})", StreamStats{}},
      {R"({"remote_port": 65536})", StreamStats{}},
      {R"({"remote_port": -1})", StreamStats{}},
      {R"({"duration": 2.5})", StreamStats{}},
      {R"({"duration": "12"})", StreamStats{}},
      {R"({"duration": -1})", StreamStats{}},
      {R"({"duration": 1e3})", with(&StreamStats::duration, uint64_t{1000})},
      {R"({"duration": 18446744073709551616})", StreamStats{}},
      {R"({"active": 1})", StreamStats{}},
      {R"({"name": 5})", StreamStats{}},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamStats::fromJson(ClientPayload(c.payload)), c.expected) << c.payload;
}

TEST(ClientStreamingStatsTest, KeyedFormsRoundTrip) {
  const StreamStats stream = FullStream();
  const Json::Value keyed = encodeKeyed(stream);
  // The field names, not the engine's keys; wide numbers stay exact.
  EXPECT_EQ(keyed.size(), 21u);
  // JsonCpp values of different types are unequal even when the numbers match, so this also
  // requires the time to be stored as an unsigned integer. Health below must be a signed one.
  EXPECT_EQ(keyed["startTime"], Json::UInt64(1700000000));
  // Stored as a double, this id would come back as 9007199254740992.
  EXPECT_EQ(keyed["groupID"].asUInt64(), 9007199254740993ull);
  EXPECT_EQ(keyed["id"].asUInt64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(keyed["health"], Json::Int64(1));
  EXPECT_EQ(keyed["streamProtocol"], "udp");
  EXPECT_FALSE(keyed.isMember("start_time"));

  StreamStats back;
  ASSERT_TRUE(decodeKeyed(keyed, &back));
  EXPECT_EQ(back, stream);
  // Through text as well: the largest unsigned number survives the writer and the reader.
  StreamStats fromText;
  ASSERT_TRUE(decodeKeyed(ClientPayload(Json::writeString(Json::StreamWriterBuilder(), keyed)), &fromText));
  EXPECT_EQ(fromText, stream);

  StreamingStats stats;
  stats.bondingMode = BondingMode::redundant;
  stats.streams = {stream, StreamStats{}};
  stats.badLatency = true;
  stats.badCPU = true;
  const Json::Value keyedStats = encodeKeyed(stats);
  EXPECT_EQ(keyedStats["bondingMode"], "RD");
  EXPECT_TRUE(keyedStats["badCPU"].asBool());
  EXPECT_FALSE(keyedStats.isMember("badCpu"));
  StreamingStats statsBack;
  ASSERT_TRUE(decodeKeyed(keyedStats, &statsBack));
  EXPECT_EQ(statsBack, stats);
  StreamingStats emptyBack;
  ASSERT_TRUE(decodeKeyed(encodeKeyed(StreamingStats{}), &emptyBack));
  EXPECT_EQ(emptyBack, StreamingStats{});
}

TEST(ClientStreamingStatsTest, KeyedDecodeNeedsEveryMember) {
  const Json::Value keyed = encodeKeyed(FullStream());
  for (const std::string& name : keyed.getMemberNames()) {
    Json::Value lacking = keyed;
    lacking.removeMember(name);
    // The target starts with non-default values, so a decode that reset it before failing would
    // show in the last comparison.
    StreamStats stream = FullStream();
    DecodingError error;
    EXPECT_FALSE(decodeKeyed(lacking, &stream, &error)) << name;
    EXPECT_EQ(error, (DecodingError{DecodingError::Kind::keyNotFound, name}));
    EXPECT_EQ(stream, FullStream()) << "left as it was";
  }

  struct Case {
    const char* member;
    Json::Value value;
    DecodingError::Kind kind;
  };
  // The kind tells a wrong type from a wrong value. Health 3 is a proper integer without a
  // matching case, hence dataCorrupted. A number that its field cannot hold, such as port 65536 or
  // id -1, counts as typeMismatch, and so does a string that is not valid UTF-8. A member that is
  // present but null is a mismatch, not a missing key.
  const std::vector<Case> failures = {
      {"rtt", Json::Value(), DecodingError::Kind::typeMismatch},
      {"rtt", Json::Value("1"), DecodingError::Kind::typeMismatch},
      {"health", Json::Value(3), DecodingError::Kind::dataCorrupted},
      {"health", Json::Value("good"), DecodingError::Kind::typeMismatch},
      {"remotePort", Json::Value(65536), DecodingError::Kind::typeMismatch},
      {"id", Json::Value(-1), DecodingError::Kind::typeMismatch},
      {"duration", Json::Value(1.5), DecodingError::Kind::typeMismatch},
      {"active", Json::Value(1), DecodingError::Kind::typeMismatch},
      {"name", Json::Value("\xff"), DecodingError::Kind::typeMismatch},
  };
  for (const Case& c : failures) {
    Json::Value wrong = keyed;
    wrong[c.member] = c.value;
    StreamStats stream;
    DecodingError error;
    EXPECT_FALSE(decodeKeyed(wrong, &stream, &error)) << c.member << " " << c.value;
    EXPECT_EQ(error, (DecodingError{c.kind, c.member}));
  }

  // The report: its own members, and a failing stream named by its place.
  StreamingStats stats;
  stats.streams = {FullStream(), FullStream()};
  const Json::Value keyedStats = encodeKeyed(stats);
  for (const std::string& name : keyedStats.getMemberNames()) {
    Json::Value lacking = keyedStats;
    lacking.removeMember(name);
    StreamingStats decoded;
    DecodingError error;
    EXPECT_FALSE(decodeKeyed(lacking, &decoded, &error)) << name;
    EXPECT_EQ(error, (DecodingError{DecodingError::Kind::keyNotFound, name}));
  }
  Json::Value badStream = keyedStats;
  // The error's path is built from the member name, the zero-based index and the inner member.
  // Damage to the second stream is therefore reported under streams/1, although the first stream
  // decodes well.
  badStream["streams"][1].removeMember("rtt");
  StreamingStats decoded;
  DecodingError error;
  EXPECT_FALSE(decodeKeyed(badStream, &decoded, &error));
  EXPECT_EQ(error, (DecodingError{DecodingError::Kind::keyNotFound, "streams/1/rtt"}));
  badStream["streams"][1] = 5;
  EXPECT_FALSE(decodeKeyed(badStream, &decoded, &error));
  EXPECT_EQ(error, (DecodingError{DecodingError::Kind::typeMismatch, "streams/1"}));
  badStream["streams"] = Json::Value(Json::objectValue);
  EXPECT_FALSE(decodeKeyed(badStream, &decoded, &error));
  EXPECT_EQ(error, (DecodingError{DecodingError::Kind::typeMismatch, "streams"}));
  Json::Value badMode = keyedStats;
  // The lenient report decoder turns this same text into streaming; the keyed form refuses it.
  badMode["bondingMode"] = "sp";
  EXPECT_FALSE(decodeKeyed(badMode, &decoded, &error));
  EXPECT_EQ(error, (DecodingError{DecodingError::Kind::dataCorrupted, "bondingMode"}));
  EXPECT_FALSE(decodeKeyed(Json::Value(Json::arrayValue), &decoded, &error));
  EXPECT_EQ(error, (DecodingError{DecodingError::Kind::typeMismatch, ""}));
}

TEST(ClientStreamingStatsTest, HealthKeyedForm) {
  for (const auto& entry : RawValues<StreamHealth>::kCases) {
    EXPECT_EQ(encodeKeyed(entry.value), Json::Value(Json::Int64(entry.raw)));
    StreamHealth decoded = StreamHealth::good;
    ASSERT_TRUE(decodeKeyed(encodeKeyed(entry.value), &decoded));
    EXPECT_EQ(decoded, entry.value);
  }
  // Out of range, fractional, text and null are all refused, and the target keeps the value it had
  // before the call.
  for (const Json::Value& wrong :
       {Json::Value(3), Json::Value(-1), Json::Value(1.5), Json::Value("1"), Json::Value()}) {
    StreamHealth health = StreamHealth::good;
    EXPECT_FALSE(decodeKeyed(wrong, &health)) << wrong;
    EXPECT_EQ(health, StreamHealth::good);
  }
}

}  // namespace
}  // namespace brevanto::client
