#include "keystore/key_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace rtc {
namespace {

using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

// Key generation is slow: the tests share two key pairs, made once.
class KeyStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir();
    KeyStore store(folder_->File("keys"), "device.pem");
    ASSERT_EQ(store.Create(&key_, nullptr), KeyStoreStatus::kOk);
    KeyStore other(folder_->File("other"), "device.pem");
    ASSERT_EQ(other.Create(&other_key_, nullptr), KeyStoreStatus::kOk);
  }
  static void TearDownTestSuite() {
    key_.reset();
    other_key_.reset();
    delete folder_;
  }

  static TempDir* folder_;
  static std::shared_ptr<const CryptoKey> key_;
  static std::shared_ptr<const CryptoKey> other_key_;
};
TempDir* KeyStoreTest::folder_ = nullptr;
std::shared_ptr<const CryptoKey> KeyStoreTest::key_;
std::shared_ptr<const CryptoKey> KeyStoreTest::other_key_;

TEST_F(KeyStoreTest, HybridSchemeRoundTripsWithThePublicHalf) {
  std::shared_ptr<const CryptoKey> public_key = key_->PublicKey();
  ASSERT_TRUE(public_key);
  for (const std::string& plaintext : {std::string(), std::string("secret"), std::string(100000, '\0')}) {
    std::string ciphertext;
    ASSERT_TRUE(HybridEncrypt(*public_key, plaintext, &ciphertext, nullptr));
    EXPECT_EQ(ciphertext.size(), 256 + 12 + plaintext.size() + 16);
    std::string decrypted;
    ASSERT_TRUE(HybridDecrypt(*key_, ciphertext, &decrypted, nullptr));
    EXPECT_EQ(decrypted, plaintext);
  }
  KeyError error;
  std::string decrypted;
  std::string ciphertext;
  ASSERT_TRUE(HybridEncrypt(*public_key, "secret", &ciphertext, nullptr));
  EXPECT_FALSE(HybridDecrypt(*public_key, ciphertext, &decrypted, &error)) << "the public half cannot decrypt";
}

TEST_F(KeyStoreTest, HybridSchemeRejectsChangedOrForeignTexts) {
  std::string ciphertext;
  ASSERT_TRUE(HybridEncrypt(*key_, "secret text", &ciphertext, nullptr));
  // A flipped bit in the wrapped key, the nonce, the body and the tag.
  for (size_t pos : {size_t{10}, size_t{260}, size_t{270}, ciphertext.size() - 1}) {
    std::string changed = ciphertext;
    changed[pos] ^= 1;
    std::string plaintext;
    KeyError error;
    EXPECT_FALSE(HybridDecrypt(*key_, changed, &plaintext, &error)) << pos;
    EXPECT_FALSE(error.description.empty()) << pos;
  }
  std::string plaintext;
  EXPECT_FALSE(HybridDecrypt(*other_key_, ciphertext, &plaintext, nullptr));
  EXPECT_FALSE(HybridDecrypt(*key_, ciphertext.substr(0, 283), &plaintext, nullptr));
  EXPECT_FALSE(HybridDecrypt(*key_, "", &plaintext, nullptr));
}

TEST_F(KeyStoreTest, CreatedKeyIsPrivateAndLoadsAgain) {
  KeyStore store(folder_->File("keys"), "device.pem");
  struct stat st;
  ASSERT_EQ(stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder_->File("keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::shared_ptr<const CryptoKey> loaded;
  ASSERT_EQ(store.Load(&loaded, nullptr), KeyStoreStatus::kOk);
  std::string ciphertext;
  std::string plaintext;
  ASSERT_TRUE(HybridEncrypt(*key_, "across runs", &ciphertext, nullptr));
  ASSERT_TRUE(HybridDecrypt(*loaded, ciphertext, &plaintext, nullptr));
  EXPECT_EQ(plaintext, "across runs");
}

TEST_F(KeyStoreTest, CreateNeverReplacesAnExistingKeyFile) {
  KeyStore store(folder_->File("keys"), "device.pem");
  const std::string before = ReadFileText(store.path());
  std::shared_ptr<const CryptoKey> key;
  ASSERT_EQ(store.Create(&key, nullptr), KeyStoreStatus::kOk);
  EXPECT_EQ(ReadFileText(store.path()), before);
  std::string ciphertext;
  std::string plaintext;
  ASSERT_TRUE(HybridEncrypt(*key_, "same key", &ciphertext, nullptr));
  EXPECT_TRUE(HybridDecrypt(*key, ciphertext, &plaintext, nullptr));
  std::filesystem::path keys(folder_->File("keys"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keys), {}), 1) << "no temporary file left";
}

TEST_F(KeyStoreTest, LoadTellsMissingFromCorruptFromUnreachable) {
  TempDir dir;
  std::shared_ptr<const CryptoKey> key;
  KeyStore store(dir.path(), "device.pem");
  EXPECT_EQ(store.Load(&key, nullptr), KeyStoreStatus::kNotFound);

  for (const std::string& content : {std::string(), std::string("not a key"),
                                     std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
                                     std::string(100000, 'A')}) {
    ASSERT_TRUE(WriteFileText(store.path(), content));
    KeyError error;
    EXPECT_EQ(store.Load(&key, &error), KeyStoreStatus::kCorrupt) << content.substr(0, 20);
  }
  ASSERT_TRUE(store.SetAside(nullptr));
  EXPECT_FALSE(std::filesystem::exists(store.path()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "the old file is kept";

  ASSERT_TRUE(std::filesystem::create_directory(store.path()));
  EXPECT_EQ(store.Load(&key, nullptr), KeyStoreStatus::kUnavailable);
  EXPECT_EQ(KeyStore("", "device.pem").Load(&key, nullptr), KeyStoreStatus::kUnavailable);
  ASSERT_TRUE(WriteFileText(dir.File("file"), "x"));
  EXPECT_EQ(KeyStore(dir.File("file/sub"), "device.pem").Create(&key, nullptr), KeyStoreStatus::kUnavailable);
}

}  // namespace
}  // namespace rtc
