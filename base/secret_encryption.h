#ifndef BASE_SECRET_ENCRYPTION_H_
#define BASE_SECRET_ENCRYPTION_H_

// Protection of the texts that the engine keeps on disk: the settings file and the
// secure-storage records are secret envelopes, JSON objects {"scheme", "value"}.
//
// Scheme 2 enciphers with the device key, an RSA key pair that only this machine's engine
// can read (see platform/keystore). Scheme 1 is the legacy text form (AES-128 in ECB mode
// over a zero-filled buffer, Base64 with the tail of enciphered zero blocks cut off); it is
// still read, and the legacy functions below still serve report fields enciphered under a
// caller's key, but no envelope is ever written under scheme 1 any more.
//
// Every function may be called from any thread. The device-key functions share one
// process-wide lock and one cached key pair.

#include <json/value.h>

#include <memory>
#include <string>

namespace rtc {
class CryptoKey;
struct KeyError;
}  // namespace rtc

// The envelope of `plaintext` under the device key (scheme 2). Null (not an object) when no
// device key can be loaded or made: the caller must then keep what it has and report the
// failure, because writing the secret in a weaker form is not an option.
Json::Value secureEncryptString(const std::string& plaintext);
// The plaintext of an envelope, or of a bare text (scheme 0: device key first, then the
// legacy form). Empty when nothing could be deciphered or the scheme is unknown.
std::string secureDecryptString(const Json::Value& envelope);

// Legacy text of `plaintext` under the legacy key. `size` is the enciphered buffer length (a
// multiple of 16 not smaller than the plaintext), -1 for the automatic size.
std::string encryptString(const std::string& plaintext, bool untrimmed, int size);
// The same under a caller key: 16 characters used as they stand, or 32 hexadecimal digits;
// an empty key means the legacy key. Any other key gives an empty text.
std::string encryptString(const std::string& plaintext, const std::string& key, bool untrimmed, int size);
std::string decryptString(const std::string& text);
std::string decryptString(const std::string& text, const std::string& key);
// The reading of the oldest legacy texts, which does not restore a trimmed tail.
std::string oldDecryptString(const std::string& text);
// The legacy cipher itself under 16 key bytes; empty when `key` is null.
std::string encryptStringBase(const std::string& plaintext, const unsigned char* key, bool untrimmed, int size);
std::string decryptStringBase(const std::string& text, const unsigned char* key);

extern "C" {
// The trimmed legacy text of a C string under the legacy key, allocated with malloc (the
// caller frees it); null only when memory runs out. A null argument counts as empty.
char* encryptString(const char* plaintext);
}

// Drops the cached device key; the key file stays.
void cryptoCleanup();

namespace brevanto {

// Folder of the device key file (the engine's private-data folder). The daemon sets it at
// start; until then no device key is available. Changing it drops the cached key.
void setCryptoKeyFolder(const std::string& folder);

// The legacy key was once built into the program; it is now a setting whose default is that
// same value, so that old texts stay readable. `key_text` follows the caller-key rules (16
// characters or 32 hexadecimal digits); an empty text restores the default. False, and no
// change, for any other text.
bool setLegacyEncryptionKey(const std::string& key_text);

// Device-key encryption of raw bytes (RSA-OAEP SHA-512 wrapping an AES-GCM key); empty on
// failure. A failure drops the cached key so that the next call loads it again.
std::string appleEncrypt(const std::string& plaintext);
std::string appleDecrypt(const std::string& ciphertext);

// The cached device key pair, loaded on first use. A missing key file is created; a key file
// that is present but cannot be parsed is moved aside (kept for recovery) and replaced; a key
// file that cannot be reached now (access, I/O, no folder) is never replaced: null then.
std::shared_ptr<const rtc::CryptoKey> getPrivateKey();
// The public half of the cached key pair.
std::shared_ptr<const rtc::CryptoKey> getPublicKey();
// Makes and stores a new key pair; null on failure. The caller caches it.
std::shared_ptr<const rtc::CryptoKey> generateNewKey();
// Device-key decryption with `key`; fills `error` on failure.
bool attemptDecrypt(const rtc::CryptoKey& key, const std::string& data, std::string* plaintext,
                    rtc::KeyError* error);
// Drops both cached key references.
void appleCleanupCryptoKeys();

}  // namespace brevanto

#endif  // BASE_SECRET_ENCRYPTION_H_
