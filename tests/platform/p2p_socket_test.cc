// Packet sockets and their factory: RFC 4571 framing, refused sends, the close
// subscription, the TCP-socket-creating signal, DSCP and the creation hook.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc_base/async_tcp_socket.h"
#include "rtc_base/async_udp_socket.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"
#include "support/p2p_loopback.h"

namespace rtc {
namespace {

using brevanto_test::PumpUntil;

// Collects what a packet socket raises.
class Recorder : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // In the tests the recorder is declared after the socket it watches, so it is destroyed first,
  // and has_slots then disconnects it.
  void Attach(AsyncPacketSocket* socket) {
    socket->SignalReadPacket.connect(this, &Recorder::OnRead);
    socket->SignalReadyToSend.connect(this, &Recorder::OnReadyToSend);
  }
  void OnRead(AsyncPacketSocket*, const char* data, size_t size, const SocketAddress&, const int64_t&) {
    packets.emplace_back(data, size);
  }
  void OnReadyToSend(AsyncPacketSocket*) { ++ready_to_send; }

  std::vector<std::string> packets;
  int ready_to_send = 0;
};

// The prefix is the payload size as 16 bits, high byte first, and does not count its own two
// bytes. A packet of 300 bytes starts with 0x01 0x2C. Sizes above 65535 do not fit and must not be
// passed in.
std::string Frame(const std::string& packet) {
  std::string frame;
  frame.push_back(static_cast<char>(packet.size() >> 8));
  frame.push_back(static_cast<char>(packet.size() & 0xFF));
  return frame + packet;
}

// One end of a local stream pair as a packet socket of the thread; the test holds the
// other end as a plain descriptor.
class StreamPair {
 public:
  // The socket wraps fds[0], while fds[1] stays a plain blocking descriptor that belongs to this
  // class. The cast relies on the thread's socket server being a PhysicalSocketServer, which is
  // what offers WrapSocket.
  explicit StreamPair(AutoThread& thread, bool framing) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto* ss = static_cast<PhysicalSocketServer*>(thread.socketserver());
    socket = std::make_unique<AsyncTCPSocket>(ss->WrapSocket(fds[0]), framing);
    peer = fds[1];
  }
  ~StreamPair() {
    // A test that closes the peer itself sets it to -1, so the destructor does not close a
    // descriptor number that may already belong to something else.
    if (peer >= 0) close(peer);
  }
  // A short write fails the test instead of being continued. The assertion returns from this
  // helper only, so the calling test carries on after it.
  void Write(const std::string& bytes) { ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // This takes whatever has arrived and never waits: recv gives -1 when the buffer is empty and 0
  // when the other end is closed, and both end the loop. Callers that expect more bytes call it
  // again while pumping and add up the pieces.
  std::string ReadAll() {
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) all.append(buffer, static_cast<size_t>(n));
    return all;
  }

  std::unique_ptr<AsyncTCPSocket> socket;
  int peer = -1;
};

TEST(AsyncTcpSocketTest, FramesSurviveByteByByteAndBatchedReads) {
  AutoThread thread;
  // The sizes exercise both bytes of the length: 300 is 0x012C and 1400 is 0x0578, so a reader
  // that dropped or swapped the high byte would lose its place in the stream.
  const std::vector<std::string> packets = {"", "a", std::string(300, 'x'), std::string(1400, '\x17')};
  std::string stream;
  for (const std::string& p : packets) stream += Frame(p);

  struct Case {
    const char* how;
    size_t chunk;
  };
  // One byte at a time splits every header, threes cut without regard to frame borders, and the
  // full size puts all frames into a single write, so several packets may have to come out of one
  // read.
  for (const Case& c : std::vector<Case>{{"byte by byte", 1}, {"in threes", 3}, {"all at once", stream.size()}}) {
    StreamPair pair(thread, /*framing=*/true);
    Recorder recorder;
    recorder.Attach(pair.socket.get());
    for (size_t offset = 0; offset < stream.size(); offset += c.chunk) {
      pair.Write(stream.substr(offset, c.chunk));
      // Running the thread after each write lets the socket read that chunk before the next one
      // arrives. Without it the chunks would pile up in the kernel and be read together.
      thread.ProcessMessages(0);
    }
    ASSERT_TRUE(PumpUntil(thread, [&] { return recorder.packets.size() == packets.size(); })) << c.how;
    EXPECT_EQ(recorder.packets, packets) << c.how;
  }
}

TEST(AsyncTcpSocketTest, AFrameIsDeliveredOnlyOnceItsLastByteArrived) {
  AutoThread thread;
  StreamPair pair(thread, true);
  Recorder recorder;
  recorder.Attach(pair.socket.get());
  const std::string frame = Frame("hello");
  // The frame has 7 bytes, 00 05 and five letters. The first write carries 6 of them, so the
  // header is complete and the payload still lacks its final "o".
  pair.Write(frame.substr(0, frame.size() - 1));
  // The condition never holds, so the pump runs to its limit of 3. That gives the socket its
  // chance to deliver the unfinished frame too early.
  PumpUntil(thread, [] { return false; }, 3);
  EXPECT_TRUE(recorder.packets.empty());
  pair.Write(frame.substr(frame.size() - 1));
  ASSERT_TRUE(PumpUntil(thread, [&] { return !recorder.packets.empty(); }));
  EXPECT_EQ(recorder.packets, std::vector<std::string>{"hello"});
}

TEST(AsyncTcpSocketTest, SendFramesAndRefusesOversizePackets) {
  AutoThread thread;
  StreamPair pair(thread, true);
  PacketOptions options;
  // Send returns the payload size, 2, although 4 bytes go out. Callers never see the prefix.
  EXPECT_EQ(pair.socket->Send("\x01\x02", 2, options), 2);
  // The explicit length is needed because the frame starts with a zero byte, where a string built
  // from the bare literal would end.
  EXPECT_EQ(pair.ReadAll(), std::string("\x00\x02\x01\x02", 4));

  const std::string largest(AsyncTCPSocket::kMaxFramedPacketSize, 'z');
  // The peer drains while the socket writes, so the largest frame goes out whole.
  int sent = pair.socket->Send(largest.data(), largest.size(), options);
  EXPECT_EQ(sent, static_cast<int>(largest.size()));
  std::string received;
  ASSERT_TRUE(PumpUntil(thread, [&] {
    received += pair.ReadAll();
    return received.size() == largest.size() + 2;
  }));
  EXPECT_EQ(received, Frame(largest));

  // The limit itself is allowed, as the send above shows. One byte more is refused with EMSGSIZE.
  const std::string too_large(AsyncTCPSocket::kMaxFramedPacketSize + 1, 'z');
  EXPECT_EQ(pair.socket->Send(too_large.data(), too_large.size(), options), -1);
  EXPECT_EQ(pair.socket->GetError(), EMSGSIZE);
}

TEST(AsyncTcpSocketTest, SendDuringAPartialWriteIsRefusedUntilReadyToSend) {
  AutoThread thread;
  StreamPair pair(thread, true);
  Recorder recorder;
  recorder.Attach(pair.socket.get());
  // Small kernel buffers make one large packet a partial write.
  const int small = 4096;
  ASSERT_EQ(setsockopt(pair.socket->GetFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  ASSERT_EQ(setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  PacketOptions options;
  // With its prefix this makes 60002 bytes, far more than the shrunken buffers take at once. The
  // rest has to wait inside the packet socket.
  const std::string big(60000, 'b');
  ASSERT_EQ(pair.socket->Send(big.data(), big.size(), options), static_cast<int>(big.size()))
      << "a partly written packet counts as sent";
  // Part of the big frame is still unwritten, so the new packet must be refused whole. Any of its
  // bytes in the stream now would land in the middle of the other frame.
  EXPECT_EQ(pair.socket->Send("next", 4, options), -1);
  EXPECT_EQ(pair.socket->GetError(), EWOULDBLOCK);

  std::string received;
  // Reading at the peer makes room, the socket writes out its remainder and then signals that it
  // can send again. The bytes read on the way are kept, since the comparison at the end needs the
  // whole stream.
  ASSERT_TRUE(PumpUntil(thread, [&] {
    received += pair.ReadAll();
    return recorder.ready_to_send > 0;
  }));
  EXPECT_EQ(pair.socket->Send("next", 4, options), 4);
  ASSERT_TRUE(PumpUntil(thread, [&] {
    received += pair.ReadAll();
    // The total is 60000 + 2 for the big frame and 4 + 2 for "next", 60008 bytes. Had the refused
    // attempt left anything behind, the contents would differ.
    return received.size() == big.size() + 2 + 6;
  }));
  EXPECT_EQ(received, Frame(big) + Frame("next")) << "the stream stays aligned on frames";
}

TEST(AsyncTcpSocketTest, UnframedSocketPassesBytesAsTheyCome) {
  AutoThread thread;
  StreamPair pair(thread, /*framing=*/false);
  Recorder recorder;
  recorder.Attach(pair.socket.get());
  // The bytes look like a header announcing 5 bytes with only 3 following. A framing socket would
  // wait for the rest, while this one must pass on all 5 as they are, prefix included.
  pair.Write(std::string("\x00\x05raw", 5));
  ASSERT_TRUE(PumpUntil(thread, [&] { return !recorder.packets.empty(); }));
  EXPECT_EQ(recorder.packets.front(), std::string("\x00\x05raw", 5));
  PacketOptions options;
  EXPECT_EQ(pair.socket->Send("abc", 3, options), 3);
  EXPECT_EQ(pair.ReadAll(), "abc");
}

TEST(AsyncTcpSocketTest, CloseNotifiesEachSubscriberOnceAndMayDeleteTheSocket) {
  AutoThread thread;
  StreamPair pair(thread, true);
  int first = 0;
  int removed = 0;
  int last = 0;
  int tag_first = 0, tag_removed = 0, tag_last = 0;
  // Ownership is given up here because the last callback deletes the socket. Left in the
  // unique_ptr, it would be deleted a second time when the pair goes out of scope.
  AsyncPacketSocket* raw = pair.socket.release();
  raw->SubscribeCloseEvent(&tag_first, [&](AsyncPacketSocket* s, int) {
    ++first;
    // This changes the list of subscribers while it is being notified. The removed callback was
    // added after this one, so it is still waiting for its turn and must be skipped.
    s->UnsubscribeCloseEvent(&tag_removed);
  });
  raw->SubscribeCloseEvent(&tag_removed, [&](AsyncPacketSocket*, int) { ++removed; });
  raw->SubscribeCloseEvent(&tag_last, [&](AsyncPacketSocket* s, int) {
    ++last;
    // Once this callback returns the socket no longer exists, so the code that notifies must not
    // touch its members afterwards.
    delete s;
  });
  // Closing the peer ends the stream, which the socket reports through its close event once the
  // thread runs.
  close(pair.peer);
  pair.peer = -1;
  ASSERT_TRUE(PumpUntil(thread, [&] { return last > 0; }));
  // The pump above stops as soon as the last callback has run. Pumping on gives a repeated
  // notification the chance to show up in the counts.
  PumpUntil(thread, [] { return false; }, 3);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(removed, 0) << "unsubscribed by an earlier callback";
  EXPECT_EQ(last, 1);
}

// Records what the factory's TCP-socket-creating signal carries.
class CreatingSlot : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit CreatingSlot(bool bind_itself) : bind_itself_(bind_itself) {}
  // This runs inside the factory's client socket call. Setting *bind to false tells the factory to
  // leave binding to the slot, and returning early leaves it to the factory.
  void OnCreating(Socket* socket, const SocketAddress& local, bool* bind) {
    ++calls;
    port_at_signal = socket->GetLocalAddress().port();
    requested = local;
    if (!bind_itself_) return;
    *bind = false;
    EXPECT_EQ(socket->Bind(SocketAddress("127.0.0.1", 0)), 0);
    bound_port = socket->GetLocalAddress().port();
  }
  int calls = 0;
  // It starts at -1 so that the expected 0, an unbound socket's port, can only come from the
  // signal having run.
  int port_at_signal = -1;
  int bound_port = 0;
  SocketAddress requested;

 private:
  const bool bind_itself_;
};

TEST(BasicPacketSocketFactoryTest, CreatingSignalComesBeforeBinding) {
  AutoThread thread;
  BasicPacketSocketFactory factory(thread.socketserver());
  // Port 0 with a range of 0 to 0 leaves the choice of port to the system, so the real address has
  // to be read back from the socket.
  std::unique_ptr<AsyncListenSocket> server(factory.CreateServerTcpSocket(SocketAddress("127.0.0.1", 0), 0, 0, 0));
  ASSERT_TRUE(server);
  const SocketAddress server_address = server->GetLocalAddress();

  for (bool bind_itself : {true, false}) {
    CreatingSlot slot(bind_itself);
    factory.SignalTcpSocketCreating.connect(&slot, &CreatingSlot::OnCreating);
    std::unique_ptr<AsyncPacketSocket> client(factory.CreateClientTcpSocket(
        SocketAddress("127.0.0.1", 0), server_address, ProxyInfo(), "", PacketSocketTcpOptions()));
    // The factory outlives the slot, so the connection is dropped before the next round attaches
    // its own slot. Each slot then sees exactly one call.
    factory.SignalTcpSocketCreating.disconnect(&slot);
    ASSERT_TRUE(client) << "bind_itself " << bind_itself << ": a second bind would have failed";
    EXPECT_EQ(slot.calls, 1);
    EXPECT_EQ(slot.port_at_signal, 0) << "not bound yet when the signal runs";
    EXPECT_EQ(slot.requested, SocketAddress("127.0.0.1", 0));
    // Only a slot that bound the socket knows the port to expect. In the other round bound_port
    // stays 0 while the factory's bind has picked a port of its own.
    if (bind_itself) {
      EXPECT_EQ(client->GetLocalAddress().port(), slot.bound_port);
    }
    EXPECT_EQ(client->GetLocalAddress().ipaddr(), SocketAddress("127.0.0.1", 0).ipaddr());
  }
}

TEST(BasicPacketSocketFactoryTest, ClientSocketCarriesItsDscpValue) {
  AutoThread thread;
  BasicPacketSocketFactory factory(thread.socketserver());
  std::unique_ptr<AsyncListenSocket> server(factory.CreateServerTcpSocket(SocketAddress("127.0.0.1", 0), 0, 0, 0));
  ASSERT_TRUE(server);
  for (int dscp : {46, 10, 0}) {
    PacketSocketTcpOptions options;
    options.dscp = dscp;
    std::unique_ptr<AsyncPacketSocket> client(factory.CreateClientTcpSocket(
        SocketAddress("127.0.0.1", 0), server->GetLocalAddress(), ProxyInfo(), "", options));
    ASSERT_TRUE(client);
    // Starting at -1 keeps a call that leaves the value untouched from passing as the 0 case.
    int value = -1;
    ASSERT_EQ(client->GetOption(Socket::OPT_DSCP, &value), 0);
    // The option reads back as the DSCP code itself, not as the whole traffic class byte, where 46
    // would show as 184 because the code sits two bits higher.
    EXPECT_EQ(value, dscp);
  }
}

struct HookRecord {
  int fd;
  int family;
  int type;
};
// The hook is a plain function without a context argument, so it finds the test's list through
// this global. It must be set before the hook is installed and may be cleared only after the hook
// is gone.
std::vector<HookRecord>* g_hook_records = nullptr;
void RecordHook(int fd, int family, int type) { g_hook_records->push_back({fd, family, type}); }

TEST(BasicPacketSocketFactoryTest, CreationHookSeesEverySocket) {
  AutoThread thread;
  BasicPacketSocketFactory factory(thread.socketserver());
  std::vector<HookRecord> records;
  g_hook_records = &records;
  const SocketCreationHook previous = SetSocketCreationHook(&RecordHook);
  std::unique_ptr<AsyncPacketSocket> udp(factory.CreateUdpSocket(SocketAddress("127.0.0.1", 0), 0, 0));
  std::unique_ptr<AsyncListenSocket> server(factory.CreateServerTcpSocket(SocketAddress("127.0.0.1", 0), 0, 0, 0));
  std::unique_ptr<AsyncPacketSocket> client(factory.CreateClientTcpSocket(
      SocketAddress("127.0.0.1", 0), server->GetLocalAddress(), ProxyInfo(), "", PacketSocketTcpOptions()));
  // The previous hook goes back before the first assertion that can end the test early. Otherwise
  // a failure would leave the hook installed with a pointer to a vector that no longer exists.
  SetSocketCreationHook(previous);
  g_hook_records = nullptr;

  ASSERT_TRUE(udp && server && client);
  // The records follow creation order: UDP, server, client. The thread has processed no messages
  // meanwhile, so no accepted connection adds a fourth.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].fd, udp->GetFd());
  EXPECT_EQ(records[0].type, SOCK_DGRAM);
  EXPECT_EQ(records[1].fd, server->GetFd());
  EXPECT_EQ(records[1].type, SOCK_STREAM);
  EXPECT_EQ(records[2].fd, client->GetFd());
  for (const HookRecord& r : records) EXPECT_EQ(r.family, AF_INET);
}

TEST(BasicPacketSocketFactoryTest, UdpSocketTakesTheFirstFreePortOfItsRange) {
  AutoThread thread;
  BasicPacketSocketFactory factory(thread.socketserver());
  // Find two free neighbouring ports by taking one and trying its successor.
  std::unique_ptr<AsyncPacketSocket> taken;
  uint16_t first = 0;
  for (int attempt = 0; attempt < 20 && first == 0; ++attempt) {
    // The new socket is created before reset releases the old one, so a retry can't be given the
    // same port again. A retry is needed only for port 65535, which has no successor.
    taken.reset(factory.CreateUdpSocket(SocketAddress("127.0.0.1", 0), 0, 0));
    ASSERT_TRUE(taken);
    const uint16_t port = taken->GetLocalAddress().port();
    if (port < 65535) first = port;
  }
  ASSERT_NE(first, 0);
  // The range starts at the port that taken still holds, so the factory has to move on by one:
  // with 40000 taken, the result is 40001.
  std::unique_ptr<AsyncPacketSocket> next(
      factory.CreateUdpSocket(SocketAddress("127.0.0.1", 0), first, static_cast<uint16_t>(first + 1)));
  // Another process may hold the second port. The test can't tell that from a fault in the search,
  // so it skips instead of failing.
  if (!next) GTEST_SKIP() << "port " << first + 1 << " is in use by someone else";
  EXPECT_EQ(next->GetLocalAddress().port(), first + 1);
  EXPECT_EQ(factory.CreateUdpSocket(SocketAddress("127.0.0.1", 0), first, first), nullptr)
      << "a range whose only port is taken gives no socket";
}

}  // namespace
}  // namespace rtc
