#ifndef PLATFORM_KEYSTORE_KEY_STORE_H_
#define PLATFORM_KEYSTORE_KEY_STORE_H_

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace rtc {

// Why a key operation failed, for one log line: the crypto library's or the system's error
// code and its text.
struct KeyError {
  unsigned long code = 0;
  std::string description;
};

// An RSA key in memory: a whole key pair, or only its public half. Immutable, so one key may
// be shared by several threads.
class CryptoKey {
 public:
  ~CryptoKey();
  CryptoKey(const CryptoKey&) = delete;
  CryptoKey& operator=(const CryptoKey&) = delete;

  // The public half as a key of its own; null when it cannot be extracted.
  std::shared_ptr<const CryptoKey> PublicKey() const;

  // Takes ownership of `key`.
  static std::shared_ptr<const CryptoKey> Adopt(EVP_PKEY* key);
  EVP_PKEY* get() const { return key_; }

 private:
  explicit CryptoKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* const key_;
};

// The hybrid public-key scheme of the device key: RSA-OAEP with SHA-512 (MGF1 SHA-512) wraps
// a fresh AES-256-GCM key per text. Ciphertext layout: wrapped key (the RSA modulus length),
// 12-byte nonce, AES-GCM ciphertext, 16-byte tag. `error` may be null.
bool HybridEncrypt(const CryptoKey& public_key, std::string_view plaintext, std::string* ciphertext,
                   KeyError* error);
// Fails for a text that was not made with this key pair or that was changed in any way.
bool HybridDecrypt(const CryptoKey& private_key, std::string_view ciphertext, std::string* plaintext,
                   KeyError* error);

enum class KeyStoreStatus {
  kOk,
  kNotFound,     // there is no key file
  kCorrupt,      // a key file is there but holds no usable RSA key
  kUnavailable,  // the key file or its folder cannot be reached now (no folder, access, I/O)
};
const char* KeyStoreStatusName(KeyStoreStatus status);

// Keeps the device's one RSA key pair as an unencrypted PKCS#8 PEM file (mode 0600) in a
// private folder (created with mode 0700 when missing): the stand-in for the desktop
// keychain. A key file is created once and never overwritten; only a file that cannot be
// parsed is moved aside by its owner. Holds no state of its own: several threads or
// processes may use stores of the same file.
class KeyStore {
 public:
  KeyStore(std::string folder, std::string file_name);

  const std::string& path() const { return path_; }

  // Reads the key pair. `error` may be null.
  KeyStoreStatus Load(std::shared_ptr<const CryptoKey>* key, KeyError* error) const;
  // Makes a new 2048-bit key pair and stores it, durably. When a key file appeared in the
  // meantime, that file is loaded instead and nothing is written.
  KeyStoreStatus Create(std::shared_ptr<const CryptoKey>* key, KeyError* error) const;
  // Renames the key file to "<file>.corrupt-<seconds>-<random>", so that its content stays
  // available to a person who wants to recover it.
  bool SetAside(KeyError* error) const;

 private:
  const std::string folder_;
  const std::string path_;
};

}  // namespace rtc

#endif  // PLATFORM_KEYSTORE_KEY_STORE_H_
