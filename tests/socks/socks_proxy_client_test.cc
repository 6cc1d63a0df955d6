// The SOCKS client against the scripted test server: what it sends, how it takes the server's
// replies (whole, split, joined with payload, or refused) and how it relays datagrams.

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/socketutil.h"
#include "socks/socks_proxy.h"
#include "support/log_capture.h"
#include "support/netns_harness.h"
#include "support/socks_test_server.h"
#include "tests/socks/socks_test_flow.h"

namespace socks {
namespace {

using brevanto_test::LogCapture;
using brevanto_test::ScriptedSocksServer;
using socks_test::Address;
using socks_test::AddressField;
using socks_test::Bytes;
using socks_test::Flow;
using socks_test::FlowSpec;

// The client and the scripted server run on the same thread, so neither makes progress unless the
// test pumps it. This lets a test arrange things between two pumps without locks.
class SocksClientTest : public ::testing::Test {
 protected:
  template <class Done>
  bool Pump(Done done) {
    return socks_test::Pump(thread_, done);
  }

  // A refused flow: the log line, one close event with `error`, no payload, and nothing
  // raised afterwards.
  void ExpectRefused(Flow& flow, const std::string& line, int error, const std::string& what) {
    ASSERT_TRUE(Pump([&] { return flow.closes > 0; })) << what;
    // The log is searched as a whole, so a test with several cases has to clear it before each
    // one, or a line from an earlier case would satisfy this check.
    EXPECT_TRUE(log_.Contains(line)) << what << ": no \"" << line << "\"";
    EXPECT_EQ(flow.closeError, error) << what;
    EXPECT_EQ(flow.connects, 0) << what;
    EXPECT_EQ(flow.readEvents, 0) << what;
    EXPECT_EQ(flow.socket->GetState(), rtc::Socket::CS_CLOSED) << what;
    // Further turns of the loop give a late second close event the chance to show up before the
    // count is checked again.
    ASSERT_TRUE(socks_test::LoopTurns(thread_));
    EXPECT_EQ(flow.closes, 1) << what;
  }

  // The servers and flows are locals of the test bodies, so they are destroyed before the thread
  // they run on.
  rtc::AutoThread thread_;
  LogCapture log_;
};

TEST_F(SocksClientTest, GreetingAndAuthentication) {
  // The password contains a colon, which shows that user name and password are kept apart and not
  // split from one joined text.
  const std::pair<std::string, std::string> good{"alice", "s3cr:et"};
  struct Case {
    const char* what;
    bool clientCredentials;
    bool serverCredentials;  // the server asks for `good`
    std::vector<std::string> methodReply;
    std::vector<std::string> authReply;
    std::string greeting;
    bool authSent;
    const char* refusal;  // null: the flow becomes ready
    // EACCES stands for a well-formed answer that does not let the client in, EPROTO for an answer
    // of the wrong version.
    int error;
  };
  // The user and password message of SOCKS5: version 1, then both texts behind their length bytes,
  // 5 for "alice" and 7 for "s3cr:et".
  const std::string authBytes = Bytes({0x01, 5}) + "alice" + Bytes({7}) + "s3cr:et";
  // The greeting is version 5, a count of one, and the one method offered: 2 with credentials, 0
  // without. An empty reply list leaves the server to answer by itself. A server that picks 0
  // although 2 was offered is accepted, and the credentials are then not sent.
  const std::vector<Case> cases = {
      {"no authentication", false, false, {}, {}, Bytes({5, 1, 0}), false, nullptr, 0},
      {"user and password", true, true, {}, {}, Bytes({5, 1, 2}), true, nullptr, 0},
      {"credentials offered, server takes none", true, false, {Bytes({5, 0})}, {}, Bytes({5, 1, 2}), false, nullptr, 0},
      {"server picks 02 without credentials", false, false, {Bytes({5, 2})}, {}, Bytes({5, 1, 0}), false,
       "invalid auth method 2", EACCES},
      {"no acceptable method", true, false, {Bytes({5, 0xFF})}, {}, Bytes({5, 1, 2}), false, "invalid auth method 255",
       EACCES},
      {"method reply of another version", false, false, {Bytes({4, 0})}, {}, Bytes({5, 1, 0}), false,
       "invalid socks version 4", EPROTO},
      {"wrong password", true, true, {}, {Bytes({1, 1})}, Bytes({5, 1, 2}), true, "authentication failure 1", EACCES},
      {"auth reply of another version", true, true, {}, {Bytes({5, 0})}, Bytes({5, 1, 2}), true,
       "invalid auth version 5", EPROTO},
  };
  for (const Case& c : cases) {
    log_.Clear();
    ScriptedSocksServer::Script script;
    if (c.serverCredentials) script.credentials = good;
    script.methodReply = c.methodReply;
    script.authReply = c.authReply;
    ScriptedSocksServer server(&thread_, AF_INET, script);
    FlowSpec spec;
    if (c.clientCredentials) spec.credentials = good;
    Flow flow(&thread_, server, spec);
    // The loop has not run yet, so even a flow that is about to be refused still counts as
    // connecting.
    EXPECT_EQ(flow.socket->GetState(), rtc::Socket::CS_CONNECTING) << c.what;
    if (c.refusal) {
      ExpectRefused(flow, c.refusal, c.error, c.what);
      // After a refused greeting or authentication the client must not go on to say where it wants
      // to connect.
      EXPECT_FALSE(server.request().has_value()) << c.what;
    } else {
      ASSERT_TRUE(Pump([&] { return flow.connects == 1; })) << c.what;
      EXPECT_EQ(flow.socket->GetState(), rtc::Socket::CS_CONNECTED) << c.what;
      ASSERT_TRUE(server.request().has_value()) << c.what;
    }
    EXPECT_EQ(server.greeting(), c.greeting) << c.what;
    EXPECT_EQ(server.authRequest(), c.authSent ? authBytes : "") << c.what;
    // Checked for the refused cases too, where a line about the failure could easily quote what
    // was sent.
    EXPECT_FALSE(log_.Contains("s3cr:et")) << c.what << ": the password reached the log";
    EXPECT_FALSE(log_.Contains("alice")) << c.what << ": the user name reached the log";
  }
}

TEST_F(SocksClientTest, RequestsForEachProtocolAndFamily) {
  struct Case {
    int protocol;
    // In SOCKS5, 1 is CONNECT and 3 is UDP ASSOCIATE. 0xF1 is not one of the standard commands;
    // both ICMP families use it.
    uint8_t command;
    int serverFamily;
    rtc::SocketAddress destination;
  };
  const rtc::SocketAddress v4 = Address("198.51.100.7", 5353);
  const rtc::SocketAddress v6 = Address("2001:db8::7", 5353);
  // The families of the server and of the destination are independent, so some rows reach an IPv6
  // destination through an IPv4 server and the reverse.
  const std::vector<Case> cases = {
      {IPPROTO_TCP, 0x01, AF_INET, v4},         {IPPROTO_TCP, 0x01, AF_INET, v6},
      {IPPROTO_UDP, 0x03, AF_INET, v4},         {IPPROTO_UDP, 0x03, AF_INET, v6},
      {IPPROTO_UDP, 0x03, AF_INET6, v4},        {IPPROTO_ICMP, 0xF1, AF_INET, v4},
      {IPPROTO_ICMPV6, 0xF1, AF_INET6, v6},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.protocol) + " to " + c.destination.ToString() + " via " +
                             (c.serverFamily == AF_INET ? "IPv4" : "IPv6");
    ScriptedSocksServer server(&thread_, c.serverFamily, {});
    FlowSpec spec;
    spec.protocol = c.protocol;
    spec.destination = c.destination;
    Flow flow(&thread_, server, spec);
    ASSERT_TRUE(Pump([&] { return flow.connects == 1; })) << what;
    // The request is the version, the command, a zero reserved byte and then the destination,
    // whose type byte follows from its family.
    EXPECT_EQ(server.requestBytes(), Bytes({5, c.command, 0}) + AddressField(c.destination)) << what;
    if (c.protocol == IPPROTO_TCP) {
      // TCP has no relay: the payload follows the handshake on the same connection, so the
      // datagram checks are skipped.
      ASSERT_EQ(flow.socket->Send("hello", 5), 5) << what;
      ASSERT_TRUE(Pump([&] { return server.streamBytes() == "hello"; })) << what;
      continue;
    }
    // A relayed payload of n bytes travels as n + 10 bytes to an IPv4 destination, n + 22 to
    // an IPv6 one, and comes back from the destination.
    const std::string payload(100, 'p');
    // The result is the payload's size, 100, although more bytes leave: the caller does not see
    // the relay header.
    ASSERT_EQ(flow.socket->SendTo(payload.data(), payload.size(), c.destination), 100) << what;
    ASSERT_TRUE(Pump([&] { return flow.datagrams.size() == 1; })) << what;
    ASSERT_EQ(server.datagrams().size(), 1u) << what;
    EXPECT_EQ(server.datagrams()[0], Bytes({0, 0, 0}) + AddressField(c.destination) + payload) << what;
    // The IPv4 header is 3 leading bytes, 1 type byte, 4 address bytes and 2 port bytes, so 10;
    // with 16 address bytes it is 22. The 100 bytes sent here travel as 110 or 122.
    EXPECT_EQ(server.datagrams()[0].size(), payload.size() + (c.destination.family() == AF_INET ? 10 : 22)) << what;
    EXPECT_EQ(flow.datagrams[0].first, payload) << what;
    EXPECT_EQ(flow.datagrams[0].second, c.destination) << what;
  }
}

TEST_F(SocksClientTest, RequestRepliesWholeSplitOrJoined) {
  // Builds just the first four bytes of a granted reply, ending in the address type. With type 5
  // and six more bytes the reply has the length of an IPv4 one, so the type alone is what gets it
  // refused.
  const auto v4Reply = [](int atyp_first_byte) { return Bytes({5, 0, 0, atyp_first_byte}); };
  const std::string ipv4Bound = Bytes({5, 0, 0}) + AddressField(Address("192.0.2.1", 1080));
  const std::string ipv6Bound = Bytes({5, 0, 0}) + AddressField(Address("2001:db8::1", 1080));
  // 13 is the length of "proxy.example", and the port 0x04 0x38 is 4 * 256 + 56 = 1080, high byte
  // first.
  const std::string nameBound = Bytes({5, 0, 0, 3, 13}) + "proxy.example" + Bytes({0x04, 0x38});
  // The port follows a name length of 0 directly. The reply is complete, but there is no name in
  // it.
  const std::string emptyName = Bytes({5, 0, 0, 3, 0, 0x04, 0x38});
  struct Case {
    const char* what;
    std::string reply;
    bool byteByByte;
    std::string after;  // payload in the same write as the reply's end
    const char* refusal;
    int error;
  };
  // The byte by byte refusal has three bytes and no address, so the client has to refuse on the
  // reserved byte without waiting for the rest. The rows with "early bytes" need the client to
  // find the exact end of the reply and keep what follows as payload.
  const std::vector<Case> cases = {
      {"IPv4 bound address", ipv4Bound, false, "", nullptr, 0},
      {"IPv6 bound address", ipv6Bound, false, "", nullptr, 0},
      {"host name bound address", nameBound, false, "", nullptr, 0},
      {"IPv4 reply byte by byte", ipv4Bound, true, "", nullptr, 0},
      {"host name reply byte by byte", nameBound, true, "", nullptr, 0},
      {"reply joined with payload", ipv6Bound, false, "early bytes", nullptr, 0},
      {"split reply, the end joined with payload", nameBound, true, "early bytes", nullptr, 0},
      {"another version", Bytes({4, 0, 0}) + AddressField(Address("192.0.2.1", 1)), false, "", "invalid socks version 4",
       EPROTO},
      {"denied", Bytes({5, 5, 0}) + AddressField(Address("192.0.2.1", 1)), false, "", "connection denied 5",
       ECONNREFUSED},
      {"reserved byte set", Bytes({5, 0, 1}) + AddressField(Address("192.0.2.1", 1)), false, "", "invalid reserved 1",
       EPROTO},
      {"reserved byte set, byte by byte", Bytes({5, 0, 7}), true, "", "invalid reserved 7", EPROTO},
      {"unknown address type", v4Reply(5) + std::string(6, '\0'), false, "", "address incompatible", EPROTO},
      {"empty host name", emptyName, false, "", "address incompatible", EPROTO},
      {"payload after a refusal is not delivered", Bytes({5, 1, 0}) + AddressField(Address("192.0.2.1", 1)), false,
       "never", "connection denied 1", ECONNREFUSED},
  };
  for (const Case& c : cases) {
    log_.Clear();
    ScriptedSocksServer::Script script;
    // The server holds back its answers until the test takes them, which lets the test decide when
    // and in what pieces they are sent.
    script.holdReplies = true;
    script.afterReply = c.after;
    if (c.byteByByte) {
      for (char byte : c.reply) script.requestReply.push_back(std::string(1, byte));
    } else {
      script.requestReply = {c.reply};
    }
    ScriptedSocksServer server(&thread_, AF_INET, script);
    Flow flow(&thread_, server, FlowSpec());
    // Payload sent before the flow is ready goes out after the request, in order.
    EXPECT_EQ(flow.socket->Send("one,", 4), -1) << c.what;
    // The -1 with EINPROGRESS does not mean the bytes were dropped: they are queued and arrive
    // later as "one,two". A caller that sent them again would duplicate them.
    EXPECT_EQ(flow.socket->GetError(), EINPROGRESS) << c.what;
    EXPECT_EQ(flow.socket->Send("two", 3), -1) << c.what;

    // The handshake goes in two steps. The answer to the greeting has to be released first,
    // because the client sends its request only after it.
    ASSERT_TRUE(Pump([&] { return !server.greeting().empty(); })) << c.what;
    ASSERT_TRUE(server.SendControlPiecewise(server.TakeHeldReplies())) << c.what;  // method
    ASSERT_TRUE(Pump([&] { return server.request().has_value(); })) << c.what;
    const std::vector<std::string> pieces = server.TakeHeldReplies();
    ASSERT_TRUE(server.SendControlPiecewise(pieces)) << c.what;
    if (c.refusal) {
      ExpectRefused(flow, c.refusal, c.error, c.what);
      // Payload queued before the refusal must not reach the proxy.
      EXPECT_EQ(server.streamBytes(), "") << c.what;
      continue;
    }
    ASSERT_TRUE(Pump([&] { return flow.connects == 1 && server.streamBytes() == "one,two"; })) << c.what;
    if (!c.after.empty()) {
      ASSERT_TRUE(Pump([&] { return flow.received == c.after; })) << c.what;
      // The events are recorded in order, "c" for connect and "r" for read, so "cr" also means a
      // single read event.
      EXPECT_EQ(flow.events, "cr") << c.what << ": the payload comes after the connect event";
    } else {
      // Extra turns let a stray read event appear; without payload there must be none.
      ASSERT_TRUE(socks_test::LoopTurns(thread_));
      EXPECT_EQ(flow.events, "c") << c.what;
    }
    EXPECT_TRUE(log_.Contains("connection request granted")) << c.what;
  }
}

TEST_F(SocksClientTest, RelayDatagramsThatAreDropped) {
  ScriptedSocksServer server(&thread_, AF_INET, {});
  FlowSpec spec;
  spec.protocol = IPPROTO_UDP;
  Flow flow(&thread_, server, spec);
  ASSERT_TRUE(Pump([&] { return flow.connects == 1; }));
  // The server learns where the client's relay datagrams come from.
  ASSERT_EQ(flow.socket->Send("x", 1), 1);
  // The datagram comes back from the server, so the flow has already received one when the cases
  // start.
  ASSERT_TRUE(Pump([&] { return flow.datagrams.size() == 1; }));

  const rtc::SocketAddress source = Address("203.0.113.9", 53);
  const std::string header = Bytes({0, 0, 0}) + AddressField(source);
  struct Case {
    const char* what;
    std::string datagram;
    const char* line;  // null: dropped without a line
  };
  // The first row has 9 bytes, one fewer than the smallest header with an IPv4 address. The last
  // claims a name of 200 bytes with 20 bytes behind it, so the length has to be checked against
  // the datagram before the name is read.
  const std::vector<Case> cases = {
      {"shorter than any header", Bytes({0, 0, 0, 1, 1, 2, 3, 4, 0}), "invalid udp packet"},
      {"reserved bytes 00 01", Bytes({0, 1, 0}) + AddressField(source) + "p", "invalid udp reserved 0"},
      {"reserved bytes 07 00", Bytes({7, 0, 0}) + AddressField(source) + "p", "invalid udp reserved 7"},
      {"a fragment", Bytes({0, 0, 1}) + AddressField(source) + "p", nullptr},
      {"unknown address type", Bytes({0, 0, 0, 9}) + std::string(12, 'p'), nullptr},
      {"host name longer than the datagram", Bytes({0, 0, 0, 3, 200}) + std::string(20, 'p'), nullptr},
  };
  for (const Case& c : cases) {
    log_.Clear();
    const size_t before = flow.datagrams.size();
    server.SendToClientRelay(c.datagram);
    // A good datagram follows the bad one as a marker. Once it arrives, exactly one more than
    // before shows that the bad one was dropped, with no need to wait for something that does not
    // come.
    server.SendToClientRelay(header + "good");
    ASSERT_TRUE(Pump([&] { return flow.datagrams.size() > before; })) << c.what;
    ASSERT_EQ(flow.datagrams.size(), before + 1) << c.what;
    EXPECT_EQ(flow.datagrams.back().first, "good") << c.what;
    EXPECT_EQ(flow.datagrams.back().second, source) << c.what;
    if (c.line) {
      EXPECT_TRUE(log_.Contains(c.line)) << c.what;
    }
  }
  // A header with nothing after it is an empty datagram.
  server.SendToClientRelay(header);
  // One echo, one "good" for each of the six cases, and this empty one make 8.
  ASSERT_TRUE(Pump([&] { return flow.datagrams.size() == 8; }));
  EXPECT_EQ(flow.datagrams.back().first, "");
  // Bad datagrams are dropped one by one; they do not end the flow.
  EXPECT_EQ(flow.closes, 0);
}

TEST_F(SocksClientTest, DatagramsHeldBeforeTheRelayGoOutInOrder) {
  ScriptedSocksServer::Script script;
  script.holdReplies = true;
  ScriptedSocksServer server(&thread_, AF_INET, script);
  FlowSpec spec;
  spec.protocol = IPPROTO_UDP;
  Flow flow(&thread_, server, spec);
  const rtc::SocketAddress other = Address("203.0.113.9", 123);
  // Send goes to the flow's own destination and SendTo to another one. A held datagram has to keep
  // its own destination and its own boundaries, unlike held stream bytes, which are simply joined.
  EXPECT_EQ(flow.socket->Send("first", 5), -1);
  EXPECT_EQ(flow.socket->SendTo("second", 6, other), -1);
  EXPECT_EQ(flow.socket->GetError(), EINPROGRESS);
  // Stage 0 waits for the greeting and releases the method reply; stage 1 waits for the request
  // and releases the reply that names the relay.
  for (int stage = 0; stage < 2; ++stage) {
    ASSERT_TRUE(Pump([&] { return !server.greeting().empty() && (stage == 0 || server.request()); }));
    ASSERT_TRUE(server.SendControlPiecewise(server.TakeHeldReplies()));
  }
  ASSERT_TRUE(Pump([&] { return server.datagrams().size() == 2; }));
  EXPECT_EQ(server.datagrams()[0], Bytes({0, 0, 0}) + AddressField(spec.destination) + "first");
  EXPECT_EQ(server.datagrams()[1], Bytes({0, 0, 0}) + AddressField(other) + "second");
  EXPECT_EQ(flow.connects, 1);
}

TEST_F(SocksClientTest, RelayOnEveryAddressMeansTheProxysAddress) {
  ScriptedSocksServer::Script script;
  script.holdReplies = true;
  ScriptedSocksServer server(&thread_, AF_INET, script);
  FlowSpec spec;
  spec.protocol = IPPROTO_UDP;
  Flow flow(&thread_, server, spec);
  ASSERT_TRUE(Pump([&] { return !server.greeting().empty(); }));
  ASSERT_TRUE(server.SendControlPiecewise(server.TakeHeldReplies()));
  ASSERT_TRUE(Pump([&] { return server.request().has_value(); }));
  // Takes the server's own reply and discards it, so that the one built below can go out in its
  // place.
  server.TakeHeldReplies();
  // Keeps the relay's real port and replaces just the address, so the client has to put the
  // proxy's address in place of 0.0.0.0.
  const rtc::SocketAddress any = Address("0.0.0.0", server.relayAddress().port());
  ASSERT_TRUE(server.SendControlPiecewise({Bytes({5, 0, 0}) + AddressField(any)}));
  ASSERT_TRUE(Pump([&] { return flow.connects == 1; }));
  ASSERT_EQ(flow.socket->Send("x", 1), 1);
  // The datagram comes back only if it reached the real relay, which shows that the client sent it
  // to the right address.
  ASSERT_TRUE(Pump([&] { return flow.datagrams.size() == 1; }));
}

TEST_F(SocksClientTest, IcmpTravelsThroughTheRelayLikeUdp) {
  ScriptedSocksServer server(&thread_, AF_INET, {});
  FlowSpec spec;
  spec.protocol = IPPROTO_ICMP;
  // ICMP has no ports, so the port is 0.
  spec.destination = Address("198.51.100.7", 0);
  Flow flow(&thread_, server, spec);
  ASSERT_TRUE(Pump([&] { return flow.connects == 1; }));
  // The payload starts with the ICMP type byte; there is no IP header in front of it.
  const std::string echo = Bytes({8, 0, 0xF7, 0xFF, 0, 1, 0, 0});
  ASSERT_EQ(flow.socket->Send(echo.data(), echo.size()), static_cast<int>(echo.size()));
  ASSERT_TRUE(Pump([&] { return flow.datagrams.size() == 1; }));
  EXPECT_EQ(server.request()->command, CMD_ICMP_ASSOCIATE);
  EXPECT_EQ(flow.datagrams[0].first, echo);
}

TEST_F(SocksClientTest, LimitsOfCredentialsAndDatagrams) {
  {
    ScriptedSocksServer server(&thread_, AF_INET, {});
    FlowSpec spec;
    // A length goes out in a single byte, so 255 is the limit and 256 bytes cannot be sent.
    spec.credentials = std::make_pair(std::string(256, 'u'), std::string("pw"));
    Flow flow(&thread_, server, spec);
    ExpectRefused(flow, "Invalid proxy credentials", EINVAL, "a 256-byte user name");
    // The credentials are checked before the client connects, so the server does not see the
    // attempt at all.
    EXPECT_FALSE(server.clientConnected());
    EXPECT_FALSE(log_.Contains(std::string(256, 'u')));
  }
  {
    // 255 bytes each still fit.
    ScriptedSocksServer::Script script;
    script.credentials = std::make_pair(std::string(255, 'u'), std::string(255, 'p'));
    ScriptedSocksServer server(&thread_, AF_INET, script);
    FlowSpec spec;
    spec.credentials = script.credentials;
    Flow flow(&thread_, server, spec);
    ASSERT_TRUE(Pump([&] { return flow.connects == 1; }));
  }
  struct Case {
    rtc::SocketAddress destination;
    size_t largest;  // the largest payload a 10240-byte datagram carries
  };
  // The limits are 10240 less the relay header: 10240 - 10 = 10230 for IPv4 and 10240 - 22 = 10218
  // for IPv6.
  for (const Case& c : std::vector<Case>{{Address("198.51.100.7", 53), 10230}, {Address("2001:db8::7", 53), 10218}}) {
    log_.Clear();
    ScriptedSocksServer server(&thread_, AF_INET, {});
    FlowSpec spec;
    spec.protocol = IPPROTO_UDP;
    spec.destination = c.destination;
    Flow flow(&thread_, server, spec);
    ASSERT_TRUE(Pump([&] { return flow.connects == 1; }));
    // One byte over the limit. The first Send passes all but the last byte and has to succeed.
    const std::string payload(c.largest + 1, 'd');
    EXPECT_EQ(flow.socket->Send(payload.data(), c.largest), static_cast<int>(c.largest));
    // Sent twice, so that a single log line proves the message is written once per flow and not
    // once per datagram.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(flow.socket->Send(payload.data(), payload.size()), -1);
      EXPECT_EQ(flow.socket->GetError(), EMSGSIZE);
    }
    EXPECT_EQ(log_.Count("does not fit a relay datagram"), 1u) << "logged once per flow";
    ASSERT_TRUE(Pump([&] { return flow.datagrams.size() == 1; }));
    EXPECT_EQ(server.datagrams().at(0).size(), 10240u);
    // A datagram that is too large fails on its own and leaves the flow open.
    EXPECT_EQ(flow.closes, 0);
  }
}

TEST_F(SocksClientTest, FlowsThatCannotStart) {
  // A port nobody listens on.
  std::unique_ptr<rtc::Socket> probe(thread_.socketserver()->CreateSocket(AF_INET, SOCK_STREAM));
  ASSERT_EQ(probe->Bind(Address("127.0.0.1", 0)), 0);
  const rtc::SocketAddress deadPort = probe->GetLocalAddress();
  // The socket was bound to a port the system chose but did not listen. Closing it leaves a port
  // where a connection is refused.
  probe.reset();

  brevanto::NetworkData noSuchInterface = socks_test::LoopbackAdapter();
  noSuchInterface.description = "brevnosuch0";
  brevanto::NetworkData foreignAddress = socks_test::LoopbackAdapter();
  // An address from a range reserved for documentation, so no adapter of this host should have it
  // and the bind fails.
  rtc::IPFromString("192.0.2.55", &foreignAddress.ip);
  struct Case {
    const char* what;
    FlowSpec spec;
    const char* line;
    int error;
  };
  FlowSpec refused;
  // Takes the place of the test server's address, so this flow does not reach the server built in
  // the loop.
  refused.proxy = deadPort;
  FlowSpec unbindable;
  unbindable.network = foreignAddress;
  FlowSpec unpinnable;
  unpinnable.network = noSuchInterface;
  FlowSpec noFamily;
  // A default SocketAddress has no family, which is the 0 in the expected log line.
  noFamily.destination = rtc::SocketAddress();
  FlowSpec badProtocol;
  badProtocol.protocol = 99;
  // The 111 in the first row is the number of ECONNREFUSED on Linux.
  const std::vector<Case> cases = {
      {"proxy refuses the connection", refused, "OnProxyClose 111", ECONNREFUSED},
      {"adapter address not on this host", unbindable, "socks listen socket failed to bind", EADDRNOTAVAIL},
      {"adapter interface unknown", unpinnable, "socks listen socket failed to bind to interface", ENODEV},
      {"destination without address", noFamily, "invalid address family 0", EAFNOSUPPORT},
      {"unknown protocol", badProtocol, "invalid protocol ", EPROTONOSUPPORT},
  };
  for (const Case& c : cases) {
    log_.Clear();
    ScriptedSocksServer server(&thread_, AF_INET, {});
    Flow flow(&thread_, server, c.spec);
    // Even a flow that fails on a local check reports it as a close event while the loop runs, so
    // callers have one way to learn of failures.
    ExpectRefused(flow, c.line, c.error, c.what);
  }
}

TEST_F(SocksClientTest, SocketsCarryTheEngineMarkAndTheirAdapter) {
  // Setting a socket mark needs CAP_NET_ADMIN, so without it the test checks the adapter binding
  // alone.
  const bool canMark = brevanto_test::HasNetAdmin();
  // The mark is a setting shared by the whole process, so the old value is kept and put back for
  // the tests that follow.
  const uint32_t previousMark = brevanto::GetEngineSocketMark();
  if (canMark) brevanto::SetEngineSocketMark(brevanto::kEngineSocketMark);
  ScriptedSocksServer server(&thread_, AF_INET, {});
  FlowSpec spec;
  spec.protocol = IPPROTO_UDP;
  brevanto::NetworkData network = socks_test::LoopbackAdapter();
  network.description = "lo";
  spec.network = network;
  Flow flow(&thread_, server, spec);
  ASSERT_TRUE(Pump([&] { return flow.connects == 1; }));
  ASSERT_EQ(flow.socket->Send("x", 1), 1);
  // The echo shows that the relay socket exists as well, so the server knows both client addresses
  // used below.
  ASSERT_TRUE(Pump([&] { return flow.datagrams.size() == 1; }));
  brevanto::SetEngineSocketMark(previousMark);

  // The client's two sockets, found by the addresses the server sees them at.
  for (const rtc::SocketAddress& local : {server.clientControlAddress(), server.clientRelayAddress()}) {
    int found = -1;
    // Starts after the three standard streams. getsockname fails for closed descriptors and for
    // files that are not sockets, and those are skipped. Address and port both have to match,
    // which tells the client's socket from the server's end of the same connection.
    for (int fd = 3; fd < 4096 && found < 0; ++fd) {
      sockaddr_storage storage;
      socklen_t length = sizeof(storage);
      rtc::SocketAddress address;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) continue;
      if (rtc::SocketAddressFromSockAddrStorage(storage, &address) && address == local) found = fd;
    }
    ASSERT_GE(found, 0) << local.ToString();
    char device[32] = {};
    socklen_t length = sizeof(device);
    ASSERT_EQ(getsockopt(found, SOL_SOCKET, SO_BINDTODEVICE, device, &length), 0);
    EXPECT_STREQ(device, "lo") << local.ToString();
    if (canMark) {
      uint32_t mark = 0;
      // getsockopt wrote the length of the device name here, so it has to be set again for the
      // mark.
      length = sizeof(mark);
      ASSERT_EQ(getsockopt(found, SOL_SOCKET, SO_MARK, &mark, &length), 0);
      EXPECT_EQ(mark, brevanto::kEngineSocketMark) << local.ToString();
    }
  }
  // Comes last so that the adapter checks have already run; the skip just reports that the marks
  // were left out.
  if (!canMark) GTEST_SKIP() << "marks not checked: needs CAP_NET_ADMIN";
}

TEST(SocksProxyTest, AddressReaderTakesEachTypeOnlyWhole) {
  // The three leading bytes are passed over whatever they hold, so one reader serves both the
  // control reply (5, 0, 0) and the datagram header (0, 0, 0).
  const std::string v4 = Bytes({5, 0, 0}) + AddressField(Address("192.0.2.1", 1080));
  const std::string v6 = Bytes({0, 0, 0}) + AddressField(Address("2001:db8::1", 53));
  const std::string name = Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0, 80});
  const std::string numeric = Bytes({0, 0, 0, 3, 8}) + "10.0.0.1" + Bytes({0, 80});
  struct Case {
    std::string bytes;
    std::string address;  // ToString of the result; "" for nil
    // Where the address ends, counted from the start of the bytes: 3 + 1 + 4 + 2 = 10 for IPv4,
    // and 3 + 1 + 1 + 4 + 2 = 11 for the name "host". It stays 0 when no address could be read.
    size_t position;
  };
  // The shortened rows lack a byte or more and have to give a nil address, not a partly read one.
  // Bytes after the port are left alone, so "payload" does not change the result.
  for (const Case& c : std::vector<Case>{
           {v4, "192.0.2.1:1080", 10},
           {v4.substr(0, 9), "", 0},
           {v6 + "payload", "[2001:db8::1]:53", 22},
           {v6.substr(0, 21), "", 0},
           {name, "host:80", 11},
           {name.substr(0, 10), "", 0},
           {numeric, "10.0.0.1:80", 15},
           {Bytes({5, 0, 0, 3}), "", 0},
           {Bytes({5, 0, 0, 2, 1, 2, 3, 4, 5, 6}), "", 0},
       }) {
    size_t position = 0;
    const rtc::SocketAddress address =
        readSocksAddress(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &position);
    EXPECT_EQ(address.IsNil() ? "" : address.ToString(), c.address) << c.bytes.size();
    EXPECT_EQ(position, c.position) << c.address;
  }
  // The position argument may be left out.
  const rtc::SocketAddress numericAddress =
      readSocksAddress(reinterpret_cast<const uint8_t*>(numeric.data()), numeric.size());
  EXPECT_EQ(numericAddress.family(), AF_INET) << "numeric text sets the address";
}

}  // namespace
}  // namespace socks
