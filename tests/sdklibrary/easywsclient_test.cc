/*
 * Exercises the WebSocket client end to end against a fake server on the loopback interface. Most
 * tests start their own FakeEngine, connect with from_url, then either inspect what the engine
 * recorded or push raw frame bytes at the client. After the handshake, the tests drive the socket
 * by calling poll and then dispatch, mostly through PollUntil, so replies, messages and state
 * changes show up as that loop runs. Handshake tests judge from_url by whether it returns null,
 * how long it took and how many connections the engine accepted.
 */
#include "sdklibrary/easywsclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sdklibrary/fake_engine.h"
#include "tests/sdklibrary/loopback.h"

namespace {

using brevanto_test::BlackHoleListener;
using brevanto_test::FakeEngine;
using easywsclient::WebSocket;
using Clock = std::chrono::steady_clock;

// The slash is always added, so path must come without a leading one: "api/v1" gives "/api/v1",
// and an empty path still gives "/".
std::string UrlOf(const FakeEngine& engine, const std::string& path = "") {
  return "ws://127.0.0.1:" + std::to_string(engine.port()) + "/" + path;
}

// Uses the steady clock, so a change of the system time can't upset the timing checks. Fractions
// of a millisecond are cut off.
int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Splits at each newline and drops one carriage return before it. The blank line that ends an HTTP
// header becomes an empty last element, while the final newline adds no further element.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Polls and dispatches until `done` holds or the time runs out; returns the messages seen.
std::vector<std::string> PollUntil(WebSocket& socket, const std::function<bool()>& done,
                                   int timeout_ms = 2000) {
  std::vector<std::string> messages;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    socket.poll(10);
    // Dispatch runs before done is checked, so messages that arrive in the last round are still
    // collected.
    socket.dispatch([&messages](const std::string& m) { messages.push_back(m); });
    if (done()) break;
  }
  // A timeout looks the same as success here, so callers must assert the state or count they
  // waited for.
  return messages;
}

TEST(WebSocketClientTest, HandshakeRequestsTheEventProtocolWithTheOrigin) {
  FakeEngine engine;
  WebSocket::pointer socket = WebSocket::from_url(UrlOf(engine), "easywsclient://", 1000);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->getReadyState(), WebSocket::OPEN);
  ASSERT_EQ(engine.Handshakes().size(), 1u);
  const std::vector<std::string> lines = Lines(engine.Handshakes()[0]);
  // The request line, seven headers and the blank line that ends the request make nine. The exact
  // count also catches a header that was added by mistake, and it guards the indexing below.
  ASSERT_EQ(lines.size(), 9u) << engine.Handshakes()[0];
  EXPECT_EQ(lines[0], "GET / HTTP/1.1");
  EXPECT_EQ(lines[1], "Host: 127.0.0.1:" + std::to_string(engine.port()));
  EXPECT_EQ(lines[2], "Upgrade: websocket");
  EXPECT_EQ(lines[3], "Connection: Upgrade");
  EXPECT_EQ(lines[4], "Origin: easywsclient://");
  // A fresh nonce: 16 bytes in Base64.
  const std::string key_prefix = "Sec-WebSocket-Key: ";
  EXPECT_EQ(lines[5].compare(0, key_prefix.size(), key_prefix), 0) << lines[5];
  // Base64 turns each 3 bytes into 4 characters, so 16 bytes need 6 groups, or 24 characters. The
  // last group holds a single byte, hence the two padding signs.
  EXPECT_EQ(lines[5].size(), key_prefix.size() + 24) << lines[5];
  EXPECT_EQ(lines[5].substr(lines[5].size() - 2), "==") << lines[5];
  EXPECT_EQ(lines[6], "Sec-WebSocket-Version: 13");
  EXPECT_EQ(lines[7], "Sec-WebSocket-Protocol: event-protocol");
  EXPECT_EQ(lines[8], "");
}

TEST(WebSocketClientTest, PathAndEmptyOrigin) {
  FakeEngine engine;
  ASSERT_NE(WebSocket::from_url(UrlOf(engine, "api/v1"), "", 1000), nullptr);
  const std::string handshake = engine.Handshakes().at(0);
  EXPECT_EQ(Lines(handshake).at(0), "GET /api/v1 HTTP/1.1");
  // With an empty origin the header is left out altogether, not sent with an empty value.
  EXPECT_EQ(handshake.find("Origin:"), std::string::npos) << handshake;
}

TEST(WebSocketClientTest, LengthLimitsOfUrlAndOrigin) {
  FakeEngine engine;
  const std::string base = UrlOf(engine);
  // Pads the path so that the whole URL, scheme and port included, is exactly 127 characters,
  // whatever the number of digits in the port.
  const std::string url127 = base + std::string(127 - base.size(), 'p');
  ASSERT_EQ(url127.size(), 127u);
  EXPECT_NE(WebSocket::from_url(url127, "", 1000), nullptr);
  EXPECT_NE(WebSocket::from_url(base, std::string(199, 'o'), 1000), nullptr);
  ASSERT_EQ(engine.Handshakes().size(), 2u);
  // The longest accepted origin must arrive uncut, which the line ending right after it proves.
  EXPECT_NE(engine.Handshakes()[1].find("Origin: " + std::string(199, 'o') + "\r\n"),
            std::string::npos);
  // One character more than the accepted lengths: 128 for the URL and 200 for the origin.
  EXPECT_EQ(WebSocket::from_url(url127 + "p", "", 1000), nullptr);
  EXPECT_EQ(WebSocket::from_url(base, std::string(200, 'o'), 1000), nullptr);
  EXPECT_EQ(engine.Accepted(), 2);  // the refused ones never connected
}

TEST(WebSocketClientTest, UrlsThatFitNoFormAreRefused) {
  FakeEngine engine;
  const std::string port = std::to_string(engine.port());
  // In turn: wrong scheme, nothing after the scheme, empty host, empty port, port zero, and a port
  // above 65535. The first and third carry the engine's real port, so a lenient parser could show
  // up in the accepted count.
  for (const std::string& url : std::vector<std::string>{
           "http://127.0.0.1:" + port + "/", "ws://", "ws://:" + port, "ws://127.0.0.1:/",
           "ws://127.0.0.1:0/", "ws://127.0.0.1:70000/"}) {
    EXPECT_EQ(WebSocket::from_url(url, "", 500), nullptr) << url;
  }
  EXPECT_EQ(engine.Accepted(), 0);
}

TEST(WebSocketClientTest, ARefusedUpgradeFails) {
  FakeEngine engine;
  engine.SetHandshake(FakeEngine::Handshake::kReject);
  EXPECT_EQ(WebSocket::from_url(UrlOf(engine), "", 1000), nullptr);
  // The connection itself was made, so the null result comes from the handshake stage.
  EXPECT_EQ(engine.Accepted(), 1);
}

TEST(WebSocketClientTest, ConnectAndHandshakeEndAtTheDeadline) {
  {
    SCOPED_TRACE("the server accepts but never answers the upgrade");
    FakeEngine engine;
    engine.SetHandshake(FakeEngine::Handshake::kSilent);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(WebSocket::from_url(UrlOf(engine), "", 300), nullptr);
    // The lower bound shows that the call really waited instead of failing at once; it sits below
    // the 300 ms timeout to allow for timer slack. The upper bound is loose for slow machines.
    EXPECT_GE(MillisSince(start), 250);
    EXPECT_LT(MillisSince(start), 2000);
  }
  {
    SCOPED_TRACE("the connection itself never completes");
    BlackHoleListener listener;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(WebSocket::from_url("ws://127.0.0.1:" + std::to_string(listener.port()) + "/", "",
                                  300),
              nullptr);
    EXPECT_GE(MillisSince(start), 250);
    EXPECT_LT(MillisSince(start), 2000);
  }
  {
    SCOPED_TRACE("nobody listens");
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(WebSocket::from_url("ws://127.0.0.1:" + std::to_string(brevanto_test::UnusedLoopbackPort()) + "/", "",
                                  5000),
              nullptr);
    // A refused connection must be reported promptly, well before the 5000 ms timeout runs out.
    EXPECT_LT(MillisSince(start), 1000);
  }
}

TEST(WebSocketClientTest, FramesAreMaskedWithTheShortestLengthForm) {
  FakeEngine engine;
  WebSocket::pointer socket = WebSocket::from_url(UrlOf(engine), "", 1000);
  ASSERT_NE(socket, nullptr);
  struct Case {
    size_t size;
    size_t header_size;
  };
  // A masked header has 2 fixed bytes and a 4-byte mask, so 6 up to a payload of 125. From 126 to
  // 65535 a 2-byte length is added, giving 8; from 65536 an 8-byte length, giving 14. The sizes
  // sit on both sides of each switch.
  const std::vector<Case> cases = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
  for (const Case& c : cases) socket->send(std::string(c.size, 'x'));
  socket->sendBinary(std::vector<uint8_t>{1, 2, 3});
  // Waits for the five text frames plus the binary one.
  PollUntil(*socket, [&] { return engine.Frames().size() == cases.size() + 1; });
  const std::vector<FakeEngine::Frame> frames = engine.Frames();
  ASSERT_EQ(frames.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(frames[i].fin);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].opcode, 0x1);
    EXPECT_EQ(frames[i].header_size, cases[i].header_size) << cases[i].size;
    EXPECT_EQ(frames[i].payload, std::string(cases[i].size, 'x'));
  }
  EXPECT_EQ(frames.back().opcode, 0x2);
  EXPECT_EQ(frames.back().payload, std::string("\x01\x02\x03", 3));
}

TEST(WebSocketClientTest, PingIsAnsweredWithAMaskedPongOfTheSamePayload) {
  FakeEngine engine;
  WebSocket::pointer socket = WebSocket::from_url(UrlOf(engine), "", 1000);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(engine.WaitForOpenClients(1, 1000));
  // Opcode 0x9 is a ping; the reply below must carry 0xa, a pong.
  engine.SendRaw(FakeEngine::EncodeFrame(0x9, "abc"));
  PollUntil(*socket, [&] { return !engine.Frames().empty(); });
  ASSERT_EQ(engine.Frames().size(), 1u);
  EXPECT_EQ(engine.Frames()[0].opcode, 0xa);
  EXPECT_TRUE(engine.Frames()[0].masked);
  EXPECT_EQ(engine.Frames()[0].payload, "abc");
}

TEST(WebSocketClientTest, MessagesArriveWholeAndInOrder) {
  FakeEngine engine;
  WebSocket::pointer socket = WebSocket::from_url(UrlOf(engine), "", 1000);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(engine.WaitForOpenClients(1, 1000));
  // A fragmented text with a pong between its parts, then a frame split across two writes.
  engine.SendRaw(FakeEngine::EncodeFrame(0x1, "[\"split", false) +
                 FakeEngine::EncodeFrame(0xa, "") + FakeEngine::EncodeFrame(0x0, "\"]", true));
  // A payload of 70000 bytes needs the 64-bit length form. The cut at 5000 falls inside the
  // payload, so the client knows the length but must hold the partial frame.
  const std::string big = FakeEngine::EncodeFrame(0x1, std::string(70000, 'z'));
  engine.SendRaw(big.substr(0, 5000));
  // The condition never holds, so this polls for the full 200 ms and lets the client take in the
  // first part before the rest is written. Messages from this round are kept and joined with the
  // later ones, in order.
  std::vector<std::string> messages = PollUntil(*socket, [] { return false; }, 200);
  engine.SendRaw(big.substr(5000));
  const std::vector<std::string> rest =
      PollUntil(*socket, [&] { return false; }, 300);
  messages.insert(messages.end(), rest.begin(), rest.end());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "[\"split\"]");
  EXPECT_EQ(messages[1], std::string(70000, 'z'));
}

TEST(WebSocketClientTest, ACloseFromThePeerIsAnsweredAndEndsInClosed) {
  FakeEngine engine;
  WebSocket::pointer socket = WebSocket::from_url(UrlOf(engine), "", 1000);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(engine.WaitForOpenClients(1, 1000));
  // The payload is the close code 1000 in big-endian order: 0x03 * 256 + 0xe8 = 768 + 232.
  engine.SendRaw(FakeEngine::EncodeFrame(0x8, std::string("\x03\xe8", 2)));
  // Stops at the first change of state, because one more poll would already move the socket on to
  // CLOSED and CLOSING could not be observed.
  while (socket->getReadyState() == WebSocket::OPEN) {
    socket->poll(10);
    socket->dispatch([](const std::string&) {});
  }
  EXPECT_EQ(socket->getReadyState(), WebSocket::CLOSING);
  socket->send("ignored while closing");
  socket->poll(10);
  EXPECT_EQ(socket->getReadyState(), WebSocket::CLOSED);
  ASSERT_TRUE(engine.WaitForFrames(1, 1000));
  const FakeEngine::Frame close = engine.Frames()[0];
  EXPECT_EQ(close.opcode, 0x8);
  EXPECT_EQ(close.header_size, 6u);
  // The reply is a bare close frame: the peer's code is not echoed.
  EXPECT_EQ(close.payload, "");
  EXPECT_EQ(engine.Frames().size(), 1u);
}

TEST(WebSocketClientTest, AReservedOpcodeClosesTheConnection) {
  FakeEngine engine;
  WebSocket::pointer socket = WebSocket::from_url(UrlOf(engine), "", 1000);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(engine.WaitForOpenClients(1, 1000));
  // The WebSocket protocol reserves opcode 0x3, so the client has no meaning to give this frame.
  engine.SendRaw(FakeEngine::EncodeFrame(0x3, "x"));
  PollUntil(*socket, [&] { return socket->getReadyState() == WebSocket::CLOSED; });
  EXPECT_EQ(socket->getReadyState(), WebSocket::CLOSED);
}

TEST(WebSocketClientTest, AnImpossibleFrameLengthStopsReceiving) {
  struct Case {
    const char* name;
    uint64_t length;
  };
  // The protocol requires the top bit of a 64-bit length to be zero; the second length is valid in
  // form but one byte over the client's own limit.
  for (const Case& c : {Case{"top bit set", uint64_t{1} << 63},
                        Case{"beyond the message limit", WebSocket::kMaxMessageBytes + 1}}) {
    SCOPED_TRACE(c.name);
    FakeEngine engine;
    WebSocket::pointer socket = WebSocket::from_url(UrlOf(engine), "", 1000);
    ASSERT_NE(socket, nullptr);
    ASSERT_TRUE(engine.WaitForOpenClients(1, 1000));
    // 0x81 is a final text frame, and 0x7f is an unmasked length field of 127, which announces an
    // 8-byte length. The loop appends that length with the highest byte first.
    std::string frame = "\x81\x7f";
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(c.length >> shift);
    // A well-formed message follows the bad header; it must not be delivered, since the frame
    // boundaries can no longer be relied on.
    engine.SendRaw(frame + FakeEngine::EncodeFrame(0x1, "[\"after\"]"));
    // Capture has to start before polling, because the error is printed while the frame is
    // handled. The exact comparison also checks that it is printed once.
    testing::internal::CaptureStderr();
    const std::vector<std::string> messages =
        PollUntil(*socket, [&] { return socket->getReadyState() == WebSocket::CLOSED; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Frame has invalid frame length. Closing.\n");
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(socket->getReadyState(), WebSocket::CLOSED);
  }
}

TEST(WebSocketClientTest, ThePeerEndingTheStreamClosesTheSocket) {
  FakeEngine engine;
  WebSocket::pointer socket = WebSocket::from_url(UrlOf(engine), "", 1000);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(engine.WaitForOpenClients(1, 1000));
  engine.DropClients();
  PollUntil(*socket, [&] { return socket->getReadyState() == WebSocket::CLOSED; });
  EXPECT_EQ(socket->getReadyState(), WebSocket::CLOSED);
  // Sending and polling after the close must leave the state at CLOSED.
  socket->send("dropped");
  socket->poll(0);
  EXPECT_EQ(socket->getReadyState(), WebSocket::CLOSED);
}

}  // namespace
