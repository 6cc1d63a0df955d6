// How the local API reads the fields of a command's payload.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/api/api_command_fixture.h"
#include "app/api/field_readers.h"

namespace brevanto {
namespace {

using brevanto_test::CompactJson;
using brevanto_test::ParseJson;

enum class Field { kText, kBool, kInt, kUInt, kReal, kJson };

const char* FieldName(Field field) {
  switch (field) {
    case Field::kText:
      return "text";
    case Field::kBool:
      return "bool";
    case Field::kInt:
      return "int32";
    case Field::kUInt:
      return "uint32";
    case Field::kReal:
      return "real";
    case Field::kJson:
      return "json";
  }
  return "?";
}

constexpr char kDefault[] = "<default>";

// What field "f" of `payload` reads as, or kDefault when the reader kept the default. The
// defaults are values that no case expects to read.
std::string Read(Field field, const Json::Value& payload) {
  switch (field) {
    case Field::kText: {
      const std::string value = ReadTextField(payload, "f", kDefault);
      return value;
    }
    case Field::kBool: {
      // A kept default shows as a result that follows the default.
      const bool with_false = ReadBoolField(payload, "f", false);
      const bool with_true = ReadBoolField(payload, "f", true);
      if (with_false != with_true) return kDefault;
      return with_true ? "true" : "false";
    }
    case Field::kInt: {
      const int32_t value = ReadIntField(payload, "f", 777);
      return value == 777 ? kDefault : std::to_string(value);
    }
    case Field::kUInt: {
      const uint32_t value = ReadUIntField(payload, "f", 777);
      return value == 777 ? kDefault : std::to_string(value);
    }
    case Field::kReal: {
      const double value = ReadRealField(payload, "f", 777.5);
      if (value == 777.5) return kDefault;
      char text[32];
      std::snprintf(text, sizeof(text), "%g", value);
      return text;
    }
    case Field::kJson: {
      const Json::Value fallback("default-json");
      const Json::Value value = ReadJsonField(payload, "f", fallback);
      return value == fallback ? kDefault : CompactJson(value);
    }
  }
  return "?";
}

TEST(ApiFieldReaderTest, ConversionTable) {
  struct Case {
    Field field;
    const char* payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Any field: no object, or no member of that key.
      {Field::kText, "null", kDefault},
      {Field::kBool, R"([{"f": true}])", kDefault},
      {Field::kInt, R"("f")", kDefault},
      {Field::kUInt, "5", kDefault},
      {Field::kReal, R"({"g": 1})", kDefault},
      {Field::kJson, R"({"F": 1})", kDefault},

      {Field::kText, R"({"f": "abc"})", "abc"},
      {Field::kText, R"({"f": ""})", ""},
      {Field::kText, R"({"f": true})", "true"},
      {Field::kText, R"({"f": false})", "false"},
      {Field::kText, R"({"f": 5})", "5"},
      {Field::kText, R"({"f": -2147483648})", "-2147483648"},
      {Field::kText, R"({"f": 4294967295})", "4294967295"},
      {Field::kText, R"({"f": 5.0})", "5"},
      {Field::kText, R"({"f": 1.5})", "1.5"},
      {Field::kText, R"({"f": 4294967296})", "4.29497e+09"},
      {Field::kText, R"({"f": -3000000000})", "-3e+09"},
      {Field::kText, R"({"f": 0.1})", "0.1"},
      {Field::kText, R"({"f": null})", kDefault},
      {Field::kText, R"({"f": ["a"]})", kDefault},
      {Field::kText, R"({"f": {"a": "b"}})", kDefault},

      {Field::kBool, R"({"f": true})", "true"},
      {Field::kBool, R"({"f": false})", "false"},
      {Field::kBool, R"({"f": 1})", "true"},
      {Field::kBool, R"({"f": -2.5})", "true"},
      {Field::kBool, R"({"f": 0})", "false"},
      {Field::kBool, R"({"f": 0.0})", "false"},
      {Field::kBool, R"({"f": null})", "false"},
      {Field::kBool, R"({"f": "true"})", "true"},
      {Field::kBool, R"({"f": "false"})", "false"},
      {Field::kBool, R"({"f": "TRUE"})", kDefault},
      {Field::kBool, R"({"f": "yes"})", kDefault},
      {Field::kBool, R"({"f": "1"})", kDefault},
      {Field::kBool, R"({"f": []})", kDefault},
      {Field::kBool, R"({"f": {}})", kDefault},

      {Field::kInt, R"({"f": 7})", "7"},
      {Field::kInt, R"({"f": -7})", "-7"},
      {Field::kInt, R"({"f": 7.9})", "7"},
      {Field::kInt, R"({"f": -7.9})", "-7"},
      {Field::kInt, R"({"f": true})", "1"},
      {Field::kInt, R"({"f": false})", "0"},
      {Field::kInt, R"({"f": null})", "0"},
      {Field::kInt, R"({"f": 2147483647})", "2147483647"},
      {Field::kInt, R"({"f": -2147483648})", "-2147483648"},
      {Field::kInt, R"({"f": 2147483648})", kDefault},
      {Field::kInt, R"({"f": -2147483649})", kDefault},
      {Field::kInt, R"({"f": 1e20})", kDefault},
      {Field::kInt, R"({"f": "7x"})", "7"},
      {Field::kInt, R"({"f": "  -12abc"})", "-12"},
      {Field::kInt, R"({"f": "3.9"})", "3"},
      {Field::kInt, R"({"f": "abc"})", "0"},
      {Field::kInt, R"({"f": ""})", "0"},
      // A number that does not fit is not cut down to another one.
      {Field::kInt, R"({"f": "4294967297"})", kDefault},
      {Field::kInt, R"({"f": "99999999999999999999"})", kDefault},
      {Field::kInt, R"({"f": [7]})", kDefault},
      {Field::kInt, R"({"f": {}})", kDefault},

      {Field::kUInt, R"({"f": 7})", "7"},
      {Field::kUInt, R"({"f": 7.9})", "7"},
      {Field::kUInt, R"({"f": 4294967295})", "4294967295"},
      {Field::kUInt, R"({"f": 4294967296})", kDefault},
      {Field::kUInt, R"({"f": -1})", kDefault},
      {Field::kUInt, R"({"f": -0.5})", kDefault},
      {Field::kUInt, R"({"f": true})", "1"},
      {Field::kUInt, R"({"f": null})", "0"},
      {Field::kUInt, R"({"f": "7x"})", "7"},
      {Field::kUInt, R"({"f": "x"})", "0"},
      {Field::kUInt, R"({"f": "-1"})", kDefault},
      {Field::kUInt, R"({"f": "4294967296"})", kDefault},
      {Field::kUInt, R"({"f": ["7"]})", kDefault},

      {Field::kReal, R"({"f": 1.25})", "1.25"},
      {Field::kReal, R"({"f": -3})", "-3"},
      {Field::kReal, R"({"f": 18446744073709551615})", "1.84467e+19"},
      {Field::kReal, R"({"f": true})", "1"},
      {Field::kReal, R"({"f": null})", "0"},
      {Field::kReal, R"({"f": "2.5e3xyz"})", "2500"},
      {Field::kReal, R"({"f": "abc"})", "0"},
      // Values without a JSON form.
      {Field::kReal, R"({"f": "nan"})", kDefault},
      {Field::kReal, R"({"f": "-inf"})", kDefault},
      {Field::kReal, R"({"f": "1e999"})", kDefault},
      {Field::kReal, R"({"f": [1]})", kDefault},
      {Field::kReal, R"({"f": {}})", kDefault},

      {Field::kJson, R"({"f": null})", "null"},
      {Field::kJson, R"({"f": [1, "a", {"b": false}]})", R"([1,"a",{"b":false}])"},
      {Field::kJson, R"({"f": {}})", "{}"},
      {Field::kJson, R"({"f": "s"})", R"("s")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.field, ParseJson(c.payload)), c.expected) << FieldName(c.field) << " from " << c.payload;
  }
}

TEST(ApiFieldReaderTest, PayloadIsElementOneOfTheCommand) {
  EXPECT_TRUE(CommandPayload(ParseJson(R"(["login"])")).isNull());
  EXPECT_TRUE(CommandPayload(ParseJson(R"({"login": {"a": 1}})")).isNull());
  EXPECT_EQ(CompactJson(CommandPayload(ParseJson(R"(["login", {"a": 1}, "sender"])"))), R"({"a":1})");
  EXPECT_EQ(CompactJson(CommandPayload(ParseJson(R"(["login", "me"])"))), R"("me")");

  const Json::Value payload = ParseJson(R"({"directory": null})");
  EXPECT_TRUE(HasField(payload, "directory")) << "a member whose value is null is there";
  EXPECT_FALSE(HasField(payload, "other"));
  EXPECT_FALSE(HasField(ParseJson(R"(["directory"])"), "directory"));
}

}  // namespace
}  // namespace brevanto
