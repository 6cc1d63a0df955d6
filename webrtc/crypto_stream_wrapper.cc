#include "webrtc/crypto_stream_wrapper.h"

#include <algorithm>
#include <cstring>

#include "webrtc/dtls_session_wrapper.h"
#include "webrtc/encrypted_session_wrapper.h"

namespace brevanto {

CryptoStreamWrapper::CryptoStreamWrapper(EncryptedSessionWrapper* session) : session_(session) {
  if (session_) session_->SignalReadReady.connect(this, &CryptoStreamWrapper::OnSessionReadReady);
}

CryptoStreamWrapper::~CryptoStreamWrapper() = default;

rtc::StreamState CryptoStreamWrapper::GetState() const {
  return session_ && !session_->IsClosed() ? rtc::SS_OPEN : rtc::SS_CLOSED;
}

rtc::StreamResult CryptoStreamWrapper::Read(std::span<uint8_t> buffer, size_t& read, int&) {
  if (!session_ || session_->IsClosed()) return rtc::SR_EOS;
  if (!session_->HasPendingData()) return rtc::SR_BLOCK;
  const char* at = session_->pending_data_ + session_->pending_offset_;
  const size_t left = session_->pending_length_ - session_->pending_offset_;
  // One record per read. Bytes that do not parse as a record go as one piece, so that every
  // read makes progress; the session's protocol drops what it cannot use.
  size_t record = DtlsSessionWrapper::GetDtlsLength(at, left);
  if (record == 0 || record > left) record = left;
  const size_t n = std::min(record, buffer.size());
  std::memcpy(buffer.data(), at, n);
  session_->pending_offset_ += n;
  if (!session_->HasPendingData()) session_->DropPendingData();
  read = n;
  return rtc::SR_SUCCESS;
}

rtc::StreamResult CryptoStreamWrapper::Write(std::span<const uint8_t> data, size_t& written, int& error) {
  if (!session_) return rtc::SR_EOS;
  return session_->WriteEncryptedData(data.data(), data.size(), &written, &error);
}

void CryptoStreamWrapper::Close() {
  if (!session_) return;
  session_->DropPendingData();
  session_->SignalReadReady.disconnect(this);
  session_ = nullptr;
}

void CryptoStreamWrapper::OnSessionReadReady() { SignalEvent(this, rtc::SE_READ, 0); }

}  // namespace brevanto
