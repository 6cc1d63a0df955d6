/*
 * Runs a DTLS 1.2 session over one socket by placing an SSL adapter between the base class's
 * datagram handling and the layer above. An incoming record is parked as pending data and
 * announced with SignalReadReady; the adapter's events come back to OnDtlsEvent, which reads the
 * plaintext and raises SignalReadPacket. Outgoing packets are cut into records, which reach the
 * socket through WriteEncryptedData. Initialize has to come before Connect, which refuses to run
 * without an adapter. closed_ and last_write_error_ are shared with the base class and decide what
 * callers are told.
 */
#include "webrtc/dtls_session_wrapper.h"

#include <errno.h>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <atomic>

#include "base/packet.h"
#include "p2p/connection.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/crypto_stream_wrapper.h"

namespace brevanto {
namespace {

// -1: ask the processor; 0 or 1: the answer tests set.
std::atomic<int> g_aes_hardware_override{-1};

constexpr int kInitialRetransmissionTimeoutMs = 1000;

// Record and handshake layout of a DTLS ClientHello.
constexpr uint8_t kContentTypeHandshake = 22;
constexpr uint8_t kHandshakeClientHello = 1;
// Type 1, version 2, epoch 2, sequence number 6 and length 2 bytes: the epoch sits at bytes 3 and
// 4, the length at 11 and 12.
constexpr size_t kRecordHeaderSize = 13;
constexpr size_t kHandshakeHeaderSize = 12;
// The random follows the two version bytes of the hello's body.
constexpr size_t kClientRandomOffset = kRecordHeaderSize + kHandshakeHeaderSize + 2;
// The random starts at 13 + 12 + 2 = 27, so a datagram needs at least 59 bytes to hold all of it.
constexpr size_t kClientRandomSize = 32;

bool ProcessorHasAes() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
  return false;
#endif
}

}  // namespace

bool HasAesHardware() {
  const int forced = g_aes_hardware_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced != 0;
  // Probed on the first call without an override and kept for the process. The override is tested
  // before it, so a test can switch the answer at any time.
  static const bool has_aes = ProcessorHasAes();
  return has_aes;
}

void SetAesHardwareForTesting(std::optional<bool> value) {
  g_aes_hardware_override.store(value ? (*value ? 1 : 0) : -1, std::memory_order_relaxed);
}

std::string DtlsSessionWrapper::ChooseCipherString() {
  if (HasAesHardware()) return kAesGcmCipherString;
  // Asked only without AES instructions. A missing or unconvertible setting counts as allowed;
  // just an explicit false selects AES-GCM here.
  const Json::Value allow = settings::Instance()->groupMember(brevantosettings::CONNECTION_SETTINGS,
                                                              brevantosettings::ALLOW_CHACHA_ENCRYPTION);
  if (!allow.isNull() && allow.isConvertibleTo(Json::booleanValue) && !allow.asBool()) return kAesGcmCipherString;
  return kChaChaCipherString;
}

DtlsSessionWrapper::DtlsSessionWrapper(cricket::Connection* conn, SSLRole role)
    : EncryptedSessionWrapper(conn), role_(role) {}

DtlsSessionWrapper::~DtlsSessionWrapper() {
  // After a close event closed_ is set but the adapter still exists, hence both tests. After an
  // explicit Cleanup neither holds and nothing is done twice.
  if (dtls_ || !closed_) Cleanup();
}

bool DtlsSessionWrapper::Initialize() {
  plaintext_size_ = Packet::JUMBO_PACKET_LENGTH;
  plaintext_ = std::make_unique<uint8_t[]>(plaintext_size_);
  SetupDtls();
  return dtls_ != nullptr;
}

void DtlsSessionWrapper::SetupDtls() {
  dtls_ = SSLPSKStreamAdapter::Create(std::make_unique<CryptoStreamWrapper>(this));
  if (!dtls_) {
    RTC_LOG(LS_ERROR) << "Failed to create DTLS adapter";
    return;
  }
  dtls_->SetMode(SSL_MODE_DTLS);
  dtls_->SetMaxProtocolVersion(SSL_PROTOCOL_DTLS_12);
  dtls_->SetInitialRetransmissionTimeout(kInitialRetransmissionTimeoutMs);
  dtls_->SetSslCipherString(ChooseCipherString());
  dtls_->SetRole(role_);
  dtls_->SignalEvent.connect(this, &DtlsSessionWrapper::OnDtlsEvent);
  dtls_->SignalSSLHandshakeError.connect(this, &DtlsSessionWrapper::OnDtlsHandshakeError);
  // Forgets a blocked read of an earlier adapter, which would otherwise make OnReadEncryptedData
  // raise extra read signals on the new one.
  last_read_result_ = rtc::SR_SUCCESS;
}

bool DtlsSessionWrapper::Connect() {
  if (closed_) {
    RTC_LOG(LS_WARNING) << "Ignoring DTLS Connect call, already closed";
    return false;
  }
  if (started_) {
    RTC_LOG(LS_WARNING) << "Ignoring DTLS Connect call, already started";
    return false;
  }
  if (!dtls_) {
    RTC_LOG(LS_ERROR) << "Not able to connect dtls_ is NULL";
    return false;
  }
  // Set before StartSSL, because OnReadEncryptedData discards records until it is set. It stays
  // set when StartSSL fails, so another attempt has to go through Restart.
  started_ = true;
  return dtls_->StartSSL() == 0;
}

void DtlsSessionWrapper::DestroyAdapter() {
  if (!dtls_) return;
  // Disconnected before Close, so that an event raised while closing cannot reach OnDtlsEvent and
  // mark the session closed in the middle of a restart.
  dtls_->SignalEvent.disconnect(this);
  dtls_->SignalSSLHandshakeError.disconnect(this);
  dtls_->Close();
  dtls_.reset();
}

void DtlsSessionWrapper::Restart() {
  RTC_LOG(LS_INFO) << "Restarting DtlsSessionWrapper " << ConnText();
  DestroyAdapter();
  started_ = false;
  have_hello_random_ = false;
  // A close event marks the session closed but keeps its socket: reopen on that socket.
  // After Cleanup there is no socket and the session stays closed.
  if (cricket::Connection* conn = registered_conn(); conn && write_buffer_) {
    closed_ = false;
    // RegisterConnection unregisters first, so the socket's read signal is still connected just
    // once.
    RegisterConnection(conn);
  }
  SetupDtls();
  Connect();
}

void DtlsSessionWrapper::Cleanup() {
  RTC_LOG(LS_INFO) << "DtlsSessionWrapper::Cleanup " << (registered_conn() ? ConnText() : std::string("NULL"));
  // The base goes first: with closed_ set, WriteEncryptedData answers ENOTCONN to anything the
  // adapter tries to write while it is closed below.
  EncryptedSessionWrapper::Cleanup();
  DestroyAdapter();
  plaintext_.reset();
  plaintext_size_ = 0;
}

rtc::StreamState DtlsSessionWrapper::GetState() const { return closed_ ? rtc::SS_CLOSED : rtc::SS_OPEN; }

rtc::StreamState DtlsSessionWrapper::GetEncryptedStreamState() const {
  if (closed_ || !dtls_) return rtc::SS_CLOSED;
  return dtls_->GetState();
}

std::string DtlsSessionWrapper::GetCipherName() const {
  const ssl_cipher_st* cipher = nullptr;
  if (!dtls_ || !dtls_->GetSslCipherSuite(&cipher)) return std::string();
  return SSLPSKStreamAdapter::SslCipherSuiteToName(cipher);
}

bool DtlsSessionWrapper::IsDtlsPacket(const char* data, size_t length) {
  if (!data || length <= 12) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  // 22, 0xFE, 0xFD (a DTLS 1.2 handshake record) passes, and so does 0xFE, 0xFF (DTLS 1.0). STUN
  // packets start with 0 to 3 and fail the first test.
  return bytes[0] >= 20 && bytes[0] <= 63 && bytes[1] == 0xFE && bytes[2] >= 0xFD;
}

size_t DtlsSessionWrapper::GetDtlsLength(const char* data, size_t length) {
  if (!data || length < 13) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  // Length bytes 0x01 and 0x2C give 13 + 300 = 313. This is the size the header claims, and it can
  // exceed `length`.
  return 13 + ((static_cast<size_t>(bytes[11]) << 8) | bytes[12]);
}

const uint8_t* DtlsSessionWrapper::ClientHelloRandom(const char* data, size_t length) {
  if (!IsDtlsPacket(data, length) || length < kClientRandomOffset + kClientRandomSize) return nullptr;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const size_t record_length = (static_cast<size_t>(bytes[11]) << 8) | bytes[12];
  // Bytes 19 to 21 of the datagram; a nonzero value means a later fragment, which does not begin
  // with the version and random. The record itself must claim at least 59 - 13 = 46 bytes.
  const uint8_t* fragment_offset = bytes + kRecordHeaderSize + 6;
  if (bytes[0] != kContentTypeHandshake || bytes[3] != 0 || bytes[4] != 0 ||
      record_length < kClientRandomOffset + kClientRandomSize - kRecordHeaderSize ||
      bytes[kRecordHeaderSize] != kHandshakeClientHello || fragment_offset[0] != 0 || fragment_offset[1] != 0 ||
      fragment_offset[2] != 0) {
    return nullptr;
  }
  return bytes + kClientRandomOffset;
}

// Expects a live adapter, which the caller has checked. `random` points into the received datagram
// and not into the session, so it is still valid after Restart has replaced the adapter and can be
// stored then.
bool DtlsSessionWrapper::AcceptClientHello(const uint8_t* random) {
  if (have_hello_random_) {
    // A resent hello of the handshake under way or done.
    if (std::equal(random, random + kClientRandomSize, hello_random_.begin())) return true;
    RTC_LOG(LS_INFO) << "New DTLS handshake from the peer, restarting the session for " << ConnText();
    Restart();
    // Connect may have been refused or failed; only a fresh adapter that waits for a hello may be
    // given this one.
    if (!dtls_ || !started_ || dtls_->GetState() != rtc::SS_OPENING) return false;
  } else if (dtls_->GetState() != rtc::SS_OPENING) {
    return true;  // not waiting for a hello: the caller treats the record as any other
  }
  std::copy(random, random + kClientRandomSize, hello_random_.begin());
  have_hello_random_ = true;
  return true;
}

void DtlsSessionWrapper::OnReadEncryptedData(const char* data, size_t length, bool pass_through) {
  if (closed_) {
    RTC_LOG(LS_INFO) << "DTLS session closed, not reading encrypted data of " << length << " bytes for conn "
                     << ConnText();
    return;
  }
  if (!IsDtlsPacket(data, length)) {
    if (pass_through) {
      SignalReadPacket(registered_conn(), data, length, false);
    } else {
      RTC_LOG(LS_INFO) << "Ignoring non DTLS data of " << length << " bytes";
    }
    return;
  }
  // Before the adapter runs (not connected, or no key) it would hand records up as they
  // came, marked decrypted.
  if (!dtls_ || !started_) return;
  if (role_ == SSL_SERVER) {
    const uint8_t* random = ClientHelloRandom(data, length);
    if (random && !AcceptClientHello(random)) return;
  }
  // Tested after AcceptClientHello, which may have put a new adapter in place of a closed one.
  if (dtls_->GetState() == rtc::SS_CLOSED) return;
  // Gives a blocked read the chance to finish with the datagram it still has before SetPendingData
  // replaces it.
  if (last_read_result_ == rtc::SR_BLOCK && HasPendingData()) SignalReadReady();
  SetPendingData(data, length);
  // Counts encrypted bytes offered to the adapter; packets passed through unchanged are not
  // included.
  bytes_recv_ += length;
  SignalReadReady();
  if (last_read_result_ == rtc::SR_BLOCK && HasPendingData()) SignalReadReady();
  // The datagram is the socket's buffer and valid for this call only.
  DropPendingData();
}

void DtlsSessionWrapper::OnDtlsEvent(rtc::StreamInterface*, int events, int) {
  if (closed_ || !dtls_) {
    RTC_LOG(LS_INFO) << "Ignoring DTLS event, because closed";
    return;
  }
  cricket::Connection* conn = registered_conn();
  if (events & rtc::SE_CLOSE) {
    RTC_LOG(LS_INFO) << "DTLS close event for " << ConnText();
    // Set before the signal, so that slots already see a closed session. The adapter is kept,
    // since it is the one raising this event; Restart or Cleanup destroys it later.
    closed_ = true;
    if (conn) SignalClosed(conn);
    return;
  }
  if (events & rtc::SE_READ) {
    if (!plaintext_) {
      plaintext_size_ = Packet::JUMBO_PACKET_LENGTH;
      plaintext_ = std::make_unique<uint8_t[]>(plaintext_size_);
    }
    const size_t limit = std::min(Packet::MAX_PACKET_LENGTH, plaintext_size_);
    size_t total = 0;
    // Each pass reads behind the plaintext gathered so far: records of 1000 and 200 bytes land at
    // offsets 0 and 1000 and go up as one packet of 1200.
    while (HasPendingData()) {
      const size_t offset_before = pending_offset();
      size_t read = 0;
      int read_error = 0;
      if (total >= limit) {
        // The buffer is full while records are left. Treating that as an error discards the whole
        // datagram instead of handing up a truncated packet.
        last_read_result_ = rtc::SR_ERROR;
      } else {
        last_read_result_ = dtls_->Read(std::span<uint8_t>(plaintext_.get() + total, limit - total), read, read_error);
      }
      if (last_read_result_ == rtc::SR_SUCCESS) {
        total += read;
        // Delivered by the read that uses up the datagram. The slot gets a pointer into
        // plaintext_, which the next datagram overwrites.
        if (!HasPendingData()) SignalReadPacket(conn, reinterpret_cast<const char*>(plaintext_.get()), total, true);
        continue;
      }
      if (last_read_result_ == rtc::SR_BLOCK) {
        // A read that took nothing from the datagram would take nothing the next time.
        if (HasPendingData() && pending_offset() == offset_before) DropPendingData();
        continue;
      }
      if (last_read_result_ == rtc::SR_EOS) {
        RTC_LOG(LS_WARNING) << "Unable to read from closed DTLS stream: " << ConnText();
        DropPendingData();
        // The client closed its session to start a new one: the server keeps the socket
        // and waits for the new hello.
        if (conn && role_ != SSL_SERVER) SignalClosed(conn);
        return;
      }
      RTC_LOG(LS_WARNING) << "Error reading from DTLS stream: " << read_error << ", discarding " << total
                          << " bytes of partial decrypted data" << " : " << ConnText();
      DropPendingData();
      return;
    }
  }
  if (events & rtc::SE_OPEN) {
    if (conn) SignalOpen(conn);
  }
}

void DtlsSessionWrapper::OnDtlsHandshakeError(SSLHandshakeError) {
  cricket::Connection* conn = registered_conn();
  if (closed_ || !conn) return;
  RTC_LOG(LS_WARNING) << "OnDtlsHandshakeError " << ConnText();
  // A handshake that failed while the socket is down or its last write was refused is not reported
  // as a close from here.
  if (conn->connected() && last_write_error_ == 0) SignalClosed(conn);
}

int DtlsSessionWrapper::WriteUnencryptedData(const void* data, size_t length, int* error) {
  if (closed_) {
    RTC_LOG(LS_INFO) << "DTLS session closed, not writing unencrypted data of " << length << " bytes";
    *error = ENOTCONN;
    return -1;
  }
  // Records held back from an earlier packet leave first. While the socket still refuses them,
  // nothing of the new packet is taken and the caller can offer it again.
  if (write_buffer_pending_ > 0) {
    SendBufferedEncryptedData();
    if (write_buffer_pending_ > 0) {
      *error = last_write_error_ > 0 ? last_write_error_ : EAGAIN;
      return -1;
    }
  }
  // Makes WriteEncryptedData gather the records instead of sending each: 40000 bytes become pieces
  // of 16384, 16384 and 7232, which leave together at the end.
  if (length > kMaxRecordPlaintext) buffer_writes_ = true;
  if (length == 0) return 0;
  if (!dtls_) {
    buffer_writes_ = false;
    *error = ENOTCONN;
    return -1;
  }
  // A network that is down or unreachable keeps its own error code; any other cause is reported as
  // ENOTCONN.
  const auto closed_error = [this] {
    return last_write_error_ == ENETDOWN || last_write_error_ == ENETUNREACH ? last_write_error_ : ENOTCONN;
  };
  // An adapter that is not running would write the packet to the socket as it is.
  if (dtls_->GetState() == rtc::SS_CLOSED) {
    // Every failing exit clears the flag; left set, later records would be gathered in the buffer
    // with nothing to send them.
    buffer_writes_ = false;
    *error = closed_error();
    return -1;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  int result = 0;
  for (size_t offset = 0; offset < length;) {
    const size_t piece = std::min(kMaxRecordPlaintext, length - offset);
    size_t written = 0;
    int write_error = 0;
    const rtc::StreamResult r = dtls_->Write(std::span<const uint8_t>(bytes + offset, piece), written, write_error);
    // A success that wrote nothing is handled as a failure, since the offset would not move and
    // the loop would not end.
    if (r == rtc::SR_SUCCESS && written > 0) {
      result += static_cast<int>(written);
      offset += written;
      continue;
    }
    // WriteEncryptedData reports EMSGSIZE as a block, so last_write_error_ tells the two apart: a
    // real block becomes EAGAIN, while an oversized datagram reaches the caller as EMSGSIZE.
    if (r == rtc::SR_EOS) {
      *error = closed_error();
    } else if (r == rtc::SR_BLOCK && last_write_error_ != EMSGSIZE) {
      *error = EAGAIN;
    } else {
      *error = dtls_->GetState() != rtc::SS_CLOSED ? last_write_error_ : closed_error();
    }
    // Drops the records gathered so far, because a datagram with only some of the pieces would
    // arrive as a shortened packet.
    write_buffer_pending_ = 0;
    buffer_writes_ = false;
    return -1;
  }
  if (buffer_writes_) {
    buffer_writes_ = false;
    // The outcome is not examined: records the socket refuses stay pending, the packet counts as
    // accepted, and the next call tries them first.
    SendBufferedEncryptedData();
  }
  return result;
}

}  // namespace brevanto
