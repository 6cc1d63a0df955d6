/*
 * Turns secrets into JSON envelopes and back, and carries the older AES text form beside them.
 * Writing an envelope goes through the device key and Base64; reading chooses its path by the
 * stated scheme. The encryptString and decryptString overloads choose a key and leave the work to
 * encryptStringBase and decryptStringBase, which share the AES, buffer and Base64 helpers. The
 * legacy key is the mutable state kept here: callers copy it out under its mutex, so the lock is
 * not held while enciphering.
 */
#include "base/secret_encryption.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "base/string_utils.h"
#include "rtc_base/logging.h"

namespace {

using LegacyKey = std::array<unsigned char, 16>;

// The key that older versions had built in: 15 upper-case hexadecimal characters and a zero
// byte. It stays the default of the legacy-key setting so that their texts remain readable.
constexpr char kDefaultLegacyKey[16] = "7C3E91A05F2B8D4";

// These numbers stand in stored envelopes, so changing one would make existing records unreadable.
constexpr int kEnvelopeSchemeDevice = 2;
constexpr int kEnvelopeSchemeLegacy = 1;
constexpr int kEnvelopeSchemeBare = 0;
constexpr char kEnvelopeValue[] = "value";
constexpr char kEnvelopeScheme[] = "scheme";

constexpr LegacyKey DefaultLegacyKey() {
  LegacyKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(kDefaultLegacyKey[i]);
  return key;
}

std::mutex g_legacy_key_mutex;
// Constant-initialised, so the key is in place before any dynamic initialiser could ask for it.
constinit LegacyKey g_legacy_key = DefaultLegacyKey();  // guarded by g_legacy_key_mutex

LegacyKey CurrentLegacyKey() {
  std::lock_guard<std::mutex> lock(g_legacy_key_mutex);
  return g_legacy_key;
}

// Caller key rules: empty selects the legacy key, 16 characters are the key bytes, 32 are
// the key bytes in hexadecimal. Anything else (including non-hexadecimal digits) is no key.
std::optional<LegacyKey> KeyFromText(const std::string& text) {
  LegacyKey key;
  if (text.empty()) return CurrentLegacyKey();
  // Length alone decides the form: 16 hexadecimal digits are still taken as 16 raw key bytes.
  if (text.size() == key.size()) {
    memcpy(key.data(), text.data(), key.size());
    return key;
  }
  if (text.size() != 2 * key.size()) return std::nullopt;
  for (size_t i = 0; i < key.size(); ++i) {
    int high = hexDigitValue(text[2 * i]);
    int low = hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte: "2F" gives 2 << 4 | 15 = 47.
    key[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return key;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const unsigned char* data, size_t length) {
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  // One left-over byte gives two characters and "==", two give three characters and "=". The
  // single byte 0x41 makes v = 0x410000, whose top two sextets are both 16, so the result is
  // "QQ==".
  if (i < length) {
    uint32_t v = uint32_t{data[i]} << 16 | (i + 1 < length ? uint32_t{data[i + 1]} << 8 : 0);
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < length ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Strict decoding: stops at the first character outside the alphabet or at the padding and
// returns what was decoded before. A group cut short counts only when it is padded.
std::string Base64DecodeStrict(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = base64DigitValue(c);
    if (v < 0) {
      // Two characters hold 12 bits, so a shift by 4 leaves one byte; three hold 18 bits, and
      // shifts by 10 and 2 leave two. For "QQ==" the bits are 1040, and 1040 >> 4 is 65, the byte
      // 0x41.
      if (c == '=' && count >= 2) {
        out.push_back(static_cast<char>(bits >> (6 * count - 8)));
        if (count == 3) out.push_back(static_cast<char>(bits >> (6 * count - 16)));
      }
      break;
    }
    bits = bits << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  return out;
}

// AES-128 in ECB mode without padding over `length` bytes (a multiple of 16).
bool AesEcb(const unsigned char* key, bool encrypt, const unsigned char* in, unsigned char* out, size_t length) {
  // The EVP update call takes its length as an int.
  if (length > INT_MAX) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  int final_length = 0;
  // The chain stops at the first failure, including a null context. With padding off, the final
  // step fails unless the length is a multiple of 16. ECB enciphers equal blocks equally, which
  // the trimming of zero blocks depends on.
  return ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out + n, &final_length) == 1;
}

// Zero-filled buffer that reports allocation failure instead of throwing.
std::unique_ptr<unsigned char[]> ZeroBuffer(size_t length) {
  // The trailing parentheses zero the array. A length of 0 still allocates one byte.
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[length == 0 ? 1 : length]());
}

// The zero fill marks the end of the text, so a plaintext with a zero byte inside reads back only
// up to that byte.
std::string TextUpToZero(const unsigned char* data, size_t length) {
  const void* zero = memchr(data, 0, length);
  size_t end = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - data) : length;
  return std::string(reinterpret_cast<const char*>(data), end);
}

// A JSON value read as text the way the envelope needs it: containers give no text.
std::string JsonText(const Json::Value& value) {
  // asString() throws for containers, while a null value reads as empty text.
  if (value.isObject() || value.isArray()) return {};
  return value.asString();
}

}  // namespace

Json::Value secureEncryptString(const std::string& plaintext) {
  std::string ciphertext = brevanto::appleEncrypt(plaintext);
  if (ciphertext.empty()) {
    RTC_LOG(LS_ERROR) << "No device key: secret not enciphered";
    return Json::Value();
  }
  Json::Value envelope(Json::objectValue);
  envelope[kEnvelopeValue] = Base64Encode(reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size());
  envelope[kEnvelopeScheme] = kEnvelopeSchemeDevice;
  return envelope;
}

std::string secureDecryptString(const Json::Value& envelope) {
  std::string text;
  int scheme = kEnvelopeSchemeBare;
  if (envelope.isObject()) {
    text = JsonText(envelope[kEnvelopeValue]);
    // A const lookup of a missing member yields null, so an object without a scheme is treated as
    // bare. A scheme that is neither null nor an int is refused.
    const Json::Value& stated = envelope[kEnvelopeScheme];
    if (stated.isInt()) {
      scheme = stated.asInt();
    } else if (!stated.isNull()) {
      return {};
    }
  } else {
    text = JsonText(envelope);
  }

  if (scheme == kEnvelopeSchemeLegacy) return decryptString(text);
  if (scheme != kEnvelopeSchemeBare && scheme != kEnvelopeSchemeDevice) return {};
  std::string bytes = Base64DecodeStrict(text);
  if (!bytes.empty()) {
    std::string plaintext = brevanto::appleDecrypt(bytes);
    // An empty result counts as a failure. A bare text then gets its second try under the legacy
    // key, whereas scheme 2 ends empty.
    if (!plaintext.empty()) return plaintext;
  }
  return scheme == kEnvelopeSchemeBare ? decryptString(text) : std::string();
}

std::string encryptStringBase(const std::string& plaintext, const unsigned char* key, bool untrimmed, int size) {
  if (!key) return {};
  const size_t length = plaintext.size();
  size_t buffer_length;
  if (size == -1) {
    // Rounds up to whole 1024s and adds one block, so zeros always follow the text: lengths 0, 5
    // and 1024 give 16, 1040 and 1040.
    buffer_length = (length + 1023) / 1024 * 1024 + 16;
  } else if (size >= 0 && size % 16 == 0 && static_cast<size_t>(size) >= length) {
    buffer_length = static_cast<size_t>(size);
  } else {
    return {};
  }

  auto input = ZeroBuffer(buffer_length);
  auto output = ZeroBuffer(buffer_length);
  if (!input || !output) {
    RTC_LOG(LS_ERROR) << "Failed to allocate buffers for encryptString";
    return {};
  }
  memcpy(input.get(), plaintext.data(), length);
  if (!AesEcb(key, true, input.get(), output.get(), buffer_length)) {
    RTC_LOG(LS_INFO) << "Encrypting failed!";
    return {};
  }
  std::string full = Base64Encode(output.get(), buffer_length);
  if (untrimmed) return full;

  // Cut the tail where the text only encodes enciphered zero blocks, on a whole 16-character
  // boundary so that the trimmed text still ends on a whole Base64 group.
  std::string zeros = encryptStringBase(std::string(), key, true, static_cast<int>(buffer_length));
  // Compares by position from the end, so both texts must come from buffers of equal length. An
  // empty plaintext never differs and trims to an empty text. If the zero text could not be made,
  // its size is 0 and the whole text is kept.
  size_t differ = 0;
  for (size_t i = full.size(); i > 0; --i) {
    if (i > zeros.size() || full[i - 1] != zeros[i - 1]) {
      differ = i;
      break;
    }
  }
  // A last difference at character 22 rounds up to 32. A 16-byte buffer encodes to only 24
  // characters, so the minimum keeps resize() from appending zero bytes.
  full.resize(std::min(full.size(), (differ + 15) / 16 * 16));
  return full;
}

std::string decryptStringBase(const std::string& text, const unsigned char* key) {
  if (text.empty() || !key) return {};
  const size_t buffer_length = (text.size() + 1023) / 1024 * 1024;
  // The length is passed on as an int below.
  if (buffer_length > INT_MAX) return {};
  // Put back the enciphered zero blocks that trimming removed.
  std::string full = encryptStringBase(std::string(), key, true, static_cast<int>(buffer_length));
  // The filler is longer than the text whenever it could be made, as 1024 bytes encode to 1368
  // characters. This branch therefore handles an empty filler.
  if (text.size() >= full.size()) {
    full = text;
  } else {
    // A trimmed text ends on a whole Base64 group, so the filler continues it without a shift. An
    // untrimmed text that brings its own padding stops the decoder there, before the filler.
    full.replace(0, text.size(), text);
  }

  auto input = ZeroBuffer(buffer_length);
  auto output = ZeroBuffer(buffer_length);
  if (!input || !output) {
    RTC_LOG(LS_ERROR) << "Failed to allocate buffers for decryptString";
    return {};
  }
  std::string bytes = Base64DecodeStrict(full);
  memcpy(input.get(), bytes.data(), std::min(bytes.size(), buffer_length));
  if (!AesEcb(key, false, input.get(), output.get(), buffer_length)) {
    RTC_LOG(LS_INFO) << "Encrypting failed!";
    return {};
  }
  return TextUpToZero(output.get(), buffer_length);
}

std::string encryptString(const std::string& plaintext, bool untrimmed, int size) {
  LegacyKey key = CurrentLegacyKey();
  return encryptStringBase(plaintext, key.data(), untrimmed, size);
}

std::string encryptString(const std::string& plaintext, const std::string& key, bool untrimmed, int size) {
  std::optional<LegacyKey> bytes = KeyFromText(key);
  return bytes ? encryptStringBase(plaintext, bytes->data(), untrimmed, size) : std::string();
}

std::string decryptString(const std::string& text) {
  LegacyKey key = CurrentLegacyKey();
  return decryptStringBase(text, key.data());
}

std::string decryptString(const std::string& text, const std::string& key) {
  std::optional<LegacyKey> bytes = KeyFromText(key);
  return bytes ? decryptStringBase(text, bytes->data()) : std::string();
}

std::string oldDecryptString(const std::string& text) {
  LegacyKey key = CurrentLegacyKey();
  std::string bytes = Base64DecodeStrict(text);
  bytes.resize(strnlen(bytes.data(), bytes.size()));
  std::string result;
  for (size_t offset = 0; offset < bytes.size(); offset += 16) {
    // A last piece shorter than 16 bytes is filled up with zeros, since the cipher takes whole
    // blocks.
    unsigned char block[16] = {};
    unsigned char plain[16];
    memcpy(block, bytes.data() + offset, std::min<size_t>(16, bytes.size() - offset));
    if (!AesEcb(key.data(), false, block, plain, sizeof(block))) {
      RTC_LOG(LS_INFO) << "Encrypting failed!";
      return {};
    }
    // Each block is cut at its own first zero and reading goes on with the next, whereas
    // decryptStringBase ends at the first zero of the whole buffer.
    result += TextUpToZero(plain, sizeof(plain));
  }
  return result;
}

extern "C" char* encryptString(const char* plaintext) {
  // A failed encipherment arrives as an empty text, so the caller then gets an empty string and
  // not null.
  std::string text = encryptString(std::string(plaintext ? plaintext : ""), false, -1);
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void cryptoCleanup() { brevanto::appleCleanupCryptoKeys(); }

namespace brevanto {

bool setLegacyEncryptionKey(const std::string& key_text) {
  // Empty text is handled before KeyFromText, which would return the current key and so restore
  // nothing.
  std::optional<LegacyKey> key = key_text.empty() ? DefaultLegacyKey() : KeyFromText(key_text);
  if (!key) return false;
  // Taken only after parsing: KeyFromText can lock this same non-recursive mutex through
  // CurrentLegacyKey.
  std::lock_guard<std::mutex> lock(g_legacy_key_mutex);
  g_legacy_key = *key;
  return true;
}

}  // namespace brevanto
