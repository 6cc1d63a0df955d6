#include "base/jsonutil.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "base/server_descriptor.h"

namespace {

Json::Value J(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

TEST(JsonMergeTest, FollowsTheMergeRules) {
  struct Case {
    const char* dst;
    const char* src;
    const char* merged;
  };
  const std::vector<Case> cases = {
      // Objects merge member by member, recursively.
      {R"({"a":{"c":2},"d":3})", R"({"a":{"b":1}})", R"({"a":{"b":1,"c":2},"d":3})"},
      // A non-object source member replaces an object.
      {R"({"a":{"c":2}})", R"({"a":5})", R"({"a":5})"},
      // An object source member replaces a non-object one.
      {R"({"a":7})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      // Arrays are replaced whole.
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      // A null destination becomes an object.
      {"null", R"({"a":{"b":true}})", R"({"a":{"b":true}})"},
      // Deep nesting.
      {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"d":3}}})", R"({"a":{"b":{"c":1,"d":3}}})"},
      // Non-object destinations and sources change nothing.
      {"[1,2]", R"({"a":1})", "[1,2]"},
      {"42", R"({"a":1})", "42"},
      {R"({"a":1})", "[1]", R"({"a":1})"},
      {R"({"a":1})", "null", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    Json::Value dst = J(c.dst);
    Json::merge(dst, J(c.src));
    EXPECT_EQ(dst, J(c.merged)) << c.src << " into " << c.dst << " gave " << Compact(dst);
  }
}

TEST(JsonArrayTest, MergeAppendsOnlyMissingElementsOnce) {
  struct Case {
    const char* dst;
    const char* src;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"[2,3]", "[1,2]", "[2,3,1]"},
      {"[]", "[1,1,2]", "[1,2]"},
      {R"([{"a":1}])", R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
      {"[1]", R"({"a":2})", "[1]"},
      {R"({"a":1})", "[2]", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    Json::Value dst = J(c.dst);
    Json::array_merge(dst, J(c.src));
    EXPECT_EQ(dst, J(c.result)) << c.src << " into " << c.dst << " gave " << Compact(dst);
  }
}

TEST(JsonArrayTest, RemoveMatchesRemovesEveryEqualElementAndKeepsOrder) {
  struct Case {
    const char* dst;
    const char* src;
    const char* result;
  };
  const std::vector<Case> cases = {
      {"[2,1,2]", "[2]", "[1]"},
      {"[3,1,2,1]", "[1,9]", "[3,2]"},
      {R"(["x",{"a":1},"y"])", R"([{"a":1}])", R"(["x","y"])"},
      {"[1,2]", "[]", "[1,2]"},
      {"[1,2]", "1", "[1,2]"},
      {"7", "[7]", "7"},
  };
  for (const Case& c : cases) {
    Json::Value dst = J(c.dst);
    Json::array_remove_matches(dst, J(c.src));
    EXPECT_EQ(dst, J(c.result)) << c.src << " from " << c.dst << " gave " << Compact(dst);
  }
}

TEST(JsonArrayTest, HasNonEmptyArrayAtKey) {
  struct Case {
    const char* value;
    bool has;
  };
  const std::vector<Case> cases = {
      {R"({"rules":[1]})", true},  {R"({"rules":[]})", false}, {R"({"rules":{"a":1}})", false},
      {R"({"other":[1]})", false}, {"[1]", false},             {"null", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Json::has_nonempty_array_at_key("rules", J(c.value)), c.has) << c.value;
    EXPECT_EQ(Json::has_nonempty_array_at_key(std::string("rules"), J(c.value)), c.has) << c.value;
  }
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParseBoundedTest, RefusesDeepOrLargeTextBeforeBuildingIt) {
  using brevanto::JsonParseResult;
  struct Case {
    std::string text;
    int max_depth;
    size_t max_values;
    JsonParseResult result;
  };
  const std::vector<Case> cases = {
      {R"(["login",{"username":"u","password":"p"}])", 64, 16, JsonParseResult::kOk},
      {Nested(64), 64, 0, JsonParseResult::kOk},
      {Nested(65), 64, 0, JsonParseResult::kTooDeep},
      // Far past the reader's own limit, where it throws.
      {std::string(1001, '['), 64, 0, JsonParseResult::kTooDeep},
      {std::string(100000, '{'), 64, 0, JsonParseResult::kTooDeep},
      // Brackets inside strings and comments are no nesting...
      {R"(["[[[[", "\"[[[", "\\"] // [[[[)", 1, 0, JsonParseResult::kOk},
      {"/* [[[[ */ [1]", 1, 0, JsonParseResult::kOk},
      // ...but a quote inside a comment does not hide the nesting after it.
      {R"(/* " */ [[1]] /* " */)", 1, 0, JsonParseResult::kTooDeep},
      {"// \"\n[[1]] // \"", 1, 0, JsonParseResult::kTooDeep},
      // Every array, object, member name and scalar counts.
      {"[1,2,3]", 64, 4, JsonParseResult::kOk},
      {"[1,2,3,4]", 64, 4, JsonParseResult::kTooManyValues},
      {R"({"a":"b"})", 64, 3, JsonParseResult::kOk},
      {R"({"a":"b","c":null})", 64, 3, JsonParseResult::kTooManyValues},
      {"abc", 64, 0, JsonParseResult::kSyntaxError},
      {R"(["x",)", 64, 0, JsonParseResult::kSyntaxError},
      {"", 64, 0, JsonParseResult::kSyntaxError},
  };
  for (const Case& c : cases) {
    Json::Value value(7);
    std::string error;
    const JsonParseResult result =
        brevanto::ParseJsonBounded(c.text, {c.max_depth, c.max_values}, &value, &error);
    EXPECT_EQ(result, c.result) << c.text.substr(0, 80);
    EXPECT_EQ(result == JsonParseResult::kOk, !value.isNull()) << c.text.substr(0, 80);
    EXPECT_EQ(result == JsonParseResult::kOk, error.empty()) << c.text.substr(0, 80) << ": " << error;
  }

  Json::Value value;
  ASSERT_EQ(brevanto::ParseJsonBounded(R"(["a", /* note */ {"b": [1, 2,],},])", {}, &value),
            JsonParseResult::kOk)
      << "comments and trailing commas are allowed";
  EXPECT_EQ(value[1]["b"].size(), 2u);
}

TEST(JsonParseBoundedTest, ErrorsNameThePlaceButNoInput) {
  for (const std::string text : {R"(["login",{"password":hunter2}])", R"(["login",{"password":1hunter2}])",
                                  R"(["login",{"password":"hunter2"}x)", "\"hunter2"}) {
    Json::Value value;
    std::string error;
    EXPECT_EQ(brevanto::ParseJsonBounded(text, {}, &value, &error), brevanto::JsonParseResult::kSyntaxError) << text;
    EXPECT_NE(error.find("Line 1, Column "), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_LE(error.size(), 200u) << error;
  }
}

TEST(LogSafePrefixTest, EscapesAndCuts) {
  struct Case {
    std::string text;
    size_t max;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"login", 64, "login"},
      {"a\"b\\c", 64, R"(a\"b\\c)"},
      {std::string("x\ny\0z", 5), 64, R"(x\x0ay\x00z)"},
      {"\xe2\x82\xac", 64, R"(\xe2\x82\xac)"},
      {std::string(100, 'a'), 4, "aaaa..."},
      {"", 64, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(brevanto::LogSafePrefix(c.text, c.max), c.shown) << c.text;
}

TEST(CompactJsonTest, TheLineIsTheCompactTextAndALineFeed) {
  for (const char* text : {R"({"b":"\u00fc\u20ac","a":[1,-2.5,1e300,null,true],"c":{"z":{},"y":[]}})", R"("x")", "[]",
                           "null", "18446744073709551615"}) {
    const Json::Value value = J(text);
    EXPECT_EQ(brevanto::CompactJsonLine(value), brevanto::CompactJsonText(value) + "\n") << text;
  }
  EXPECT_EQ(brevanto::CompactJsonLine(J(R"({"b":"\u00fc","a":1})")), "{\"a\":1,\"b\":\"\\u00fc\"}\n");
}

TEST(ServerDescriptorTest, NamesTheServerFromItsRecord) {
  struct Case {
    const char* record;
    const char* name;
    bool is_private;
  };
  const std::vector<Case> cases = {
      {R"({"country":"us","city":"nyc","num":12})", "us-nyc-12", false},
      {R"({"country":"us","city":"nyc","num":"12"})", "us-nyc-12", false},
      {R"({"private":"yes","country":"privatede","city":"fra"})", "de-fra", true},
      // Only a private server loses the prefix.
      {R"({"country":"privatede","city":"fra"})", "privatede-fra", false},
      {R"({"private":"yes","country":"priv","city":"fra"})", "priv-fra", true},
      // The number only follows a city.
      {R"({"country":"us","num":3})", "us", false},
      {R"({"private":"Yes","country":"us"})", "us", false},
      {R"({"city":"nyc","num":1})", "", false},
      // Values without a text form read as empty instead of failing the parse.
      {R"({"country":{"x":1},"city":["a"]})", "-", false},
      {"[1,2]", "", false},
      {"null", "", false},
  };
  for (const Case& c : cases) {
    const Json::Value record = J(c.record);
    brevanto::ServerDescriptor descriptor;
    ASSERT_TRUE(brevanto::ServerDescriptor::parse(record, &descriptor)) << c.record;
    EXPECT_EQ(descriptor.name, c.name) << c.record;
    EXPECT_EQ(descriptor.isPrivate, c.is_private) << c.record;
    EXPECT_EQ(descriptor.record, record) << c.record;
  }
  EXPECT_FALSE(brevanto::ServerDescriptor::parse(J(R"({"country":"us"})"), nullptr));
}

}  // namespace
