// The engine's end of a WebSocket tunnel socket on its own: framing both ways over the local
// pair (the test plays the manager's end through the private descriptor), the one-packet output
// buffer, the connection messages, closing, and the factory's refusals.
#include "net/websocket/async_websocket.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net/websocket/websocket_factory.h"
#include "net/websocket/websocket_test_support.h"
#include "rtc_base/thread.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::Frame;
using brevanto_test::NumberedPacket;
using brevanto_test::SocketWatcher;

// Reads what the private end holds now, waiting up to `timeout_ms` for the first byte.
std::string ReadAvailable(int fd, int timeout_ms = 1000) {
  std::string bytes;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  for (int tries = 0; done < bytes.size() && tries < 1000; ++tries) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return done == bytes.size();
}

// Splits a stream into its frames' packets; false when it does not end on a frame.
bool Unframe(const std::string& stream, std::vector<std::string>* packets) {
  size_t offset = 0;
  while (stream.size() - offset >= 2) {
    const size_t length = (static_cast<uint8_t>(stream[offset]) << 8) | static_cast<uint8_t>(stream[offset + 1]);
    if (stream.size() - offset < 2 + length) return false;
    packets->push_back(stream.substr(offset + 2, length));
    offset += 2 + length;
  }
  return offset == stream.size();
}

class AsyncWebSocketTest : public ::testing::Test {
 protected:
  AsyncWebSocketTest()
      : socket_(std::make_unique<AsyncWebSocket>(rtc::SocketAddress("10.1.2.3", 0),
                                                 brevanto_test::ServerAddress("192.0.2.7", 443), "eth0", 0, false)) {
    socket_->InitializeWrappedSocket();
    peer_ = socket_->GetPrivateFd();
    watcher_ = std::make_unique<SocketWatcher>(socket_.get());
  }

  void SetUp() override {
    ASSERT_GE(peer_, 0);
    ASSERT_GE(socket_->GetFd(), 0);
  }

  void Pump() {
    for (int i = 0; i < 5; ++i) thread_.ProcessMessages(0);
  }

  rtc::AutoThread thread_;
  std::unique_ptr<AsyncWebSocket> socket_;
  int peer_ = -1;
  std::unique_ptr<SocketWatcher> watcher_;
};

TEST_F(AsyncWebSocketTest, EverySentPacketIsOneFrameAndOversizePacketsAreRefused) {
  struct Case {
    size_t size;
    int result;  // -1: refused
    int error;
    uint8_t length_high, length_low;
  };
  const std::vector<Case> cases = {
      {1000, 1000, 0, 0x03, 0xE8},   {0, 0, 0, 0x00, 0x00},       {1, 1, 0, 0x00, 0x01},
      {65535, 65535, 0, 0xFF, 0xFF}, {65536, -1, EMSGSIZE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string packet = NumberedPacket(7, c.size);
    EXPECT_EQ(socket_->Send(packet.data(), packet.size(), {}), c.result);
    if (c.result < 0) {
      EXPECT_EQ(socket_->GetError(), c.error);
      EXPECT_EQ(ReadAvailable(peer_, 50), "") << "a refused packet reached the stream";
      continue;
    }
    const std::string bytes = ReadAvailable(peer_);
    ASSERT_EQ(bytes.size(), c.size + 2);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), c.length_high);
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), c.length_low);
    EXPECT_EQ(bytes.substr(2), packet);
  }
}

TEST_F(AsyncWebSocketTest, FramesJoinedAndSplitAcrossReadsArriveWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> packets;
    size_t chunk;  // bytes per write of the stream; 0: all at once
  };
  const std::vector<Case> cases = {
      {"two frames in one read", {"first", "second"}, 0},
      {"empty packet", {""}, 0},
      {"one small frame byte by byte", {"abc"}, 1},
      {"a frame split after its length", {NumberedPacket(1, 1400)}, 2},
      {"largest frame in chunks", {NumberedPacket(2, 65535)}, 1000},
      {"many frames across chunks", {NumberedPacket(3, 700), "", NumberedPacket(4, 65535), NumberedPacket(5, 9)}, 4093},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    watcher_->packets.clear();
    std::string stream;
    for (const std::string& packet : c.packets) stream += Frame(packet);
    const size_t chunk = c.chunk == 0 ? stream.size() : c.chunk;
    size_t complete_frames_end = 0;
    size_t frames_seen = 0;
    for (size_t offset = 0; offset < stream.size(); offset += chunk) {
      ASSERT_TRUE(WriteAll(peer_, stream.substr(offset, chunk)));
      Pump();
      // Only frames whose last byte has arrived are raised.
      const size_t written = std::min(stream.size(), offset + chunk);
      while (frames_seen < c.packets.size() && complete_frames_end + 2 + c.packets[frames_seen].size() <= written) {
        complete_frames_end += 2 + c.packets[frames_seen].size();
        ++frames_seen;
      }
      ASSERT_EQ(watcher_->packets.size(), frames_seen) << "after " << written << " bytes";
    }
    EXPECT_EQ(watcher_->packets, c.packets);
    EXPECT_LE(socket_->input_capacity(), 2u + AsyncWebSocket::kMaxPacketSize + 1);
  }
}

TEST_F(AsyncWebSocketTest, OnePacketWaitsInTheOutputBufferAndReadyToSendFollowsOnceItDrains) {
  // A local stream socket takes a whole packet or nothing while the packet fits one of its
  // buffers; a small send buffer splits a large packet, so that one is only partly written.
  const int small = 4096;
  ASSERT_EQ(setsockopt(socket_->GetFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  const std::string packet = NumberedPacket(9, 65535);
  int accepted = 0;
  // Nobody reads the private end: sooner or later a packet is only partly written.
  for (int i = 0; i < 64 && socket_->output_buffered() == 0; ++i) {
    ASSERT_EQ(socket_->Send(packet.data(), packet.size(), {}), 65535) << "send " << i;
    ++accepted;
  }
  ASSERT_GT(socket_->output_buffered(), 0u);
  EXPECT_EQ(socket_->Send("next", 4, {}), -1);
  EXPECT_EQ(socket_->GetError(), EWOULDBLOCK);
  EXPECT_EQ(watcher_->ready_to_send, 0);

  std::string stream;
  for (int i = 0; i < 200 && (socket_->output_buffered() > 0 || watcher_->ready_to_send == 0); ++i) {
    stream += ReadAvailable(peer_, 10);
    Pump();
  }
  EXPECT_EQ(socket_->output_buffered(), 0u);
  EXPECT_EQ(watcher_->ready_to_send, 1);
  ASSERT_EQ(socket_->Send("next", 4, {}), 4);
  stream += ReadAvailable(peer_);

  std::vector<std::string> packets;
  ASSERT_TRUE(Unframe(stream, &packets)) << "the stream lost its framing";
  ASSERT_EQ(packets.size(), static_cast<size_t>(accepted) + 1);
  EXPECT_EQ(packets.front(), packet);
  EXPECT_EQ(packets.back(), "next");
}

TEST_F(AsyncWebSocketTest, APacketTheStreamTakesNothingOfIsDroppedAndTheStreamStaysAligned) {
  // With its own buffer sizes the local stream takes a packet whole or not at all.
  const std::string packet = NumberedPacket(11, 1400);
  int accepted = 0;
  int result = 0;
  for (int i = 0; i < 10000; ++i) {
    result = socket_->Send(packet.data(), packet.size(), {});
    if (result < 0) break;
    ++accepted;
  }
  ASSERT_EQ(result, -1) << "the stream never filled";
  EXPECT_EQ(socket_->GetError(), EWOULDBLOCK);
  EXPECT_EQ(socket_->output_buffered(), 0u) << "a dropped packet stays out of the buffer";

  std::string stream;
  for (int i = 0; i < 200 && watcher_->ready_to_send == 0; ++i) {
    stream += ReadAvailable(peer_, 10);
    Pump();
  }
  EXPECT_EQ(watcher_->ready_to_send, 1) << "the sender never heard it may go on";
  stream += ReadAvailable(peer_, 10);
  std::vector<std::string> packets;
  ASSERT_TRUE(Unframe(stream, &packets)) << "the stream lost its framing";
  EXPECT_EQ(packets.size(), static_cast<size_t>(accepted));
}

TEST_F(AsyncWebSocketTest, ConnectionMessagesStepTheStateAndCloseOnce) {
  brevanto_test::LogCapture log(rtc::LS_INFO);
  EXPECT_EQ(socket_->GetState(), rtc::AsyncPacketSocket::STATE_BINDING);
  socket_->PostMessage(MSG_WS_CONNECTING);
  Pump();
  EXPECT_EQ(socket_->GetState(), rtc::AsyncPacketSocket::STATE_CONNECTING);
  socket_->PostMessage(MSG_WS_CONNECTED);
  Pump();
  EXPECT_EQ(socket_->GetState(), rtc::AsyncPacketSocket::STATE_CONNECTED);
  EXPECT_EQ(watcher_->connects, 1);
  EXPECT_TRUE(log.Contains("LWS MSG_WS_CONNECTED eth0"));
  socket_->PostMessage(42, new rtc::TypedMessageData<int>(1));
  Pump();
  EXPECT_TRUE(log.Contains("Unknown Message ID"));

  // A close drops what is still queued behind it, and everything after it is ignored.
  socket_->PostMessage(MSG_WS_CLOSE);
  socket_->PostMessage(MSG_WS_CONNECTED);
  Pump();
  EXPECT_EQ(watcher_->closes, 1);
  EXPECT_EQ(watcher_->close_error, 0);
  EXPECT_EQ(socket_->GetState(), rtc::AsyncPacketSocket::STATE_CLOSED);
  EXPECT_EQ(watcher_->connects, 1);
  socket_->PostMessage(MSG_WS_CLOSE);
  socket_->PostMessage(MSG_WS_CONNECTED, new rtc::TypedMessageData<int>(2));
  Pump();
  EXPECT_EQ(watcher_->closes, 1);
  EXPECT_EQ(watcher_->connects, 1);
  EXPECT_EQ(log.Count("State is closed, not listening to messages"), 2u);
}

TEST_F(AsyncWebSocketTest, ACloseSubscriberMayDeleteTheSocket) {
  AsyncWebSocket* socket = socket_.get();
  watcher_.reset();
  bool closed = false;
  socket->SubscribeCloseEvent(this, [&](rtc::AsyncPacketSocket*, int) {
    closed = true;
    socket_.reset();
  });
  socket->PostMessage(MSG_WS_CLOSE);
  Pump();
  EXPECT_TRUE(closed);
  EXPECT_EQ(socket_, nullptr);
}

TEST(AsyncWebSocketCloseTest, ThePrivateEndIsClosedUnlessTheLibraryAdoptedIt) {
  rtc::AutoThread thread;
  for (bool adopted : {false, true}) {
    SCOPED_TRACE(adopted ? "adopted" : "not adopted");
    AsyncWebSocket socket(rtc::SocketAddress("10.1.2.3", 0), "eth0", 0, false);
    socket.InitializeWrappedSocket();
    const int private_fd = socket.GetPrivateFd();
    ASSERT_GE(private_fd, 0);
    socket.SetAdopted(adopted);
    EXPECT_EQ(socket.IsAdopted(), adopted);
    EXPECT_EQ(socket.Close(), 0);
    EXPECT_EQ(socket.GetPrivateFd(), -1);
    EXPECT_EQ(socket.GetFd(), -1);
    EXPECT_EQ(fcntl(private_fd, F_GETFD) != -1, adopted) << "the private end's fate";
    if (adopted) close(private_fd);
    // After the close the flag no longer moves.
    socket.SetAdopted(!adopted);
    EXPECT_EQ(socket.IsAdopted(), adopted);
  }
}

TEST(AsyncWebSocketCloseTest, WithoutAWrappedSocketSendingFailsWithNotConnected) {
  // A thread without sockets cannot wrap the public end.
  std::unique_ptr<rtc::Thread> thread = rtc::Thread::Create();
  thread->SetName("no-sockets", nullptr);
  ASSERT_TRUE(thread->Start());
  brevanto_test::LogCapture log(rtc::LS_ERROR);
  thread->BlockingCall([&] {
    AsyncWebSocket socket(rtc::SocketAddress("10.1.2.3", 0), "eth0", 0, false);
    socket.InitializeWrappedSocket();
    EXPECT_EQ(socket.Send("x", 1, {}), -1);
    EXPECT_EQ(socket.GetError(), ENOTCONN);
  });
  EXPECT_TRUE(log.Contains("Failed to get socket server for read thread no-sockets"));
  EXPECT_TRUE(log.Contains("Wrapped socket is null, unable to send"));
  thread->Stop();
}

TEST(WebSocketFactoryTest, MakesNothingButClientWebSockets) {
  rtc::AutoThread thread;
  WebSocketFactory factory;
  const rtc::SocketAddress local("10.1.2.3", 0);
  EXPECT_EQ(factory.CreateUdpSocket(local, 0, 0), nullptr);
  EXPECT_EQ(factory.CreateServerTcpSocket(local, 0, 0, 0), nullptr);
  EXPECT_EQ(factory.CreateClientTcpSocket(local, rtc::SocketAddress("192.0.2.7", 443), rtc::ProxyInfo(), "",
                                          rtc::PacketSocketTcpOptions()),
            nullptr);
  EXPECT_EQ(factory.CreateAsyncResolver(), nullptr);
  EXPECT_EQ(factory.CreateServerWebSocket(local, 0, 0, 0, "eth0"), nullptr);
}

}  // namespace
}  // namespace brevanto
