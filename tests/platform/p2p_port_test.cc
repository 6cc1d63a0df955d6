// The port's connection registry and lifetime rules, on the fake port and connection of
// tests/support, and the fake pair itself.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p/connection.h"
#include "p2p/port.h"
#include "p2p/port_allocator.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/fake_p2p.h"
#include "support/p2p_loopback.h"

namespace cricket {
namespace {

using brevanto_test::FakeConnection;
using brevanto_test::FakePort;
using brevanto_test::TestNetwork;

// Only the address and port vary, so two calls with the same arguments name the same remote
// address. The tests rely on that when they provoke a clash, or when they build a second candidate
// just to look a connection up by its address.
Candidate RemoteAt(const std::string& address, int port) {
  return Candidate(0, UDP_PROTOCOL_NAME, rtc::SocketAddress(address, port), 1, "user", "password", LOCAL_PORT_TYPE,
                   0, "remote");
}

// Counts destroyed signals per connection.
class DestroyedCounter : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // The signal hands over the connection itself, and On only stores the pointer without following
  // it. The entries may therefore dangle once a connection is deleted, and the tests look at
  // nothing but their number.
  void Watch(Connection* connection) { connection->SignalDestroyed.connect(this, &DestroyedCounter::On); }
  void On(Connection* connection) { seen.push_back(connection); }
  std::vector<Connection*> seen;
};

class PortTest : public ::testing::Test {
 protected:
  // The declaration order matters: port_ takes the addresses of thread_ and network_, so both must
  // be constructed before it. Destruction runs the other way round, which lets the port shut down
  // while its thread and network still exist.
  rtc::AutoThread thread_;
  TestNetwork network_;
  FakePort port_{&thread_, &network_};
};

TEST_F(PortTest, GroupedConnectionsCoexistAndUngroupedOnesReplace) {
  const Candidate remote = RemoteAt("127.0.0.1", 5000);
  // The last argument asks for a grouped connection. The first, ungrouped one takes the entry for
  // its remote address, while the two grouped ones go to a collection of their own and leave that
  // entry alone.
  Connection* first = port_.CreateConnection(remote, PortInterface::ORIGIN_MESSAGE, false);
  Connection* grouped_a = port_.CreateConnection(remote, PortInterface::ORIGIN_MESSAGE, true);
  Connection* grouped_b = port_.CreateConnection(remote, PortInterface::ORIGIN_MESSAGE, true);
  ASSERT_TRUE(first && grouped_a && grouped_b);
  EXPECT_TRUE(port_.replaced().empty()) << "grouped connections take nothing over";
  EXPECT_EQ(port_.grouped_connections().size(), 2u);
  EXPECT_EQ(port_.GetConnection(remote.address()), first);

  // A second ungrouped connection to the same address takes the entry over from the first. Being
  // replaced is not being destroyed: the port then owns first, grouped_a, grouped_b and second,
  // which makes four.
  Connection* second = port_.CreateConnection(remote, PortInterface::ORIGIN_MESSAGE, false);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(port_.replaced().size(), 1u);
  EXPECT_EQ(port_.replaced()[0], first);
  EXPECT_EQ(port_.GetConnection(remote.address()), second);
  EXPECT_EQ(port_.owned_connections().size(), 4u) << "a replaced connection stays owned by the port";

  // Destroying the replaced one leaves the address with its successor.
  port_.DestroyConnectionInternal(first, false);
  // Removal has to check which connection holds the address entry. Erasing by address alone would
  // drop second here, although first was the one destroyed. The owned count goes from 4 to 3.
  EXPECT_EQ(port_.GetConnection(remote.address()), second);
  EXPECT_EQ(port_.owned_connections().size(), 3u);
}

TEST_F(PortTest, RefusesOtherProtocolsAndAddressFamilies) {
  Candidate tcp = RemoteAt("127.0.0.1", 5000);
  // Only the protocol differs from a candidate the port accepts, so the null result can come from
  // nothing else. The next call keeps UDP and changes the address family to IPv6 instead.
  tcp.set_protocol(TCP_PROTOCOL_NAME);
  EXPECT_EQ(port_.CreateConnection(tcp, PortInterface::ORIGIN_MESSAGE, false), nullptr);
  EXPECT_EQ(port_.CreateConnection(RemoteAt("::1", 5000), PortInterface::ORIGIN_MESSAGE, false), nullptr);
  // A refusal must leave no trace: a connection registered before the check failed would still be
  // counted here.
  EXPECT_TRUE(port_.owned_connections().empty());
}

TEST_F(PortTest, AsyncDestructionSignalsAtOnceAndDeletesFromATask) {
  Connection* connection = port_.CreateConnection(RemoteAt("127.0.0.1", 5000), PortInterface::ORIGIN_MESSAGE, false);
  ASSERT_NE(connection, nullptr);
  DestroyedCounter counter;
  counter.Watch(connection);
  // The weak pointer tells whether the object still exists without touching it, which the raw
  // pointer can't do once the task has run.
  rtc::WeakPtr<Connection> weak = connection->GetWeakPtr();

  // Destroy does its work in two stages. The signal and the removal from the port's address entry
  // and owned set happen inside the call, and the deletion waits for a task on the thread, so code
  // further up the stack can still use the object.
  connection->Destroy();
  EXPECT_EQ(counter.seen.size(), 1u) << "the destroyed signal comes before the deletion";
  EXPECT_TRUE(weak) << "still alive until the task runs";
  EXPECT_EQ(port_.GetConnection(RemoteAt("127.0.0.1", 5000).address()), nullptr);
  EXPECT_TRUE(port_.owned_connections().empty());
  // Both ways of asking again, through the connection and through the port, must neither signal
  // twice nor queue a second deletion. The pointer may still be used here only because the thread
  // has not processed its messages yet.
  connection->Destroy();
  port_.DestroyConnectionInternal(connection, true);
  EXPECT_EQ(counter.seen.size(), 1u) << "once, however often asked";

  // This runs the queued deletion. From here on the raw pointer dangles, so the remaining checks
  // use only the weak pointer and the counter.
  thread_.ProcessMessages(0);
  EXPECT_FALSE(weak) << "deleted by the task";
  EXPECT_EQ(counter.seen.size(), 1u);
}

TEST_F(PortTest, DestroyNotifiesEachSubscriberOnce) {
  int first = 0;
  int second = 0;
  int gone = 0;
  // The addresses of these variables serve as subscriber keys, and their values are never read.
  // Each key must be distinct, since unsubscribing finds its callback by key.
  int tag_first = 0, tag_second = 0, tag_gone = 0;
  port_.SubscribePortDestroyed(&tag_first, [&](PortInterface* p) {
    EXPECT_EQ(p, &port_);
    ++first;
  });
  port_.SubscribePortDestroyed(&tag_second, [&](PortInterface*) { ++second; });
  port_.SubscribePortDestroyed(&tag_gone, [&](PortInterface*) { ++gone; });
  // Only the callback stored under this key goes. The other two must still run, which shows that
  // removal does not disturb its neighbours.
  port_.UnsubscribePortDestroyed(&tag_gone);
  port_.Destroy();
  // The second call must find the port already destroyed and notify nobody, which is why the
  // counts below are 1 and not 2.
  port_.Destroy();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(gone, 0);
  EXPECT_TRUE(port_.destroyed());
}

TEST_F(PortTest, DeletingThePortDestroysItsConnections) {
  auto port = std::make_unique<FakePort>(&thread_, &network_);
  Connection* a = port->CreateConnection(RemoteAt("127.0.0.1", 5000), PortInterface::ORIGIN_MESSAGE, false);
  // This one is grouped so that it can share the address with a without replacing it. The port
  // then has one connection of each kind to clean up.
  Connection* b = port->CreateConnection(RemoteAt("127.0.0.1", 5000), PortInterface::ORIGIN_MESSAGE, true);
  DestroyedCounter counter;
  counter.Watch(a);
  counter.Watch(b);
  rtc::WeakPtr<Connection> weak_a = a->GetWeakPtr();
  rtc::WeakPtr<Port> weak_port = port->NewWeakPtr();
  // No messages are processed between this line and the checks, so the port's destructor must
  // signal and delete its connections itself instead of leaving that to a task.
  port.reset();
  EXPECT_EQ(counter.seen.size(), 2u);
  EXPECT_FALSE(weak_a);
  EXPECT_FALSE(weak_port);
}

TEST_F(PortTest, ConnectionOutlivingItsPortInATaskIsSafe) {
  auto port = std::make_unique<FakePort>(&thread_, &network_);
  Connection* connection = port->CreateConnection(RemoteAt("127.0.0.1", 5000), PortInterface::ORIGIN_MESSAGE, false);
  // Asynchronous destruction takes the connection out of the port's ownership and leaves it to the
  // queued task. The port's destructor must then not delete it as well, and the task must not
  // reach back into the port.
  port->DestroyConnectionInternal(connection, true);
  port.reset();
  thread_.ProcessMessages(0);  // the task deletes a connection whose port is gone
  // Getting here is the result. A double deletion or a use of the dead port would show as a crash,
  // or as a report when the test runs under a memory checker.
  SUCCEED();
}

TEST_F(PortTest, FakeConnectionsFollowTheirScript) {
  auto* connection = static_cast<FakeConnection*>(
      port_.CreateConnection(RemoteAt("127.0.0.1", 5000), PortInterface::ORIGIN_MESSAGE, false));
  // Scripted results are used up in order, one per Send: "a" meets EWOULDBLOCK and "b" meets
  // EPIPE. With the script empty, "c" succeeds and returns its size of 1.
  connection->ScriptSend(-1, EWOULDBLOCK);
  connection->ScriptSend(-1, EPIPE);
  connection->set_fd(42);
  rtc::PacketOptions options;
  EXPECT_EQ(connection->Send("a", 1, options), -1);
  EXPECT_EQ(connection->GetError(), EWOULDBLOCK);
  EXPECT_EQ(connection->Send("b", 1, options), -1);
  EXPECT_EQ(connection->GetError(), EPIPE);
  EXPECT_EQ(connection->Send("c", 1, options), 1);
  // Only the accepted packet is recorded as sent. The two refused ones appear in the discarded
  // count instead.
  EXPECT_EQ(connection->sent(), std::vector<std::string>{"c"});
  EXPECT_EQ(connection->stats().sent_discarded_packets, 2u);
  EXPECT_EQ(connection->GetSocketFd(), 42);
}

TEST_F(PortTest, LinkedFakeConnectionsCheckEachOtherAndPassData) {
  TestNetwork other_network("127.0.0.2");
  FakePort other(&thread_, &other_network);
  auto* a = static_cast<FakeConnection*>(
      port_.CreateConnection(RemoteAt("127.0.0.2", 40000), PortInterface::ORIGIN_MESSAGE, false));
  auto* b = static_cast<FakeConnection*>(
      other.CreateConnection(RemoteAt("127.0.0.1", 40000), PortInterface::ORIGIN_MESSAGE, false));
  a->set_peer(b);
  b->set_peer(a);
  struct Sink : sigslot::has_slots<sigslot::single_threaded> {
    std::vector<std::string> data;
    // The bytes are copied inside the callback, and by size, so the sink depends neither on the
    // sender's buffer afterwards nor on a terminating zero.
    void On(Connection*, const char* bytes, size_t size, int64_t) { data.emplace_back(bytes, size); }
  } sink;
  b->SignalReadPacket.connect(&sink, &Sink::On);

  a->Ping(rtc::TimeMillis());
  b->Ping(rtc::TimeMillis());
  // The checks need the thread to run, so the test pumps until both ends are writable before it
  // sends data.
  ASSERT_TRUE(brevanto_test::PumpUntil(thread_, [&] { return a->writable() && b->writable(); }));
  EXPECT_TRUE(a->receiving() && b->receiving());

  rtc::PacketOptions options;
  // The size 8 is the single byte 0x17 plus the seven letters of "payload". The escape ends before
  // the p because p is not a hex digit.
  a->Send("\x17payload", 8, options);
  ASSERT_TRUE(brevanto_test::PumpUntil(thread_, [&] { return !sink.data.empty(); }));
  EXPECT_EQ(sink.data.front(), "\x17payload");
}

// The smallest session that can be created: starting and stopping only flip a flag, no port or
// candidate ever turns up, and allocation never reports itself done. The flags are read from the
// allocator during construction, so they must be set before the session is created.
class TestSession : public PortAllocatorSession {
 public:
  TestSession(PortAllocator* allocator, const std::string& content_name, int component, const std::string& ufrag,
              const std::string& pwd)
      : PortAllocatorSession(content_name, component, ufrag, pwd, allocator->flags()), allocator_(allocator) {}
  void StartGettingPorts() override { getting_ = true; }
  void StopGettingPorts() override { getting_ = false; }
  bool IsGettingPorts() override { return getting_; }
  void ClearGettingPorts() override {}
  std::vector<PortInterface*> ReadyPorts() const override { return {}; }
  std::vector<Candidate> ReadyCandidates() const override { return {}; }
  bool CandidatesAllocationDone() const override { return false; }
  PortAllocator* allocator() override { return allocator_; }

 private:
  // Not owned. The allocator has to outlive the session, and the test below gets this by declaring
  // the session after it.
  PortAllocator* allocator_;
  bool getting_ = false;
};

class TestAllocator : public PortAllocator {
 protected:
  PortAllocatorSession* CreateSessionInternal(const std::string& content_name, int component,
                                              const std::string& ufrag, const std::string& pwd) override {
    // The raw pointer passes ownership to the caller, and CreateSession hands it on to the test in
    // a unique_ptr.
    return new TestSession(this, content_name, component, ufrag, pwd);
  }
};

TEST(PortAllocatorTest, SessionCarriesItsCredentialsAndTheAllocatorsFlags) {
  TestAllocator allocator;
  allocator.set_flags(0x40);
  std::unique_ptr<PortAllocatorSession> session = allocator.CreateSession("brevanto", 0, "user", "tok12345");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->content_name(), "brevanto");
  EXPECT_EQ(session->component(), 0);
  EXPECT_EQ(session->ice_ufrag(), "user");
  EXPECT_EQ(session->ice_pwd(), "tok12345");
  EXPECT_EQ(session->flags(), 0x40u);
  EXPECT_EQ(session->allocator(), &allocator);
}

TEST(PortAllocatorTest, PortRangeIsEitherAnyOrAnOrderedRange) {
  struct Case {
    int min, max;
    bool accepted;
  };
  // Zero counts as "any port" only when both ends are zero, so {0, 100} is refused. {5000, 5000}
  // is a valid range of one port, {2048, 1024} runs backwards, and 65536 is one above the largest
  // port number.
  for (const Case& c : std::vector<Case>{{0, 0, true},
                                         {1024, 2048, true},
                                         {5000, 5000, true},
                                         {2048, 1024, false},
                                         {0, 100, false},
                                         {-1, 10, false},
                                         {1, 65536, false}}) {
    TestAllocator allocator;
    // A known range is set first so that a refused call can be seen to change nothing: after {0,
    // 100} the allocator must still report 7000 and 7100. A new allocator for each case keeps the
    // cases independent.
    ASSERT_TRUE(allocator.SetPortRange(7000, 7100));
    EXPECT_EQ(allocator.SetPortRange(c.min, c.max), c.accepted) << c.min << "-" << c.max;
    EXPECT_EQ(allocator.min_port(), c.accepted ? c.min : 7000) << c.min << "-" << c.max;
    EXPECT_EQ(allocator.max_port(), c.accepted ? c.max : 7100) << c.min << "-" << c.max;
  }
}

}  // namespace
}  // namespace cricket
