// Gathered writes of a coalescing stream socket on loopback: what a loop turn wrote goes to
// the kernel in order before the loop sleeps, between the messages of a busy loop and at
// close; a full socket buffer keeps the rest and refuses more until the write event; a write
// the kernel fails breaks the stream for every later send.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"
#include "support/p2p_loopback.h"

namespace rtc {
namespace {

using brevanto_test::PumpUntil;

// Generous for a busy machine: 2000 rounds of at most 5 ms.
constexpr int kPumpRounds = 2000;

class WriteLog : public sigslot::has_slots<> {
 public:
  void OnWrite(Socket*) { ++write_events; }
  int write_events = 0;
};

// A coalescing stream socket of the thread, connected over loopback to a plain descriptor the
// test reads (`peer`).
class GatheringPair {
 public:
  explicit GatheringPair(Thread& thread, int buffer_bytes = 0) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (buffer_bytes > 0) {
      // Small kernel buffers make a few writes fill the socket.
      EXPECT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes)), 0);
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes)), 0);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(peer, 0);
    ::close(listener);
    socket.reset(static_cast<PhysicalSocketServer*>(thread.socketserver())->WrapSocket(fd));
    EXPECT_EQ(socket->GetState(), Socket::CS_CONNECTED);
    EXPECT_TRUE(socket->EnableStreamCoalescing());
    socket->SignalWriteEvent.connect(&log, &WriteLog::OnWrite);
  }
  ~GatheringPair() {
    socket.reset();
    if (peer >= 0) ::close(peer);
  }

  size_t Gathered() const { return static_cast<PhysicalSocket*>(socket.get())->gathered_stream_bytes(); }

  // What the peer holds now, without waiting.
  std::string ReadNow() {
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) all.append(buffer, static_cast<size_t>(n));
    return all;
  }
  // Reads until `size` bytes arrived or the peer waited 10 s for more.
  std::string ReadUntil(size_t size) {
    std::string all;
    char buffer[65536];
    while (all.size() < size) {
      pollfd readable{peer, POLLIN, 0};
      if (::poll(&readable, 1, 10000) != 1) break;
      const ssize_t n = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }

  std::unique_ptr<Socket> socket;
  int peer = -1;
  WriteLog log;
};

std::string Record(int i, size_t size) {
  std::string record = "<" + std::to_string(i) + ">";
  record.resize(size, static_cast<char>('a' + i % 26));
  return record;
}

TEST(SocketStreamGatherTest, ATurnsWritesWaitInOrderUntilTheLoopSleeps) {
  AutoThread thread;
  GatheringPair pair(thread);
  std::string written;
  for (int i = 0; i < 40; ++i) {
    const std::string record = Record(i, 1 + static_cast<size_t>(i) * 37);
    ASSERT_EQ(pair.socket->Send(record.data(), record.size()), static_cast<int>(record.size()));
    written += record;
  }
  EXPECT_EQ(pair.Gathered(), written.size());
  char byte;
  EXPECT_EQ(::recv(pair.peer, &byte, 1, MSG_DONTWAIT), -1) << "gathered, not yet written";

  thread.ProcessMessages(0);
  EXPECT_EQ(pair.Gathered(), 0u);
  EXPECT_EQ(pair.ReadUntil(written.size()), written);
}

TEST(SocketStreamGatherTest, AWriteLargerThanWhatIsGatheredFollowsItInOrder) {
  AutoThread thread;
  GatheringPair pair(thread);
  const std::vector<std::string> records = {Record(1, 1000), Record(2, 100000), Record(3, 300000), Record(4, 10)};
  std::string expected;
  for (const std::string& record : records) expected += record;
  std::string arrived;
  for (const std::string& record : records) {
    size_t offset = 0;
    // A full socket refuses or takes part of a write; the peer reads meanwhile.
    ASSERT_TRUE(PumpUntil(
        thread,
        [&] {
          arrived += pair.ReadNow();
          while (offset < record.size()) {
            const int n = pair.socket->Send(record.data() + offset, record.size() - offset);
            if (n < 0) {
              EXPECT_EQ(pair.socket->GetError(), EWOULDBLOCK);
              return false;
            }
            offset += static_cast<size_t>(n);
          }
          return true;
        },
        kPumpRounds));
  }
  thread.ProcessMessages(0);
  arrived += pair.ReadUntil(expected.size() - arrived.size());
  EXPECT_EQ(arrived.size(), expected.size());
  EXPECT_TRUE(arrived == expected) << "every byte once and in order";
}

TEST(SocketStreamGatherTest, AFullSocketKeepsTheRestAndRefusesMoreUntilTheWriteEvent) {
  AutoThread thread;
  GatheringPair pair(thread, 4096);
  auto* ss = static_cast<PhysicalSocketServer*>(thread.socketserver());
  // The peer reads nothing yet: the turns' writes fill the kernel's buffers.
  std::string accepted;
  int refused_at = -1;
  for (int i = 0; i < 10000 && refused_at < 0; ++i) {
    const std::string record = Record(i, 1400);
    const int n = pair.socket->Send(record.data(), record.size());
    if (n < 0) {
      EXPECT_EQ(pair.socket->GetError(), EWOULDBLOCK);
      refused_at = i;
      break;
    }
    ASSERT_EQ(n, static_cast<int>(record.size())) << "a gathered write is taken whole";
    accepted += record;
    if (i % 8 == 7) ss->FlushSends();
  }
  ASSERT_GE(refused_at, 0) << "the socket never filled";
  EXPECT_GT(pair.Gathered(), 0u) << "what the kernel had no room for stays gathered";
  EXPECT_EQ(pair.log.write_events, 0);
  const std::string refused = Record(refused_at, 1400);
  EXPECT_EQ(pair.socket->Send(refused.data(), refused.size()), -1) << "still refused before the write event";

  // The peer reads: the rest goes out, and then the socket says it is writable.
  std::string arrived;
  ASSERT_TRUE(PumpUntil(
      thread,
      [&] {
        arrived += pair.ReadNow();
        return pair.log.write_events > 0;
      },
      kPumpRounds));
  EXPECT_EQ(pair.Gathered(), 0u);
  const std::string after = "after the write event";
  ASSERT_EQ(pair.socket->Send(after.data(), after.size()), static_cast<int>(after.size()));
  thread.ProcessMessages(0);
  arrived += pair.ReadUntil(accepted.size() + after.size() - arrived.size());
  EXPECT_EQ(arrived.size(), accepted.size() + after.size());
  EXPECT_TRUE(arrived == accepted + after) << "nothing lost, doubled or reordered; the refused record not sent";
}

TEST(SocketStreamGatherTest, WhatALoopGatheredGoesOutWhetherItSleepsOrStaysBusy) {
  struct Case {
    const char* what;
    bool busy;
  };
  for (const Case& c : {Case{"the loop sleeps", false}, Case{"the loop never sleeps", true}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Thread> thread = Thread::CreateWithSocketServer();
    ASSERT_TRUE(thread->Start());
    std::unique_ptr<GatheringPair> pair;
    std::atomic<bool> arrived{false};
    std::atomic<int> rounds{0};
    // Each message posts the next one, so the loop always has a message and never waits.
    std::function<void()> keep_busy = [&] {
      if (arrived.load() || ++rounds > 5000000) return;
      thread->PostTask([&] { keep_busy(); });
    };
    size_t gathered_after_send = 0;
    thread->BlockingCall([&] {
      pair = std::make_unique<GatheringPair>(*thread);
      ASSERT_EQ(pair->socket->Send("word", 4), 4);
      gathered_after_send = pair->Gathered();
      if (c.busy) thread->PostTask([&] { keep_busy(); });
    });
    EXPECT_EQ(gathered_after_send, 4u) << "a write on the loop's thread is gathered";
    EXPECT_EQ(pair->ReadUntil(4), "word");
    arrived.store(true);
    EXPECT_LT(rounds.load(), 5000000);
    thread->BlockingCall([&] { pair.reset(); });
    thread->Stop();
  }
}

TEST(SocketStreamGatherTest, ClosingHandsWhatWasGatheredToTheKernel) {
  AutoThread thread;
  GatheringPair pair(thread);
  std::string written;
  for (int i = 0; i < 20; ++i) {
    const std::string record = Record(i, 700);
    ASSERT_EQ(pair.socket->Send(record.data(), record.size()), static_cast<int>(record.size()));
    written += record;
  }
  ASSERT_EQ(pair.Gathered(), written.size());
  EXPECT_EQ(pair.socket->Close(), 0);
  EXPECT_EQ(pair.ReadUntil(written.size() + 1), written) << "all of it, then the end of the stream";
}

TEST(SocketStreamGatherTest, AFailedWriteBreaksTheStreamForEveryLaterSend) {
  AutoThread thread;
  GatheringPair pair(thread);
  auto* ss = static_cast<PhysicalSocketServer*>(thread.socketserver());
  // The peer resets the connection.
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
  ::close(pair.peer);
  pair.peer = -1;
  pollfd broken{pair.socket->GetDescriptor(), POLLOUT, 0};
  ASSERT_EQ(::poll(&broken, 1, 10000), 1);
  ASSERT_NE(broken.revents & (POLLERR | POLLHUP), 0) << "the reset arrived";

  ASSERT_EQ(pair.socket->Send("lost", 4), 4) << "gathered before the failure is known";
  ss->FlushSends();
  EXPECT_EQ(pair.Gathered(), 0u);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(pair.socket->Send("more", 4), -1) << "attempt " << attempt;
    const int error = pair.socket->GetError();
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << "errno " << error;
  }
}

}  // namespace
}  // namespace rtc
