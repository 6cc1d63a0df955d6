#ifndef WEBRTC_OPENSSL_PSK_STREAM_ADAPTER_H_
#define WEBRTC_OPENSSL_PSK_STREAM_ADAPTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "api/task_queue/pending_task_safety_flag.h"
#include "webrtc/ssl_psk_stream_adapter.h"

struct bio_st;
struct bio_method_st;
struct ssl_st;
struct ssl_ctx_st;

namespace rtc {
class Thread;
}

namespace brevanto {

// The pre-shared-key adapter on OpenSSL. Its records travel through a BIO of the "stream"
// method, which reads and writes the underlying stream; DTLS retransmissions are timed by
// a task on the owning thread (the thread current at construction), cancelled when the
// adapter goes. Only DTLS 1.2 and TLS 1.2 are negotiated.
class OpenSSLPSKStreamAdapter : public SSLPSKStreamAdapter {
 public:
  enum SSLState { SSL_NONE = 0, SSL_WAIT = 1, SSL_CONNECTING = 2, SSL_CONNECTED = 3, SSL_ERROR = 4, SSL_CLOSED = 5 };

  // Set by Read when a record left plaintext behind that did not fit the caller's buffer.
  static constexpr int kErrorMessageTruncated = 0xFF0001;
  // The PSK identity both ends use.
  static constexpr char kPskIdentity[] = "brevanto";
  static constexpr int kMaxRetransmissionTimeoutMs = 60000;

  explicit OpenSSLPSKStreamAdapter(std::unique_ptr<rtc::StreamInterface> stream);
  ~OpenSSLPSKStreamAdapter() override;

  rtc::StreamState GetState() const override;
  rtc::StreamResult Read(std::span<uint8_t> buffer, size_t& read, int& error) override;
  rtc::StreamResult Write(std::span<const uint8_t> data, size_t& written, int& error) override;
  void Close() override;

  void SetRole(SSLRole role) override { role_ = role; }
  void SetMode(SSLMode mode) override { ssl_mode_ = mode; }
  void SetMaxProtocolVersion(SSLProtocolVersion version) override { ssl_max_version_ = version; }
  void SetInitialRetransmissionTimeout(int timeout_ms) override { dtls_handshake_timeout_ms_ = timeout_ms; }
  int StartSSL() override;
  bool GetSslCipherSuite(int* cipher_suite) override;
  bool GetSslCipherSuite(const ssl_cipher_st** cipher) override;
  int GetSslVersion() const override;

  SSLState state() const { return state_; }
  int ssl_error_code() const { return ssl_error_code_; }

  // The slot of the underlying stream's events.
  void OnEvent(rtc::StreamInterface* stream, int events, int error);

  // OpenSSL's PSK callbacks.
  static unsigned int SSLClientPSKCallback(ssl_st* ssl, const char* hint, char* identity,
                                           unsigned int max_identity_len, unsigned char* psk,
                                           unsigned int max_psk_len);
  static unsigned int SSLServerPSKCallback(ssl_st* ssl, const char* identity, unsigned char* psk,
                                           unsigned int max_psk_len);

 private:
  int ContinueSSL();
  int BeginSSL();
  ssl_ctx_st* SetupSSLContext();
  void SetTimeout(int delay_ms);
  void StopTimer();
  void OnTimeout();
  void Error(const char* context, int err, uint8_t alert, bool signal);
  void Cleanup(uint8_t alert);
  void FlushInput(size_t left);
  static unsigned int DtlsTimerCallback(ssl_st* ssl, unsigned int previous_us);

  std::unique_ptr<rtc::StreamInterface> stream_;
  rtc::Thread* const owner_;
  webrtc::ScopedTaskSafety task_safety_;
  // Each armed timer task carries the generation it was armed in; stopping the timer moves
  // the generation on, so an older task does nothing.
  uint64_t timer_generation_ = 0;
  bool timer_pending_ = false;
  SSLState state_ = SSL_NONE;
  SSLRole role_ = SSL_CLIENT;
  int ssl_error_code_ = 0;
  bool ssl_read_needs_write_ = false;
  bool ssl_write_needs_read_ = false;
  ssl_st* ssl_ = nullptr;
  ssl_ctx_st* ssl_ctx_ = nullptr;
  SSLMode ssl_mode_ = SSL_MODE_TLS;
  SSLProtocolVersion ssl_max_version_ = SSL_PROTOCOL_TLS_12;
  int dtls_handshake_timeout_ms_ = 1000;
};

// The BIO glue: a process-wide BIO method "stream" whose data is an rtc::StreamInterface.
int stream_write(bio_st* bio, const char* data, int length);
int stream_read(bio_st* bio, char* data, int length);
int stream_puts(bio_st* bio, const char* text);
long stream_ctrl(bio_st* bio, int cmd, long num, void* ptr);
int stream_new(bio_st* bio);
int stream_free(bio_st* bio);
// Made on first use.
const bio_method_st* BIO_s_stream();

}  // namespace brevanto

#endif  // WEBRTC_OPENSSL_PSK_STREAM_ADAPTER_H_
