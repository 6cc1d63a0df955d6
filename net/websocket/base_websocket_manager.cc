#include "net/websocket/base_websocket_manager.h"

#include <errno.h>
#include <libwebsockets.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "rtc_base/logging.h"

namespace brevanto {

static_assert(BaseWebSocketManager::BaseWebSocket::kSendHeadroom == LWS_PRE,
              "the send buffer's headroom is the library's frame-header room");

BaseWebSocketManager::~BaseWebSocketManager() = default;

rtc::RecursiveCriticalSection* BaseWebSocketManager::GetCriticalSection() {
  static rtc::RecursiveCriticalSection* const lock = new rtc::RecursiveCriticalSection();
  return lock;
}

void BaseWebSocketManager::CloseFd(int fd) {
  rtc::CritScope lock(GetCriticalSection());
  close(fd);
}

BaseWebSocketManager::BaseWebSocket::BaseWebSocket(int fd)
    : fd_(fd), recv_buffer_(new uint8_t[kTransferSize]), send_buffer_(new uint8_t[kSendHeadroom + kTransferSize]) {}

BaseWebSocketManager::BaseWebSocket::~BaseWebSocket() = default;

bool BaseWebSocketManager::BaseWebSocket::ReadFromFd() {
  if (disconnected_) {
    RTC_LOG(LS_INFO) << "Connection is disconnected";
    return false;
  }
  const ssize_t n = read(fd_, send_buffer_.get() + kSendHeadroom, kTransferSize);
  if (n == 0) read_eof_ = true;
  if (n <= 0) return false;
  send_length_ = static_cast<int>(n);
  send_offset_ = 0;
  return true;
}

int BaseWebSocketManager::BaseWebSocket::WriteNetwork(struct lws* wsi) {
  if (send_length_ <= 0) return 0;
  uint8_t* start = send_buffer_.get() + kSendHeadroom + send_offset_;
  const int n = lws_write(wsi, start, static_cast<size_t>(send_length_), LWS_WRITE_BINARY);
  if (n < 0) return -1;
  const int written = std::min(n, send_length_);
  send_offset_ += written;
  send_length_ -= written;
  if (send_length_ <= 0) {
    send_length_ = 0;
    send_offset_ = 0;
  }
  return written;
}

ssize_t BaseWebSocketManager::BaseWebSocket::WriteFd(const uint8_t* data, size_t count) {
  ssize_t n;
  do {
    n = write(fd_, data, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

int BaseWebSocketManager::BaseWebSocket::WritePrivateFd() {
  if (recv_length_ <= 0) return 0;
  const ssize_t n = WriteFd(recv_buffer_.get() + recv_offset_, static_cast<size_t>(recv_length_));
  if (n >= recv_length_) {
    recv_length_ = 0;
    recv_offset_ = 0;
  } else if (n > 0) {
    recv_length_ -= static_cast<int>(n);
    recv_offset_ += static_cast<int>(n);
  }
  return static_cast<int>(n);
}

void BaseWebSocketManager::BaseWebSocket::KeepForLater(const uint8_t* data, size_t count) {
  if (count == 0) return;
  const size_t pending = recv_pending();
  if (recv_capacity_ - static_cast<size_t>(recv_offset_) - pending < count) {
    // Not enough room behind the pending bytes: move them to the front, and grow when even
    // that is too little. The library's flow control pauses reception while bytes wait here,
    // so the buffer stays within a few chunks.
    if (recv_capacity_ - pending < count) {
      const size_t capacity = std::max(recv_capacity_ * 2, pending + count);
      std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
      if (pending > 0) std::memcpy(grown.get(), recv_buffer_.get() + recv_offset_, pending);
      recv_buffer_ = std::move(grown);
      recv_capacity_ = capacity;
    } else if (pending > 0) {
      std::memmove(recv_buffer_.get(), recv_buffer_.get() + recv_offset_, pending);
    }
    recv_offset_ = 0;
  }
  std::memcpy(recv_buffer_.get() + recv_offset_ + pending, data, count);
  recv_length_ = static_cast<int>(pending + count);
}

int BaseWebSocketManager::BaseWebSocket::WritePrivateFd(const uint8_t* data, size_t count) {
  if (recv_length_ > 0) {
    const int result = WritePrivateFd();
    if (recv_length_ > 0) {
      // Earlier bytes still wait: the new ones go behind them, unwritten, so the stream keeps
      // its order.
      KeepForLater(data, count);
      return result;
    }
  }
  if (count == 0) return 0;
  const ssize_t n = WriteFd(data, count);
  if (n >= static_cast<ssize_t>(count)) return static_cast<int>(count);
  recv_offset_ = 0;
  recv_length_ = 0;
  if (n > 0) {
    KeepForLater(data + n, count - static_cast<size_t>(n));
    return static_cast<int>(n);
  }
  // A write that took nothing keeps everything, whether it failed or would block.
  KeepForLater(data, count);
  return static_cast<int>(n);
}

}  // namespace brevanto
