// The SOCKS client's socket wrapper: its receive buffer, read and close events, and the
// socket calls it answers.

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/socks_test_server.h"
#include "tests/socks/socks_test_flow.h"

namespace socks {
namespace {

using brevanto_test::ScriptedSocksServer;
using socks_test::Address;
using socks_test::AddressField;
using socks_test::Bytes;
using socks_test::Flow;
using socks_test::FlowSpec;

std::string RandomStream(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

class SocksWrapperTest : public ::testing::Test {
 protected:
  template <class Done>
  bool Pump(Done done) {
    return socks_test::Pump(thread_, done);
  }

  rtc::AutoThread thread_;
};

TEST_F(SocksWrapperTest, SmallReadsTakeTheWholeStreamBeforeItsEnd) {
  ScriptedSocksServer server(&thread_, AF_INET, {});
  Flow flow(&thread_, server, FlowSpec());
  flow.readSize = 1000;
  ASSERT_TRUE(Pump([&] { return flow.connects == 1; }));
  const std::string stream = RandomStream(1 << 20, 7);
  server.SendControl(stream);
  server.CloseControlWhenSent();
  ASSERT_TRUE(Pump([&] { return flow.closes == 1; }));
  EXPECT_EQ(flow.received.size(), stream.size());
  EXPECT_EQ(std::hash<std::string>()(flow.received), std::hash<std::string>()(stream));
  EXPECT_EQ(flow.events.back(), 'x');
  EXPECT_EQ(flow.closeError, 0);
  EXPECT_EQ(flow.socket->GetState(), rtc::Socket::CS_CLOSED);
}

TEST_F(SocksWrapperTest, PausedReadsStopAtAFullBufferAndResume) {
  ScriptedSocksServer::Script script;
  script.record = false;
  ScriptedSocksServer server(&thread_, AF_INET, script);
  Flow flow(&thread_, server, FlowSpec());
  ASSERT_TRUE(Pump([&] { return flow.connects == 1; }));
  flow.socket->SetReadsEnabled(false);
  const std::string stream = RandomStream(12 << 20, 11);
  server.SendControl(stream);
  server.CloseControlWhenSent();

  // Only one socket read can go beyond the limit.
  const size_t bound = SocksProxyClientSocketWrapper::kReceiveBufferLimit + 64 * 1024;
  size_t most = 0;
  const auto watch = [&] {
    most = std::max(most, flow.socket->BytesWaiting());
    return flow.socket->BytesWaiting() >= SocksProxyClientSocketWrapper::kReceiveBufferLimit;
  };
  ASSERT_TRUE(Pump(watch));
  const size_t waiting = flow.socket->BytesWaiting();
  ASSERT_TRUE(socks_test::LoopTurns(thread_));
  EXPECT_EQ(flow.socket->BytesWaiting(), waiting) << "reading goes on with a full buffer";
  EXPECT_LE(waiting, bound);
  EXPECT_EQ(flow.readEvents, 0);
  EXPECT_EQ(flow.closes, 0);

  flow.socket->SetReadsEnabled(true);
  ASSERT_TRUE(Pump([&] {
    watch();
    return flow.closes == 1;
  }));
  EXPECT_LE(most, bound);
  EXPECT_EQ(flow.received.size(), stream.size());
  EXPECT_TRUE(flow.received == stream);
  EXPECT_EQ(flow.events.back(), 'x');
}

TEST_F(SocksWrapperTest, ReadEventsAndTheEndOfTheStream) {
  ScriptedSocksServer server(&thread_, AF_INET, {});
  Flow flow(&thread_, server, FlowSpec());
  flow.readSize = 0;  // the reader takes nothing in its handler
  ASSERT_TRUE(Pump([&] { return flow.connects == 1; }));
  char buffer[16];
  EXPECT_EQ(flow.socket->Recv(buffer, sizeof(buffer), nullptr), -1);
  EXPECT_EQ(flow.socket->GetError(), EWOULDBLOCK);

  ASSERT_TRUE(server.SendControlPiecewise({"he", "llo"}));
  server.CloseControlWhenSent();
  ASSERT_TRUE(Pump([&] { return flow.socket->BytesWaiting() == 5; }));
  ASSERT_TRUE(socks_test::LoopTurns(thread_));
  // One event until a read is tried; the close waits for the bytes.
  EXPECT_EQ(flow.readEvents, 1);
  EXPECT_EQ(flow.closes, 0);
  EXPECT_EQ(flow.socket->GetState(), rtc::Socket::CS_CONNECTED);

  ASSERT_EQ(flow.socket->Recv(buffer, 2, nullptr), 2);
  EXPECT_EQ(std::string(buffer, 2), "he");
  ASSERT_TRUE(Pump([&] { return flow.readEvents == 2; })) << "bytes left after a read raise another event";
  EXPECT_EQ(flow.closes, 0);
  ASSERT_EQ(flow.socket->Recv(buffer, sizeof(buffer), nullptr), 3);
  EXPECT_EQ(std::string(buffer, 3), "llo");
  EXPECT_EQ(flow.socket->Recv(buffer, sizeof(buffer), nullptr), -1);
  EXPECT_EQ(flow.socket->GetError(), EWOULDBLOCK);
  ASSERT_TRUE(Pump([&] { return flow.closes == 1; }));
  EXPECT_EQ(flow.events, "crrx");
}

TEST_F(SocksWrapperTest, ShortDatagramReadsLeaveTheRestOfThatDatagram) {
  ScriptedSocksServer server(&thread_, AF_INET, {});
  FlowSpec spec;
  spec.protocol = IPPROTO_UDP;
  Flow flow(&thread_, server, spec);
  ASSERT_TRUE(Pump([&] { return flow.connects == 1; }));
  ASSERT_EQ(flow.socket->Send("x", 1), 1);
  ASSERT_TRUE(Pump([&] { return flow.datagrams.size() == 1; }));
  flow.readSize = 0;

  const rtc::SocketAddress a = Address("203.0.113.1", 1001);
  const rtc::SocketAddress b = Address("2001:db8::2", 1002);
  server.SendToClientRelay(Bytes({0, 0, 0}) + AddressField(a) + "abcdef");
  server.SendToClientRelay(Bytes({0, 0, 0}) + AddressField(b) + "xyz");
  ASSERT_TRUE(Pump([&] { return flow.socket->BytesWaiting() == 9; }));

  struct Case {
    size_t size;
    std::string bytes;
    rtc::SocketAddress source;
  };
  for (const Case& c : std::vector<Case>{{4, "abcd", a}, {100, "ef", a}, {100, "xyz", b}}) {
    char buffer[100];
    rtc::SocketAddress source;
    const int n = flow.socket->RecvFrom(buffer, c.size, &source, nullptr);
    ASSERT_EQ(n, static_cast<int>(c.bytes.size())) << c.bytes;
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), c.bytes);
    EXPECT_EQ(source, c.source) << c.bytes;
  }
  char buffer[8];
  EXPECT_EQ(flow.socket->RecvFrom(buffer, sizeof(buffer), nullptr, nullptr), -1);
}

TEST_F(SocksWrapperTest, SendsRefusedWhileTheProxyIsBusyResumeOnTheWriteEvent) {
  ScriptedSocksServer::Script script;
  script.record = false;
  ScriptedSocksServer server(&thread_, AF_INET, script);
  Flow flow(&thread_, server, FlowSpec());
  ASSERT_TRUE(Pump([&] { return flow.connects == 1; }));
  // Without the loop running nobody reads: once the kernel's buffers are full, what a send
  // leaves waits, and the next send is refused.
  const std::string chunk(1 << 20, 'w');
  int refused = -1;
  for (int i = 0; i < 256 && refused < 0; ++i) {
    if (flow.socket->Send(chunk.data(), chunk.size()) < 0) refused = i;
  }
  ASSERT_GT(refused, 0);
  EXPECT_EQ(flow.socket->GetError(), EWOULDBLOCK);
  EXPECT_EQ(flow.writeEvents, 0);
  ASSERT_TRUE(Pump([&] { return flow.writeEvents > 0; }));
  EXPECT_EQ(flow.socket->Send("more", 4), 4);
}

TEST_F(SocksWrapperTest, ClosingDestroysTheClientAndEndsEveryEvent) {
  ScriptedSocksServer server(&thread_, AF_INET, {});
  Flow flow(&thread_, server, FlowSpec());
  EXPECT_EQ(flow.socket->GetState(), rtc::Socket::CS_CONNECTING);
  ASSERT_TRUE(Pump([&] { return flow.connects == 1; }));
  EXPECT_EQ(flow.socket->GetState(), rtc::Socket::CS_CONNECTED);
  flow.readSize = 0;
  server.SendControl("late");
  ASSERT_TRUE(Pump([&] { return flow.socket->BytesWaiting() == 4; }));

  EXPECT_EQ(flow.socket->Close(), 0);
  EXPECT_EQ(flow.socket->GetState(), rtc::Socket::CS_CLOSED);
  ASSERT_TRUE(Pump([&] { return server.clientClosed(); }));
  const std::string events = flow.events;
  ASSERT_TRUE(socks_test::LoopTurns(thread_));
  EXPECT_EQ(flow.events, events);
  char buffer[8];
  EXPECT_EQ(flow.socket->Recv(buffer, sizeof(buffer), nullptr), -1);
  EXPECT_EQ(flow.socket->Send("x", 1), -1);
  EXPECT_EQ(flow.socket->GetError(), ENOTCONN);

  // What a proxied flow's socket does not do.
  EXPECT_EQ(flow.socket->Bind(Address("127.0.0.1", 0)), -1);
  EXPECT_EQ(flow.socket->Connect(Address("127.0.0.1", 1)), -1);
  EXPECT_EQ(flow.socket->Listen(1), -1);
  EXPECT_EQ(flow.socket->Accept(nullptr), nullptr);
  int value = 0;
  EXPECT_EQ(flow.socket->GetOption(rtc::Socket::OPT_NODELAY, &value), -1);
  EXPECT_EQ(flow.socket->SetOption(rtc::Socket::OPT_NODELAY, 1), -1);
  EXPECT_EQ(flow.socket->GetDescriptor(), -1);
  EXPECT_TRUE(flow.socket->GetLocalAddress().IsNil());
  EXPECT_TRUE(flow.socket->GetRemoteAddress().IsNil());
}

}  // namespace
}  // namespace socks
