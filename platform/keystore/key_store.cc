#include "keystore/key_store.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include "rtc_base/helpers.h"
#include "rtc_base/unix_filesystem.h"

namespace rtc {
namespace {

constexpr int kRsaBits = 2048;
constexpr size_t kAesKeyLength = 32;
constexpr size_t kNonceLength = 12;
constexpr size_t kTagLength = 16;
// A PEM file of a 2048-bit key is under 2 KiB; anything far larger is not a key file.
constexpr size_t kMaxKeyFileLength = 64 * 1024;

void SetError(KeyError* error, unsigned long code, std::string description) {
  if (!error) return;
  error->code = code;
  error->description = std::move(description);
}

// Takes the oldest queued crypto library error, or `fallback` when there is none.
void SetCryptoError(KeyError* error, const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (!error) return;
  if (code == 0) {
    SetError(error, 0, fallback);
    return;
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  SetError(error, code, text);
}

// A store made without a folder has no key file to work on.
bool HasKeyFile(const std::string& path, KeyError* error) {
  if (path.empty()) SetError(error, 0, "no key folder configured");
  return !path.empty();
}

void SetErrnoError(KeyError* error, const std::string& what, int err) {
  SetError(error, static_cast<unsigned long>(err), what + ": " + strerror(err));
}

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Wipes key material when it goes out of scope.
class SecretBuffer {
 public:
  explicit SecretBuffer(size_t length) : bytes_(length) {}
  ~SecretBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  unsigned char* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  void resize(size_t length) { bytes_.resize(length); }

 private:
  std::vector<unsigned char> bytes_;
};

bool SetOaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha512()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha512()) > 0;
}

// A password callback that refuses: an encrypted PEM file must never prompt on a terminal.
int NoPassword(char*, int, int, void*) { return 0; }

bool FsyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Creates `folder` and its missing parents with mode 0700.
bool MakeFolders(const std::string& folder, KeyError* error) {
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    std::string part = folder.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      SetErrnoError(error, "cannot create " + part, errno);
      return false;
    }
  }
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetError(error, ENOTDIR, folder + " is not a folder");
    return false;
  }
  return true;
}

}  // namespace

CryptoKey::~CryptoKey() { EVP_PKEY_free(key_); }

std::shared_ptr<const CryptoKey> CryptoKey::Adopt(EVP_PKEY* key) {
  if (!key) return nullptr;
  return std::shared_ptr<const CryptoKey>(new CryptoKey(key));
}

std::shared_ptr<const CryptoKey> CryptoKey::PublicKey() const {
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key_, &der);
  if (length <= 0) return nullptr;
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, length);
  OPENSSL_free(der);
  return Adopt(pub);
}

bool HybridEncrypt(const CryptoKey& public_key, std::string_view plaintext, std::string* ciphertext,
                   KeyError* error) {
  ERR_clear_error();
  SecretBuffer aes_key(kAesKeyLength);
  unsigned char nonce[kNonceLength];
  if (RAND_bytes(aes_key.data(), static_cast<int>(aes_key.size())) != 1 ||
      RAND_bytes(nonce, sizeof(nonce)) != 1) {
    SetCryptoError(error, "no random bytes");
    return false;
  }

  PkeyCtxPtr pctx(EVP_PKEY_CTX_new(public_key.get(), nullptr));
  size_t wrapped_length = 0;
  if (!pctx || EVP_PKEY_encrypt_init(pctx.get()) <= 0 || !SetOaep(pctx.get()) ||
      EVP_PKEY_encrypt(pctx.get(), nullptr, &wrapped_length, aes_key.data(), aes_key.size()) <= 0) {
    SetCryptoError(error, "cannot set up key wrapping");
    return false;
  }
  std::string out(wrapped_length + kNonceLength + plaintext.size() + kTagLength, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_PKEY_encrypt(pctx.get(), bytes, &wrapped_length, aes_key.data(), aes_key.size()) <= 0) {
    SetCryptoError(error, "cannot wrap the text key");
    return false;
  }
  out.resize(wrapped_length + kNonceLength + plaintext.size() + kTagLength);
  bytes = reinterpret_cast<unsigned char*>(out.data());
  memcpy(bytes + wrapped_length, nonce, kNonceLength);

  CipherCtxPtr cctx(EVP_CIPHER_CTX_new());
  unsigned char* body = bytes + wrapped_length + kNonceLength;
  int n = 0;
  int total = 0;
  if (!cctx || EVP_EncryptInit_ex(cctx.get(), EVP_aes_256_gcm(), nullptr, aes_key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(cctx.get(), body, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    SetCryptoError(error, "cannot encipher the text");
    return false;
  }
  total = n;
  if (EVP_EncryptFinal_ex(cctx.get(), body + total, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(cctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, body + plaintext.size()) != 1) {
    SetCryptoError(error, "cannot finish the text");
    return false;
  }
  *ciphertext = std::move(out);
  return true;
}

bool HybridDecrypt(const CryptoKey& private_key, std::string_view ciphertext, std::string* plaintext,
                   KeyError* error) {
  ERR_clear_error();
  const size_t wrapped_length = static_cast<size_t>(EVP_PKEY_get_size(private_key.get()));
  if (ciphertext.size() < wrapped_length + kNonceLength + kTagLength) {
    SetError(error, 0, "ciphertext too short");
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(ciphertext.data());

  PkeyCtxPtr pctx(EVP_PKEY_CTX_new(private_key.get(), nullptr));
  SecretBuffer aes_key(wrapped_length);
  size_t key_length = aes_key.size();
  if (!pctx || EVP_PKEY_decrypt_init(pctx.get()) <= 0 || !SetOaep(pctx.get()) ||
      EVP_PKEY_decrypt(pctx.get(), aes_key.data(), &key_length, bytes, wrapped_length) <= 0) {
    SetCryptoError(error, "cannot unwrap the text key");
    return false;
  }
  if (key_length != kAesKeyLength) {
    SetError(error, 0, "wrapped text key has the wrong length");
    return false;
  }

  const unsigned char* nonce = bytes + wrapped_length;
  const unsigned char* body = nonce + kNonceLength;
  const size_t body_length = ciphertext.size() - wrapped_length - kNonceLength - kTagLength;
  unsigned char tag[kTagLength];
  memcpy(tag, body + body_length, kTagLength);

  std::string out(body_length, '\0');
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  CipherCtxPtr cctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!cctx || EVP_DecryptInit_ex(cctx.get(), EVP_aes_256_gcm(), nullptr, aes_key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(cctx.get(), out_bytes, &n, body, static_cast<int>(body_length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(cctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag) != 1 ||
      EVP_DecryptFinal_ex(cctx.get(), out_bytes + n, &n) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    SetCryptoError(error, "text does not authenticate");
    return false;
  }
  *plaintext = std::move(out);
  return true;
}

const char* KeyStoreStatusName(KeyStoreStatus status) {
  switch (status) {
    case KeyStoreStatus::kOk:
      return "ok";
    case KeyStoreStatus::kNotFound:
      return "not found";
    case KeyStoreStatus::kCorrupt:
      return "corrupt";
    case KeyStoreStatus::kUnavailable:
      return "unavailable";
  }
  return "unknown";
}

KeyStore::KeyStore(std::string folder, std::string file_name)
    : folder_(std::move(folder)), path_(folder_.empty() ? std::string() : folder_ + "/" + file_name) {}

KeyStoreStatus KeyStore::Load(std::shared_ptr<const CryptoKey>* key, KeyError* error) const {
  if (!HasKeyFile(path_, error)) return KeyStoreStatus::kUnavailable;
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    SetErrnoError(error, "cannot open " + path_, err);
    return err == ENOENT ? KeyStoreStatus::kNotFound : KeyStoreStatus::kUnavailable;
  }
  std::string pem;
  char chunk[4096];
  int read_errno = 0;
  while (pem.size() <= kMaxKeyFileLength) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_errno = errno;
    if (n <= 0) break;
    pem.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  if (read_errno != 0) {
    SetErrnoError(error, "cannot read " + path_, read_errno);
    return KeyStoreStatus::kUnavailable;
  }

  ERR_clear_error();
  EVP_PKEY* parsed = nullptr;
  if (pem.size() <= kMaxKeyFileLength) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (bio) parsed = PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr);
  }
  OPENSSL_cleanse(pem.data(), pem.size());
  std::shared_ptr<const CryptoKey> loaded = CryptoKey::Adopt(parsed);
  if (!loaded || !EVP_PKEY_is_a(loaded->get(), "RSA") || EVP_PKEY_get_bits(loaded->get()) < kRsaBits) {
    SetCryptoError(error, "the key file holds no RSA key pair");
    return KeyStoreStatus::kCorrupt;
  }
  *key = std::move(loaded);
  return KeyStoreStatus::kOk;
}

KeyStoreStatus KeyStore::Create(std::shared_ptr<const CryptoKey>* key, KeyError* error) const {
  if (!HasKeyFile(path_, error)) return KeyStoreStatus::kUnavailable;
  if (!MakeFolders(folder_, error)) return KeyStoreStatus::kUnavailable;

  ERR_clear_error();
  std::shared_ptr<const CryptoKey> created = CryptoKey::Adopt(EVP_RSA_gen(kRsaBits));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!created || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), created->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    SetCryptoError(error, "cannot generate an RSA key pair");
    return KeyStoreStatus::kUnavailable;
  }
  char* pem_data = nullptr;
  long pem_length = BIO_get_mem_data(bio.get(), &pem_data);
  std::string pem(pem_data, static_cast<size_t>(pem_length));

  // Written under a unique name and linked into place, so that a reader never sees half a
  // key and a key file that another process created meanwhile is never replaced.
  char suffix[16];
  snprintf(suffix, sizeof(suffix), "%08x", CreateRandomId());
  const std::string temp = path_ + ".tmp-" + suffix;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetErrnoError(error, "cannot create " + temp, errno);
    OPENSSL_cleanse(pem.data(), pem.size());
    return KeyStoreStatus::kUnavailable;
  }
  bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, pem) && fsync(fd) == 0;
  int write_errno = errno;
  OPENSSL_cleanse(pem.data(), pem.size());
  if (close(fd) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written) {
    SetErrnoError(error, "cannot write " + temp, write_errno);
    unlink(temp.c_str());
    return KeyStoreStatus::kUnavailable;
  }
  int link_result = link(temp.c_str(), path_.c_str());
  int link_errno = errno;
  unlink(temp.c_str());
  if (link_result != 0) {
    if (link_errno == EEXIST) return Load(key, error);
    SetErrnoError(error, "cannot store " + path_, link_errno);
    return KeyStoreStatus::kUnavailable;
  }
  // A failed folder sync leaves the key usable; only its survival of a power cut is in doubt.
  FsyncFolder(folder_);
  *key = std::move(created);
  return KeyStoreStatus::kOk;
}

bool KeyStore::SetAside(KeyError* error) const {
  if (!HasKeyFile(path_, error)) return false;
  char suffix[48];
  snprintf(suffix, sizeof(suffix), ".corrupt-%lld-%08x", static_cast<long long>(time(nullptr)),
           CreateRandomId());
  const std::string aside = path_ + suffix;
  if (rename(path_.c_str(), aside.c_str()) != 0) {
    SetErrnoError(error, "cannot move " + path_ + " aside", errno);
    return false;
  }
  FsyncFolder(folder_);
  return true;
}

}  // namespace rtc
