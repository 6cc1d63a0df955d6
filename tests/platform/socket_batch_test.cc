// Batched datagram sends and reads of the physical socket server on loopback: what a send
// queued goes out before the loop sleeps, between the messages of a busy loop, and at close;
// a datagram the kernel refuses at the flush is reported for itself alone; a full socket
// buffer keeps the queue and refuses further sends until the socket is writable.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"

namespace rtc {
namespace {

// A plain loopback datagram socket that the test reads, waiting on the kernel (bounded).
class LoopbackReceiver {
 public:
  LoopbackReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackReceiver() { ::close(fd_); }
  SocketAddress address() const { return SocketAddress("127.0.0.1", port_); }

  // The next datagram, waiting at most `timeout_ms`; empty with `got` false when none came.
  std::string Next(int timeout_ms, bool* got = nullptr) {
    pollfd readable{fd_, POLLIN, 0};
    char buffer[2048];
    ssize_t n = -1;
    if (::poll(&readable, 1, timeout_ms) == 1) n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got) *got = n >= 0;
    return n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  bool Empty() {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

class ResultLog : public sigslot::has_slots<> {
 public:
  void OnResult(Socket*, const DatagramSendResult& result) { results.push_back(result); }
  void OnWrite(Socket*) { ++write_events; }
  std::vector<DatagramSendResult> results;
  int write_events = 0;
};

// A batching datagram socket of `ss`, bound to loopback.
std::unique_ptr<Socket> BatchingSocket(SocketServer* ss, ResultLog* log) {
  std::unique_ptr<Socket> socket(ss->CreateSocket(AF_INET, SOCK_DGRAM));
  EXPECT_EQ(socket->Bind(SocketAddress("127.0.0.1", 0)), 0);
  EXPECT_TRUE(socket->EnableSendBatching());
  if (log) {
    socket->SignalSendResult.connect(log, &ResultLog::OnResult);
    socket->SignalWriteEvent.connect(log, &ResultLog::OnWrite);
  }
  return socket;
}

size_t Queued(const std::unique_ptr<Socket>& socket) {
  return static_cast<PhysicalSocket*>(socket.get())->queued_sends();
}

TEST(SocketBatchTest, ARefusedDatagramInTheMiddleIsReportedForItselfAndTheRestAreSent) {
  struct Case {
    const char* what;
    size_t length;
    SocketAddress destination;  // unset: the receiver
    int error;
  };
  const Case kCases[] = {
      {"longer than a UDP datagram can be", 65508, SocketAddress(), EMSGSIZE},
      {"to the broadcast address without permission", 100, SocketAddress("255.255.255.255", 9), EACCES},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    AutoThread thread;
    LoopbackReceiver receiver;
    ResultLog log;
    std::unique_ptr<Socket> socket = BatchingSocket(thread.socketserver(), &log);
    for (int64_t id = 1; id <= 5; ++id) {
      const bool refused = id == 3;
      const std::string payload = refused ? std::string(c.length, 'x') : "datagram " + std::to_string(id);
      const SocketAddress to = refused && !c.destination.IsNil() ? c.destination : receiver.address();
      EXPECT_EQ(socket->SendToTagged(payload.data(), payload.size(), to, id, 7), static_cast<int>(payload.size()));
    }
    EXPECT_EQ(Queued(socket), 5u);
    EXPECT_TRUE(receiver.Empty()) << "queued, not yet sent";
    EXPECT_TRUE(log.results.empty());

    thread.ProcessMessages(0);
    EXPECT_EQ(Queued(socket), 0u);
    ASSERT_EQ(log.results.size(), 2u);
    EXPECT_EQ(log.results[0].packet_id, 3);
    EXPECT_EQ(log.results[0].sender_id, 7u);
    EXPECT_EQ(log.results[0].error, c.error);
    // The sender's next datagram that went out tells it that sending works again.
    EXPECT_EQ(log.results[1].packet_id, 4);
    EXPECT_EQ(log.results[1].error, 0);
    for (int id : {1, 2, 4, 5}) EXPECT_EQ(receiver.Next(5000), "datagram " + std::to_string(id));
    EXPECT_TRUE(receiver.Empty());
  }
}

TEST(SocketBatchTest, WhatALoopQueuedGoesOutBeforeItSleeps) {
  LoopbackReceiver receiver;
  std::unique_ptr<Thread> thread = Thread::CreateWithSocketServer();
  ASSERT_TRUE(thread->Start());
  std::unique_ptr<Socket> socket;
  size_t queued_after_send = 0;
  thread->BlockingCall([&] {
    socket = BatchingSocket(thread->socketserver(), nullptr);
    socket->SendTo("one", 3, receiver.address());
    queued_after_send = Queued(socket);
  });
  EXPECT_EQ(queued_after_send, 1u) << "a send on the loop's thread is queued";
  // The loop has nothing more to do and sleeps without a time limit: the datagram went out
  // before that.
  EXPECT_EQ(receiver.Next(5000), "one");
  thread->BlockingCall([&] { socket.reset(); });
  thread->Stop();
}

TEST(SocketBatchTest, ABusyLoopThatNeverSleepsStillSendsWhatItQueued) {
  LoopbackReceiver receiver;
  std::unique_ptr<Thread> thread = Thread::CreateWithSocketServer();
  ASSERT_TRUE(thread->Start());
  std::unique_ptr<Socket> socket;
  std::atomic<bool> arrived{false};
  std::atomic<int> rounds{0};
  // Each message posts the next one, so the loop always has a message and never waits.
  std::function<void()> keep_busy = [&] {
    if (arrived.load() || ++rounds > 5000000) return;
    thread->PostTask([&] { keep_busy(); });
  };
  thread->BlockingCall([&] {
    socket = BatchingSocket(thread->socketserver(), nullptr);
    socket->SendTo("busy", 4, receiver.address());
    thread->PostTask([&] { keep_busy(); });
  });
  bool got = false;
  const std::string datagram = receiver.Next(10000, &got);
  arrived.store(true);
  EXPECT_TRUE(got);
  EXPECT_EQ(datagram, "busy");
  EXPECT_LT(rounds.load(), 5000000) << "it went out while the loop was busy";
  thread->BlockingCall([&] { socket.reset(); });
  thread->Stop();
}

TEST(SocketBatchTest, NothingQueuedIsLostWhenTheSocketCloses) {
  AutoThread thread;
  LoopbackReceiver receiver;
  std::unique_ptr<Socket> socket = BatchingSocket(thread.socketserver(), nullptr);
  for (int i = 0; i < 20; ++i) {
    const std::string payload = "last words " + std::to_string(i);
    socket->SendTo(payload.data(), payload.size(), receiver.address());
  }
  EXPECT_EQ(Queued(socket), 20u);
  socket.reset();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(receiver.Next(5000), "last words " + std::to_string(i));
}

// A socket buffer with room for g_room more datagrams, then full until the test makes room.
int g_room = 0;
int SendIntoLimitedRoom(int fd, mmsghdr* messages, unsigned count, int flags) {
  if (g_room <= 0) {
    errno = EAGAIN;
    return -1;
  }
  const int sent = ::sendmmsg(fd, messages, std::min<unsigned>(count, static_cast<unsigned>(g_room)), flags);
  if (sent > 0) g_room -= sent;
  return sent;
}

TEST(SocketBatchTest, AFullSocketBufferKeepsTheQueueAndRefusesMoreUntilThereIsRoom) {
  AutoThread thread;
  LoopbackReceiver receiver;
  ResultLog log;
  // The room counts datagrams: each goes as a message of its own.
  PhysicalSocket::SetSegmentedSendsForTesting(false);
  std::unique_ptr<Socket> socket = BatchingSocket(thread.socketserver(), &log);
  PhysicalSocket::SetSegmentedSendsForTesting(true);
  g_room = 2;
  PhysicalSocket::SetSendMessagesForTesting(&SendIntoLimitedRoom);
  for (int64_t id = 1; id <= 5; ++id) {
    const std::string payload = "queued " + std::to_string(id);
    socket->SendToTagged(payload.data(), payload.size(), receiver.address(), id, 9);
  }
  thread.ProcessMessages(0);
  EXPECT_EQ(Queued(socket), 3u) << "two went out, the rest wait";
  ASSERT_EQ(log.results.size(), 1u);
  EXPECT_EQ(log.results[0].packet_id, 3);
  EXPECT_EQ(log.results[0].error, EAGAIN);
  EXPECT_EQ(socket->SendToTagged("late", 4, receiver.address(), 6, 9), -1);
  EXPECT_EQ(socket->GetError(), EWOULDBLOCK);
  // Still full: the loop runs, nothing moves and nothing more is reported.
  thread.ProcessMessages(0);
  EXPECT_EQ(Queued(socket), 3u);
  EXPECT_EQ(log.results.size(), 1u);
  EXPECT_EQ(log.write_events, 0);

  g_room = 1000;
  for (int i = 0; i < 100 && log.write_events == 0; ++i) thread.ProcessMessages(5);
  PhysicalSocket::SetSendMessagesForTesting(nullptr);
  EXPECT_EQ(log.write_events, 1);
  EXPECT_EQ(Queued(socket), 0u);
  ASSERT_EQ(log.results.size(), 2u);
  EXPECT_EQ(log.results[1].packet_id, 3) << "the datagram that waited went out";
  EXPECT_EQ(log.results[1].error, 0);
  for (int id = 1; id <= 5; ++id) EXPECT_EQ(receiver.Next(5000), "queued " + std::to_string(id));
  EXPECT_EQ(socket->SendTo("again", 5, receiver.address()), 5);
  thread.ProcessMessages(0);
  EXPECT_EQ(receiver.Next(5000), "again");
}

// The messages the kernel was handed: datagrams in each and the segment size (0: none).
struct WireMessage {
  size_t datagrams;
  uint16_t segment;
  bool operator==(const WireMessage&) const = default;
};
std::vector<WireMessage> g_wire;
// Refuses every segmented message with this error (0: none), as a kernel without them does.
int g_segment_error = 0;
int RecordMessages(int fd, mmsghdr* messages, unsigned count, int flags) {
  for (unsigned i = 0; i < count; ++i) {
    msghdr& header = messages[i].msg_hdr;
    uint16_t segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      // UDP_SEGMENT, which older C libraries do not name.
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == 103) std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
    }
    if (segment != 0 && g_segment_error != 0) {
      if (i == 0) {
        errno = g_segment_error;
        return -1;
      }
      return ::sendmmsg(fd, messages, i, flags);
    }
    g_wire.push_back({header.msg_iovlen, segment});
  }
  return ::sendmmsg(fd, messages, count, flags);
}

// Consecutive datagrams to one address, all as long as the first but the last, go to the
// kernel as one segmented message; each arrives as the datagram it was, in order.
TEST(SocketBatchTest, RunsOfEqualDatagramsToOneAddressGoAsOneSegmentedSend) {
  struct Datagram {
    size_t length;
    int to;  // receiver 0 or 1
  };
  struct Case {
    const char* what;
    std::vector<Datagram> datagrams;
    std::vector<WireMessage> wire;
  };
  const std::vector<Case> cases = {
      {"five full and a shorter last", {{1200, 0}, {1200, 0}, {1200, 0}, {1200, 0}, {1200, 0}, {300, 0}}, {{6, 1200}}},
      {"a longer one starts a run", {{300, 0}, {1200, 0}, {1200, 0}}, {{1, 0}, {2, 1200}}},
      {"a shorter one ends a run", {{800, 0}, {800, 0}, {500, 0}, {800, 0}, {800, 0}}, {{3, 800}, {2, 800}}},
      {"another address starts a run", {{900, 0}, {900, 1}, {900, 1}, {900, 0}}, {{1, 0}, {2, 900}, {1, 0}}},
      {"a lone datagram", {{700, 1}}, {{1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AutoThread thread;
    LoopbackReceiver receivers[2];
    ResultLog log;
    std::unique_ptr<Socket> socket = BatchingSocket(thread.socketserver(), &log);
    g_wire.clear();
    g_segment_error = 0;
    PhysicalSocket::SetSendMessagesForTesting(&RecordMessages);
    std::vector<std::string> expected[2];
    for (size_t i = 0; i < c.datagrams.size(); ++i) {
      const Datagram& d = c.datagrams[i];
      const std::string payload = std::string(d.length, static_cast<char>('a' + i));
      expected[d.to].push_back(payload);
      ASSERT_EQ(socket->SendToTagged(payload.data(), payload.size(), receivers[d.to].address(), 0, 0),
                static_cast<int>(payload.size()));
    }
    thread.ProcessMessages(0);
    PhysicalSocket::SetSendMessagesForTesting(nullptr);
    EXPECT_EQ(Queued(socket), 0u);
    EXPECT_EQ(g_wire, c.wire);
    EXPECT_TRUE(log.results.empty());
    for (int r = 0; r < 2; ++r) {
      for (const std::string& payload : expected[r]) EXPECT_EQ(receivers[r].Next(5000), payload);
      EXPECT_TRUE(receivers[r].Empty());
    }
  }
}

// A segmented send the kernel refuses goes again one datagram at a time, with nothing
// reported to the senders; a kernel or route without segmentation (EIO) turns it off for the
// socket, a refusal of that send alone (EINVAL: longer than the route carries) does not.
TEST(SocketBatchTest, ARefusedSegmentedSendGoesAgainOneByOne) {
  struct Case {
    int error;
    std::vector<WireMessage> second_flush;
  };
  // The payloads of one flush are all as long ("flush F datagram I").
  const std::vector<Case> cases = {
      {EIO, {{1, 0}, {1, 0}, {1, 0}}},
      {EINVAL, {{3, 18}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    AutoThread thread;
    LoopbackReceiver receiver;
    ResultLog log;
    std::unique_ptr<Socket> socket = BatchingSocket(thread.socketserver(), &log);
    g_wire.clear();
    g_segment_error = c.error;
    PhysicalSocket::SetSendMessagesForTesting(&RecordMessages);
    for (int flush = 0; flush < 2; ++flush) {
      for (int i = 0; i < 3; ++i) {
        const std::string payload = "flush " + std::to_string(flush) + " datagram " + std::to_string(i);
        socket->SendToTagged(payload.data(), payload.size(), receiver.address(), i + 1, 5);
      }
      thread.ProcessMessages(0);
      EXPECT_EQ(Queued(socket), 0u);
      if (flush == 0) {
        EXPECT_EQ(g_wire, (std::vector<WireMessage>{{1, 0}, {1, 0}, {1, 0}})) << "refused, then one by one";
        g_wire.clear();
        // The kernel takes segmented sends again.
        g_segment_error = 0;
      }
    }
    PhysicalSocket::SetSendMessagesForTesting(nullptr);
    EXPECT_EQ(g_wire, c.second_flush) << "the next flush";
    EXPECT_TRUE(log.results.empty()) << "no sender hears of it";
    for (int flush = 0; flush < 2; ++flush) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(receiver.Next(5000), "flush " + std::to_string(flush) + " datagram " + std::to_string(i));
      }
    }
    EXPECT_TRUE(receiver.Empty());
  }
}

TEST(SocketBatchTest, OneBatchedReadTakesEveryDatagramWaitingAndMarksWhatDidNotFit) {
  AutoThread thread;
  std::unique_ptr<Socket> reader(thread.socketserver()->CreateSocket(AF_INET, SOCK_DGRAM));
  ASSERT_EQ(reader->Bind(SocketAddress("127.0.0.1", 0)), 0);
  std::unique_ptr<Socket> writer(thread.socketserver()->CreateSocket(AF_INET, SOCK_DGRAM));
  ASSERT_EQ(writer->Bind(SocketAddress("127.0.0.1", 0)), 0);
  const std::vector<std::string> sent = {"a", "bb", "ccc", std::string(40, 'd')};
  for (const std::string& payload : sent) writer->SendTo(payload.data(), payload.size(), reader->GetLocalAddress());
  pollfd readable{reader->GetDescriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);

  char buffers[8][16];
  DatagramSlot slots[8];
  for (int i = 0; i < 8; ++i) {
    slots[i].data = buffers[i];
    slots[i].capacity = sizeof(buffers[i]);
  }
  int received = 0;
  for (int i = 0; i < 100 && received < 4; ++i) {
    const int n = reader->RecvFromBatch(slots + received, 8 - received);
    if (n > 0) received += n;
    if (received < 4) ::poll(&readable, 1, 50);
  }
  ASSERT_EQ(received, 4);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::string(slots[i].data, slots[i].size), sent[i]);
    EXPECT_FALSE(slots[i].truncated);
    EXPECT_EQ(slots[i].from, writer->GetLocalAddress());
  }
  EXPECT_TRUE(slots[3].truncated);
  EXPECT_EQ(std::string(slots[3].data, 16), std::string(16, 'd'));
  EXPECT_EQ(reader->RecvFromBatch(slots, 8), -1);
  EXPECT_TRUE(reader->IsBlocking());
}

}  // namespace
}  // namespace rtc
