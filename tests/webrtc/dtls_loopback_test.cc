// DTLS sessions over loopback UDP on two kit connections: a client session against a
// server-role session. The clock is the test clock throughout, OpenSSL's retransmission
// timer included (see openssl_test_clock.cc).
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/connection.h"
#include "p2p/udp_port.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"
#include "support/p2p_loopback.h"
#include "webrtc/dtls_session_wrapper.h"
#include "webrtc/dtls_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::Pattern;
using brevanto_test::PumpFor;
using brevanto_test::SessionSpy;

// Both ports and the candidates built below share this pair, so what each connection expects of
// its remote end matches the other port.
constexpr char kUfrag[] = "user";
constexpr char kPassword[] = "tok12345";

cricket::Candidate CandidateAt(const rtc::SocketAddress& address) {
  return cricket::Candidate(0, cricket::UDP_PROTOCOL_NAME, address, 1, kUfrag, kPassword, cricket::LOCAL_PORT_TYPE,
                            0, "test");
}

// Counts the DTLS datagrams that reach a connection and runs a test hook on each, before
// any session on that connection sees it (connect it first).
class DatagramWatch : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit DatagramWatch(cricket::Connection* conn) { conn->SignalReadPacket.connect(this, &DatagramWatch::OnRead); }
  void OnRead(cricket::Connection*, const char* data, size_t size, int64_t) {
    // Other traffic on the connection is neither counted nor passed to the hook, so the arrival
    // times in the resend test are those of handshake datagrams alone.
    if (!DtlsSessionWrapper::IsDtlsPacket(data, size)) return;
    ++dtls_datagrams;
    // Runs synchronously, before the session reads the same datagram; a test can therefore still
    // change what the session will find when it handles it.
    if (hook) hook(data, size);
  }
  int dtls_datagrams = 0;
  std::function<void(const char*, size_t)> hook;
};

class DtlsLoopbackTest : public ::testing::Test {
 protected:
  DtlsLoopbackTest() : factory_(thread_.socketserver()) {
    client_port_ = cricket::UDPPort::Create(&thread_, &factory_, &network_, 0, 0, kUfrag, kPassword);
    server_port_ = cricket::UDPPort::Create(&thread_, &factory_, &network_, 0, 0, kUfrag, kPassword);
    // A fatal gtest assertion cannot be used in a constructor. Returning here leaves the
    // connections null, and SetUp turns that into a failure before the test body runs.
    if (!client_port_ || !server_port_) return;
    client_port_->PrepareAddress();
    server_port_->PrepareAddress();
    // Each connection is aimed at the other port's first candidate, so both ports must have their
    // address before either connection is made.
    client_conn_ = client_port_->CreateConnection(CandidateAt(server_port_->Candidates()[0].address()),
                                                  cricket::PortInterface::ORIGIN_MESSAGE, false);
    server_conn_ = server_port_->CreateConnection(CandidateAt(client_port_->Candidates()[0].address()),
                                                  cricket::PortInterface::ORIGIN_MESSAGE, false);
    // Connected here, ahead of any session, because signal handlers run in the order they were
    // connected.
    server_watch_ = std::make_unique<DatagramWatch>(server_conn_);
  }

  void SetUp() override { ASSERT_TRUE(client_conn_ && server_conn_) << "no loopback UDP sockets"; }

  // Builds both sessions with their spies attached before Initialize. The assertions only leave
  // this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void MakeSessions() {
    client_ = std::make_unique<DtlsSessionWrapper>(client_conn_);
    server_ = std::make_unique<DtlsSessionWrapper>(server_conn_, SSL_SERVER);
    client_spy_ = std::make_unique<SessionSpy>(*client_);
    server_spy_ = std::make_unique<SessionSpy>(*server_);
    ASSERT_TRUE(client_->Initialize());
    ASSERT_TRUE(server_->Initialize());
  }

  bool Pump(const std::function<bool()>& done) { return PumpFor(thread_, done); }
  bool BothOpen() const { return client_spy_->opened > 0 && server_spy_->opened > 0; }

  // Steps the test clock (and OpenSSL's with it) `ms` forward, then lets the loop settle.
  void Advance(int ms) {
    clock_.AdvanceTimeMillis(ms);
    // A reply crosses two sockets and may queue further work, so one pass is not enough; none of
    // the passes waits for time to go by.
    for (int i = 0; i < 6; ++i) thread_.ProcessMessages(0);
  }

  // The order of the members matters, as they are destroyed in reverse: spies, sessions, the
  // watch, ports, factory and thread, with the clock last. The factory's constructor argument also
  // needs the thread to exist already.
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  brevanto_test::SessionEnvironment environment_;
  rtc::BasicPacketSocketFactory factory_;
  brevanto_test::TestNetwork network_;
  std::unique_ptr<cricket::UDPPort> client_port_;
  std::unique_ptr<cricket::UDPPort> server_port_;
  // Plain pointers, since the ports own their connections; they stay null if a port could not be
  // created.
  cricket::Connection* client_conn_ = nullptr;
  cricket::Connection* server_conn_ = nullptr;
  std::unique_ptr<DatagramWatch> server_watch_;
  std::unique_ptr<DtlsSessionWrapper> client_;
  std::unique_ptr<DtlsSessionWrapper> server_;
  std::unique_ptr<SessionSpy> client_spy_;
  std::unique_ptr<SessionSpy> server_spy_;
};

TEST_F(DtlsLoopbackTest, HandshakeWithEachCipherChoice) {
  struct Case {
    bool aes_hardware;
    Json::Value allow_chacha;  // null: absent
    const char* cipher_string;
    const char* suite;
  };
  // With AES hardware the choice is GCM whether the setting is absent or true. Without it ChaCha
  // is used unless the setting is explicitly false, so absent and false must be kept apart.
  const std::vector<Case> cases = {
      {true, Json::Value(), kAesGcmCipherString, "TLS_PSK_WITH_AES_256_GCM_SHA384"},
      {true, Json::Value(true), kAesGcmCipherString, "TLS_PSK_WITH_AES_256_GCM_SHA384"},
      {false, Json::Value(), kChaChaCipherString, "CHACHA20_POLY1305"},
      {false, Json::Value(true), kChaChaCipherString, "CHACHA20_POLY1305"},
      {false, Json::Value(false), kAesGcmCipherString, "TLS_PSK_WITH_AES_256_GCM_SHA384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cipher_string) + " " + c.allow_chacha.toStyledString());
    // Both inputs to the choice are set before the sessions are built, and both ends read the same
    // ones, so they always have a suite in common.
    SetAesHardwareForTesting(c.aes_hardware);
    environment_.SetAllowChaCha(c.allow_chacha);
    EXPECT_EQ(DtlsSessionWrapper::ChooseCipherString(), c.cipher_string);
    ASSERT_NO_FATAL_FAILURE(MakeSessions());
    // The server goes first because a handshake datagram that reaches a session not yet connected
    // is dropped, and the handshake would then wait for a resend.
    ASSERT_TRUE(server_->Connect());
    ASSERT_TRUE(client_->Connect());
    ASSERT_TRUE(Pump([&] { return BothOpen(); }));
    // Looks for part of the name only, as the ChaCha rows give just the cipher and not the full
    // suite name.
    EXPECT_NE(client_->GetCipherName().find(c.suite), std::string::npos) << client_->GetCipherName();
    EXPECT_EQ(server_->GetCipherName(), client_->GetCipherName());

    // A large payload has to arrive as one packet with its bytes unchanged, not merely as the same
    // amount of data.
    const std::string up = Pattern(1400, 'u');
    int error = 0;
    EXPECT_EQ(client_->WriteUnencryptedData(up.data(), up.size(), &error), 1400);
    EXPECT_EQ(server_->WriteUnencryptedData("down", 4, &error), 4);
    ASSERT_TRUE(Pump([&] { return !server_spy_->packets.empty() && !client_spy_->packets.empty(); }));
    EXPECT_EQ(server_spy_->packets[0].bytes, up);
    EXPECT_TRUE(server_spy_->packets[0].decrypted);
    EXPECT_EQ(client_spy_->packets[0].bytes, "down");
    // Ends both sessions before the next case sets up new ones on the same two connections.
    client_->Cleanup();
    server_->Cleanup();
  }
}

TEST_F(DtlsLoopbackTest, DroppedFirstFlightIsResentAfterASecondThenEverDoubling) {
  ASSERT_NO_FATAL_FAILURE(MakeSessions());
  std::vector<int64_t> arrivals;
  // Stamps each datagram with the test clock on arrival, which is what makes exact offsets
  // possible.
  server_watch_->hook = [&](const char*, size_t) { arrivals.push_back(rtc::TimeMillis()); };
  // The server is not listening yet: the client's first flight reaches it and is dropped,
  // and so are the resends.
  const int64_t start = rtc::TimeMillis();
  ASSERT_TRUE(client_->Connect());
  ASSERT_TRUE(Pump([&] { return arrivals.size() == 1; }));
  // Stops one millisecond short of the first resend and then takes the last one, which fixes the
  // timer at exactly 1000 ms.
  Advance(999);
  EXPECT_EQ(arrivals.size(), 1u);
  Advance(1);
  // Brings the total to 7000 ms. The waits of 1, 2 and 4 s add up to resends at 1000, 3000 and
  // 7000; steps of one second are small enough to see each at its due time.
  for (int i = 0; i < 6; ++i) Advance(1000);
  std::vector<int64_t> offsets;
  for (int64_t t : arrivals) offsets.push_back(t - start);
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 1000, 3000, 7000}));

  ASSERT_TRUE(server_->Connect());
  // The next wait is 8 s, so eight steps of one second are just enough for the resend that the
  // listening server can answer.
  for (int i = 0; i < 8 && !BothOpen(); ++i) Advance(1000);
  EXPECT_TRUE(Pump([&] { return BothOpen(); }));
}

TEST_F(DtlsLoopbackTest, DifferentKeyNeverOpensAndClosesBothEnds) {
  ASSERT_NO_FATAL_FAILURE(MakeSessions());
  // The server derives its key as the client's key exchange arrives: make that a different key.
  server_watch_->hook = [](const char* data, size_t size) {
    // In DTLS the record header takes 13 bytes and the handshake header 12, so a datagram over 25
    // bytes holds both and some body. Byte 0 is the record type, 22 for handshake, and byte 13 the
    // handshake type, 16 for the client key exchange.
    const bool client_key_exchange = size > 25 && data[0] == 22 && data[13] == 16;
    // The key is shared by the whole process. The client has already used it to build this
    // message, so from here on only the server picks up the different one.
    if (client_key_exchange) SSLPSKStreamAdapter::SetPSK("another-session-token");
  };
  brevanto_test::LogCapture log;
  ASSERT_TRUE(server_->Connect());
  ASSERT_TRUE(client_->Connect());
  // Records under the wrong key are dropped, as DTLS drops every bad record; the handshake
  // ends when the retransmissions run out (1 s, doubling, at most 60 s apart).
  const int64_t start = rtc::TimeMillis();
  // Waits of 1 to 32 s add up to 63 s and the later ones are 60 s each, so 900 s leaves ample
  // room. The loop ends as soon as both sides have closed.
  for (int second = 0; second < 900 && !(client_spy_->closed > 0 && server_spy_->closed > 0); ++second) Advance(1000);
  EXPECT_GT(client_spy_->closed, 0);
  EXPECT_GT(server_spy_->closed, 0);
  EXPECT_EQ(client_spy_->opened, 0);
  EXPECT_EQ(server_spy_->opened, 0);
  EXPECT_TRUE(client_->IsClosed());
  // Shows that the end came from running out of retransmissions and not from an immediate refusal
  // of the first bad record.
  EXPECT_GT(rtc::TimeMillis() - start, 60000);
  EXPECT_TRUE(log.Contains("DTLSv1_handle_timeout() return -1"));
}

// A client that offers DTLS 1.0 only, on a plain UDP socket.
class Dtls10Client {
 public:
  explicit Dtls10Client(const rtc::SocketAddress& server) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The local port is left at 0, so the system picks a free one; getsockname below reads it back
    // for address().
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(server.port());
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket fixes its peer, so only datagrams from the server are received.
    connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    socklen_t length = sizeof(local);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);

    ctx_ = SSL_CTX_new(DTLS_client_method());
    // OpenSSL can rule out DTLS 1.0 and its ciphers at higher security levels. The client would
    // then fail by itself and the server would never be asked to refuse anything.
    SSL_CTX_set_security_level(ctx_, 0);
    // The same version as minimum and maximum leaves nothing else to negotiate.
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "PSK:@SECLEVEL=0");
    SSL_CTX_set_psk_client_callback(ctx_, [](SSL*, const char*, char* identity, unsigned int, unsigned char* psk,
                                             unsigned int max_psk_len) -> unsigned int {
      std::strcpy(identity, "brevanto");
      // The copy is limited to the buffer OpenSSL offers, and the number of bytes written is
      // returned as the key length.
      const size_t n = std::min<size_t>(std::strlen(brevanto_test::kTestKey), max_psk_len);
      std::memcpy(psk, brevanto_test::kTestKey, n);
      return static_cast<unsigned int>(n);
    });
    ssl_ = SSL_new(ctx_);
    // BIO_NOCLOSE leaves the descriptor with this class, which closes it in the destructor.
    BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
    BIO_ADDR* peer = BIO_ADDR_new();
    BIO_ADDR_rawmake(peer, AF_INET, &remote.sin_addr, sizeof(remote.sin_addr), remote.sin_port);
    // The BIO has to be told that its socket is connected, and to whom. It keeps its own copy of
    // the address, so the one made here is freed straight away.
    BIO_ctrl_set_connected(bio, peer);
    BIO_ADDR_free(peer);
    // One BIO serves for reading and writing, and the SSL object takes it over; SSL_free releases
    // it.
    SSL_set_bio(ssl_, bio, bio);
  }
  ~Dtls10Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    close(fd_);
  }

  // The SSL error of one handshake step (SSL_ERROR_NONE once connected).
  int Step() {
    // The error queue belongs to the thread, and the server session runs on the same one. Clearing
    // it before the call keeps the server's errors out of SSL_get_error; clearing it afterwards
    // keeps this client's errors away from the server.
    ERR_clear_error();
    const int result = SSL_connect(ssl_);
    const int error = SSL_get_error(ssl_, result);
    ERR_clear_error();
    return error;
  }
  rtc::SocketAddress address() const { return rtc::SocketAddress("127.0.0.1", port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

TEST_F(DtlsLoopbackTest, PeerOfferingOnlyDtls10IsRefused) {
  // Comes first because its port, chosen by the system, is needed for the connection that the
  // server session runs on.
  Dtls10Client peer(server_port_->Candidates()[0].address());
  cricket::Connection* conn = server_port_->CreateConnection(CandidateAt(peer.address()),
                                                             cricket::PortInterface::ORIGIN_MESSAGE, false);
  ASSERT_TRUE(conn);
  DtlsSessionWrapper server(conn, SSL_SERVER);
  SessionSpy spy(server);
  ASSERT_TRUE(server.Initialize());
  ASSERT_TRUE(server.Connect());
  brevanto_test::LogCapture log;

  int error = peer.Step();
  // Client and server share this thread, so they take turns. The loop ends when the peer gets
  // something other than a wait for data, when the session closes, or after 200 rounds.
  for (int i = 0; i < 200 && error == SSL_ERROR_WANT_READ && spy.closed == 0; ++i) {
    thread_.ProcessMessages(2);
    error = peer.Step();
  }
  EXPECT_TRUE(Pump([&] { return spy.closed > 0; }));
  EXPECT_EQ(spy.opened, 0);
  EXPECT_TRUE(server.IsClosed());
  EXPECT_TRUE(log.Contains("OpenSSLPSKStreamAdapter::Error(ContinueSSL"));
  // The refusal reaches the peer as an alert, once the server's loop has sent what it queued.
  for (int i = 0; i < 200 && error == SSL_ERROR_WANT_READ; ++i) {
    thread_.ProcessMessages(2);
    error = peer.Step();
  }
  // A fatal protocol error proves that the alert arrived; a peer that was never told would still
  // be at SSL_ERROR_WANT_READ.
  EXPECT_EQ(error, SSL_ERROR_SSL);
}

}  // namespace
}  // namespace brevanto
