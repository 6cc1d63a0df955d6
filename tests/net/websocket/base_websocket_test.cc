// The manager's end of a WebSocket tunnel socket: what it reads from the private descriptor,
// and what it keeps when the engine's end does not take the bytes from the server at once.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/websocket/base_websocket_manager.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using BaseWebSocket = BaseWebSocketManager::BaseWebSocket;

// A local stream pair: `manager_end` non-blocking with small buffers, so that writes into it
// stop soon while nobody reads `engine_end`.
class BaseWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    manager_end_ = fds[0];
    engine_end_ = fds[1];
    const int small = 16384;
    setsockopt(manager_end_, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(engine_end_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    fcntl(manager_end_, F_SETFL, fcntl(manager_end_, F_GETFL) | O_NONBLOCK);
    fcntl(engine_end_, F_SETFL, fcntl(engine_end_, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    close(manager_end_);
    if (engine_end_ >= 0) close(engine_end_);
  }

  std::string DrainEngineEnd() {
    std::string bytes;
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(engine_end_, buffer, sizeof(buffer));
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }

  int manager_end_ = -1;
  int engine_end_ = -1;
};

std::string Chunk(int number, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((number * 131 + i * 13 + (i >> 8)) & 0xFF);
  return bytes;
}

TEST_F(BaseWebSocketTest, ChunksThatArriveWhileEarlierBytesWaitAreKeptInOrder) {
  BaseWebSocket ws(manager_end_);
  std::string sent;
  // Whole chunks from the server while the engine reads nothing: the descriptor soon takes
  // nothing more, and what it does not take must wait, however much that is.
  for (int i = 0; i < 8; ++i) {
    const std::string chunk = Chunk(i, BaseWebSocket::kTransferSize);
    sent += chunk;
    ws.WritePrivateFd(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  }
  EXPECT_FALSE(ws.IsRecvBufferEmpty());
  EXPECT_GT(ws.recv_pending(), BaseWebSocket::kTransferSize) << "more than one chunk should be waiting";

  std::string received;
  for (int round = 0; round < 10000 && !ws.IsRecvBufferEmpty(); ++round) {
    received += DrainEngineEnd();
    ws.WritePrivateFd();
  }
  received += DrainEngineEnd();
  EXPECT_TRUE(ws.IsRecvBufferEmpty());
  ASSERT_EQ(received.size(), sent.size()) << "bytes were lost or added";
  EXPECT_TRUE(received == sent) << "bytes arrived out of order";
}

TEST_F(BaseWebSocketTest, AChunkTheDescriptorTakesWholeLeavesNothingPending) {
  BaseWebSocket ws(manager_end_);
  const std::string chunk = Chunk(1, 1000);
  EXPECT_EQ(ws.WritePrivateFd(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()), 1000);
  EXPECT_TRUE(ws.IsRecvBufferEmpty());
  EXPECT_EQ(ws.WritePrivateFd(), 0) << "nothing pending, nothing written";
  EXPECT_EQ(DrainEngineEnd(), chunk);
}

TEST_F(BaseWebSocketTest, ReadingTheDescriptor) {
  BaseWebSocket ws(manager_end_);
  EXPECT_FALSE(ws.ReadFromFd()) << "nothing to read yet";
  EXPECT_FALSE(ws.read_eof());
  ASSERT_EQ(write(engine_end_, "abc", 3), 3);
  EXPECT_TRUE(ws.ReadFromFd());
  EXPECT_FALSE(ws.IsSendBufferEmpty());

  BaseWebSocket closed(manager_end_);
  closed.set_disconnected(true);
  brevanto_test::LogCapture log(rtc::LS_INFO);
  EXPECT_FALSE(closed.ReadFromFd());
  EXPECT_TRUE(log.Contains("Connection is disconnected"));

  close(engine_end_);
  engine_end_ = -1;
  BaseWebSocket after_close(manager_end_);
  EXPECT_FALSE(after_close.ReadFromFd());
  EXPECT_TRUE(after_close.read_eof());
}

// A client's binary frame as the protocol writes it, byte by byte: FIN and opcode 2; the mask
// bit with the length in 7, 7+16 or 7+64 bits; the key; each payload byte XORed with the
// key byte of its position modulo 4.
std::string ReferenceFrame(const std::string& payload, const uint8_t mask[4]) {
  std::string frame(1, '\x82');
  const uint64_t length = payload.size();
  if (length < 126) {
    frame += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

TEST(BaseWebSocketFrameTest, PendingBytesBecomeOneMaskedBinaryFrameOfTheProtocol) {
  const uint8_t mask[4] = {0x3C, 0xA5, 0x00, 0xFF};
  for (size_t length : {size_t{1}, size_t{7}, size_t{125}, size_t{126}, size_t{1403}, size_t{65535}, size_t{65536}}) {
    SCOPED_TRACE(length);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int big = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    const std::string payload = Chunk(static_cast<int>(length), length);
    ASSERT_EQ(write(fds[1], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    BaseWebSocket ws(fds[0]);
    ASSERT_TRUE(ws.ReadFromFd());
    const size_t framed = ws.FramePendingBytes(mask);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ws.send_pending()), framed), ReferenceFrame(payload, mask));
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
}  // namespace brevanto
