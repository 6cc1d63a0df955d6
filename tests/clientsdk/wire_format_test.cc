// The typed reads of the client's decoders, the reader of engine texts and the wire helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "clientsdk/WireFormat/daemon_json_coding.h"
#include "clientsdk/WireFormat/typed_reads.h"
#include "clientsdk/client_payload.h"

namespace brevanto::client {
namespace {

using brevanto_test::ClientPayload;

// One member "v" holding the JSON text `value`.
Json::Value WireValuePayload(const std::string& value) { return ClientPayload(R"({"v":)" + value + "}"); }

TEST(WireFormatTest, ScalarReadsTakeOnlyTheirOwnKind) {
  struct Case {
    const char* value;  // JSON text of the member
    std::optional<std::string> text;
    std::optional<bool> flag;
    std::optional<int64_t> whole;
    std::optional<uint32_t> u32;
    std::optional<uint8_t> u8;
    std::optional<double> real;
  };
  const std::vector<Case> cases = {
      {R"("7")", "7", {}, {}, {}, {}, {}},
      {R"("")", "", {}, {}, {}, {}, {}},
      {"true", {}, true, {}, {}, {}, {}},
      {"false", {}, false, {}, {}, {}, {}},
      {"0", {}, {}, 0, 0, 0, 0},
      {"1", {}, {}, 1, 1, 1, 1},
      {"255", {}, {}, 255, 255, 255, 255},
      {"256", {}, {}, 256, 256, {}, 256},
      {"-1", {}, {}, -1, {}, {}, -1},
      {"4294967295", {}, {}, 4294967295, 4294967295u, {}, 4294967295.0},
      {"4294967296", {}, {}, 4294967296, {}, {}, 4294967296.0},
      {"9223372036854775807", {}, {}, std::numeric_limits<int64_t>::max(), {}, {}, 9223372036854775807.0},
      {"-9223372036854775808", {}, {}, std::numeric_limits<int64_t>::min(), {}, {}, -9223372036854775808.0},
      {"9223372036854775808", {}, {}, {}, {}, {}, 9223372036854775808.0},
      {"18446744073709551616", {}, {}, {}, {}, {}, 18446744073709551616.0},
      {"1e3", {}, {}, 1000, 1000, {}, 1000},
      {"2.0", {}, {}, 2, 2, 2, 2},
      {"2.5", {}, {}, {}, {}, {}, 2.5},
      {"9.3e18", {}, {}, {}, {}, {}, 9.3e18},
      {"1e300", {}, {}, {}, {}, {}, 1e300},
      {"null", {}, {}, {}, {}, {}, {}},
      {"[1]", {}, {}, {}, {}, {}, {}},
      {"{}", {}, {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const Json::Value payload = WireValuePayload(c.value);
    EXPECT_EQ(readText(payload, "v"), c.text) << c.value;
    EXPECT_EQ(readFlag(payload, "v"), c.flag) << c.value;
    EXPECT_EQ(readWholeNumber(payload, "v"), c.whole) << c.value;
    EXPECT_EQ(readUInt32(payload, "v"), c.u32) << c.value;
    EXPECT_EQ(readUInt8(payload, "v"), c.u8) << c.value;
    EXPECT_EQ(readDouble(payload, "v"), c.real) << c.value;
  }
}

TEST(WireFormatTest, IntegerReadsKeepEveryWidthsRange) {
  // The widths that later records read, at both ends of each range.
  const Json::Value payload =
      ClientPayload(R"({"u64max": 18446744073709551615, "i32min": -2147483648, "i32over": 2147483648,
                        "u16max": 65535, "u16over": 65536, "negzero": -0.0})");
  EXPECT_EQ(readInteger<uint64_t>(payload, "u64max"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(readInteger<int64_t>(payload, "u64max"), std::nullopt);
  EXPECT_EQ(readInteger<int32_t>(payload, "i32min"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(readInteger<uint64_t>(payload, "i32min"), std::nullopt);
  EXPECT_EQ(readInteger<int32_t>(payload, "i32over"), std::nullopt);
  EXPECT_EQ(readInteger<uint16_t>(payload, "u16max"), 65535);
  EXPECT_EQ(readInteger<uint16_t>(payload, "u16over"), std::nullopt);
  EXPECT_EQ(readInteger<uint8_t>(payload, "negzero"), 0);
  // Values built in code rather than read: reals just past a range, and ones no text gives.
  EXPECT_EQ(integerValue<uint64_t>(Json::Value(18446744073709551616.0)), std::nullopt);
  EXPECT_EQ(integerValue<int64_t>(Json::Value(-9223372036854775808.0)), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(integerValue<int64_t>(Json::Value(std::numeric_limits<double>::infinity())), std::nullopt);
  EXPECT_EQ(integerValue<int64_t>(Json::Value(std::nan(""))), std::nullopt);
  EXPECT_EQ(doubleValue(Json::Value(true)), std::nullopt);
}

TEST(WireFormatTest, TextIsOnlyWellFormedUtf8) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain", true},
      {"caf\xc3\xa9 \xf0\x9f\x99\x82", true},
      {std::string("nul\0inside", 10), true},
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    Json::Value payload(Json::objectValue);
    payload["v"] = c.text;
    payload["list"].append("fine");
    payload["list"].append(c.text);
    EXPECT_EQ(readText(payload, "v").has_value(), c.accepted) << testing::PrintToString(c.text);
    EXPECT_EQ(readTextList(payload, "list").has_value(), c.accepted) << testing::PrintToString(c.text);
    EXPECT_EQ(DaemonJSON::coercedString(&payload["v"]), c.accepted ? c.text : "");
  }
}

TEST(WireFormatTest, ListReadsAndPresence) {
  const Json::Value payload = ClientPayload(R"({
      "texts": ["a", "b"], "mixed": ["a", 1], "empty": [], "objects": [{}, {"x": 1}],
      "objectsAndNumber": [{}, 5], "numbers": [1, 2], "null": null, "object": {"a": true}, "text": "a"})");
  EXPECT_EQ(readTextList(payload, "texts"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readTextList(payload, "mixed"), std::nullopt);
  EXPECT_EQ(readTextList(payload, "empty"), std::vector<std::string>());
  EXPECT_EQ(readTextList(payload, "text"), std::nullopt);
  EXPECT_EQ(readTextList(payload, "null"), std::nullopt);

  EXPECT_EQ(readObjectList(payload, "objects"), member(payload, "objects"));
  EXPECT_EQ(readObjectList(payload, "objectsAndNumber"), nullptr);
  EXPECT_EQ(readObjectList(payload, "empty"), member(payload, "empty"));
  EXPECT_EQ(readObjectList(payload, "object"), nullptr);
  EXPECT_EQ(readValueList(payload, "objectsAndNumber"), member(payload, "objectsAndNumber"));
  EXPECT_EQ(readValueList(payload, "numbers"), member(payload, "numbers"));
  EXPECT_EQ(readValueList(payload, "null"), nullptr);
  EXPECT_EQ(readObject(payload, "object"), member(payload, "object"));
  EXPECT_EQ(readObject(payload, "objects"), nullptr);

  // Null is present for a presence test and the default for every read.
  EXPECT_TRUE(hasKey(payload, "null"));
  EXPECT_FALSE(hasKey(payload, "absent"));
  EXPECT_EQ(readText(payload, "null"), std::nullopt);
  EXPECT_EQ(readText(payload, "absent"), std::nullopt);

  // A payload that is not an object has no members, whatever it holds.
  for (const char* notObject : {"null", "[1, 2]", R"("text")", "3", "true"}) {
    const Json::Value other = ClientPayload(notObject);
    EXPECT_FALSE(hasKey(other, "0")) << notObject;
    EXPECT_EQ(readWholeNumber(other, "0"), std::nullopt) << notObject;
    EXPECT_EQ(readValueList(other, "0"), nullptr) << notObject;
  }
}

TEST(WireFormatTest, ParseDecimalTakesDigitsWithOneOptionalSign) {
  struct Case {
    const char* text;
    std::optional<int64_t> number;
  };
  const std::vector<Case> cases = {
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", {}},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"+-5", {}},
      {"--5", {}},
      {"++5", {}},
      {"12a", {}},
      {" 12", {}},
      {"12 ", {}},
      {"1.5", {}},
      {"0x10", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDecimal(c.text), c.number) << '"' << c.text << '"';
}

TEST(WireFormatTest, CoercedStringPrintsScalars) {
  struct Case {
    const char* value;  // JSON text; nullptr for an absent value
    const char* text;
  };
  const std::vector<Case> cases = {
      {"3", "3"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      {"1e3", "1000"},
      {"-0.0", "0"},
      {"2.5", "2.5"},
      {"0.1", "0.1"},
      {"1e20", "100000000000000000000"},
      {"true", "true"},
      {"false", "false"},
      {R"("us")", "us"},
      {R"("")", ""},
      {"null", ""},
      {"[1]", ""},
      {R"({"a": 1})", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    if (!c.value) {
      EXPECT_EQ(DaemonJSON::coercedString(nullptr), c.text);
      continue;
    }
    const Json::Value value = ClientPayload(c.value);
    EXPECT_EQ(DaemonJSON::coercedString(&value), c.text) << c.value;
  }
}

TEST(WireFormatTest, ParseDirectoryFilesNamesByPrivate) {
  struct Case {
    const char* elements;
    std::vector<std::string> dedicated;
    std::vector<std::string> publicNames;
  };
  const std::vector<Case> cases = {
      {R"([{"country": "us", "city": "dal", "num": 3}, {"country": "us", "city": "private-nyc", "num": "1"}])",
       {"us-private-nyc-1"},
       {"us-dal-3"}},
      {"[]", {}, {}},
      {R"([5, "text", null, [], {}])", {}, {"--", "--", "--", "--", "--"}},
      {R"([{"country": "de", "city": "fra", "num": 2.5, "extra": "private"}])", {}, {"de-fra-2.5"}},
      {R"([{"country": "PRIVATE", "city": true, "num": null}])", {}, {"PRIVATE-true-"}},
      {R"([{"country": "xprivatex"}])", {"xprivatex--"}, {}},
      {R"({"country": "us"})", {}, {}},
      {"null", {}, {}},
  };
  for (const Case& c : cases) {
    const Json::Value directory = DaemonJSON::parseDirectory(ClientPayload(c.elements));
    ASSERT_EQ(directory.getMemberNames(), (std::vector<std::string>{"dedicated", "public"})) << c.elements;
    EXPECT_EQ(textListValue(directory["dedicated"]), c.dedicated) << c.elements;
    EXPECT_EQ(textListValue(directory["public"]), c.publicNames) << c.elements;
  }
}

TEST(WireFormatTest, EventElementsOfReplies) {
  struct Case {
    std::string bytes;
    std::vector<std::string> elements;  // each element as JSON text
  };
  const std::vector<Case> cases = {
      {"[]", {}},
      {R"(["a", {"b": 1}])", {R"("a")", R"({"b":1})"}},
      {R"({"one": [1, 2]})", {"[1,2]"}},
      {R"({})", {}},
      {R"("text")", {}},
      {"7", {}},
      {"null", {}},
      {"not json", {}},
      {"", {}},
      {"[1] [2]", {}},
      {"[1,]", {}},
      {"[1] // note", {}},
      {" [true] \n", {"true"}},
  };
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  for (const Case& c : cases) {
    std::vector<std::string> printed;
    for (const Json::Value& element : DaemonJSON::eventElements(c.bytes)) {
      printed.push_back(Json::writeString(writer, element));
    }
    EXPECT_EQ(printed, c.elements) << c.bytes;
  }
}

TEST(WireFormatTest, ReaderAllowsFragmentsAndRefusesDeepNesting) {
  EXPECT_EQ(DaemonJSON::parse(R"("fragment")"), Json::Value("fragment"));
  EXPECT_EQ(DaemonJSON::parse("12"), Json::Value(12));
  EXPECT_EQ(DaemonJSON::parse("1e400"), std::nullopt);

  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(DaemonJSON::parse(nested(900)).has_value());
  EXPECT_EQ(DaemonJSON::parse(nested(5000)), std::nullopt);
  EXPECT_TRUE(DaemonJSON::eventElements(nested(5000)).empty());
  // Cut short inside the nesting.
  EXPECT_EQ(DaemonJSON::parse(std::string(100, '[')), std::nullopt);
}

}  // namespace
}  // namespace brevanto::client
