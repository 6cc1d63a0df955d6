// The device key behind scheme-2 envelopes: one RSA key pair per machine, kept by the key
// store in the engine's private-data folder and cached for the life of the process.

#include <mutex>
#include <utility>

#include "base/secret_encryption.h"
#include "keystore/key_store.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr char kKeyFileName[] = "jznrlmff_kxjfkuswvzux.pem";

// Serialises every use of the cached references below, so that a reload on one thread never
// races with a use on another.
std::recursive_mutex g_key_mutex;
std::string g_key_folder;                              // guarded by g_key_mutex
std::shared_ptr<const rtc::CryptoKey> g_private_key;  // guarded by g_key_mutex
std::shared_ptr<const rtc::CryptoKey> g_public_key;   // guarded by g_key_mutex

}  // namespace

void setCryptoKeyFolder(const std::string& folder) {
  std::lock_guard<std::recursive_mutex> lock(g_key_mutex);
  if (folder == g_key_folder) return;
  g_key_folder = folder;
  g_private_key.reset();
  g_public_key.reset();
}

std::shared_ptr<const rtc::CryptoKey> generateNewKey() {
  std::lock_guard<std::recursive_mutex> lock(g_key_mutex);
  RTC_LOG(LS_INFO) << "Generating new apple key";
  rtc::KeyStore store(g_key_folder, kKeyFileName);
  std::shared_ptr<const rtc::CryptoKey> key;
  rtc::KeyError error;
  if (store.Create(&key, &error) != rtc::KeyStoreStatus::kOk) {
    RTC_LOG(LS_ERROR) << "Not able to generate apple private key: " << error.description << ", " << error.code;
    return nullptr;
  }
  return key;
}

std::shared_ptr<const rtc::CryptoKey> getPrivateKey() {
  std::lock_guard<std::recursive_mutex> lock(g_key_mutex);
  if (g_private_key) return g_private_key;
  rtc::KeyStore store(g_key_folder, kKeyFileName);
  rtc::KeyError error;
  rtc::KeyStoreStatus status = store.Load(&g_private_key, &error);
  if (status == rtc::KeyStoreStatus::kOk) return g_private_key;
  if (status == rtc::KeyStoreStatus::kUnavailable) {
    // Perhaps only for now: replacing the key would lose every secret enciphered under it.
    RTC_LOG(LS_ERROR) << "Got error trying to get private key " << rtc::KeyStoreStatusName(status) << ", "
                      << error.description;
    return nullptr;
  }
  RTC_LOG(LS_INFO) << "Got error trying to get private key " << rtc::KeyStoreStatusName(status) << ", "
                   << error.description;
  if (status == rtc::KeyStoreStatus::kCorrupt) {
    if (!store.SetAside(&error)) {
      RTC_LOG(LS_ERROR) << "Not able to keep the unreadable device key aside: " << error.description;
      return nullptr;
    }
    RTC_LOG(LS_INFO) << "Unreadable device key kept aside, making a new one";
  }
  g_private_key = generateNewKey();
  return g_private_key;
}

std::shared_ptr<const rtc::CryptoKey> getPublicKey() {
  std::lock_guard<std::recursive_mutex> lock(g_key_mutex);
  if (!g_public_key) {
    std::shared_ptr<const rtc::CryptoKey> key = getPrivateKey();
    if (key) g_public_key = key->PublicKey();
  }
  return g_public_key;
}

bool attemptDecrypt(const rtc::CryptoKey& key, const std::string& data, std::string* plaintext,
                    rtc::KeyError* error) {
  return rtc::HybridDecrypt(key, data, plaintext, error);
}

void appleCleanupCryptoKeys() {
  std::lock_guard<std::recursive_mutex> lock(g_key_mutex);
  g_private_key.reset();
  g_public_key.reset();
}

std::string appleEncrypt(const std::string& plaintext) {
  std::shared_ptr<const rtc::CryptoKey> key = getPublicKey();
  if (!key) return {};
  std::string ciphertext;
  rtc::KeyError error;
  if (!rtc::HybridEncrypt(*key, plaintext, &ciphertext, &error)) {
    RTC_LOG(LS_ERROR) << "Failed to encrypt with apple key " << error.description << ", " << error.code;
    appleCleanupCryptoKeys();
    return {};
  }
  return ciphertext;
}

std::string appleDecrypt(const std::string& ciphertext) {
  std::shared_ptr<const rtc::CryptoKey> key = getPrivateKey();
  if (!key) return {};
  std::string plaintext;
  rtc::KeyError error;
  if (!attemptDecrypt(*key, ciphertext, &plaintext, &error)) {
    // Only this text is unreadable: the key stays, and with it every other secret.
    RTC_LOG(LS_ERROR) << "Not able to decrypt with apple key: " << error.description << ", " << error.code;
    appleCleanupCryptoKeys();
    return {};
  }
  return plaintext;
}

}  // namespace brevanto
