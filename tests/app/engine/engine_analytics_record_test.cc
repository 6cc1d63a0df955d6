/*
 * Checks the analytics record the engine builds: a top level holding the version and the caller's
 * payload, and an inner brevantoData object put together on each call from the base record, the
 * stored settings, the location and the account. Many tests walk a table, store one setting per
 * row and read the inner object through Data. Others cover encrypting the inner object with the
 * reporting key, the forms in which such a key is accepted, and how referrer and source texts are
 * filled and cut.
 */
#include <gtest/gtest.h>

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "app/connect/location.h"
#include "app/engine/message_data.h"
#include "base/jsonutil.h"
#include "base/message_ids.h"
#include "base/secret_encryption.h"
#include "base/system_data.h"
#include "base/timefunc.h"
#include "localization/translator.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "tests/app/engine/engine_analytics_test_support.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::LogCapture;
using brevanto_test::ParseJson;

class AnalyticsRecordTest : public brevanto_test::AnalyticsEngineFixture {
 protected:
  AnalyticsRecordTest() {
    peer().shouldAutoConnect() = false;
    // Gives every test a small known base record. Setting another one later replaces it whole, so
    // a test that does so loses this uuid.
    analytics().SetBaseAnalytics(ParseJson(R"({"environment":{"uuid":"u-1"}})"));
  }

  Json::Value Data(const Json::Value& payload = Json::Value()) {
    // The false leaves brevantoData as a readable object; encrypted, it would be a single text.
    return engine().getBaseAnalytics(payload, false)["brevantoData"];
  }
  // The stored reporting key, deciphered.
  std::string StoredKey() { return engine().getSecureStorage(keys::Secure::REPORTING_KEY); }
  // Goes through the API message, so the handler's validation is part of what the tests see.
  void SetKey(const std::string& text) { FromApi(MSG_SET_REPORTING_KEY, std::make_unique<StringMessageData>(text)); }
};

TEST_F(AnalyticsRecordTest, DaysInstalledCountWholeDaysSinceTheSettingsWereMade) {
  // Read once and used both to build the cases and to check "now" in the record, so nothing in
  // this test may let time pass.
  const int64_t now = TimeUTCSeconds();
  struct Case {
    const char* what;
    std::string init_time;  // JSON; empty: no setting
    int64_t days;
    bool stamped;  // "now" and "settingInitTime" present
  };
  // The half-day case lies 3 * 86400 + 43200 = 302400 seconds back, which is 3.5 days and counts
  // as 3. A missing time, one in the future and one stored as text give 0 days and also leave out
  // both time stamps, which tells them apart from "just now".
  const std::vector<Case> cases = {
      {"missing", "", 0, false},
      {"in the future", std::to_string(now + 10), 0, false},
      {"not a number", R"("12345")", 0, false},
      {"three and a half days ago", std::to_string(now - 3 * 86400 - 43200), 3, true},
      {"just now", std::to_string(now), 0, true},
  };
  for (const Case& c : cases) {
    Store(keys::SETTINGS_INIT_TIME, c.init_time);
    const Json::Value data = Data();
    EXPECT_EQ(data["daysInstalled"], Json::Value(Json::Int64(c.days))) << c.what;
    EXPECT_EQ(data.isMember("now"), c.stamped) << c.what;
    EXPECT_EQ(data.isMember("settingInitTime"), c.stamped) << c.what;
    if (c.stamped) {
      EXPECT_EQ(data["now"].asInt64(), now) << c.what;
      EXPECT_EQ(data["settingInitTime"], ParseJson(c.init_time)) << c.what;
    }
  }
}

TEST_F(AnalyticsRecordTest, TheRecordCarriesTheVersionEnvironmentAndAccountOfThisMoment) {
  analytics().SetBaseAnalytics(ParseJson(R"({"environment":{"uuid":"u-1","osPlatform":"linux"},"extra":7})"));
  // The qualified name calls ServerRequest's own SetUsername directly, without dispatching to a
  // derived version.
  service().brevanto::ServerRequest::SetUsername("someone@example.test");
  const Json::Value record = engine().getBaseAnalytics(Json::Value(), false);
  EXPECT_EQ(record["brevantoVersion"].asString(), "17.2.1.4121");
  const Json::Value& data = record["brevantoData"];
  EXPECT_EQ(data["version"].asString(), "17.2.1.4121");
  EXPECT_EQ(data["extra"].asInt(), 7) << "the base record is copied in";
  EXPECT_EQ(data["environment"]["osPlatform"].asString(), "linux");
  // Language and time zone are added to the environment of the base record, next to the members it
  // already has, such as osPlatform.
  EXPECT_EQ(data["environment"]["preferredLanguages"].asString(), localization::getUsedLanguage());
  EXPECT_EQ(data["environment"]["timezoneHoursOffset"].asInt(), GetTimezoneHoursOffset());
  EXPECT_EQ(data["user"].asString(), "someone@example.test");
  EXPECT_TRUE(data["referrer"].isObject());
}

TEST_F(AnalyticsRecordTest, TheLocationIsWholeOrItsCountryAndAbsentWhileExiting) {
  // The second argument comes back as "locationSource" in the detailed case below.
  Location::Instance->setFakeLocation(
      ParseJson(R"({"latitude":48.1,"longitude":11.6,"countryCode":"DE","city":"Munich"})"), "test");
  struct Case {
    const char* what;
    const char* feature_flags;
    const char* base;
    bool exiting;
    const char* location;  // JSON of "location"; "absent" for none
  };
  // With the flag set to true, the full location replaces the one in the base record, so "keep"
  // disappears. In the other rows that aren't exiting, only countryCode is merged in and "keep"
  // survives; a base location that is a text gives way to an object. The flag must be a real
  // boolean: the text "yes" counts as off.
  const Case cases[] = {
      {"detailed", R"({"detailedLocationReportingEnabled":true})", R"({"location":{"keep":1}})", false,
       R"({"latitude":48.1,"longitude":11.6,"countryCode":"DE","city":"Munich","locationSource":"test"})"},
      {"country only, base members kept", R"({"detailedLocationReportingEnabled":false})",
       R"({"location":{"keep":1}})", false, R"({"keep":1,"countryCode":"DE"})"},
      {"flag missing", "{}", "{}", false, R"({"countryCode":"DE"})"},
      {"flag of the wrong type", R"({"detailedLocationReportingEnabled":"yes"})", R"({"location":"odd"})", false,
       R"({"countryCode":"DE"})"},
      {"exiting", R"({"detailedLocationReportingEnabled":true})", "{}", true, "absent"},
  };
  for (const Case& c : cases) {
    Store(keys::FEATURE_FLAGS, c.feature_flags);
    analytics().SetBaseAnalytics(ParseJson(c.base));
    analytics().SetExiting(c.exiting);
    const Json::Value data = Data();
    // Switched back before the checks, because the last row is the exiting one and would otherwise
    // leave the engine in that state.
    analytics().SetExiting(false);
    if (std::string(c.location) == "absent") {
      EXPECT_FALSE(data.isMember("location")) << c.what;
    } else {
      EXPECT_EQ(data["location"], ParseJson(c.location)) << c.what;
    }
  }
}

// Only a missing, null or empty identifier is filled in; any other value stays, even the number 5.
// An environment that isn't an object is replaced by one, so that the identifier has a place to
// go.
TEST_F(AnalyticsRecordTest, TheDeviceIdentifierIsKeptOrFilledIn) {
  struct Case {
    const char* what;
    const char* base;
    Json::Value uuid;
  };
  const std::vector<Case> cases = {
      {"kept", R"({"environment":{"uuid":"kept-1"}})", Json::Value("kept-1")},
      {"a number is kept", R"({"environment":{"uuid":5}})", Json::Value(5)},
      {"empty", R"({"environment":{"uuid":""}})", Json::Value(systemdata_get_mobo())},
      {"null", R"({"environment":{"uuid":null}})", Json::Value(systemdata_get_mobo())},
      {"no environment", R"({})", Json::Value(systemdata_get_mobo())},
      {"environment of the wrong type", R"({"environment":"x"})", Json::Value(systemdata_get_mobo())},
  };
  for (const Case& c : cases) {
    analytics().SetBaseAnalytics(ParseJson(c.base));
    EXPECT_EQ(Data()["environment"]["uuid"], c.uuid) << c.what;
  }
}

TEST_F(AnalyticsRecordTest, AccountMembersComeOnlyWithAccountData) {
  struct Case {
    const char* what;
    const char* accounting;  // JSON; empty: none
    const char* members;     // the account members of the record
  };
  // Some members change their name on the way, and userId also its type: the number 42 becomes the
  // text "42". A negative payTier is left out while a negative bytesAvail is kept, so the two have
  // different ranges. isAutoAccount is copied whatever its type, as the "yes" row shows.
  const Case cases[] = {
      {"none", "", "{}"},
      {"null", "null", "{}"},
      {"every member",
       R"({"teams":[7,8],"payTier":3,"isAutoAccount":true,"bytesAvail":-5,"userId":42,"email":"a@b.example"})",
       R"({"teams":[7,8],"payTier":3,"autoAccount":true,"availableBytesThisPeriod":-5,"userid":"42"})"},
      {"wrong types are left out", R"({"teams":"7","payTier":-1,"bytesAvail":"lots","userId":{"id":1}})", "{}"},
      {"auto account as stored", R"({"isAutoAccount":"yes"})", R"({"autoAccount":"yes"})"},
      {"not an object", R"("account")", "{}"},
  };
  // Only these five are picked from the record, so its many other members don't disturb the
  // comparison.
  const char* names[] = {"teams", "payTier", "autoAccount", "availableBytesThisPeriod", "userid"};
  for (const Case& c : cases) {
    Store(keys::ACCOUNTING_DATA, c.accounting);
    const Json::Value data = Data();
    Json::Value members(Json::objectValue);
    for (const char* name : names) {
      if (data.isMember(name)) members[name] = data[name];
    }
    // Compared as text: the record keeps the numbers' signedness.
    EXPECT_EQ(CompactJsonLine(members), CompactJsonLine(ParseJson(c.members))) << c.what;
  }
}

TEST_F(AnalyticsRecordTest, VendorDataGoesAsTextAndAsAnObjectWhenItParsesToOne) {
  struct Case {
    const char* what;
    const char* stored;  // JSON of "vendor_user_data"; empty: none
    bool text;
    const char* object;  // JSON; empty: absent
  };
  // The text is passed on whenever it isn't empty, whether or not it is JSON. The object is an
  // addition for texts that parse to an object: "[1,2]" parses too, but to an array, so it goes as
  // text only. A stored value that isn't a text gives neither.
  const Case cases[] = {
      {"an object", R"("{\"plan\":\"gold\"}")", true, R"({"plan":"gold"})"},
      {"an array", R"("[1,2]")", true, ""},
      {"not JSON", R"("plain words")", true, ""},
      {"empty", R"("")", false, ""},
      {"none", "", false, ""},
      {"not a text", R"({"plan":"gold"})", false, ""},
  };
  for (const Case& c : cases) {
    Store(keys::VENDOR_USER_DATA, c.stored);
    const Json::Value data = Data();
    EXPECT_EQ(data.isMember("vendorUserData"), c.text) << c.what;
    if (c.text) {
      EXPECT_EQ(data["vendorUserData"], ParseJson(c.stored)) << c.what;
    }
    if (*c.object) {
      EXPECT_EQ(data["vendorUserDataObj"], ParseJson(c.object)) << c.what;
    } else {
      EXPECT_FALSE(data.isMember("vendorUserDataObj")) << c.what;
    }
  }
}

// An empty name, a name that is a number, details that are an array and missing details are all
// treated as if no name had been given.
TEST_F(AnalyticsRecordTest, TheApplicationNameFallsBackToTheProductName) {
  struct Case {
    const char* details;
    const char* name;
  };
  const Case cases[] = {
      {R"({"app_name":"Side App"})", "Side App"},
      {R"({"app_name":""})", "brevanto"},
      {R"({"app_name":7})", "brevanto"},
      {"[]", "brevanto"},
      {"", "brevanto"},
  };
  for (const Case& c : cases) {
    Store(keys::APP_DETAILS, c.details);
    // The record is built anew on each call, so the setting stored just above is already in
    // effect.
    EXPECT_EQ(Data()["appName"].asString(), c.name) << c.details;
  }
}

TEST_F(AnalyticsRecordTest, APayloadOverridesTheTopLevelButNotTheRecordInside) {
  const Json::Value record =
      engine().getBaseAnalytics(ParseJson(R"({"brevantoVersion":"x","email":"a@b.example","n":[1]})"), false);
  // The payload's members win over those at the top level, the version included. The version
  // inside brevantoData is out of its reach and keeps the real value.
  EXPECT_EQ(record["brevantoVersion"].asString(), "x");
  EXPECT_EQ(record["brevantoData"]["version"].asString(), "17.2.1.4121");
  EXPECT_EQ(record["email"].asString(), "a@b.example");
  EXPECT_EQ(record["n"], ParseJson("[1]"));
}

TEST_F(AnalyticsRecordTest, PayloadsThatAreNoObjectAreDroppedWithAWarning) {
  for (const char* payload : {"[1,2]", R"("text")", "5", "true"}) {
    LogCapture log(rtc::LS_WARNING);
    const Json::Value record = engine().getBaseAnalytics(ParseJson(payload), false);
    // JsonCpp lists member names in sorted order, which fixes the order here. These two are what a
    // record holds when the payload adds nothing.
    EXPECT_EQ(record.getMemberNames(), (std::vector<std::string>{"brevantoData", "brevantoVersion"})) << payload;
    EXPECT_TRUE(log.Contains("analytics payload is not an object; dropping it")) << payload;
  }
  // A second capture for the null payload, so that the warnings from the loop can't be found in
  // it.
  LogCapture log(rtc::LS_WARNING);
  engine().getBaseAnalytics(Json::Value(), false);
  EXPECT_FALSE(log.Contains("analytics payload")) << "a missing payload is no fault";
}

TEST_F(AnalyticsRecordTest, EncryptionUsesTheReportingKeyOrTheBuiltInOne) {
  // Serves as the reference for all decrypted records below. That works because storing a
  // reporting key doesn't itself change the inner object, and because the payload's email stays
  // outside it.
  const Json::Value plain = engine().getBaseAnalytics(ParseJson(R"({"email":"a@b.example"})"), false);
  Json::Value record = engine().EnrichData(ParseJson(R"({"email":"a@b.example"})"), true);
  // Only the inner object is turned into cipher text; the payload members and the version beside
  // it stay readable.
  ASSERT_TRUE(record["brevantoData"].isString());
  EXPECT_EQ(Deciphered(record, ""), plain["brevantoData"]) << "no key: the scheme's built-in key";
  EXPECT_EQ(record["email"].asString(), "a@b.example");
  EXPECT_EQ(record["brevantoVersion"].asString(), "17.2.1.4121");

  const std::string key = "00112233445566778899aabbccddeeff";
  SetKey(key);
  record = engine().EnrichData(Json::Value(), true);
  EXPECT_EQ(Deciphered(record, key), plain["brevantoData"]);
  // Searches for the version text because the plain record is known to contain it.
  EXPECT_EQ(decryptString(record["brevantoData"].asString()).find("17.2.1.4121"), std::string::npos)
      << "the built-in key does not read it";
  EXPECT_EQ(engine().getReportingKey(), key);

  // An empty text removes the key, after which records are encrypted as they were before any key
  // was set.
  SetKey("");
  EXPECT_EQ(engine().getReportingKey(), "");
  EXPECT_EQ(Deciphered(engine().EnrichData(Json::Value(), true), ""), plain["brevantoData"]);
}

TEST_F(AnalyticsRecordTest, TheReportingKeyIsStoredAsThirtyTwoHexDigitsOrRefused) {
  const std::string previous = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* what;
    std::string given;
    std::string stored;  // empty: refused, the previous key stays
  };
  // The length decides how a text is read: 16 characters as raw bytes, 22 or 24 as Base64, 32 as
  // hexadecimal, and other lengths are refused. Raw bytes are written out as two digits each, so
  // "A" (0x41) starts the result with 41. 22 Base64 characters carry 132 bits, enough for the 128
  // of a key, and the 24-character form only adds "==". The right length isn't enough: a wrong
  // ending or a character outside the alphabet is refused as well.
  const std::vector<Case> cases = {
      {"16 key bytes", "ABCDEFGHIJKLMNOP", "4142434445464748494a4b4c4d4e4f50"},
      {"22 Base64 characters", "ABEiM0RVZneImaq7zN3u/w", "00112233445566778899aabbccddeeff"},
      {"24 Base64 characters", "ABEiM0RVZneImaq7zN3u/w==", "00112233445566778899aabbccddeeff"},
      {"32 hexadecimal digits, kept as given", "00112233445566778899AABBCCDDEEFF", "00112233445566778899AABBCCDDEEFF"},
      {"24 characters without the padding", "ABEiM0RVZneImaq7zN3u/w=A", ""},
      {"Base64 that stops early", "ABEiM0RVZneI*aq7zN3u/w", ""},
      {"32 characters that are no hexadecimal", "0123456789abcdef0123456789abcdeg", ""},
      {"15 characters", "ABCDEFGHIJKLMNO", ""},
      {"33 characters", "00112233445566778899aabbccddeeff0", ""},
  };
  for (const Case& c : cases) {
    // Every row starts from the same known key, so a refusal shows as that key still being stored
    // and not as the result of the row before.
    SetKey(previous);
    ASSERT_EQ(StoredKey(), previous);
    LogCapture log(rtc::LS_INFO);
    SetKey(c.given);
    EXPECT_EQ(StoredKey(), c.stored.empty() ? previous : c.stored) << c.what;
    // The log line must appear for refused keys and must be absent for accepted ones.
    EXPECT_EQ(log.Contains("invalid reporting key"), c.stored.empty()) << c.what;
  }
  SetKey("");
  EXPECT_EQ(StoredKey(), "") << "the empty text removes the key";
}

TEST_F(AnalyticsRecordTest, TheReferrerIsTheBaseRecordsOrFilledFromTheAccountAndKept) {
  // With neither a referrer in the base record nor account data, all five members are present and
  // empty.
  EXPECT_EQ(engine().getReferrerJson(),
            ParseJson(R"({"source":"","medium":"","term":"","content":"","campaign":""})"));

  Store(keys::ACCOUNTING_DATA, R"({"source":"web","campaign":"spring"})");
  EXPECT_EQ(engine().getReferrerJson(),
            ParseJson(R"({"source":"web","medium":"","term":"","content":"","campaign":"spring"})"));
  // Neither an empty source nor a campaign that is a number overwrites what was learned before.
  // Only a non-empty text does, as "mail" shows below.
  Store(keys::ACCOUNTING_DATA, R"({"source":"","campaign":7})");
  EXPECT_EQ(engine().getReferrerJson()["source"].asString(), "web") << "a value once seen stays";
  EXPECT_EQ(engine().getReferrerJson()["campaign"].asString(), "spring");
  Store(keys::ACCOUNTING_DATA, R"({"source":"mail"})");
  EXPECT_EQ(engine().getReferrerJson()["source"].asString(), "mail");

  // An object in the base record takes the place of the collected values altogether: it is
  // returned with its own two members and isn't filled up to five.
  analytics().SetBaseAnalytics(ParseJson(R"({"referrer":{"source":"store","medium":"app"}})"));
  EXPECT_EQ(engine().getReferrerJson(), ParseJson(R"({"source":"store","medium":"app"})"));
  EXPECT_EQ(Data()["referrer"], ParseJson(R"({"source":"store","medium":"app"})"));
  // Once the base record no longer supplies an object, the collected values come back, with "mail"
  // as the last source seen.
  analytics().SetBaseAnalytics(ParseJson(R"({"referrer":"store"})"));
  EXPECT_EQ(engine().getReferrerJson()["source"].asString(), "mail") << "a referrer that is no object is ignored";
}

TEST(SanitizeSourceCampaignTest, KeepsTheFirstWordOfAFittingText) {
  struct Case {
    std::string value;
    bool numeric;
    std::string kept;
  };
  // A space or an opening bracket ends the kept word, so "[promo]" leaves nothing. The result must
  // be 2 to 48 characters long: "x" and the text of 49 give an empty string, while 48 still fits.
  // Without the numeric flag a text made up only of digits is dropped, but "12 34" still gives
  // "12", because the text as a whole isn't all digits.
  const std::vector<Case> cases = {
      {"12345", false, ""},
      {"12345", true, "12345"},
      {"spring (2024)", false, "spring"},
      {"summer sale", false, "summer"},
      {"promo[7]", false, "promo"},
      {"[promo]", false, ""},
      {"x", true, ""},
      {"ab", false, "ab"},
      {std::string(48, 'a'), false, std::string(48, 'a')},
      {std::string(49, 'a'), true, ""},
      {"12 34", false, "12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Brevanto::sanitizeSourceCampaign(c.value, c.numeric), c.kept) << c.value << " " << c.numeric;
  }
}

TEST_F(AnalyticsRecordTest, TheAccountDataKeepsTheSourceAsSanitised) {
  service().RaiseOnMain([](ServerRequest& s) {
    s.SignalUserObjectData(R"({"email":"a@b.example","source":"12345","campaign":"2024"})", true);
  });
  // Lets the raised signal be handled before the stored account data is read.
  Run(0);
  const Json::Value account = Stored(keys::ACCOUNTING_DATA);
  // Matches sanitizeSourceCampaign with its numeric flag off for the source and on for the
  // campaign: "12345" gives an empty text, "2024" stays.
  EXPECT_EQ(account["source"].asString(), "") << "an all-digit source is dropped";
  EXPECT_EQ(account["campaign"].asString(), "2024") << "an all-digit campaign is kept";
}

}  // namespace
}  // namespace brevanto
