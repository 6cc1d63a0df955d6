/*
 * Builds a throwaway certificate authority with OpenSSL and uses it to sign server certificates
 * that tests load from files. The constructor makes a key, a self-signed root and their two files,
 * and sets key_ and cert_ only after every step has worked, so ok() is true only for a complete
 * authority. Issuing and bundle writing check ok() first, so a failed constructor shows up there
 * as an empty result or false. Root and server certificates take the same path: fresh key,
 * unsigned certificate, issuer name, extensions, signature, files. Signing comes after the fields
 * because the signature covers them.
 */
#include "tests/support/test_ca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace brevanto_test {
namespace {

// Counted from now, 172800 seconds; with the hour of slack before it, a certificate's whole span
// is 49 hours.
constexpr long kValiditySeconds = 2 * 24 * 3600;

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

std::string KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return "";
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied into the string before the
  // BIO is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string CertPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context is where "hash" finds the subject's public key and "keyid" the issuer's key
  // identifier. For the root, both are the same certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not it was added; -1 appends it.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A certificate for `key` with a random serial and the common name `cn`, not yet signed.
X509* NewCertificate(EVP_PKEY* key, const std::string& cn) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // A DER integer is signed: with the top bit clear (0xff becomes 0x7f) the serial needs no extra
  // zero byte and stays within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // An hour of slack for clocks that differ a little between namespaces and processes.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds);
  // The certificate takes its own reference to the key, so the caller still has to free the one it
  // holds.
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Brevanto tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return cert;
}

bool WritePublicFile(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose comes first in the condition so that it runs even after a short write; it also reports
  // errors from flushing the buffer.
  return std::fclose(file) == 0 && written;
}

bool IsIpLiteral(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

bool WritePrivateFile(const std::string& path, const std::string& text) {
  // Removing the older file is what lets the O_EXCL open succeed on a second write to the same
  // path.
  unlink(path.c_str());
  // O_EXCL with mode 0600: the file never exists with wider rights, whatever the umask.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // A write may take only part of the text: after 100 of 240 bytes the next one starts at offset
  // 100. An error ends the loop, and the size check then returns false.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The umask can take bits away from the mode given to open; fchmod is not subject to it.
  fchmod(fd, 0600);
  return close(fd) == 0 && done == text.size();
}

TestCa::TestCa(const std::string& folder, const std::string& common_name) : folder_(folder) {
  EVP_PKEY* key = NewKey();
  if (key == nullptr) return;
  X509* cert = NewCertificate(key, common_name);
  if (cert == nullptr) {
    EVP_PKEY_free(key);
    return;
  }
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  const bool extended = AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") &&
                        AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                        AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  if (!extended || X509_sign(cert, key, EVP_sha256()) == 0) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return;
  }
  const std::string pem = CertPem(cert);
  cert_path_ = folder_ + "/test_ca.pem";
  if (pem.empty() || !WritePrivateFile(folder_ + "/test_ca.key", KeyPem(key)) || !WritePublicFile(cert_path_, pem)) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return;
  }
  // From here the destructor frees both objects; each earlier return has to free them itself.
  key_ = key;
  cert_ = cert;
  cert_pem_ = pem;
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

bool TestCa::WriteCaBundle(const std::string& folder) const {
  return ok() && WritePublicFile(folder + "/cacert.pem", cert_pem_);
}

ServerCertificate TestCa::IssueServerCertificate(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& addresses,
                                                 const std::string& file_stem) {
  ServerCertificate result;
  if (!ok() || (names.empty() && addresses.empty())) return result;
  std::string alt_names;
  for (const std::string& name : names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& address : addresses) {
    if (!IsIpLiteral(address)) return result;
    alt_names += (alt_names.empty() ? "IP:" : ",IP:") + address;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(NewKey(), EVP_PKEY_free);
  if (!key) return result;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      NewCertificate(key.get(), names.empty() ? addresses.front() : names.front()), X509_free);
  if (!cert) return result;
  X509* issuer = static_cast<X509*>(cert_);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  const bool extended = AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") &&
                        AddExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature") &&
                        AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth") &&
                        AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash") &&
                        AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always") &&
                        AddExtension(cert.get(), issuer, NID_subject_alt_name, alt_names);
  if (!extended || X509_sign(cert.get(), static_cast<EVP_PKEY*>(key_), EVP_sha256()) == 0) return result;

  // The counter moves only for an empty stem, giving server1, server2 and so on. Reusing a stem
  // replaces its files.
  const std::string stem = folder_ + "/" + (file_stem.empty() ? "server" + std::to_string(++issued_) : file_stem);
  // Filled apart from `result`, so a failed write returns the empty one rather than a half-valid
  // certificate.
  ServerCertificate issued;
  issued.cert_pem = CertPem(cert.get());
  issued.key_pem = KeyPem(key.get());
  issued.cert_path = stem + ".pem";
  issued.key_path = stem + ".key";
  if (issued.cert_pem.empty() || issued.key_pem.empty() || !WritePrivateFile(issued.key_path, issued.key_pem) ||
      !WritePublicFile(issued.cert_path, issued.cert_pem)) {
    return result;
  }
  return issued;
}

}  // namespace brevanto_test
