#include "base/secret_encryption.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rtc_base/logging.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

constexpr char kKeyFile[] = "jznrlmff_kxjfkuswvzux.pem";

// Vectors computed independently with the openssl command line under the default legacy key
// (and, for the last, under the key 000102...0f), then trimmed by hand.
struct LegacyVector {
  std::string plaintext;
  std::string key;
  std::string text;
};
const std::vector<LegacyVector>& LegacyVectors() {
  static const std::vector<LegacyVector> vectors = {
      {"hello", "", "BwxfQXT91CaDGzLNk7agtzgm5QvS/GMA"},
      {"{\"allow_connect\":true}\n", "", "KQAYmjUjPtY+9ZMSnDN1GjFp2MpUUgm1Ip0dftgWALw4JuUL"},
      {"reporting field", "000102030405060708090a0b0c0d0e0f", "oAmxcAYxqcWw76iEEHa68cahOzeHj1uC"},
  };
  return vectors;
}

TEST(LegacyEncryptionTest, MatchesIndependentlyComputedVectors) {
  for (const LegacyVector& v : LegacyVectors()) {
    EXPECT_EQ(encryptString(v.plaintext, v.key, false, -1), v.text) << v.plaintext;
    EXPECT_EQ(decryptString(v.text, v.key), v.plaintext) << v.plaintext;
    if (v.key.empty()) {
      EXPECT_EQ(encryptString(v.plaintext, false, -1), v.text);
      EXPECT_EQ(decryptString(v.text), v.plaintext);
    }
  }
}

TEST(LegacyEncryptionTest, BufferSizeFollowsThePlaintextLength) {
  struct Case {
    size_t length;
    size_t untrimmed_chars;  // Base64 of 16, 1040 and 2064 bytes
  };
  for (const Case& c : std::vector<Case>{{0, 24}, {1, 1388}, {1024, 1388}, {1025, 2752}}) {
    const std::string plaintext(c.length, 'x');
    const std::string untrimmed = encryptString(plaintext, true, -1);
    const std::string trimmed = encryptString(plaintext, false, -1);
    EXPECT_EQ(untrimmed.size(), c.untrimmed_chars) << c.length;
    EXPECT_EQ(trimmed.size() % 16, 0u) << c.length;
    EXPECT_EQ(untrimmed.compare(0, trimmed.size(), trimmed), 0) << c.length;
    EXPECT_EQ(decryptString(untrimmed), plaintext) << c.length;
    EXPECT_EQ(decryptString(trimmed), plaintext) << c.length;
  }
  EXPECT_EQ(encryptString("", false, -1), "");
  EXPECT_EQ(decryptString(""), "");
}

TEST(LegacyEncryptionTest, CallerKeysAsTextOrHexAreTheSameKey) {
  const std::string text_key = "0123456789ABCDEF";
  const std::string hex_key = "30313233343536373839414243444546";
  EXPECT_EQ(encryptString("secret", text_key, false, -1), encryptString("secret", hex_key, false, -1));
  EXPECT_NE(encryptString("secret", text_key, false, -1), encryptString("secret", false, -1));
  EXPECT_EQ(decryptString(encryptString("secret", hex_key, false, -1), text_key), "secret");
}

TEST(LegacyEncryptionTest, KeysOfAnyOtherFormGiveNothingAndLogNothing) {
  brevanto_test::LogCapture logs;
  for (const std::string& key : {std::string(20, 'k'), std::string(15, 'k'), std::string(32, 'z')}) {
    EXPECT_EQ(encryptString("secret", key, false, -1), "") << key;
    EXPECT_EQ(decryptString("BwxfQXT91CaDGzLNk7agtzgm5QvS/GMA", key), "") << key;
  }
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(LegacyEncryptionTest, ExplicitSizesMustHoldThePlaintext) {
  const unsigned char key[16] = {};
  EXPECT_EQ(encryptStringBase("x", nullptr, true, -1), "");
  EXPECT_EQ(encryptStringBase("x", key, true, 32).size(), 44u);
  EXPECT_EQ(encryptStringBase("0123456789abcdefg", key, true, 16), "") << "smaller than the text";
  EXPECT_EQ(encryptStringBase("x", key, true, 20), "") << "not whole blocks";
  EXPECT_EQ(decryptStringBase("AAAA", nullptr), "");
}

TEST(LegacyEncryptionTest, TextsThatAreNotBase64DecipherOnlyTheirValidStart) {
  const std::string text = "BwxfQXT91CaDGzLNk7agtzgm5QvS/GMA";
  // Decoding stops at the first character outside the alphabet; the first block survives.
  EXPECT_EQ(decryptString(text.substr(0, 24) + "!!!!" + text.substr(28)), "hello");
  std::string garbage = decryptString("!!!!not base64");
  EXPECT_EQ(garbage.find("hello"), std::string::npos);
}

TEST(LegacyEncryptionTest, OldReaderDeciphersBlockByBlock) {
  EXPECT_EQ(oldDecryptString("ZfPXK6+rng3PZoWoqV7b4Q=="), "old text");
  EXPECT_EQ(oldDecryptString("lyVeI3NRWxUWySLloorAXHzDyjYMH2Sosdi4EOtuLPc="), "0123456789abcdeftail");
  EXPECT_EQ(oldDecryptString(""), "");
}

TEST(LegacyEncryptionTest, LegacyKeyIsASettingWithTheOldKeyAsDefault) {
  EXPECT_FALSE(brevanto::setLegacyEncryptionKey("short"));
  EXPECT_EQ(decryptString(LegacyVectors()[0].text), "hello") << "a refused key changes nothing";
  ASSERT_TRUE(brevanto::setLegacyEncryptionKey("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(encryptString("reporting field", false, -1), LegacyVectors()[2].text);
  ASSERT_TRUE(brevanto::setLegacyEncryptionKey(""));
  EXPECT_EQ(decryptString(LegacyVectors()[0].text), "hello");
}

TEST(LegacyEncryptionTest, CFunctionReturnsAMallocedTrimmedText) {
  char* text = encryptString("hello");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "BwxfQXT91CaDGzLNk7agtzgm5QvS/GMA");
  free(text);
  text = encryptString(static_cast<const char*>(nullptr));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  free(text);
}

// The device key of this test program, made once: key generation is slow.
using brevanto_test::SharedKeyFolder;

class SecretEnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override { brevanto::setCryptoKeyFolder(SharedKeyFolder()); }
  void TearDown() override { brevanto::setCryptoKeyFolder(SharedKeyFolder()); }

  static Json::Value Envelope(const Json::Value& value, const Json::Value& scheme) {
    Json::Value envelope(Json::objectValue);
    envelope["value"] = value;
    if (!scheme.isNull()) envelope["scheme"] = scheme;
    return envelope;
  }
};

TEST_F(SecretEnvelopeTest, DeviceKeyEnvelopesRoundTrip) {
  for (const std::string& plaintext : {std::string("p@ss word"), std::string(5000, 'x'), std::string()}) {
    Json::Value envelope = secureEncryptString(plaintext);
    ASSERT_TRUE(envelope.isObject());
    EXPECT_EQ(envelope["scheme"].asInt(), 2);
    EXPECT_EQ(secureDecryptString(envelope), plaintext);
  }
  // Each text has its own key and nonce: equal plaintexts give different envelopes.
  EXPECT_NE(secureEncryptString("same")["value"], secureEncryptString("same")["value"]);
}

TEST_F(SecretEnvelopeTest, EnvelopesSurviveARestartOfTheKeyCache) {
  Json::Value envelope = secureEncryptString("token");
  cryptoCleanup();
  EXPECT_EQ(secureDecryptString(envelope), "token");
}

TEST_F(SecretEnvelopeTest, SchemeDecidesHowTheValueIsRead) {
  const std::string legacy = LegacyVectors()[0].text;  // "hello"
  const Json::Value device = secureEncryptString("hello")["value"];
  struct Case {
    Json::Value envelope;
    std::string plaintext;
    const char* why;
  };
  const std::vector<Case> cases = {
      {Envelope(legacy, 1), "hello", "scheme 1 is the legacy text"},
      {Envelope(device, 2), "hello", "scheme 2 is the device key"},
      {Envelope(legacy, 2), "", "scheme 2 never falls back to the legacy text"},
      {Envelope(legacy, Json::Value()), "hello", "no scheme: device key, then legacy"},
      {Envelope(device, Json::Value()), "hello", "no scheme: device key first"},
      {Json::Value(legacy), "hello", "a bare text: device key, then legacy"},
      {Json::Value(device), "hello", "a bare text under the device key"},
      {Envelope(legacy, 3), "", "unknown scheme"},
      {Envelope(legacy, -1), "", "negative scheme"},
      {Envelope(legacy, "1"), "", "a scheme that is no number"},
      {Envelope(Json::Value(Json::objectValue), 1), "", "a value that is no text"},
      {Json::Value(Json::arrayValue), "", "no envelope at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(secureDecryptString(c.envelope), c.plaintext) << c.why;
}

TEST_F(SecretEnvelopeTest, LegacySchemeIsNeverTriedWithTheDeviceKey) {
  Json::Value device = secureEncryptString("hello")["value"];
  brevanto_test::LogCapture logs;
  EXPECT_NE(secureDecryptString(Envelope(device, 1)), "hello");
  EXPECT_FALSE(logs.Contains("apple key"));
}

TEST_F(SecretEnvelopeTest, TamperedEnvelopeFailsWithoutReplacingTheKey) {
  Json::Value envelope = secureEncryptString("keep me");
  const std::string key_before = ReadFileText(SharedKeyFolder() + "/" + kKeyFile);
  Json::Value tampered = envelope;
  std::string value = tampered["value"].asString();
  value[value.size() / 2] = value[value.size() / 2] == 'A' ? 'B' : 'A';
  tampered["value"] = value;
  EXPECT_EQ(secureDecryptString(tampered), "");
  EXPECT_EQ(ReadFileText(SharedKeyFolder() + "/" + kKeyFile), key_before);
  EXPECT_EQ(secureDecryptString(envelope), "keep me");
}

TEST_F(SecretEnvelopeTest, MissingKeyIsCreatedPrivately) {
  TempDir dir;
  const std::string folder = dir.File("private/data");
  brevanto::setCryptoKeyFolder(folder);
  Json::Value envelope = secureEncryptString("first");
  ASSERT_TRUE(envelope.isObject());
  struct stat st;
  ASSERT_EQ(stat((folder + "/" + kKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  brevanto::setCryptoKeyFolder(SharedKeyFolder());
  EXPECT_EQ(secureDecryptString(envelope), "") << "another machine's key cannot read it";
  brevanto::setCryptoKeyFolder(folder);
  EXPECT_EQ(secureDecryptString(envelope), "first");
}

TEST_F(SecretEnvelopeTest, UnparseableKeyIsKeptAsideAndReplaced) {
  TempDir dir;
  ASSERT_TRUE(WriteFileText(dir.File(kKeyFile), "-----BEGIN PRIVATE KEY-----\ngarbage\n"));
  brevanto::setCryptoKeyFolder(dir.path());
  brevanto_test::LogCapture logs;
  Json::Value envelope = secureEncryptString("after");
  ASSERT_TRUE(envelope.isObject());
  EXPECT_EQ(secureDecryptString(envelope), "after");
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name.rfind(std::string(kKeyFile) + ".corrupt-", 0) == 0) aside.push_back(entry.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFileText(aside[0]), "-----BEGIN PRIVATE KEY-----\ngarbage\n");
  EXPECT_TRUE(logs.Contains("Generating new apple key"));
}

TEST_F(SecretEnvelopeTest, UnreachableKeyFailsTheEnvelopeAndIsNeverReplaced) {
  TempDir dir;
  // A key path that cannot be read (a folder) and a folder that cannot exist (under a file).
  ASSERT_TRUE(std::filesystem::create_directory(dir.File(kKeyFile)));
  ASSERT_TRUE(WriteFileText(dir.File("file"), "x"));
  for (const std::string& folder : {dir.path(), dir.File("file/sub"), std::string()}) {
    brevanto::setCryptoKeyFolder(folder);
    brevanto_test::LogCapture logs;
    EXPECT_TRUE(secureEncryptString("secret").isNull()) << folder;
    EXPECT_FALSE(logs.Contains("Generating new apple key")) << folder;
    EXPECT_TRUE(logs.Contains("No device key")) << folder;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.File(kKeyFile)));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  // Legacy texts stay readable without a device key.
  EXPECT_EQ(secureDecryptString(Envelope(LegacyVectors()[0].text, 1)), "hello");
}

}  // namespace
