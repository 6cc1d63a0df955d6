// Default-settings documents without an engine: the built-in document, which entries a
// document holds, the decision whether an entry takes effect, lock flags of every kind and
// rate-limit values.

#include <gtest/gtest.h>

#include <json/reader.h>

#include <string>
#include <vector>

#include "app/settings/default_settings_apply.h"
#include "app/settings/default_settings_document.h"
#include "support/json_text.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;

// Parses the built-in text and checks its shape through the same walk that code applying the
// document can use. The counts fit together: 70 global entries plus the two per-adapter groups,
// overlimitRateLimit and priorities, make the 72 members. A setting added to or removed from the
// built-in text therefore changes both the member count and one of the lists below.
TEST(BuiltInDefaultSettingsTest, ParsesAsTheDocumentOfSeventyTwoMembersWithTwoLocks) {
  Json::Value document;
  ASSERT_TRUE(Json::Reader().parse(getDefaultBrevantoSettingsString(), document, false));
  ASSERT_TRUE(document.isObject());
  EXPECT_EQ(document.size(), 72u);

  std::vector<std::string> globals;
  // Joined as "key/type", so one string comparison checks the setting, its adapter type and the
  // visiting order together.
  std::vector<std::string> per_adapter;
  std::vector<std::string> locked;
  forEachDefaultSettingEntry(
      document,
      [&](const std::string& key, const std::string& type, const Json::Value&) { per_adapter.push_back(key + "/" + type); },
      [&](const std::string& key, const Json::Value& entry) {
        globals.push_back(key);
        // The lock is read through DefaultSettingLocked, so this list also shows that the built-in
        // flags are in a form that function accepts.
        if (DefaultSettingLocked(entry)) locked.push_back(key);
      });
  EXPECT_EQ(globals.size(), 70u);
  // Two groups with four adapter types each give eight visits. jsoncpp keeps object members sorted
  // by name, which is why Cellular comes first and Wi-Fi last whatever the order in the text.
  EXPECT_EQ(per_adapter, (std::vector<std::string>{"overlimitRateLimit/Cellular", "overlimitRateLimit/Ethernet",
                                                   "overlimitRateLimit/Unknown", "overlimitRateLimit/Wi-Fi",
                                                   "priorities/Cellular", "priorities/Ethernet", "priorities/Unknown",
                                                   "priorities/Wi-Fi"}));
  EXPECT_EQ(locked, (std::vector<std::string>{"kestoranAllowed", "pepAllowed"}));

  struct Case {
    const char* key;
    const char* value;
  };
  // A sample of values of different kinds: bool, string, number and object. Each is written as
  // JSON text and parsed, so both sides of the comparison come out of a JSON reader.
  for (const Case& c : std::vector<Case>{{"killswitch", "false"},
                                         {"connectMethod", "\"closest\""},
                                         {"rateLimit", "0"},
                                         {"fixedDelay", "150"},
                                         {"networkSharingPairRequestBehavior", "false"},
                                         {"daemonLogSettings",
                                          R"({"file_size":3145728,"files_per_daemon":7,"log_level":"info","total_files":9})"}}) {
    EXPECT_EQ(document[c.key]["value"], ParseJson(c.value)) << c.key;
  }
  // The per-adapter groups have no value of their own; the value sits one level deeper, under the
  // adapter type.
  EXPECT_EQ(document["overlimitRateLimit"]["Wi-Fi"]["value"], 5000000);
  EXPECT_EQ(document["priorities"]["Cellular"]["value"], "secondary");
}

// An entry is an object that has both "value" and "locked". Here alpha lacks the lock, beta is a
// plain number, priorities/Cellular lacks the value and priorities/Ethernet is a number, so none
// of them is visited. The object unknownObject holds a complete entry under Wi-Fi, but it is
// neither an entry itself nor walked as a per-adapter group.
TEST(DefaultSettingEntriesTest, WalksEntriesInNameOrderAndPassesOverWhatIsNoEntry) {
  const Json::Value document = ParseJson(R"({
    "zeta": {"value": 1, "locked": false},
    "alpha": {"value": 2},
    "beta": 7,
    "rateLimit": {"value": 0, "locked": false},
    "priorities": {"Wi-Fi": {"value": "never", "locked": true}, "Cellular": {"locked": true}, "Ethernet": 3},
    "dailyLimit": {"Ethernet": {"value": 5, "locked": false}, "locked": true, "value": 9},
    "unknownObject": {"Wi-Fi": {"value": 1, "locked": true}}
  })");
  std::vector<std::string> visits;
  forEachDefaultSettingEntry(
      document,
      [&](const std::string& key, const std::string& type, const Json::Value&) {
        visits.push_back("adapter " + key + "/" + type);
      },
      [&](const std::string& key, const Json::Value&) { visits.push_back("global " + key); });
  // The text starts with zeta, yet the visits follow the names. dailyLimit has a value and a lock
  // of its own, so it counts once as a global entry and its nested Ethernet entry is not visited.
  EXPECT_EQ(visits, (std::vector<std::string>{"global dailyLimit", "adapter priorities/Wi-Fi", "global rateLimit",
                                              "global zeta"}));

  // A document that is no object must give no visit at all. The walk has to find this out before
  // it asks for member names, since jsoncpp raises an error when those are requested from an
  // array, a string or a number.
  for (const char* not_a_document : {"null", "[1]", "\"text\"", "5"}) {
    int calls = 0;
    forEachDefaultSettingEntry(
        ParseJson(not_a_document), [&](const std::string&, const std::string&, const Json::Value&) { ++calls; },
        [&](const std::string&, const Json::Value&) { ++calls; });
    EXPECT_EQ(calls, 0) << not_a_document;
  }
}

// Booleans and numbers count as flags, with any number other than zero meaning locked; every other
// kind, a missing flag and an entry that is no object mean unlocked. Two rows guard against a
// narrow conversion: 0.5 would become 0 if it were cut to an integer, and 18446744073709551615
// fits only an unsigned 64-bit number. The string "true" stays unlocked.
TEST(DefaultSettingEntriesTest, LockedFlagsOfEveryKindNeverThrow) {
  struct Case {
    const char* entry;
    bool locked;
  };
  for (const Case& c : std::vector<Case>{{R"({"locked": true})", true},
                                         {R"({"locked": false})", false},
                                         {R"({"locked": 1})", true},
                                         {R"({"locked": 0})", false},
                                         {R"({"locked": -2})", true},
                                         {R"({"locked": 0.5})", true},
                                         {R"({"locked": 18446744073709551615})", true},
                                         {R"({"locked": null})", false},
                                         {R"({"locked": "true"})", false},
                                         {R"({"locked": [true]})", false},
                                         {R"({"locked": {"a": true}})", false},
                                         {R"({})", false},
                                         {"null", false},
                                         {"[true]", false},
                                         {"\"locked\"", false}}) {
    // An exception from the call would fail the test too, so the loop covers the "never throw"
    // part without a separate check.
    EXPECT_EQ(DefaultSettingLocked(ParseJson(c.entry)), c.locked) << c.entry;
  }
}

// Goes through the decision for one entry against the entry it is compared with. APPLY_ALWAYS says
// yes even for an equal entry or a malformed lock, APPLY_CHANGED wants a new lock or a changed
// value, and APPLY_LOCKED looks at the entry's own lock and ignores the compared one.
TEST(DefaultSettingDecisionTest, AppliesNewLocksAndChangedValuesByMethod) {
  struct Case {
    const char* entry;
    // The JSON text "null" stands for having no earlier entry to compare with.
    const char* compared;
    DefaultSettingsApplicationMethod method;
    bool apply;
  };
  // Kinds matter as well as contents: the number 1 against the string "1" is a change, and so is
  // the array [1] against the plain 1. Objects with the same members in another order are equal,
  // because jsoncpp writes members sorted by name and the texts come out the same. The last row
  // passes a method outside the enumeration, which must apply nothing.
  const std::vector<Case> cases = {
      {R"({"value": 1, "locked": false})", "null", APPLY_ALWAYS, true},
      {R"({"value": 1, "locked": false})", R"({"value": 1, "locked": false})", APPLY_ALWAYS, true},
      {R"({"value": 1, "locked": "x"})", R"({"value": 1, "locked": false})", APPLY_ALWAYS, true},
      // Changed: a first entry, an equal one, a changed one.
      {R"({"value": 1, "locked": false})", "null", APPLY_CHANGED, true},
      {R"({"value": 1, "locked": false})", R"({"value": 1, "locked": false})", APPLY_CHANGED, false},
      {R"({"value": 1, "locked": false})", R"({"value": 2, "locked": false})", APPLY_CHANGED, true},
      {R"({"value": 1, "locked": false})", R"({"value": "1", "locked": false})", APPLY_CHANGED, true},
      // Newly locked with the same value applies; unlocked again does not.
      {R"({"value": true, "locked": true})", R"({"value": true, "locked": false})", APPLY_CHANGED, true},
      {R"({"value": true, "locked": false})", R"({"value": true, "locked": true})", APPLY_CHANGED, false},
      {R"({"value": true, "locked": true})", R"({"value": true, "locked": true})", APPLY_CHANGED, false},
      {R"({"value": true, "locked": 1})", R"({"value": true, "locked": 0})", APPLY_CHANGED, true},
      // Without a value on one side: the entry's value decides.
      {R"({"locked": false})", R"({"value": 1, "locked": false})", APPLY_CHANGED, false},
      {R"({"value": 1, "locked": false})", R"({"locked": false})", APPLY_CHANGED, true},
      // Arrays by element, objects by their compact text.
      {R"({"value": [1, 2], "locked": false})", R"({"value": [1, 2], "locked": false})", APPLY_CHANGED, false},
      {R"({"value": [], "locked": false})", R"({"value": [], "locked": false})", APPLY_CHANGED, false},
      {R"({"value": [1, 2], "locked": false})", R"({"value": [2, 1], "locked": false})", APPLY_CHANGED, true},
      {R"({"value": [1], "locked": false})", R"({"value": [1, 1], "locked": false})", APPLY_CHANGED, true},
      {R"({"value": [1], "locked": false})", R"({"value": 1, "locked": false})", APPLY_CHANGED, true},
      {R"({"value": {"a": 1, "b": [2]}, "locked": false})", R"({"value": {"b": [2], "a": 1}, "locked": false})",
       APPLY_CHANGED, false},
      {R"({"value": {"a": 1}, "locked": false})", R"({"value": {"a": 2}, "locked": false})", APPLY_CHANGED, true},
      {R"({"value": {"a": 1}, "locked": false})", R"({"value": [1], "locked": false})", APPLY_CHANGED, true},
      // Locked only: the entry's lock alone decides.
      {R"({"value": 1, "locked": true})", R"({"value": 1, "locked": true})", APPLY_LOCKED, true},
      {R"({"value": 1, "locked": false})", "null", APPLY_LOCKED, false},
      {R"({"value": 1, "locked": "yes"})", "null", APPLY_LOCKED, false},
      // A compared entry that is no object counts as none.
      {R"({"value": 1, "locked": false})", "7", APPLY_CHANGED, true},
      {R"({"value": 1, "locked": false})", "null", static_cast<DefaultSettingsApplicationMethod>(9), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(willSetTeamSetting(ParseJson(c.entry), ParseJson(c.compared), c.method), c.apply)
        << c.entry << " against " << c.compared << " method " << c.method;
  }
}

// Calls the three comparisons directly, without the method and lock rules around them. They are
// not symmetric: an entry lacking a value of the expected kind never applies, while a proper value
// applies when the compared side is missing or of another kind. So [1] against "x" is true and "x"
// against [1] is false.
TEST(DefaultSettingDecisionTest, ValueComparisonsTreatMissingAndWrongKindsAlike) {
  using Compare = bool (*)(const Json::Value&, const Json::Value&);
  struct Case {
    // A function pointer lets one loop run all three comparisons, which share a signature.
    Compare compare;
    const char* name;
    const char* entry;
    const char* compared;
    bool apply;
  };
  const std::vector<Case> cases = {
      {willSetValueSingle, "single", R"({"value": 1})", "null", true},
      {willSetValueSingle, "single", "null", R"({"value": 1})", false},
      {willSetValueSingle, "single", R"({"value": 1})", R"({"value": 1})", false},
      {willSetValueArray, "array", R"({"value": [1]})", R"({"value": "x"})", true},
      {willSetValueArray, "array", R"({"value": "x"})", R"({"value": [1]})", false},
      {willSetValueArray, "array", R"({})", R"({"value": [1]})", false},
      {willSetValueObjectAsString, "object", R"({"value": {}})", R"({"value": 3})", true},
      {willSetValueObjectAsString, "object", R"({"value": 3})", R"({"value": {}})", false},
      {willSetValueObjectAsString, "object", R"({"value": {}})", R"({"value": {}})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.compare(ParseJson(c.entry), ParseJson(c.compared)), c.apply) << c.name << " " << c.entry << " against "
                                                                             << c.compared;
  }
}

// A plain number sets both limits, an object sets each limit on its own, and whatever does not fit
// an unsigned 32-bit integer leaves the output as it was. The bound is exact: 4294967295 is taken,
// 4294967296 is not.
TEST(DefaultSettingRateLimitsTest, ReadsObjectsAndPlainNumbersOfThirtyTwoBits) {
  struct Case {
    const char* value;
    uint32_t download;
    uint32_t upload;
  };
  for (const Case& c : std::vector<Case>{{"5000000", 5000000, 5000000},
                                         {"5000000000", 7, 7},
                                         {"-1", 7, 7},
                                         {"\"5\"", 7, 7},
                                         {"true", 7, 7},
                                         {R"({"downloadBps": 1000000})", 1000000, 7},
                                         {R"({"downloadBps": -5, "uploadBps": 9})", 7, 9},
                                         {R"({"downloadBps": 4294967295, "uploadBps": 4294967296})", 4294967295u, 7},
                                         {R"({"downloadBps": "1", "uploadBps": 1.5})", 7, 7}}) {
    // Both outputs start at 7, a number that no row supplies as input. A 7 afterwards thus means
    // that the limit was left untouched, not that it was set to zero or to some default.
    uint32_t download = 7;
    uint32_t upload = 7;
    extractRateLimits(ParseJson(c.value), download, upload);
    EXPECT_EQ(download, c.download) << c.value;
    EXPECT_EQ(upload, c.upload) << c.value;
  }
}

// Ethernet, Wi-Fi, Cellular and Unknown are also the adapter keys visited in the built-in
// document, so the spelling has to match exactly or a lookup by name would miss the entry. Types
// such as VPN, loopback and Bluetooth share the name Unknown.
TEST(DefaultSettingAdapterNamesTest, NamesFiveTypesAndCountsTheRestAsUnknown) {
  struct Case {
    rtc::AdapterType type;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{rtc::ADAPTER_TYPE_ETHERNET, "Ethernet"},
                                         {rtc::ADAPTER_TYPE_WIFI, "Wi-Fi"},
                                         {rtc::ADAPTER_TYPE_CELLULAR, "Cellular"},
                                         {rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT, "NetworkShare Client"},
                                         {rtc::ADAPTER_TYPE_NETWORKSHARE_HOST, "NetworkShare Host"},
                                         {rtc::ADAPTER_TYPE_VPN, "Unknown"},
                                         {rtc::ADAPTER_TYPE_LOOPBACK, "Unknown"},
                                         {rtc::ADAPTER_TYPE_BLUETOOTH, "Unknown"},
                                         {rtc::ADAPTER_TYPE_UNKNOWN, "Unknown"}}) {
    // The function returns a C string, so the contents are compared and not the pointers.
    EXPECT_STREQ(defaultSettingsAdapterTypeString(c.type), c.name) << c.type;
  }
}

}  // namespace
}  // namespace brevanto
