#include "webrtc/ssl_psk_stream_adapter.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "webrtc/openssl_psk_stream_adapter.h"

namespace brevanto {
namespace {

// The process-wide key. Sessions on the network thread read it while the engine thread
// replaces it at connect.
std::mutex g_psk_lock;
std::string& Psk() {  // guarded by g_psk_lock
  static std::string* psk = new std::string();
  return *psk;
}

// Any SSL object can look a suite up by its wire id; this one exists only for that.
SSL* CipherLookupSsl() {
  static SSL* ssl = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL* s = ctx ? SSL_new(ctx) : nullptr;
    SSL_CTX_free(ctx);  // the SSL object keeps its own reference
    return s;
  }();
  return ssl;
}

}  // namespace

SSLPSKStreamAdapter::SSLPSKStreamAdapter() = default;
SSLPSKStreamAdapter::~SSLPSKStreamAdapter() = default;

std::unique_ptr<SSLPSKStreamAdapter> SSLPSKStreamAdapter::Create(std::unique_ptr<rtc::StreamInterface> stream) {
  if (!stream) return nullptr;
  return std::make_unique<OpenSSLPSKStreamAdapter>(std::move(stream));
}

bool SSLPSKStreamAdapter::GetSslCipherSuite(int*) { return false; }
bool SSLPSKStreamAdapter::GetSslCipherSuite(const ssl_cipher_st**) { return false; }

void SSLPSKStreamAdapter::SetPSK(const std::string& psk) {
  std::lock_guard<std::mutex> lock(g_psk_lock);
  std::string& current = Psk();
  OPENSSL_cleanse(current.data(), current.size());
  current.clear();
  current.shrink_to_fit();
  current = psk;
}

std::string SSLPSKStreamAdapter::GetPSK() {
  std::lock_guard<std::mutex> lock(g_psk_lock);
  return Psk();
}

bool SSLPSKStreamAdapter::HasPSK() {
  std::lock_guard<std::mutex> lock(g_psk_lock);
  return !Psk().empty();
}

size_t SSLPSKStreamAdapter::CopyPSK(std::span<uint8_t> out) {
  std::lock_guard<std::mutex> lock(g_psk_lock);
  const std::string& psk = Psk();
  const size_t n = std::min(out.size(), psk.size());
  if (n > 0) std::memcpy(out.data(), psk.data(), n);
  return n;
}

std::string SSLPSKStreamAdapter::SslCipherSuiteToName(int cipher_suite) {
  if (cipher_suite < 0 || cipher_suite > 0xffff) return std::string();
  SSL* ssl = CipherLookupSsl();
  if (!ssl) return std::string();
  const unsigned char id[2] = {static_cast<unsigned char>(cipher_suite >> 8),
                               static_cast<unsigned char>(cipher_suite & 0xff)};
  return SslCipherSuiteToName(SSL_CIPHER_find(ssl, id));
}

std::string SSLPSKStreamAdapter::SslCipherSuiteToName(const ssl_cipher_st* cipher) {
  if (!cipher) return std::string();
  const char* name = SSL_CIPHER_standard_name(cipher);
  return name ? std::string(name) : std::string();
}

}  // namespace brevanto
