// The engine's secure store: records in the settings document under the MD5 of their name,
// enveloped under the device key.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/secret_encryption.h"
#include "settings/brevantosettings.h"
#include "support/log_capture.h"
#include "tests/app/account/signin_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;
using brevanto_test::SignInFixture;
namespace keys = brevantosettings;

constexpr char kUuidDigest[] = "ef7c876f00f3acddd00fa671f52d0b1f";
constexpr char kUpperUuidDigest[] = "755bf05a8e6c3925f7d7d779bc5cfddc";
constexpr char kPasswordDigest[] = "ecfb14960583a13094ffc90299272d13";

class SecureStorageTest : public SignInFixture {};

TEST_F(SecureStorageTest, RecordsLiveUnderTheDigestOfTheirNameEnvelopedAndCaseSensitive) {
  // The engine's start stores the device identifier when a device key is at hand already.
  Store(keys::SECURE_STORAGE, "null");
  EXPECT_FALSE(SecureMembers().isObject()) << "no member before the first write";
  EXPECT_EQ(engine().getSecureStorage("uuid"), "");

  engine().setSecureStorage("uuid", "device-uuid-1");
  engine().setSecureStorage("Uuid", "other");
  const Json::Value members = SecureMembers();
  ASSERT_TRUE(members.isObject());
  EXPECT_EQ(members.getMemberNames(), (std::vector<std::string>{kUpperUuidDigest, kUuidDigest}));
  EXPECT_EQ(members[kUuidDigest]["scheme"].asInt(), 2);
  EXPECT_EQ(members[kUuidDigest].toStyledString().find("device-uuid-1"), std::string::npos) << "never in the clear";
  EXPECT_EQ(engine().getSecureStorage("uuid"), "device-uuid-1");
  EXPECT_EQ(engine().getSecureStorage("Uuid"), "other");

  engine().setSecureStorage("uuid", "");
  EXPECT_EQ(engine().getSecureStorage("uuid"), "");
  EXPECT_FALSE(SecureMembers().isMember(kUuidDigest)) << "the empty text removes the record";
  EXPECT_EQ(engine().getSecureStorage("Uuid"), "other");
}

TEST_F(SecureStorageTest, TokenAndPasswordWritesMarkTheTokenMetadataStale) {
  const std::string token_key = engine().GetOauthSessionTokenKey();
  struct Case {
    std::string name;
    std::string value;
    bool stale;
  };
  const std::vector<Case> cases = {
      {token_key, "t", true},
      {"brevanto_oauth_token_other.example", "t", true},
      {engine().GetOauthRefreshTokenKey(), "r", true},
      {keys::Secure::PASSWORD, "p", true},
      {keys::Secure::PASSWORD, "", true},
      {token_key, "", true},
      {"uuid", "u", false},
      {keys::Secure::USERNAME, "user@example.com", false},
  };
  for (const Case& c : cases) {
    sign_in().authTokenMetadataStale() = false;
    engine().setSecureStorage(c.name, c.value);
    EXPECT_EQ(sign_in().authTokenMetadataStale().load(), c.stale) << c.name << " = '" << c.value << "'";
  }
}

TEST_F(SecureStorageTest, ObjectRecordsRoundTripAndOtherTextsReadAsNull) {
  engine().setSecureStorageObject("obj", Json::Value(Json::objectValue));
  EXPECT_EQ(engine().getSecureStorage("obj"), "{}\n");
  EXPECT_TRUE(engine().getSecureStorageObject("obj").isObject());
  EXPECT_TRUE(engine().getSecureStorageObject("obj").empty());

  const Json::Value config = ParseJson(R"({"a": 1, "b": {"c": [true, "x"]}})");
  engine().setSecureStorageObject("brevanto_remote_config", config);
  EXPECT_EQ(engine().getSecureStorageObject("brevanto_remote_config"), config);

  engine().setSecureStorageObject("null", Json::Value());
  EXPECT_EQ(engine().getSecureStorage("null"), "null\n") << "a null value is stored, not removed";
  for (const char* text : {"null\n", "[1, 2]", "\"text\"", "{broken", "12"}) {
    engine().setSecureStorage("other", text);
    EXPECT_TRUE(engine().getSecureStorageObject("other").isNull()) << text;
  }
  EXPECT_TRUE(engine().getSecureStorageObject("missing").isNull());
}

TEST_F(SecureStorageTest, AnUndecipherableEnvelopeReadsEmpty) {
  Store(keys::SECURE_STORAGE, std::string(R"({")") + kUuidDigest + R"(": {"scheme": 2, "value": "AAAAAAAA"}, ")" +
                                  kPasswordDigest + R"(": {"scheme": 7, "value": "x"}})");
  EXPECT_EQ(engine().getSecureStorage("uuid"), "");
  EXPECT_EQ(engine().getSecureStorage(keys::Secure::PASSWORD), "");
  Store(keys::SECURE_STORAGE, R"(["not", "an", "object"])");
  EXPECT_EQ(engine().getSecureStorage("uuid"), "");
  engine().setSecureStorage("uuid", "fresh");
  EXPECT_EQ(engine().getSecureStorage("uuid"), "fresh") << "a member of the wrong kind is replaced by the first write";
}

TEST_F(SecureStorageTest, WithoutADeviceKeyAWriteKeepsTheOldRecordAndLogsOnlyItsName) {
  engine().setSecureStorage(keys::Secure::PASSWORD, "old-secret-1");
  const Json::Value before = SecureMembers()[kPasswordDigest];

  setCryptoKeyFolder("");
  brevanto_test::LogCapture log(rtc::LS_VERBOSE);
  sign_in().authTokenMetadataStale() = false;
  EXPECT_FALSE(engine().writeSecureStorage(keys::Secure::PASSWORD, "new-secret-2"));
  engine().setSecureStorage(keys::Secure::PASSWORD, "new-secret-3");
  EXPECT_EQ(SecureMembers()[kPasswordDigest], before);
  EXPECT_FALSE(sign_in().authTokenMetadataStale().load()) << "nothing changed";
  EXPECT_TRUE(log.Contains("brevanto_password"));
  EXPECT_FALSE(log.Contains("new-secret")) << log.Text();
  EXPECT_FALSE(log.Contains("old-secret")) << log.Text();

  setCryptoKeyFolder(brevanto_test::SharedKeyFolder());
  EXPECT_EQ(engine().getSecureStorage(keys::Secure::PASSWORD), "old-secret-1");
}

}  // namespace
}  // namespace brevanto
