#ifndef NET_WEBSOCKET_BASE_WEBSOCKET_MANAGER_H_
#define NET_WEBSOCKET_BASE_WEBSOCKET_MANAGER_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rtc_base/critical_section.h"

struct lws;

namespace brevanto {

// The base of the WebSocket transport's client manager: the lock that the manager and the
// engine-side sockets (AsyncWebSocket) share for the fields both threads touch, and the
// manager-side end of one socket (BaseWebSocket).
class BaseWebSocketManager {
 public:
  // The manager-side end of one WebSocket tunnel socket: the private descriptor of its local
  // socket pair and the two transfer buffers between that descriptor and the WebSocket
  // connection. Used only on the manager's thread.
  class BaseWebSocket {
   public:
    // One chunk moved in either direction at a time.
    static constexpr size_t kTransferSize = 65536;
    // Room in front of the send buffer for the WebSocket frame header (the library's LWS_PRE).
    static constexpr size_t kSendHeadroom = 16;

    explicit BaseWebSocket(int fd);
    virtual ~BaseWebSocket();
    BaseWebSocket(const BaseWebSocket&) = delete;
    BaseWebSocket& operator=(const BaseWebSocket&) = delete;

    int fd() const { return fd_; }
    bool disconnected() const { return disconnected_; }
    void set_disconnected(bool disconnected) { disconnected_ = disconnected; }

    // Reads at most kTransferSize bytes from the descriptor into the empty send buffer;
    // answers whether it read anything. read_eof() tells a read that found the stream ended.
    bool ReadFromFd();
    bool read_eof() const { return read_eof_; }

    // Writes the bytes still pending for the descriptor; answers the write's result (bytes
    // written, 0, or negative on error) and 0 when nothing is pending.
    int WritePrivateFd();
    // Writes pending bytes, then `data`; whatever the descriptor does not take is kept, in
    // order, behind the pending bytes (the buffer grows when it must, so nothing received is
    // ever dropped). Answers the result of the last write it made.
    int WritePrivateFd(const uint8_t* data, size_t count);

    // Sends the pending send-buffer bytes as one binary WebSocket message on `wsi`; answers
    // the bytes sent or -1, leaving the buffer as it was. The frame (header and masked
    // payload) is built here and handed to the library as raw bytes: the library masks a
    // byte at a time, which bounds the transport's rate.
    int WriteNetwork(struct lws* wsi);
    // Makes the pending bytes one masked binary frame of a client, in place: its header
    // goes into the headroom in front of them. Answers the frame's length.
    size_t FramePendingBytes(const uint8_t mask[4]);

    bool IsRecvBufferEmpty() const { return recv_length_ <= 0; }
    bool IsSendBufferEmpty() const { return send_length_ <= 0; }
    size_t recv_pending() const { return recv_length_ > 0 ? static_cast<size_t>(recv_length_) : 0; }
    // The bytes WriteNetwork would send next.
    const uint8_t* send_pending() const { return send_buffer_.get() + send_offset_; }
    size_t recv_capacity() const { return recv_capacity_; }

   protected:
    int fd_;
    bool disconnected_ = false;

   private:
    // Keeps `count` bytes behind the pending ones.
    void KeepForLater(const uint8_t* data, size_t count);
    ssize_t WriteFd(const uint8_t* data, size_t count);

    std::unique_ptr<uint8_t[]> recv_buffer_;
    size_t recv_capacity_ = kTransferSize;
    int recv_length_ = 0;
    int recv_offset_ = 0;
    std::unique_ptr<uint8_t[]> send_buffer_;
    // Pending bytes: send_length_ of them from send_offset_ (an index into send_buffer_);
    // once framed they are the frame's wire bytes.
    int send_length_ = 0;
    int send_offset_ = 0;
    bool send_framed_ = false;
    bool read_eof_ = false;
  };

  BaseWebSocketManager() = default;
  virtual ~BaseWebSocketManager();
  BaseWebSocketManager(const BaseWebSocketManager&) = delete;
  BaseWebSocketManager& operator=(const BaseWebSocketManager&) = delete;

  virtual void Process() = 0;
  virtual void RemoveConnection(int fd, bool external) {
    (void)fd;
    (void)external;
  }

  // The lock of the transport's shared fields. One lock for the whole process, so that a
  // socket that outlives its manager still finds it.
  static rtc::RecursiveCriticalSection* GetCriticalSection();
  // Closes `fd` while holding the lock.
  static void CloseFd(int fd);
};

}  // namespace brevanto

#endif  // NET_WEBSOCKET_BASE_WEBSOCKET_MANAGER_H_
