// DTLS sessions on the kit's in-memory connection pair: a client session against a
// server-role session, records on the wire, socket write errors, restarts and logs.
#include "webrtc/dtls_session_wrapper.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/fake_p2p.h"
#include "support/log_capture.h"
#include "support/p2p_loopback.h"
#include "webrtc/dtls_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeConnection;
using brevanto_test::FakePort;
using brevanto_test::Pattern;
using brevanto_test::PumpFor;
using brevanto_test::SessionSpy;

// AES-GCM in DTLS 1.2: 8 bytes of explicit nonce and a 16-byte tag per record.
constexpr size_t kGcmRecordExpansion = 8 + 16;
// Type (1 byte), version (2), epoch (2), sequence number (6) and length (2). With the expansion
// above, 1400 bytes of plaintext make a record of 1437 bytes.
constexpr size_t kRecordHeader = 13;

// A client session and a server-role session on two linked fake connections.
class SessionPair {
 public:
  // Order matters here: each connection is created towards the other port's first candidate, so
  // both ports prepare their addresses before either connection exists. The links follow, then the
  // sessions, and last the spies, which are in place before a test calls Initialize or Connect.
  explicit SessionPair(rtc::Thread* thread)
      : client_port_(thread, &network_), server_port_(thread, &network_) {
    server_port_.set_local_port(40001);
    client_port_.PrepareAddress();
    server_port_.PrepareAddress();
    client_conn_ = static_cast<FakeConnection*>(client_port_.CreateConnection(
        server_port_.Candidates()[0], cricket::PortInterface::ORIGIN_MESSAGE, false));
    server_conn_ = static_cast<FakeConnection*>(server_port_.CreateConnection(
        client_port_.Candidates()[0], cricket::PortInterface::ORIGIN_MESSAGE, false));
    client_conn_->set_peer(server_conn_);
    server_conn_->set_peer(client_conn_);
    client = std::make_unique<DtlsSessionWrapper>(client_conn_);
    server = std::make_unique<DtlsSessionWrapper>(server_conn_, SSL_SERVER);
    client_spy = std::make_unique<SessionSpy>(*client);
    server_spy = std::make_unique<SessionSpy>(*server);
  }

  FakeConnection& client_conn() { return *client_conn_; }
  FakeConnection& server_conn() { return *server_conn_; }

 private:
  brevanto_test::TestNetwork network_;
  FakePort client_port_;
  FakePort server_port_;
  FakeConnection* client_conn_;
  FakeConnection* server_conn_;

 public:
  // Members are destroyed in reverse order: first the spies, then the sessions they watch, and the
  // ports and network last. Declared above the ports, the sessions would outlive the ports that
  // made their connections.
  std::unique_ptr<DtlsSessionWrapper> client;
  std::unique_ptr<DtlsSessionWrapper> server;
  std::unique_ptr<SessionSpy> client_spy;
  std::unique_ptr<SessionSpy> server_spy;
};

class DtlsSessionTest : public ::testing::Test {
 protected:
  DtlsSessionTest() : pair_(std::make_unique<SessionPair>(&thread_)) {}

  bool Pump(const std::function<bool()>& done) { return PumpFor(thread_, done); }

  // The server connects first, so it is already waiting when the client's hello arrives. A failed
  // ASSERT only returns from this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  // It uses up the first opened signal of both sides, so tests that restart afterwards wait for a
  // count above one.
  void Open(SessionPair& pair) {
    ASSERT_TRUE(pair.server->Initialize());
    ASSERT_TRUE(pair.client->Initialize());
    ASSERT_TRUE(pair.server->Connect());
    ASSERT_TRUE(pair.client->Connect());
    ASSERT_TRUE(Pump([&] { return pair.client_spy->opened > 0 && pair.server_spy->opened > 0; }));
    ASSERT_EQ(pair.client->GetEncryptedStreamState(), rtc::SS_OPEN);
    ASSERT_EQ(pair.server->GetEncryptedStreamState(), rtc::SS_OPEN);
  }

  int Write(DtlsSessionWrapper& session, const std::string& bytes, int* error) {
    *error = 0;
    return session.WriteUnencryptedData(bytes.data(), bytes.size(), error);
  }

  // The plaintext size of every record of one datagram.
  static std::vector<size_t> RecordPlaintexts(const std::string& datagram) {
    std::vector<size_t> sizes;
    size_t offset = 0;
    // Walks the datagram by the length in each record header. A packet of 16385 bytes leaves as
    // 16421 + 38 = 16459 bytes: offsets 0 and 16421 give plaintexts of 16384 and 1, and offset
    // 16459 ends the loop.
    while (offset < datagram.size()) {
      const char* at = datagram.data() + offset;
      const size_t length = DtlsSessionWrapper::GetDtlsLength(at, datagram.size() - offset);
      // A length of 0, reported when less than a header is left, would keep the offset in place
      // and loop for ever; a length past the end means a cut record. Either ends the walk with the
      // sizes found so far.
      if (!DtlsSessionWrapper::IsDtlsPacket(at, datagram.size() - offset) || length == 0 ||
          offset + length > datagram.size()) {
        ADD_FAILURE() << "not a record at offset " << offset;
        break;
      }
      EXPECT_EQ(at[0], 23) << "application data";
      sizes.push_back(length - kRecordHeader - kGcmRecordExpansion);
      offset += length;
    }
    return sizes;
  }

  // The order is needed: the clock is faked before the thread exists, and the pair, built last on
  // that thread, is destroyed first while thread and environment are still there.
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  brevanto_test::SessionEnvironment environment_;
  std::unique_ptr<SessionPair> pair_;
};

// The client is initialized but not connected, and the server's connection sends the bytes raw,
// past its session. Each packet breaks at least one rule for a record: 13 bytes or more, a first
// byte of 20 to 63, then FE and a version byte not below FD.
TEST_F(DtlsSessionTest, NonDtlsDataGoesUpUnchanged) {
  ASSERT_TRUE(pair_->client->Initialize());
  const std::vector<std::string> packets = {
      std::string("\x80\x01\x02\x03", 4) + Pattern(40),           // tunnel header
      std::string("\x00\x01\x00\x08", 4) + Pattern(16),           // first byte in STUN's range, not STUN
      std::string("\x17\xfe\xfd", 3) + Pattern(9),                // 12 bytes: too short for a record
      std::string("\x17\xfe\xfc", 3) + Pattern(17),               // version byte below FD
      std::string("\x40\xfe\xfd", 3) + Pattern(17),               // content type 64
      std::string("\x13\xfe\xfd", 3) + Pattern(17),               // content type 19
  };
  for (const std::string& packet : packets) {
    ASSERT_GE(pair_->server_conn().Send(packet.data(), packet.size(), rtc::PacketOptions()), 0);
  }
  ASSERT_TRUE(Pump([&] { return pair_->client_spy->packets.size() == packets.size(); }));
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(pair_->client_spy->packets[i].bytes, packets[i]) << i;
    EXPECT_FALSE(pair_->client_spy->packets[i].decrypted) << i;
  }

  // Without pass-through (data handed back by the layer above) non-DTLS data is dropped.
  brevanto_test::LogCapture log;
  // Called directly with the last argument false, so a packet that went up a moment ago is now
  // refused. Its 4 header bytes and 40 of pattern make the 44 in the log.
  pair_->client->OnReadEncryptedData(packets[0].data(), packets[0].size(), false);
  EXPECT_EQ(pair_->client_spy->packets.size(), packets.size());
  EXPECT_TRUE(log.Contains("Ignoring non DTLS data of 44 bytes"));
}

TEST_F(DtlsSessionTest, PacketsLeaveAsRecordsOfOneDatagram) {
  ASSERT_NO_FATAL_FAILURE(Open(*pair_));
  EXPECT_EQ(pair_->client->GetCipherName(), "TLS_PSK_WITH_AES_256_GCM_SHA384");
  EXPECT_EQ(pair_->server->GetCipherName(), pair_->client->GetCipherName());

  struct Case {
    size_t size;
    std::vector<size_t> records;
  };
  // A record holds at most 16384 bytes of plaintext, so larger packets are split: 60000 = 3 *
  // 16384 + 10848, which is four records and 60148 bytes on the wire, still written as one
  // datagram.
  const std::vector<Case> cases = {
      {1, {1}},
      // Above the 1200 bytes the stream reports for handshake flights: still one record.
      {1400, {1400}},
      {16384, {16384}},
      {16385, {16384, 1}},
      {20000, {16384, 3616}},
      {60000, {16384, 16384, 16384, 10848}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string packet = Pattern(c.size, static_cast<char>('A' + c.size % 26));
    const size_t sent_before = pair_->client_conn().sent().size();
    pair_->server_spy->packets.clear();
    int error = 0;
    EXPECT_EQ(Write(*pair_->client, packet, &error), static_cast<int>(c.size));
    ASSERT_EQ(pair_->client_conn().sent().size(), sent_before + 1) << "one socket write";
    EXPECT_EQ(RecordPlaintexts(pair_->client_conn().sent().back()), c.records);
    EXPECT_EQ(pair_->client->buffered_bytes(), 0u);
    // The server has to join the records again before it signals: with one packet raised per
    // record, the first piece would show up here and fail the size or content check.
    ASSERT_TRUE(Pump([&] { return !pair_->server_spy->packets.empty(); }));
    ASSERT_EQ(pair_->server_spy->packets.size(), 1u) << "one packet upwards";
    EXPECT_TRUE(pair_->server_spy->packets[0].bytes == packet);
    EXPECT_TRUE(pair_->server_spy->packets[0].decrypted);
  }

  // The other way, and an empty packet, which writes nothing.
  int error = 0;
  const size_t sent_before = pair_->server_conn().sent().size();
  EXPECT_EQ(Write(*pair_->server, "", &error), 0);
  EXPECT_EQ(pair_->server_conn().sent().size(), sent_before);
  EXPECT_EQ(Write(*pair_->server, "reply", &error), 5);
  ASSERT_TRUE(Pump([&] { return !pair_->client_spy->packets.empty(); }));
  EXPECT_EQ(pair_->client_spy->packets.back().bytes, "reply");
  EXPECT_GT(pair_->client->bytes_sent(), 60000u);
  EXPECT_GT(pair_->server->bytes_recv(), 60000u);
}

TEST_F(DtlsSessionTest, WouldBlockSocketKeepsOneRecordAndRefusesTheNext) {
  ASSERT_NO_FATAL_FAILURE(Open(*pair_));
  FakeConnection& conn = pair_->client_conn();
  int error = 0;

  // The socket takes nothing, yet the write reports all 5 bytes: the encrypted record is held in
  // the session, and the caller has nothing to send again.
  conn.ScriptSend(-1, EWOULDBLOCK);
  EXPECT_EQ(Write(*pair_->client, "first", &error), 5);
  EXPECT_EQ(error, 0);
  EXPECT_GT(pair_->client->buffered_bytes(), 0u);

  // Blocked a second time, the session still holds its record and takes no other packet. It
  // answers EAGAIN and keeps nothing of this one, which is why the server gets only "first" and
  // "third".
  conn.ScriptSend(-1, EWOULDBLOCK);
  EXPECT_EQ(Write(*pair_->client, "second", &error), -1);
  EXPECT_EQ(error, EAGAIN);

  // The socket takes data again: the held record goes first.
  pair_->client->SendBufferedEncryptedData();
  EXPECT_EQ(pair_->client->buffered_bytes(), 0u);
  EXPECT_EQ(Write(*pair_->client, "third", &error), 5);
  ASSERT_TRUE(Pump([&] { return pair_->server_spy->packets.size() == 2; }));
  EXPECT_EQ(pair_->server_spy->packets[0].bytes, "first");
  EXPECT_EQ(pair_->server_spy->packets[1].bytes, "third");
  EXPECT_EQ(pair_->client->failed_writes(), 0u);
}

TEST_F(DtlsSessionTest, SocketWriteErrors) {
  struct Case {
    int socket_error;
    int result;
    int error;
    rtc::StreamState state_after;
    const char* log;
  };
  // The log texts carry Linux errno numbers: 90 is EMSGSIZE, 101 ENETUNREACH and 32 EPIPE. The
  // caller gets the socket's own error except for EPIPE, which comes back as ENOTCONN.
  const std::vector<Case> cases = {
      // Too large for the path: refused, the session stays up.
      {EMSGSIZE, -1, EMSGSIZE, rtc::SS_OPEN, "Failed to write from encrypted stream, error = 90, failed writes = 1"},
      // A hard error ends the encrypted stream; the socket group restarts it.
      {ENETUNREACH, -1, ENETUNREACH, rtc::SS_CLOSED, "Failed to write from encrypted stream, error = 101"},
      {EPIPE, -1, ENOTCONN, rtc::SS_CLOSED, "Failed to write from encrypted stream, error = 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket_error);
    // Each case gets a new pair, as two of the three errors leave the stream closed and the check
    // below expects a failure count of exactly 1.
    SessionPair pair(&thread_);
    ASSERT_NO_FATAL_FAILURE(Open(pair));
    brevanto_test::LogCapture log;
    pair.client_conn().ScriptSend(-1, c.socket_error);
    int error = 0;
    EXPECT_EQ(Write(*pair.client, Pattern(1400), &error), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(pair.client->failed_writes(), 1u);
    EXPECT_EQ(pair.client->GetEncryptedStreamState(), c.state_after);
    EXPECT_TRUE(log.Contains(c.log));
    if (c.state_after == rtc::SS_OPEN) {
      EXPECT_EQ(Write(*pair.client, "later", &error), 5);
      EXPECT_TRUE(log.Contains("Successful write from encrypted stream after errors, last_error = 90"));
    }
  }
}

TEST_F(DtlsSessionTest, EmptyKeyRefusesToStart) {
  // SetPSK is static, so it also reaches the pair that the fixture has already built. Initialize
  // still succeeds; the refusal comes from Connect.
  SSLPSKStreamAdapter::SetPSK("");
  ASSERT_TRUE(pair_->server->Initialize());
  brevanto_test::LogCapture log;
  EXPECT_FALSE(pair_->server->Connect());
  EXPECT_TRUE(log.Contains("No PSK set, not able to start encryption session"));
  EXPECT_EQ(pair_->server->GetEncryptedStreamState(), rtc::SS_CLOSED);
  // Nothing leaves in the clear.
  int error = 0;
  EXPECT_EQ(Write(*pair_->server, "data", &error), -1);
  EXPECT_EQ(error, ENOTCONN);
  EXPECT_TRUE(pair_->server_conn().sent().empty());

  // Nor does a record that arrives go up as it came.
  SSLPSKStreamAdapter::SetPSK(brevanto_test::kTestKey);
  ASSERT_TRUE(pair_->client->Initialize());
  ASSERT_TRUE(pair_->client->Connect());
  // The received byte count proves that the client's hello reached the server's socket. Without
  // it, the empty packet list below could just mean that nothing had arrived yet.
  ASSERT_TRUE(Pump([&] { return pair_->server_conn().stats().recv_total_bytes > 0; }));
  brevanto_test::Drain(thread_);
  EXPECT_TRUE(pair_->server_spy->packets.empty());

  // Once the key is there a restart starts the session; the client's hello, dropped, is
  // sent again after a second.
  pair_->server->Restart();
  clock_.AdvanceTimeMillis(1000);
  EXPECT_TRUE(Pump([&] { return pair_->client_spy->opened > 0 && pair_->server_spy->opened > 0; }));
}

TEST_F(DtlsSessionTest, SessionClosedByACloseEventRestartsAndOpens) {
  // No suite in common: the server's list is AES-GCM only, the client's ChaCha20 only.
  ASSERT_TRUE(pair_->server->Initialize());
  // Switched between the two Initialize calls, because that is where a session picks its suites.
  // Moved above the server's call, it would give both sides the same list and the handshake would
  // succeed.
  SetAesHardwareForTesting(false);
  ASSERT_TRUE(pair_->client->Initialize());
  ASSERT_TRUE(pair_->server->Connect());
  ASSERT_TRUE(pair_->client->Connect());
  ASSERT_TRUE(Pump([&] { return pair_->client_spy->closed > 0 && pair_->server_spy->closed > 0; }));
  EXPECT_TRUE(pair_->client->IsClosed());
  EXPECT_TRUE(pair_->server->IsClosed());
  EXPECT_EQ(pair_->client_spy->opened, 0);
  int error = 0;
  EXPECT_EQ(Write(*pair_->client, "data", &error), -1);
  EXPECT_EQ(error, ENOTCONN);

  // Set back before the restarts: opening needs a suite in common, so the client has to choose its
  // list anew when it restarts.
  SetAesHardwareForTesting(true);
  pair_->server->Restart();
  pair_->client->Restart();
  EXPECT_FALSE(pair_->client->IsClosed());
  ASSERT_TRUE(Pump([&] { return pair_->client_spy->opened > 0 && pair_->server_spy->opened > 0; }));
  EXPECT_EQ(Write(*pair_->client, "after restart", &error), 13);
  ASSERT_TRUE(Pump([&] { return !pair_->server_spy->packets.empty(); }));
  EXPECT_EQ(pair_->server_spy->packets.back().bytes, "after restart");

  // After Cleanup the session has no socket and stays closed.
  pair_->client->Cleanup();
  brevanto_test::LogCapture log;
  pair_->client->Restart();
  EXPECT_TRUE(pair_->client->IsClosed());
  EXPECT_TRUE(log.Contains("Ignoring DTLS Connect call, already closed"));
  EXPECT_EQ(pair_->client->registered_conn(), nullptr);
}

TEST_F(DtlsSessionTest, PeerThatStartsAfreshClosesTheStreamAndARestartReopens) {
  ASSERT_NO_FATAL_FAILURE(Open(*pair_));
  brevanto_test::LogCapture log;
  // The server's old session says goodbye (close_notify) before its new one waits.
  pair_->server->Restart();
  ASSERT_TRUE(Pump([&] { return pair_->client_spy->closed > 0; }));
  EXPECT_TRUE(log.Contains("Unable to read from closed DTLS stream"));
  EXPECT_EQ(pair_->client->GetEncryptedStreamState(), rtc::SS_CLOSED);
  // A goodbye from the peer closes the encrypted stream but not the session: IsClosed stays false,
  // unlike after the failed handshake in the test above.
  EXPECT_FALSE(pair_->client->IsClosed());

  pair_->client->Restart();
  ASSERT_TRUE(Pump([&] { return pair_->client_spy->opened > 1 && pair_->server_spy->opened > 1; }));
  int error = 0;
  EXPECT_EQ(Write(*pair_->server, "again", &error), 5);
  ASSERT_TRUE(Pump([&] { return !pair_->client_spy->packets.empty(); }));
  EXPECT_EQ(pair_->client_spy->packets.back().bytes, "again");
}

// The client starts a new session while the server keeps its own: the server takes the new
// hello on a fresh adapter and keeps the socket, whether the client's goodbye (close_notify)
// arrived first or was lost on the way.
TEST_F(DtlsSessionTest, ServerTakesTheNewHandshakeOfAClientThatStartsOver) {
  for (const bool goodbye_lost : {false, true}) {
    SCOPED_TRACE(goodbye_lost ? "goodbye lost" : "goodbye arrived");
    auto pair = std::make_unique<SessionPair>(&thread_);
    ASSERT_NO_FATAL_FAILURE(Open(*pair));
    brevanto_test::LogCapture log;
    // Unlinked before Restart, so that the goodbye is lost on the way; the server's own sending
    // side stays linked.
    if (goodbye_lost) pair->client_conn().set_peer(nullptr);
    pair->client->Restart();
    if (goodbye_lost) {
      // The new hello went the same way; it is resent after a second.
      pair->client_conn().set_peer(&pair->server_conn());
      clock_.AdvanceTimeMillis(1000);
    }
    ASSERT_TRUE(Pump([&] { return pair->client_spy->opened > 1 && pair->server_spy->opened > 1; }));
    EXPECT_EQ(pair->server_spy->closed, 0) << "the server keeps the socket";
    EXPECT_FALSE(pair->server->IsClosed());
    // Only a goodbye that arrives closes the server's old stream and leaves this line. When it is
    // lost, the new hello meets a stream that is still open.
    EXPECT_EQ(log.Contains("Unable to read from closed DTLS stream"), !goodbye_lost);
    EXPECT_EQ(log.Contains("New DTLS handshake from the peer"), true);

    int error = 0;
    EXPECT_EQ(Write(*pair->client, "to server", &error), 9);
    EXPECT_EQ(Write(*pair->server, "to client", &error), 9);
    ASSERT_TRUE(Pump([&] { return !pair->server_spy->packets.empty() && !pair->client_spy->packets.empty(); }));
    EXPECT_EQ(pair->server_spy->packets.back().bytes, "to server");
    EXPECT_EQ(pair->client_spy->packets.back().bytes, "to client");
  }
}

// A late copy of the hello that began the current session changes nothing.
TEST_F(DtlsSessionTest, ResentHelloOfTheCurrentHandshakeKeepsTheServerSession) {
  ASSERT_NO_FATAL_FAILURE(Open(*pair_));
  ASSERT_FALSE(pair_->client_conn().sent().empty());
  // The first datagram a client sends is its hello. The check on its random makes sure of that, as
  // some other datagram would let the test pass without proving a thing.
  const std::string hello = pair_->client_conn().sent().front();
  ASSERT_NE(DtlsSessionWrapper::ClientHelloRandom(hello.data(), hello.size()), nullptr);

  brevanto_test::LogCapture log;
  // Handed straight to the session. The copy carries the random that the current session began
  // with, while a client that starts over sends a new one.
  pair_->server->OnReadEncryptedData(hello.data(), hello.size(), false);
  brevanto_test::Drain(thread_);
  EXPECT_FALSE(log.Contains("New DTLS handshake from the peer"));
  EXPECT_EQ(pair_->server->GetEncryptedStreamState(), rtc::SS_OPEN);
  EXPECT_EQ(pair_->server_spy->opened, 1);
  int error = 0;
  EXPECT_EQ(Write(*pair_->client, "still open", &error), 10);
  ASSERT_TRUE(Pump([&] { return !pair_->server_spy->packets.empty(); }));
  EXPECT_EQ(pair_->server_spy->packets.back().bytes, "still open");
}

TEST_F(DtlsSessionTest, ConnectTwiceAndWithoutInitialize) {
  brevanto_test::LogCapture log;
  EXPECT_FALSE(pair_->client->Connect());
  EXPECT_TRUE(log.Contains("Not able to connect dtls_ is NULL"));
  ASSERT_TRUE(pair_->client->Initialize());
  EXPECT_TRUE(pair_->client->Connect());
  EXPECT_TRUE(pair_->client->started());
  EXPECT_FALSE(pair_->client->Connect());
  EXPECT_TRUE(log.Contains("Ignoring DTLS Connect call, already started"));
  // The server was never initialized and the thread is not pumped, so the hello gets no answer and
  // the stream stays at opening.
  EXPECT_EQ(pair_->client->GetEncryptedStreamState(), rtc::SS_OPENING);
}

TEST_F(DtlsSessionTest, VerboseLogOfAWholeSessionHoldsNoPartOfTheKey) {
  // Created before Open and read after both Cleanup calls, so the handshake, a restart and the
  // teardown are all covered by the search.
  brevanto_test::LogCapture log(rtc::LS_VERBOSE);
  ASSERT_NO_FATAL_FAILURE(Open(*pair_));
  int error = 0;
  EXPECT_EQ(Write(*pair_->client, Pattern(1400), &error), 1400);
  pair_->server->Restart();
  pair_->client->Restart();
  ASSERT_TRUE(Pump([&] { return pair_->client_spy->opened > 1 && pair_->server_spy->opened > 1; }));
  pair_->client->Cleanup();
  pair_->server->Cleanup();

  const std::string text = log.Text();
  ASSERT_FALSE(text.empty());
  const std::string key = brevanto_test::kTestKey;
  // Searches for each run of four bytes, so a partly logged key is found too; a key of 8 bytes
  // would give the runs at 0 to 4. Adding 4 on the left keeps the unsigned arithmetic from
  // wrapping for a key shorter than that.
  for (size_t i = 0; i + 4 <= key.size(); ++i) {
    EXPECT_EQ(text.find(key.substr(i, 4)), std::string::npos) << "key bytes " << i << ".." << i + 3 << " logged";
  }
}

}  // namespace
}  // namespace brevanto
