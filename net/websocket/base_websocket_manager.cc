#include "net/websocket/base_websocket_manager.h"

#include <errno.h>
#include <libwebsockets.h>
#include <unistd.h>

#include <openssl/rand.h>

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
  send_offset_ = static_cast<int>(kSendHeadroom);
  send_framed_ = false;
  return true;
}

size_t BaseWebSocketManager::BaseWebSocket::FramePendingBytes(const uint8_t mask[4]) {
  uint8_t* payload = send_buffer_.get() + send_offset_;
  const uint64_t length = static_cast<uint64_t>(send_length_);
  // FIN and the binary opcode; the mask bit and the length in 7, 16 or 64 bits; the key.
  uint8_t header[14];
  size_t size = 0;
  header[size++] = 0x82;
  if (length < 126) {
    header[size++] = static_cast<uint8_t>(0x80 | length);
  } else if (length <= 0xFFFF) {
    header[size++] = 0x80 | 126;
    header[size++] = static_cast<uint8_t>(length >> 8);
    header[size++] = static_cast<uint8_t>(length);
  } else {
    header[size++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[size++] = static_cast<uint8_t>(length >> shift);
  }
  std::memcpy(header + size, mask, 4);
  size += 4;
  static_assert(sizeof(header) <= kSendHeadroom, "the largest frame header fits in the headroom");

  // The key repeats every 4 bytes: XOR 8 bytes at a time with it twice over.
  uint8_t pattern_bytes[8];
  std::memcpy(pattern_bytes, mask, 4);
  std::memcpy(pattern_bytes + 4, mask, 4);
  uint64_t pattern;
  std::memcpy(&pattern, pattern_bytes, 8);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, payload + i, 8);
    word ^= pattern;
    std::memcpy(payload + i, &word, 8);
  }
  for (; i < length; ++i) payload[i] ^= mask[i & 3];

  std::memcpy(payload - size, header, size);
  send_offset_ -= static_cast<int>(size);
  send_length_ += static_cast<int>(size);
  send_framed_ = true;
  return static_cast<size_t>(send_length_);
}

int BaseWebSocketManager::BaseWebSocket::WriteNetwork(struct lws* wsi) {
  if (send_length_ <= 0) return 0;
  if (!send_framed_) {
    uint8_t mask[4];
    if (RAND_bytes(mask, sizeof(mask)) != 1) return -1;
    FramePendingBytes(mask);
  }
  // A frame the library took only in part goes on as the raw bytes it already is.
  const int n = lws_write(wsi, send_buffer_.get() + send_offset_, static_cast<size_t>(send_length_), LWS_WRITE_RAW);
  if (n < 0) return -1;
  const int written = std::min(n, send_length_);
  send_offset_ += written;
  send_length_ -= written;
  if (send_length_ <= 0) {
    send_length_ = 0;
    send_offset_ = 0;
    send_framed_ = false;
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
