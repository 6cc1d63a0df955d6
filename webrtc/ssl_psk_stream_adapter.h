#ifndef WEBRTC_SSL_PSK_STREAM_ADAPTER_H_
#define WEBRTC_SSL_PSK_STREAM_ADAPTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "rtc_base/sigslot.h"
#include "rtc_base/stream.h"

struct ssl_cipher_st;

namespace brevanto {

enum SSLRole { SSL_CLIENT = 0, SSL_SERVER = 1 };
enum SSLMode { SSL_MODE_TLS = 0, SSL_MODE_DTLS = 1 };
enum SSLProtocolVersion {
  SSL_PROTOCOL_TLS_10 = 0,
  SSL_PROTOCOL_TLS_11 = 1,
  SSL_PROTOCOL_TLS_12 = 2,
  SSL_PROTOCOL_DTLS_10 = SSL_PROTOCOL_TLS_11,
  SSL_PROTOCOL_DTLS_12 = SSL_PROTOCOL_TLS_12,
};
enum class SSLHandshakeError { UNKNOWN = 0, INCOMPATIBLE_CIPHERSUITE = 1 };

// A TLS or DTLS session with a pre-shared key, run over an underlying stream that carries
// its records. Until StartSSL it passes reads and writes straight through. Every session of
// the process uses one key: the tunnel's session token, set with SetPSK when the tunnel
// connects; it never appears in a log line.
//
// An adapter lives on the thread that made it.
class SSLPSKStreamAdapter : public rtc::StreamInterface, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // The adapter for `stream`, which it owns.
  static std::unique_ptr<SSLPSKStreamAdapter> Create(std::unique_ptr<rtc::StreamInterface> stream);

  ~SSLPSKStreamAdapter() override;

  rtc::StreamState GetState() const override = 0;
  rtc::StreamResult Read(std::span<uint8_t> buffer, size_t& read, int& error) override = 0;
  rtc::StreamResult Write(std::span<const uint8_t> data, size_t& written, int& error) override = 0;
  void Close() override = 0;

  virtual void SetRole(SSLRole role) = 0;
  virtual void SetMode(SSLMode mode) = 0;
  virtual void SetMaxProtocolVersion(SSLProtocolVersion version) = 0;
  // The first DTLS retransmission waits this long; each later one twice as long as the last.
  virtual void SetInitialRetransmissionTimeout(int timeout_ms) = 0;
  // Starts the handshake: 0 when it runs (or waits for the stream to open), else an error.
  virtual int StartSSL() = 0;
  // The negotiated suite; false until the handshake completed.
  virtual bool GetSslCipherSuite(int* cipher_suite);
  virtual bool GetSslCipherSuite(const ssl_cipher_st** cipher);
  // An SSLProtocolVersion, or -1 before the handshake completed.
  virtual int GetSslVersion() const = 0;

  // An OpenSSL cipher list.
  void SetSslCipherString(const std::string& cipher_string) { ssl_cipher_string_ = cipher_string; }
  const std::string& ssl_cipher_string() const { return ssl_cipher_string_; }

  // Replaces the process-wide key; the old one is wiped from memory.
  static void SetPSK(const std::string& psk);
  static std::string GetPSK();
  // The standard (RFC) name of a suite; empty when unknown.
  static std::string SslCipherSuiteToName(int cipher_suite);
  static std::string SslCipherSuiteToName(const ssl_cipher_st* cipher);

  sigslot::signal1<SSLHandshakeError, sigslot::single_threaded> SignalSSLHandshakeError;

 protected:
  SSLPSKStreamAdapter();

  static bool HasPSK();
  // Copies the key into `out`, cut to its size, without making any other copy; returns the
  // bytes copied.
  static size_t CopyPSK(std::span<uint8_t> out);

  std::string ssl_cipher_string_;
};

}  // namespace brevanto

#endif  // WEBRTC_SSL_PSK_STREAM_ADAPTER_H_
