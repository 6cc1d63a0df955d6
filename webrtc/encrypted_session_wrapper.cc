/*
 * Carries datagrams between a socket and an encrypted session. Socket reads pass through
 * OnDataReceived to the derived class, which parks the datagram with SetPendingData as a borrowed
 * pointer. Records on the way out enter WriteEncryptedData, which sends them, gathers them while
 * buffer_writes_ is set, or keeps one the socket cannot take. write_buffer_pending_ is the number
 * of bytes waiting, and SendBufferedEncryptedData clears it only after a successful send.
 */
#include "webrtc/encrypted_session_wrapper.h"

#include <errno.h>

#include <cstring>

#include "base/packet.h"
#include "p2p/connection.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

// The largest plaintext of one record.
constexpr size_t kMaxRecordPlaintext = 16384;
// Reserved per record for its header, explicit nonce and tag.
constexpr size_t kRecordOverhead = 64;

}  // namespace

size_t EncryptedSessionWrapper::MaxDtlsRecords() {
  // Fixed by the jumbo length in force when the first session is made.
  static const size_t records = Packet::JUMBO_PACKET_LENGTH / kMaxRecordPlaintext + 1;
  return records;
}

EncryptedSessionWrapper::EncryptedSessionWrapper(cricket::Connection* conn)
    : write_buffer_capacity_(MaxDtlsRecords() * kRecordOverhead + Packet::JUMBO_PACKET_LENGTH) {
  write_buffer_ = std::make_unique<uint8_t[]>(write_buffer_capacity_);
  // Called from the constructor, so this class's version runs even if a derived class overrides
  // it.
  RegisterConnection(conn);
}

EncryptedSessionWrapper::~EncryptedSessionWrapper() { UnregisterConnection(); }

void EncryptedSessionWrapper::RegisterConnection(cricket::Connection* conn) {
  // Dropping the old socket first keeps a repeated call with the same one from connecting the slot
  // twice. A null `conn` just leaves the session without a socket.
  UnregisterConnection();
  if (!conn) return;
  conn_ = conn->GetWeakPtr();
  conn->SignalReadPacket.connect(this, &EncryptedSessionWrapper::OnDataReceived);
}

void EncryptedSessionWrapper::UnregisterConnection() {
  // The weak pointer yields null once the socket is destroyed, and then there is nothing to
  // disconnect from.
  if (cricket::Connection* conn = conn_.get()) conn->SignalReadPacket.disconnect(this);
  conn_.reset();
}

void EncryptedSessionWrapper::Cleanup() {
  closed_ = true;
  UnregisterConnection();
  DropPendingData();
  // The missing buffer also tells DtlsSessionWrapper::Restart that this session must not open
  // again.
  write_buffer_.reset();
  write_buffer_capacity_ = 0;
  write_buffer_pending_ = 0;
  buffer_writes_ = false;
}

// Leaves closed_ untouched, so the session stays usable.
void EncryptedSessionWrapper::Close() { DropPendingData(); }

void EncryptedSessionWrapper::OnDataReceived(cricket::Connection*, const char* data, size_t length, int64_t) {
  OnReadEncryptedData(data, length, true);
}

void EncryptedSessionWrapper::SetPendingData(const char* data, size_t length) {
  pending_data_ = data;
  pending_length_ = length;
  pending_offset_ = 0;
}

void EncryptedSessionWrapper::DropPendingData() {
  pending_data_ = nullptr;
  pending_length_ = 0;
  pending_offset_ = 0;
}

std::string EncryptedSessionWrapper::ConnText() const {
  const cricket::Connection* conn = conn_.get();
  return conn ? conn->ToString() : std::string("conn_ = NULL");
}

rtc::StreamResult EncryptedSessionWrapper::WriteEncryptedData(const void* data, size_t length, size_t* written,
                                                              int* error) {
  cricket::Connection* conn = conn_.get();
  if (closed_ || !conn || !conn->connected()) {
    if (closed_) RTC_LOG(LS_INFO) << "Ignoring send on close";
    *error = ENOTCONN;
    last_write_error_ = ENOTCONN;
    return rtc::SR_EOS;
  }
  if (length > Packet::JUMBO_PACKET_LENGTH) {
    RTC_LOG(LS_WARNING) << "Trying to send packet of length " << length << ", max is " << Packet::JUMBO_PACKET_LENGTH;
  }
  // True for the flush by SendBufferedEncryptedData. Without this test a flush during gathering
  // would copy the buffer behind itself instead of sending it.
  const bool is_buffer = write_buffer_ && data == write_buffer_.get();
  if (buffer_writes_ && !is_buffer && write_buffer_) {
    if (write_buffer_pending_ > 0 && length > write_buffer_capacity_ - write_buffer_pending_) {
      SendBufferedEncryptedData();
      if (write_buffer_pending_ > 0) {
        *error = EAGAIN;
        return rtc::SR_BLOCK;
      }
    }
    if (length <= write_buffer_capacity_ - write_buffer_pending_) {
      std::memcpy(write_buffer_.get() + write_buffer_pending_, data, length);
      write_buffer_pending_ += length;
      *written = length;
      *error = 0;
      return rtc::SR_SUCCESS;
    }
    // Larger than the whole buffer: it goes out on its own.
  }

  const int sent = conn->Send(data, length, send_options_);
  if (sent > 0) {
    *written = static_cast<size_t>(sent);
    *error = 0;
    // Counted when the socket takes the bytes, so a record that waited in the buffer is counted
    // once, at its flush.
    bytes_sent_ += static_cast<uint64_t>(sent);
    if (last_write_error_ != 0) {
      RTC_LOG(LS_INFO) << "Successful write from encrypted stream after errors, last_error = " << last_write_error_
                       << ", failed writes = " << failed_writes_;
      last_write_error_ = 0;
    }
    return rtc::SR_SUCCESS;
  }
  // Zero bytes sent is treated like a full socket, without asking for an error code.
  const int err = sent == 0 ? 0 : conn->GetError();
  if (err == 0 || err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) {
    // The socket cannot take it now: keep one record for the next buffered send.
    if (write_buffer_pending_ > 0 || !write_buffer_ || length > write_buffer_capacity_) {
      *error = EAGAIN;
      return rtc::SR_BLOCK;
    }
    // The record counts as written although it has not left; buffered_bytes shows it until a flush
    // succeeds. A flush never gets here, since its pending count is above zero.
    std::memcpy(write_buffer_.get(), data, length);
    write_buffer_pending_ = length;
    *written = length;
    *error = 0;
    return rtc::SR_SUCCESS;
  }
  ++failed_writes_;
  if (err != last_write_error_) {
    RTC_LOG(LS_WARNING) << "Failed to write from encrypted stream, error = " << err
                        << ", failed writes = " << failed_writes_;
  }
  last_write_error_ = err;
  *error = err;
  // A datagram too large for the path concerns one packet, so the stream sees a block and not a
  // broken connection.
  return err == EMSGSIZE ? rtc::SR_BLOCK : rtc::SR_ERROR;
}

void EncryptedSessionWrapper::SendBufferedEncryptedData() {
  if (write_buffer_pending_ == 0 || !write_buffer_) return;
  size_t written = 0;
  int error = 0;
  if (WriteEncryptedData(write_buffer_.get(), write_buffer_pending_, &written, &error) == rtc::SR_SUCCESS &&
      error == 0) {
    write_buffer_pending_ = 0;
  }
}

}  // namespace brevanto
