#ifndef WEBRTC_DTLS_SESSION_WRAPPER_H_
#define WEBRTC_DTLS_SESSION_WRAPPER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rtc_base/stream.h"
#include "webrtc/encrypted_session_wrapper.h"
#include "webrtc/ssl_psk_stream_adapter.h"

namespace brevanto {

// Cipher lists of the tunnel's sessions: AES-256-GCM where the processor has AES
// instructions (or ChaCha20 is not allowed), ChaCha20-Poly1305 elsewhere.
inline constexpr char kAesGcmCipherString[] = "AESGCM+AES256+aPSK";
inline constexpr char kChaChaCipherString[] = "CHACHA20+aPSK";

// Whether the processor has AES instructions (x86-64: AES-NI; arm64: the AES extension).
bool HasAesHardware();
// Makes HasAesHardware answer `value`; nullopt asks the processor again.
void SetAesHardwareForTesting(std::optional<bool> value);

// The DTLS session of one tunnel socket, keyed with the process-wide pre-shared key. It
// recognises DTLS records among the socket's packets and decrypts them (every record of a
// datagram reaches the layer above as one packet), hands other packets up unchanged, and
// encrypts packets on the way out: a packet above 16384 bytes leaves as several records in
// one datagram. The tunnel is always the client; the server role is for test peers. A
// server session outlives its client's sessions: when the client closes its session or
// starts a new handshake (a hello with another client random), the server session takes
// that handshake on a fresh adapter instead of reporting the socket closed.
//
// Lives on the socket's network thread. Its signals fire while it works on a datagram: a
// slot that wants the session gone releases it from a posted task.
class DtlsSessionWrapper : public EncryptedSessionWrapper {
 public:
  // The largest plaintext of one record.
  static constexpr size_t kMaxRecordPlaintext = 16384;

  explicit DtlsSessionWrapper(cricket::Connection* conn, SSLRole role = SSL_CLIENT);
  ~DtlsSessionWrapper() override;

  // Makes the plaintext buffer and the adapter.
  bool Initialize() override;
  void SetupDtls();
  bool Connect() override;
  void Cleanup() override;
  // A fresh adapter and handshake. A session closed by a close event opens again.
  void Restart();

  bool started() const { return started_; }
  // SS_CLOSED once closed, else SS_OPEN.
  rtc::StreamState GetState() const override;
  // The adapter's state: SS_OPEN once the handshake completed.
  rtc::StreamState GetEncryptedStreamState() const;
  // The standard name of the negotiated suite; empty before the handshake completed.
  std::string GetCipherName() const;
  SSLRole role() const { return role_; }

  // A DTLS record: more than 12 bytes, content type 20..63, version bytes FE and FD or
  // higher.
  static bool IsDtlsPacket(const char* data, size_t length);
  // 13 plus the record's length field; 0 for fewer than 13 bytes.
  static size_t GetDtlsLength(const char* data, size_t length);
  // The client random of a datagram that starts with the first fragment of a ClientHello in
  // epoch 0; null for anything else.
  static const uint8_t* ClientHelloRandom(const char* data, size_t length);
  bool ShouldDecryptPacket(const char* data, size_t length) override { return IsDtlsPacket(data, length); }

  int WriteUnencryptedData(const void* data, size_t length, int* error) override;
  void OnReadEncryptedData(const char* data, size_t length, bool pass_through) override;

  // The cipher list for a new session.
  static std::string ChooseCipherString();

 private:
  void OnDtlsEvent(rtc::StreamInterface* stream, int events, int error);
  void OnDtlsHandshakeError(SSLHandshakeError error);
  void DestroyAdapter();
  // Server role: restarts the session when `random` begins a handshake other than the
  // current one. False when the session cannot take the hello.
  bool AcceptClientHello(const uint8_t* random);

  const SSLRole role_;
  std::unique_ptr<SSLPSKStreamAdapter> dtls_;
  rtc::StreamResult last_read_result_ = rtc::SR_SUCCESS;
  std::unique_ptr<uint8_t[]> plaintext_;
  size_t plaintext_size_ = 0;
  bool started_ = false;
  // Server role: the client random of the hello the current adapter answered.
  std::array<uint8_t, 32> hello_random_{};
  bool have_hello_random_ = false;
};

}  // namespace brevanto

#endif  // WEBRTC_DTLS_SESSION_WRAPPER_H_
