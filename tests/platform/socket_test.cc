#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"

namespace rtc {
namespace {

const SocketAddress kLoopbackAny("127.0.0.1", 0);

// Serves an echo on one loop: datagrams go back to their sender, stream bytes back down
// their connection.
class EchoServer : public sigslot::has_slots<> {
 public:
  EchoServer(SocketServer* ss, int type) : socket_(ss->CreateSocket(AF_INET, type)) {
    EXPECT_EQ(socket_->Bind(kLoopbackAny), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(socket_->Listen(5), 0);
      socket_->SignalReadEvent.connect(this, &EchoServer::OnAccept);
    } else {
      socket_->SignalReadEvent.connect(this, &EchoServer::OnDatagram);
    }
  }
  SocketAddress address() const { return socket_->GetLocalAddress(); }
  size_t closed_clients = 0;

 private:
  void OnDatagram(Socket* socket) {
    char buf[2048];
    SocketAddress from;
    int n;
    while ((n = socket->RecvFrom(buf, sizeof(buf), &from, nullptr)) > 0) socket->SendTo(buf, n, from);
  }
  void OnAccept(Socket* socket) {
    std::unique_ptr<Socket> client(socket->Accept(nullptr));
    if (!client) return;
    client->SignalReadEvent.connect(this, &EchoServer::OnStream);
    client->SignalCloseEvent.connect(this, &EchoServer::OnClientClose);
    clients_.push_back(std::move(client));
  }
  void OnStream(Socket* socket) {
    char buf[2048];
    int n;
    while ((n = socket->Recv(buf, sizeof(buf), nullptr)) > 0) socket->Send(buf, n);
  }
  void OnClientClose(Socket*, int) { ++closed_clients; }

  std::unique_ptr<Socket> socket_;
  std::vector<std::unique_ptr<Socket>> clients_;
};

// The client side, driven by the same loop.
class Client : public sigslot::has_slots<> {
 public:
  Client(SocketServer* ss, int type) : socket(ss->CreateSocket(AF_INET, type)) {
    socket->SignalReadEvent.connect(this, &Client::OnRead);
    socket->SignalConnectEvent.connect(this, &Client::OnConnect);
    socket->SignalCloseEvent.connect(this, &Client::OnClose);
  }
  void OnRead(Socket* s) {
    char buf[2048];
    int n;
    while ((n = s->Recv(buf, sizeof(buf), nullptr)) > 0) received.append(buf, n);
  }
  void OnConnect(Socket*) { connected = true; }
  void OnClose(Socket*, int error) {
    closed = true;
    close_error = error;
  }
  std::unique_ptr<Socket> socket;
  std::string received;
  bool connected = false;
  bool closed = false;
  int close_error = -1;
};

// Runs the loop until `done` or about two seconds have passed.
template <class Pred>
bool RunUntil(Thread& thread, Pred done) {
  for (int i = 0; i < 200 && !done(); ++i) thread.ProcessMessages(10);
  return done();
}

TEST(SocketTest, UdpEchoOverLoopbackOnOneLoop) {
  AutoThread thread;
  EchoServer server(thread.socketserver(), SOCK_DGRAM);
  Client client(thread.socketserver(), SOCK_DGRAM);
  ASSERT_EQ(client.socket->Connect(server.address()), 0);
  EXPECT_EQ(client.socket->GetState(), Socket::CS_CONNECTED);
  ASSERT_EQ(client.socket->Send("hello", 5), 5);
  ASSERT_EQ(client.socket->Send(" world", 6), 6);
  EXPECT_TRUE(RunUntil(thread, [&] { return client.received.size() == 11; }));
  EXPECT_EQ(client.received, "hello world");
}

TEST(SocketTest, TcpEchoConnectAcceptAndPeerClose) {
  AutoThread thread;
  EchoServer server(thread.socketserver(), SOCK_STREAM);
  Client client(thread.socketserver(), SOCK_STREAM);
  ASSERT_EQ(client.socket->Connect(server.address()), 0);
  ASSERT_TRUE(RunUntil(thread, [&] { return client.connected; }));
  EXPECT_EQ(client.socket->GetState(), Socket::CS_CONNECTED);

  std::string payload(100000, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  size_t sent = 0;
  client.socket->SignalWriteEvent.connect(&client, &Client::OnConnect);
  EXPECT_TRUE(RunUntil(thread, [&] {
    while (sent < payload.size()) {
      int n = client.socket->Send(payload.data() + sent, payload.size() - sent);
      if (n <= 0) break;
      sent += n;
    }
    return client.received.size() == payload.size();
  }));
  EXPECT_EQ(client.received, payload);

  client.socket->Close();
  EXPECT_TRUE(RunUntil(thread, [&] { return server.closed_clients == 1; }));
}

TEST(SocketTest, ConnectToAClosedPortSignalsClose) {
  AutoThread thread;
  // Find a free port, then close it.
  std::unique_ptr<Socket> probe(thread.socketserver()->CreateSocket(AF_INET, SOCK_STREAM));
  ASSERT_EQ(probe->Bind(kLoopbackAny), 0);
  SocketAddress dead = probe->GetLocalAddress();
  probe.reset();

  Client client(thread.socketserver(), SOCK_STREAM);
  ASSERT_EQ(client.socket->Connect(dead), 0);
  EXPECT_TRUE(RunUntil(thread, [&] { return client.closed; }));
  EXPECT_FALSE(client.connected);
  EXPECT_EQ(client.close_error, ECONNREFUSED);
}

TEST(SocketTest, ReadsCanBePausedAndResumedWithoutLosingData) {
  AutoThread thread;
  EchoServer server(thread.socketserver(), SOCK_DGRAM);
  Client client(thread.socketserver(), SOCK_DGRAM);
  ASSERT_EQ(client.socket->Connect(server.address()), 0);
  client.socket->SetReadsEnabled(false);
  client.socket->Send("ping", 4);
  for (int i = 0; i < 10; ++i) thread.ProcessMessages(5);
  EXPECT_TRUE(client.received.empty());
  client.socket->SetReadsEnabled(true);
  EXPECT_TRUE(RunUntil(thread, [&] { return client.received == "ping"; }));
}

TEST(SocketTest, WrappedDescriptorIsServiced) {
  AutoThread thread;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto* ss = static_cast<PhysicalSocketServer*>(thread.socketserver());
  Client client(ss, SOCK_DGRAM);
  client.socket.reset(ss->WrapSocket(fds[0]));
  ASSERT_TRUE(client.socket);
  client.socket->SignalReadEvent.connect(&client, &Client::OnRead);
  client.socket->SignalCloseEvent.connect(&client, &Client::OnClose);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  close(fds[1]);
  EXPECT_TRUE(RunUntil(thread, [&] { return client.closed; }));
  EXPECT_EQ(client.received, "abc");
}

TEST(SocketTest, PausedStreamHearsOfThePeersCloseOnlyAfterItsData) {
  AutoThread thread;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto* ss = static_cast<PhysicalSocketServer*>(thread.socketserver());
  Client client(ss, SOCK_DGRAM);
  client.socket.reset(ss->WrapSocket(fds[0]));
  ASSERT_TRUE(client.socket);
  client.socket->SignalReadEvent.connect(&client, &Client::OnRead);
  client.socket->SignalCloseEvent.connect(&client, &Client::OnClose);
  client.socket->SetReadsEnabled(false);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  close(fds[1]);

  // A datagram round trip on the same loop takes several turns, in each of which the paused
  // socket's hang-up is pending.
  EchoServer echo(ss, SOCK_DGRAM);
  Client pinger(ss, SOCK_DGRAM);
  ASSERT_EQ(pinger.socket->Connect(echo.address()), 0);
  pinger.socket->Send("x", 1);
  ASSERT_TRUE(RunUntil(thread, [&] { return pinger.received == "x"; }));
  EXPECT_FALSE(client.closed);
  EXPECT_TRUE(client.received.empty());

  client.socket->SetReadsEnabled(true);
  EXPECT_TRUE(RunUntil(thread, [&] { return client.closed; }));
  EXPECT_EQ(client.received, "abc");
}

TEST(SocketTest, DeletingASocketInsideItsSignalIsSafe) {
  AutoThread thread;
  EchoServer server(thread.socketserver(), SOCK_DGRAM);
  struct SelfDeleter : public sigslot::has_slots<> {
    void OnRead(Socket*) { socket.reset(); }
    std::unique_ptr<Socket> socket;
  } deleter;
  deleter.socket.reset(thread.socketserver()->CreateSocket(AF_INET, SOCK_DGRAM));
  deleter.socket->SignalReadEvent.connect(&deleter, &SelfDeleter::OnRead);
  ASSERT_EQ(deleter.socket->Connect(server.address()), 0);
  deleter.socket->Send("x", 1);
  EXPECT_TRUE(RunUntil(thread, [&] { return !deleter.socket; }));
}

// Reads what has arrived on a plain stream descriptor, waiting for some up to two seconds
// (poll, so that no loop of the sender's runs meanwhile).
std::string ReadArrived(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return "";
  char buf[65536];
  const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Reads until `size` bytes arrived or none came for two seconds, without running a loop.
std::string ReadArrivedUpTo(int fd, size_t size) {
  std::string all;
  while (all.size() < size) {
    const std::string more = ReadArrived(fd);
    if (more.empty()) break;
    all += more;
  }
  return all;
}

bool Corked(Socket* socket) {
  int value = 0;
  socklen_t length = sizeof(value);
  getsockopt(socket->GetDescriptor(), IPPROTO_TCP, TCP_CORK, &value, &length);
  return value != 0;
}

// A stream with coalescing: a turn's write of at least a segment that follows the last closely
// leaves its partial segment in the kernel, which sends it once no write has followed for the
// hold, before the loop sleeps past it; the first such write after a pause leaves at once, and
// so does a write smaller than a segment, together with what the kernel held. (Writes a busy
// machine happens to part by more than the hold are tried again.)
TEST(SocketTest, CoalescedStreamWritesLeaveTogetherOnceTheStreamPauses) {
  AutoThread thread;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Loopback's segments are 64 KB: small ones keep the writes small.
  const int small_segment = 1000;
  ASSERT_EQ(setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &small_segment, sizeof(small_segment)), 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  Client client(thread.socketserver(), SOCK_STREAM);
  ASSERT_EQ(client.socket->SetOption(Socket::OPT_NODELAY, 1), 0);
  ASSERT_TRUE(client.socket->EnableStreamCoalescing());
  ASSERT_EQ(client.socket->Connect(SocketAddress("127.0.0.1", ntohs(address.sin_port))), 0);
  ASSERT_TRUE(RunUntil(thread, [&] { return client.connected; }));
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  auto* ss = static_cast<PhysicalSocketServer*>(thread.socketserver());
  int segment = 0;
  length = sizeof(segment);
  ASSERT_EQ(getsockopt(client.socket->GetDescriptor(), IPPROTO_TCP, TCP_MAXSEG, &segment, &length), 0);
  ASSERT_GT(segment, 0);
  ASSERT_LE(segment, small_segment);
  // A segment and a half: one full segment and a partial one.
  const std::string lead(static_cast<size_t>(segment) * 3 / 2, 'L');
  const std::string tail(static_cast<size_t>(segment) * 3 / 2, 'T');
  const std::string ack = "ack";

  bool held = false;
  for (int attempt = 0; attempt < 50 && !held; ++attempt) {
    // A pause well past the 5-ms hold before the lead write: the attempt before may have ended
    // with a write just now (a pause is the input here, not a wait for an outcome).
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(client.socket->Send(lead.data(), lead.size()), static_cast<int>(lead.size()));
    ss->FlushSends();
    EXPECT_FALSE(Corked(client.socket.get())) << "the first write after a pause leaves at once";
    EXPECT_EQ(ReadArrivedUpTo(peer, lead.size()), lead);
    ASSERT_EQ(client.socket->Send(tail.data(), tail.size()), static_cast<int>(tail.size()));
    ss->FlushSends();
    held = Corked(client.socket.get());
    std::string arrived;
    if (held) {
      // The full segment may be on its way; the partial one waits in the kernel.
      arrived = ReadArrivedUpTo(peer, static_cast<size_t>(segment));
      EXPECT_LT(arrived.size(), tail.size()) << "a close follower's partial segment waits in the kernel";
    }
    // Released once the stream has paused for the hold; the loop does not sleep past it.
    EXPECT_TRUE(RunUntil(thread, [&] { return !Corked(client.socket.get()); }));
    arrived += ReadArrivedUpTo(peer, tail.size() - arrived.size());
    EXPECT_EQ(arrived, tail);
  }
  EXPECT_TRUE(held) << "no two writes within the hold in 50 tries";

  // A write smaller than a segment leaves at once, and what the kernel held with it.
  held = false;
  for (int attempt = 0; attempt < 50 && !held; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(client.socket->Send(lead.data(), lead.size()), static_cast<int>(lead.size()));
    ss->FlushSends();
    ASSERT_EQ(client.socket->Send(tail.data(), tail.size()), static_cast<int>(tail.size()));
    ss->FlushSends();
    held = Corked(client.socket.get());
    if (held) {
      ASSERT_EQ(client.socket->Send(ack.data(), ack.size()), static_cast<int>(ack.size()));
      ss->FlushSends();
      EXPECT_FALSE(Corked(client.socket.get()));
      // No loop runs here: only the small write can have released the hold.
      EXPECT_EQ(ReadArrivedUpTo(peer, lead.size() + tail.size() + ack.size()), lead + tail + ack);
    } else {
      EXPECT_TRUE(RunUntil(thread, [&] { return !Corked(client.socket.get()); }));
      EXPECT_EQ(ReadArrivedUpTo(peer, lead.size() + tail.size()), lead + tail);
    }
  }
  EXPECT_TRUE(held) << "no two writes within the hold in 50 tries";

  // Writes of a segment or more that go on, loop turns between them, past several holds: the
  // stream stays held, since each write completes the partial segment before it and the hold
  // runs from the last write. Full segments leave at once; only the last write's partial one
  // waits, and it leaves once the writes pause.
  const std::string piece(static_cast<size_t>(segment) + 1, 'p');
  constexpr auto kHold = std::chrono::milliseconds(5);
  using Clock = std::chrono::steady_clock;
  bool steady = false;
  for (int attempt = 0; attempt < 50 && !steady; ++attempt) {
    // A pause before the lead write, which then leaves at once (the pause is the input).
    std::this_thread::sleep_for(2 * kHold);
    const Clock::time_point first = Clock::now();
    Clock::time_point last = first;  // no later than the last write
    ASSERT_EQ(client.socket->Send(lead.data(), lead.size()), static_cast<int>(lead.size()));
    ss->FlushSends();
    EXPECT_EQ(ReadArrivedUpTo(peer, lead.size()), lead);
    std::string written;
    std::string arrived;
    // A busy machine that parts two writes, or a write and a loop turn, by a hold ends the
    // attempt: the hold may rightly have ended there.
    bool paused = false;
    bool released = false;
    for (int i = 0; i < 100000 && !paused && !released && Clock::now() - first < 3 * kHold; ++i) {
      const Clock::time_point before = Clock::now();
      ASSERT_EQ(client.socket->Send(piece.data(), piece.size()), static_cast<int>(piece.size()));
      ss->FlushSends();
      written += piece;
      paused = Clock::now() - last >= kHold;
      last = before;
      if (paused) break;
      released = !Corked(client.socket.get());
      const size_t full = written.size() - written.size() % static_cast<size_t>(segment);
      if (arrived.size() < full) arrived += ReadArrivedUpTo(peer, full - arrived.size());
      thread.ProcessMessages(0);
      paused = Clock::now() - last >= kHold;
      released = released || (!paused && !Corked(client.socket.get()));
    }
    steady = !paused;
    if (steady) {
      EXPECT_FALSE(released) << "released while the writes went on";
      EXPECT_EQ(arrived.size() % static_cast<size_t>(segment), 0u) << "a partial segment left mid-stream";
      EXPECT_LT(arrived.size(), written.size());
    }
    EXPECT_TRUE(RunUntil(thread, [&] { return !Corked(client.socket.get()); }));
    arrived += ReadArrivedUpTo(peer, written.size() - arrived.size());
    EXPECT_TRUE(arrived == written) << arrived.size() << " of " << written.size() << " bytes";
  }
  EXPECT_TRUE(steady) << "no steady run of writes in 50 tries";
  close(peer);
  close(listener);
}

TEST(SocketTest, OptionsRoundTripInTheCallersUnits) {
  AutoThread thread;
  for (int family : {AF_INET, AF_INET6}) {
    std::unique_ptr<Socket> udp(thread.socketserver()->CreateSocket(family, SOCK_DGRAM));
    std::unique_ptr<Socket> tcp(thread.socketserver()->CreateSocket(family, SOCK_STREAM));
    struct Case {
      Socket* socket;
      Socket::Option opt;
      int set, get;
    };
    for (const Case& c : std::vector<Case>{{udp.get(), Socket::OPT_DSCP, 46, 46},
                                           {udp.get(), Socket::OPT_DONTFRAGMENT, 1, 1},
                                           {udp.get(), Socket::OPT_DONTFRAGMENT, 0, 0},
                                           {udp.get(), Socket::OPT_REUSEADDR, 1, 1},
                                           {tcp.get(), Socket::OPT_NODELAY, 1, 1},
                                           {tcp.get(), Socket::OPT_KEEPALIVE, 1, 1}}) {
      ASSERT_EQ(c.socket->SetOption(c.opt, c.set), 0) << family << " option " << c.opt;
      int value = -1;
      ASSERT_EQ(c.socket->GetOption(c.opt, &value), 0) << family << " option " << c.opt;
      EXPECT_EQ(value, c.get) << family << " option " << c.opt;
    }
  }
}

}  // namespace
}  // namespace rtc
