#ifndef WEBRTC_ENCRYPTED_SESSION_WRAPPER_H_
#define WEBRTC_ENCRYPTED_SESSION_WRAPPER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rtc_base/async_packet_socket.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/stream.h"
#include "rtc_base/weak_ptr.h"

namespace cricket {
class Connection;
}

namespace brevanto {

class CryptoStreamWrapper;

// Binds an encrypted session to one socket of a tunnel connection: takes every packet the
// socket reads, holds the received datagram while it is decrypted (without copying it: it
// is valid for the read only), and writes encrypted records to the socket, holding back
// what the socket cannot take yet in a buffer sized for the largest packet.
//
// Lives on the socket's network thread.
class EncryptedSessionWrapper : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Records one packet can need, with 64 bytes of record overhead reserved for each.
  static size_t MaxDtlsRecords();

  explicit EncryptedSessionWrapper(cricket::Connection* conn);
  ~EncryptedSessionWrapper() override;
  EncryptedSessionWrapper(const EncryptedSessionWrapper&) = delete;
  EncryptedSessionWrapper& operator=(const EncryptedSessionWrapper&) = delete;

  virtual bool Initialize() = 0;
  // Starts the handshake; true when it runs.
  virtual bool Connect() = 0;
  // Closes the session for good: unregisters the socket and frees the write buffer.
  virtual void Cleanup();
  // Moves the session onto `conn` (dropping an earlier socket).
  virtual void RegisterConnection(cricket::Connection* conn);
  // Bytes accepted, or -1 with `error` set to an errno value.
  virtual int WriteUnencryptedData(const void* data, size_t length, int* error) = 0;
  virtual void OnReadEncryptedData(const char* data, size_t length, bool pass_through) = 0;
  virtual void OnDataReceived(cricket::Connection* conn, const char* data, size_t length, int64_t packet_time_us);
  // One record from the session's stream: written to the socket, or kept for later.
  virtual rtc::StreamResult WriteEncryptedData(const void* data, size_t length, size_t* written, int* error);
  // Writes the records held back, as one datagram.
  virtual void SendBufferedEncryptedData();
  virtual bool ShouldDecryptPacket(const char* data, size_t length) = 0;
  virtual rtc::StreamState GetState() const = 0;

  void UnregisterConnection();
  // Drops the received datagram that waits to be read.
  void Close();
  bool IsClosed() const { return closed_; }
  uint64_t bytes_sent() const { return bytes_sent_; }
  uint64_t bytes_recv() const { return bytes_recv_; }
  uint64_t failed_writes() const { return failed_writes_; }
  int last_write_error() const { return last_write_error_; }
  // Encrypted bytes held back for the next write.
  size_t buffered_bytes() const { return write_buffer_pending_; }
  // The packet id the records written from here on carry to the socket (-1: none), so that a
  // refusal the socket finds later names the packet.
  void SetSendPacketId(int64_t packet_id) { send_options_.packet_id = packet_id; }
  // Null when none is registered or it is gone.
  cricket::Connection* registered_conn() const { return conn_.get(); }

  // (socket, data, length, decrypted): every packet for the layer above.
  sigslot::signal4<cricket::Connection*, const char*, size_t, bool, sigslot::single_threaded> SignalReadPacket;
  // Closed by the peer, by an error or by a failed handshake.
  sigslot::signal1<cricket::Connection*, sigslot::single_threaded> SignalClosed;
  // The handshake completed.
  sigslot::signal1<cricket::Connection*, sigslot::single_threaded> SignalOpen;
  // A received record waits to be read.
  sigslot::signal0<sigslot::single_threaded> SignalReadReady;

 protected:
  friend class CryptoStreamWrapper;

  bool HasPendingData() const { return pending_offset_ < pending_length_; }
  size_t pending_offset() const { return pending_offset_; }
  void SetPendingData(const char* data, size_t length);
  void DropPendingData();
  // A text for log lines naming the socket.
  std::string ConnText() const;

  rtc::WeakPtr<cricket::Connection> conn_;
  bool closed_ = false;
  bool buffer_writes_ = false;
  std::unique_ptr<uint8_t[]> write_buffer_;
  size_t write_buffer_capacity_ = 0;
  size_t write_buffer_pending_ = 0;
  uint64_t bytes_sent_ = 0;
  uint64_t bytes_recv_ = 0;
  rtc::PacketOptions send_options_;
  int last_write_error_ = 0;
  uint64_t failed_writes_ = 0;

 private:
  // The datagram being decrypted (read by CryptoStreamWrapper).
  const char* pending_data_ = nullptr;
  size_t pending_length_ = 0;
  size_t pending_offset_ = 0;
};

}  // namespace brevanto

#endif  // WEBRTC_ENCRYPTED_SESSION_WRAPPER_H_
