/*
 * Runs a TLS or DTLS 1.2 session with a pre-shared key over another stream, and is itself a stream
 * to its user. StartSSL begins the handshake or parks it until the lower stream opens; ContinueSSL
 * is then run again by stream events and by the DTLS timer until the session is connected or
 * fails. OpenSSL reaches the lower stream through a BIO that turns blocking results into retry
 * flags, and Read and Write turn them back. Role, mode, version limit and ciphers shape the
 * context when the handshake begins, so they have to be set before StartSSL.
 */
#include "webrtc/openssl_psk_stream_adapter.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "rtc_base/logging.h"
#include "rtc_base/thread.h"

namespace brevanto {
namespace {

// The datagram size DTLS handshake flights are cut to. Application records are bounded by
// the record size only.
constexpr long kDtlsMtu = 1200;
// Debian's default: at least 112-bit strength. Set on every context so that a stricter
// system configuration (level 3 drops suites without forward secrecy) cannot take the
// pre-shared-key suites away.
constexpr int kSecurityLevel = 2;
// OpenSSL's buffered plaintext is discarded in pieces of this size.
constexpr size_t kFlushChunk = 2048;

int ExDataIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// SSL_get_error needs an empty error queue before each call it judges. Clearing an empty
// queue still walks all of its slots; looking first is much cheaper on the data path.
void ClearErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The BIO only borrows the stream, which the adapter owns. The pointer is null between stream_new
// and the BIO_set_data call in BeginSSL, hence the null checks in the callers.
rtc::StreamInterface* StreamOf(BIO* bio) { return static_cast<rtc::StreamInterface*>(BIO_get_data(bio)); }

}  // namespace

// ---- BIO glue.

int stream_write(BIO* bio, const char* data, int length) {
  // A retry flag left over from an earlier blocked call would make SSL_get_error take a hard
  // failure for a wait, so the flags are cleared before each attempt.
  BIO_clear_retry_flags(bio);
  rtc::StreamInterface* stream = StreamOf(bio);
  if (!data || !stream || length < 0) return -1;
  size_t written = 0;
  int error = 0;
  const rtc::StreamResult result = stream->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length)), written, error);
  if (result == rtc::SR_SUCCESS) return static_cast<int>(written);
  // The flag separates the two meanings of -1: with it SSL_get_error reports SSL_ERROR_WANT_WRITE
  // and the session waits, without it the write counts as a broken transport.
  if (result == rtc::SR_BLOCK) BIO_set_retry_write(bio);
  return -1;
}

int stream_read(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  rtc::StreamInterface* stream = StreamOf(bio);
  if (!data || !stream || length < 0) return -1;
  size_t read = 0;
  int error = 0;
  const rtc::StreamResult result =
      stream->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(data), static_cast<size_t>(length)), read, error);
  if (result == rtc::SR_SUCCESS) return static_cast<int>(read);
  if (result == rtc::SR_BLOCK) BIO_set_retry_read(bio);
  return -1;
}

int stream_puts(BIO* bio, const char* text) {
  if (!text) return -1;
  return stream_write(bio, text, static_cast<int>(std::strlen(text)));
}

long stream_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_EOF: {
      rtc::StreamInterface* stream = StreamOf(bio);
      return stream && stream->GetState() == rtc::SS_CLOSED ? 1 : 0;
    }
    // Writes go straight to the stream, so there is nothing to flush, but the answer has to be 1:
    // OpenSSL flushes after its handshake messages and takes 0 as not finished yet.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kDtlsMtu;
    default:
      // MTU overhead, next time-out, pending bytes and everything else.
      return 0;
  }
}

int stream_new(BIO* bio) {
  BIO_set_init(bio, 1);
  BIO_set_shutdown(bio, 0);
  BIO_set_data(bio, nullptr);
  return 1;
}

// The stream belongs to the adapter's stream_, so freeing the BIO leaves it alone.
int stream_free(BIO*) { return 1; }

const BIO_METHOD* BIO_s_stream() {
  static BIO_METHOD* method = [] {
    const int index = BIO_get_new_index();
    BIO_METHOD* m = index < 0 ? nullptr : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "stream");
    if (m) {
      BIO_meth_set_write(m, stream_write);
      BIO_meth_set_read(m, stream_read);
      BIO_meth_set_puts(m, stream_puts);
      BIO_meth_set_ctrl(m, stream_ctrl);
      BIO_meth_set_create(m, stream_new);
      BIO_meth_set_destroy(m, stream_free);
    }
    return m;
  }();
  return method;
}

// ---- Adapter.

OpenSSLPSKStreamAdapter::OpenSSLPSKStreamAdapter(std::unique_ptr<rtc::StreamInterface> stream)
    : stream_(std::move(stream)), owner_(rtc::Thread::Current()) {
  stream_->SignalEvent.connect(this, &OpenSSLPSKStreamAdapter::OnEvent);
}

// The session and its BIO are freed in the body, while stream_ still exists, because the BIO holds
// a plain pointer to it. The members go afterwards.
OpenSSLPSKStreamAdapter::~OpenSSLPSKStreamAdapter() {
  // No shutdown here: whatever carries the records may be going away too (Close sends it).
  StopTimer();
  if (ssl_) SSL_free(ssl_);
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
}

rtc::StreamState OpenSSLPSKStreamAdapter::GetState() const {
  switch (state_) {
    case SSL_WAIT:
    case SSL_CONNECTING:
      return rtc::SS_OPENING;
    case SSL_CONNECTED:
      return rtc::SS_OPEN;
    default:
      return rtc::SS_CLOSED;
  }
}

// Works from SSL_NONE only. A return of 0 means the handshake is under way or waiting for the
// stream to open, not that it is done: SE_OPEN reports that.
int OpenSSLPSKStreamAdapter::StartSSL() {
  if (state_ != SSL_NONE) return -1;
  if (stream_->GetState() != rtc::SS_OPEN) {
    state_ = SSL_WAIT;
    return 0;
  }
  if (!HasPSK()) {
    RTC_LOG(LS_ERROR) << "No PSK set, not able to start encryption session";
    return -1;
  }
  // Set before BeginSSL, which can finish the handshake at once and move on to SSL_CONNECTED;
  // setting it afterwards would undo that.
  state_ = SSL_CONNECTING;
  if (int err = BeginSSL()) {
    Error("BeginSSL", err, 0, false);
    return err;
  }
  return 0;
}

ssl_ctx_st* OpenSSLPSKStreamAdapter::SetupSSLContext() {
  const bool dtls = ssl_mode_ == SSL_MODE_DTLS;
  SSL_CTX* ctx = SSL_CTX_new(dtls ? DTLS_method() : TLS_method());
  if (!ctx) return nullptr;
  // Version 1.2 at both ends of the range: an older minimum would let a peer or a
  // man-in-the-middle negotiate a downgrade.
  int max_version;
  switch (ssl_max_version_) {
    case SSL_PROTOCOL_TLS_10:
      max_version = dtls ? DTLS1_VERSION : TLS1_VERSION;
      break;
    case SSL_PROTOCOL_TLS_11:
      max_version = dtls ? DTLS1_VERSION : TLS1_1_VERSION;
      break;
    default:
      max_version = dtls ? DTLS1_2_VERSION : TLS1_2_VERSION;
      break;
  }
  SSL_CTX_set_min_proto_version(ctx, dtls ? DTLS1_2_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  SSL_CTX_set_security_level(ctx, kSecurityLevel);
  if (role_ == SSL_SERVER) {
    SSL_CTX_use_psk_identity_hint(ctx, nullptr);
    SSL_CTX_set_psk_server_callback(ctx, &OpenSSLPSKStreamAdapter::SSLServerPSKCallback);
  } else {
    SSL_CTX_set_psk_client_callback(ctx, &OpenSSLPSKStreamAdapter::SSLClientPSKCallback);
  }
  if (!ssl_cipher_string_.empty() && SSL_CTX_set_cipher_list(ctx, ssl_cipher_string_.c_str()) != 1) {
    RTC_LOG(LS_ERROR) << "No usable cipher in \"" << ssl_cipher_string_ << "\"";
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Builds context, BIO and session in that order and takes the first handshake step. On failure
// ssl_ctx_ may stay set: both callers then go through Error, whose Cleanup frees it.
int OpenSSLPSKStreamAdapter::BeginSSL() {
  ssl_ctx_ = SetupSSLContext();
  if (!ssl_ctx_) return -1;
  const BIO_METHOD* method = BIO_s_stream();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return -1;
  BIO_set_data(bio, stream_.get());
  ssl_ = SSL_new(ssl_ctx_);
  if (!ssl_) {
    BIO_free(bio);
    return -1;
  }
  SSL_set_ex_data(ssl_, ExDataIndex(), this);
  // The same BIO serves both directions. The session takes over its single reference, so SSL_free
  // releases the BIO as well.
  SSL_set_bio(ssl_, bio, bio);
  if (ssl_mode_ == SSL_MODE_DTLS) DTLS_set_timer_cb(ssl_, &OpenSSLPSKStreamAdapter::DtlsTimerCallback);
  // Partial writes let Write report a count smaller than it was given. The moving buffer mode lets
  // a caller repeat a blocked write from another address, which OpenSSL would otherwise reject as
  // a bad retry.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ContinueSSL();
}

// Takes the handshake as far as the data at hand allows. It returns 0 both when done and when
// waiting for more, and an SSL_ERROR value on failure.
int OpenSSLPSKStreamAdapter::ContinueSSL() {
  StopTimer();
  ERR_clear_error();
  const int code = role_ == SSL_CLIENT ? SSL_connect(ssl_) : SSL_accept(ssl_);
  const int ssl_error = SSL_get_error(ssl_, code);
  switch (ssl_error) {
    case SSL_ERROR_NONE:
      // Set before the signal, so that a handler that reads or writes inside the event already
      // reaches the session.
      state_ = SSL_CONNECTED;
      SignalEvent(this, rtc::SE_OPEN | rtc::SE_READ | rtc::SE_WRITE, 0);
      return 0;
    case SSL_ERROR_WANT_READ: {
      struct timeval timeout;
      // OpenSSL gives the time left until the current flight has to be resent, and 0 when no timer
      // runs, as with TLS. With 1 s and 500000 us left, the task is set for 1500 ms.
      if (DTLSv1_get_timeout(ssl_, &timeout)) {
        SetTimeout(static_cast<int>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000));
      }
      return 0;
    }
    case SSL_ERROR_WANT_WRITE:
      return 0;
    default: {
      // Read before the queue is cleared. An empty queue gives 0, which is not the
      // no-shared-cipher reason and so reports UNKNOWN.
      const unsigned long last = ERR_peek_last_error();
      const bool no_shared_cipher = ERR_GET_REASON(last) == SSL_R_NO_SHARED_CIPHER;
      char text[256];
      ERR_error_string_n(last, text, sizeof(text));
      RTC_LOG(LS_WARNING) << "SSL handshake failed, error " << ssl_error << ": " << text;
      ERR_clear_error();
      SignalSSLHandshakeError(no_shared_cipher ? SSLHandshakeError::INCOMPATIBLE_CIPHERSUITE
                                               : SSLHandshakeError::UNKNOWN);
      return ssl_error;
    }
  }
}

void OpenSSLPSKStreamAdapter::SetTimeout(int delay_ms) {
  StopTimer();
  if (!owner_) {
    RTC_LOG(LS_ERROR) << "No thread for the DTLS retransmission timer";
    return;
  }
  timer_pending_ = true;
  // Taken after StopTimer has moved the number on. If this task is armed with 5 and ContinueSSL
  // stops the timer before it runs, timer_generation_ is 6 and the task does nothing.
  const uint64_t generation = timer_generation_;
  owner_->PostDelayedTask(webrtc::SafeTask(task_safety_.flag(),
                                           [this, generation] {
                                             if (timer_pending_ && generation == timer_generation_) OnTimeout();
                                           }),
                          std::max(delay_ms, 0));
}

void OpenSSLPSKStreamAdapter::StopTimer() {
  timer_pending_ = false;
  ++timer_generation_;
}

void OpenSSLPSKStreamAdapter::OnTimeout() {
  StopTimer();
  if (!ssl_ || state_ != SSL_CONNECTING) return;
  ERR_clear_error();
  // Resends the last flight when its time is up. 0 means it was not due yet and 1 that it was
  // resent; both go on to ContinueSSL, which arms the next wait.
  const int result = DTLSv1_handle_timeout(ssl_);
  if (result < 0) {
    RTC_LOG(LS_WARNING) << "DTLSv1_handle_timeout() return -1";
    ERR_clear_error();
    state_ = SSL_ERROR;
    ssl_error_code_ = result;
    // An alert value other than 0 keeps Cleanup from calling SSL_shutdown. state_ is already
    // SSL_ERROR, so the error code survives too.
    Cleanup(255);
    SignalEvent(this, rtc::SE_CLOSE, result);
    return;
  }
  // A failure here raises the handshake-error signal.
  ContinueSSL();
}

// OpenSSL asks for each next retransmission delay in microseconds, passing 0 for the first. With
// 1000 ms to start, the delays are 1, 2, 4, 8, 16 and 32 s, then 60 s, the cap. The arithmetic is
// done in 64 bits, so neither the doubling nor the conversion from milliseconds overflows.
unsigned int OpenSSLPSKStreamAdapter::DtlsTimerCallback(ssl_st* ssl, unsigned int previous_us) {
  constexpr uint64_t kMaxUs = uint64_t{kMaxRetransmissionTimeoutMs} * 1000;
  if (previous_us == 0) {
    auto* adapter = static_cast<OpenSSLPSKStreamAdapter*>(SSL_get_ex_data(ssl, ExDataIndex()));
    const int initial_ms = adapter ? adapter->dtls_handshake_timeout_ms_ : 1000;
    return static_cast<unsigned int>(std::min<uint64_t>(uint64_t(std::max(initial_ms, 0)) * 1000, kMaxUs));
  }
  return static_cast<unsigned int>(std::min<uint64_t>(uint64_t{previous_us} * 2, kMaxUs));
}

void OpenSSLPSKStreamAdapter::OnEvent(rtc::StreamInterface*, int events, int error) {
  int events_to_signal = 0;
  int signal_error = 0;
  if (events & rtc::SE_OPEN) {
    if (state_ == SSL_WAIT) {
      // SE_OPEN is held back here: the user gets it from ContinueSSL once the handshake is done.
      // If the same event carries SE_READ or SE_WRITE, the block below runs a further step while
      // the handshake is unfinished.
      state_ = SSL_CONNECTING;
      if (int err = BeginSSL()) {
        Error("BeginSSL", err, 0, true);
        return;
      }
    } else {
      events_to_signal |= rtc::SE_OPEN;
    }
  }
  if (events & (rtc::SE_READ | rtc::SE_WRITE)) {
    if (state_ == SSL_NONE) {
      events_to_signal |= events & (rtc::SE_READ | rtc::SE_WRITE);
    } else if (state_ == SSL_CONNECTING) {
      if (int err = ContinueSSL()) {
        Error("ContinueSSL", err, 0, true);
        return;
      }
    } else if (state_ == SSL_CONNECTED) {
      // OpenSSL may need to read before it can write, and the other way round. The flags remember
      // which call was blocked that way, so a readable stream also wakes a blocked writer, and a
      // writable one a blocked reader.
      if ((events & rtc::SE_WRITE) || ((events & rtc::SE_READ) && ssl_write_needs_read_)) {
        events_to_signal |= rtc::SE_WRITE;
      }
      if ((events & rtc::SE_READ) || ((events & rtc::SE_WRITE) && ssl_read_needs_write_)) {
        events_to_signal |= rtc::SE_READ;
      }
    }
  }
  if (events & rtc::SE_CLOSE) {
    // The stream's error goes out with the signal only. Unless the session had already failed,
    // state_ becomes SSL_CLOSED with error code 0, and later reads return SR_EOS.
    Cleanup(0);
    events_to_signal |= rtc::SE_CLOSE;
    signal_error = error;
  }
  if (events_to_signal) SignalEvent(this, events_to_signal, signal_error);
}

// signal is false where the caller passes the failure on in its return value, and true where only
// an event can tell the user.
void OpenSSLPSKStreamAdapter::Error(const char* context, int err, uint8_t alert, bool signal) {
  RTC_LOG(LS_WARNING) << "OpenSSLPSKStreamAdapter::Error(" << context << ", " << err << ", "
                      << static_cast<int>(alert) << ")";
  // Set before Cleanup, which would otherwise mark the session SSL_CLOSED and zero the code.
  state_ = SSL_ERROR;
  ssl_error_code_ = err;
  Cleanup(alert);
  if (signal) SignalEvent(this, rtc::SE_CLOSE, err);
}

void OpenSSLPSKStreamAdapter::Cleanup(uint8_t alert) {
  if (state_ != SSL_ERROR) {
    state_ = SSL_CLOSED;
    ssl_error_code_ = 0;
  }
  if (ssl_) {
    // OpenSSL has no call that sends a chosen fatal alert: with one asked for, the session
    // goes without a word; otherwise it says goodbye with close_notify, unless it failed
    // (OpenSSL must not shut down a session after a fatal error, and the write would
    // replace the socket error the caller is about to read).
    if (alert == 0 && state_ != SSL_ERROR) {
      ERR_clear_error();
      // A result of 0 means our close_notify is out and the peer's has not come. It is not waited
      // for, and the session is freed next.
      const int result = SSL_shutdown(ssl_);
      if (result < 0) RTC_LOG(LS_INFO) << "SSL_shutdown failed, error = " << SSL_get_error(ssl_, result);
      ERR_clear_error();
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ssl_ctx_) {
    SSL_CTX_free(ssl_ctx_);
    ssl_ctx_ = nullptr;
  }
  StopTimer();
}

rtc::StreamResult OpenSSLPSKStreamAdapter::Write(std::span<const uint8_t> data, size_t& written, int& error) {
  switch (state_) {
    case SSL_NONE:
      return stream_->Write(data, written, error);
    case SSL_WAIT:
    case SSL_CONNECTING:
      return rtc::SR_BLOCK;
    case SSL_CONNECTED:
      break;
    case SSL_ERROR:
    case SSL_CLOSED:
      error = ssl_error_code_;
      return rtc::SR_ERROR;
  }
  // OpenSSL leaves a zero-length SSL_write undefined, so it is answered here.
  if (data.empty()) {
    written = 0;
    return rtc::SR_SUCCESS;
  }
  ssl_write_needs_read_ = false;
  ClearErrorQueue();
  const int code = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
  const int ssl_error = SSL_get_error(ssl_, code);
  switch (ssl_error) {
    case SSL_ERROR_NONE:
      written = static_cast<size_t>(code);
      return rtc::SR_SUCCESS;
    case SSL_ERROR_WANT_READ:
      ssl_write_needs_read_ = true;
      return rtc::SR_BLOCK;
    case SSL_ERROR_WANT_WRITE:
      return rtc::SR_BLOCK;
    default:
      ERR_clear_error();
      Error("SSL_write", ssl_error ? ssl_error : -1, 0, false);
      error = ssl_error_code_;
      return rtc::SR_ERROR;
  }
}

rtc::StreamResult OpenSSLPSKStreamAdapter::Read(std::span<uint8_t> buffer, size_t& read, int& error) {
  switch (state_) {
    case SSL_NONE:
      return stream_->Read(buffer, read, error);
    case SSL_WAIT:
    case SSL_CONNECTING:
      return rtc::SR_BLOCK;
    case SSL_CONNECTED:
      break;
    case SSL_ERROR:
      error = ssl_error_code_;
      return rtc::SR_ERROR;
    case SSL_CLOSED:
      return rtc::SR_EOS;
  }
  if (buffer.empty()) {
    read = 0;
    return rtc::SR_SUCCESS;
  }
  ssl_read_needs_write_ = false;
  ClearErrorQueue();
  const int code = SSL_read(ssl_, buffer.data(), static_cast<int>(std::min<size_t>(buffer.size(), INT_MAX)));
  const int ssl_error = SSL_get_error(ssl_, code);
  switch (ssl_error) {
    case SSL_ERROR_NONE: {
      read = static_cast<size_t>(code);
      if (ssl_mode_ == SSL_MODE_DTLS) {
        // With a 1000-byte record and a 600-byte buffer, 600 bytes are copied and 400 stay
        // pending. Those are thrown away and the read fails with kErrorMessageTruncated, while the
        // session stays connected and the next read starts on a new record.
        const int pending = SSL_pending(ssl_);
        if (pending > 0) {
          // A datagram record is read whole or not at all.
          FlushInput(static_cast<size_t>(pending));
          error = kErrorMessageTruncated;
          return rtc::SR_ERROR;
        }
      }
      return rtc::SR_SUCCESS;
    }
    case SSL_ERROR_WANT_READ:
      return rtc::SR_BLOCK;
    case SSL_ERROR_WANT_WRITE:
      ssl_read_needs_write_ = true;
      return rtc::SR_BLOCK;
    case SSL_ERROR_ZERO_RETURN:
      // The peer has sent close_notify. Cleanup answers with ours, which needs the stream, so the
      // stream is closed after it.
      Cleanup(0);
      stream_->Close();
      return rtc::SR_EOS;
    default:
      ERR_clear_error();
      Error("SSL_read", ssl_error ? ssl_error : -1, 0, false);
      error = ssl_error_code_;
      return rtc::SR_ERROR;
  }
}

void OpenSSLPSKStreamAdapter::FlushInput(size_t left) {
  uint8_t discard[kFlushChunk];
  // For 5000 bytes the reads ask for 2048, 2048 and 904. Read passes exactly the pending count, so
  // the next record is not touched.
  while (left > 0 && ssl_) {
    ERR_clear_error();
    const int code = SSL_read(ssl_, discard, static_cast<int>(std::min(left, sizeof(discard))));
    const int ssl_error = SSL_get_error(ssl_, code);
    if (ssl_error != SSL_ERROR_NONE) {
      ERR_clear_error();
      Error("SSL_read", ssl_error ? ssl_error : -1, 0, false);
      return;
    }
    left -= static_cast<size_t>(code);
  }
}

void OpenSSLPSKStreamAdapter::Close() {
  Cleanup(0);
  stream_->Close();
}

bool OpenSSLPSKStreamAdapter::GetSslCipherSuite(int* cipher_suite) {
  if (state_ != SSL_CONNECTED || !ssl_) return false;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  if (!cipher) return false;
  *cipher_suite = SSL_CIPHER_get_protocol_id(cipher);
  return true;
}

bool OpenSSLPSKStreamAdapter::GetSslCipherSuite(const ssl_cipher_st** cipher) {
  if (state_ != SSL_CONNECTED || !ssl_) return false;
  *cipher = SSL_get_current_cipher(ssl_);
  return *cipher != nullptr;
}

int OpenSSLPSKStreamAdapter::GetSslVersion() const {
  if (state_ != SSL_CONNECTED || !ssl_) return -1;
  const int version = SSL_version(ssl_);
  if (ssl_mode_ == SSL_MODE_DTLS) {
    if (version == DTLS1_VERSION) return SSL_PROTOCOL_DTLS_10;
    if (version == DTLS1_2_VERSION) return SSL_PROTOCOL_DTLS_12;
  } else {
    if (version == TLS1_VERSION) return SSL_PROTOCOL_TLS_10;
    if (version == TLS1_1_VERSION) return SSL_PROTOCOL_TLS_11;
    if (version == TLS1_2_VERSION) return SSL_PROTOCOL_TLS_12;
  }
  return -1;
}

// OpenSSL takes the returned value as the key length, and 0 as having no key, which fails the
// handshake.
unsigned int OpenSSLPSKStreamAdapter::SSLClientPSKCallback(ssl_st*, const char*, char* identity,
                                                           unsigned int max_identity_len, unsigned char* psk,
                                                           unsigned int max_psk_len) {
  const size_t identity_len = std::min<size_t>(std::strlen(kPskIdentity), max_identity_len);
  std::memcpy(identity, kPskIdentity, identity_len);
  if (identity_len < max_identity_len) identity[identity_len] = '\0';
  return static_cast<unsigned int>(CopyPSK(std::span<uint8_t>(psk, max_psk_len)));
}

unsigned int OpenSSLPSKStreamAdapter::SSLServerPSKCallback(ssl_st*, const char* identity, unsigned char* psk,
                                                           unsigned int max_psk_len) {
  // The name has to match exactly. 0 tells OpenSSL that the identity is unknown, and the handshake
  // fails before a key is copied.
  if (!identity || std::strcmp(identity, kPskIdentity) != 0) return 0;
  return static_cast<unsigned int>(CopyPSK(std::span<uint8_t>(psk, max_psk_len)));
}

}  // namespace brevanto
