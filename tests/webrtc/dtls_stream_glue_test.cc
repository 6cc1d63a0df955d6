// The pieces under a DTLS session: record recognition, the stream BIO and the stream that
// hands a session's datagram to the adapter one record at a time.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/stream.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "webrtc/crypto_stream_wrapper.h"
#include "webrtc/dtls_session_wrapper.h"
#include "webrtc/openssl_psk_stream_adapter.h"
#include "webrtc/dtls_test_support.h"

namespace brevanto {
namespace {

// The head is copied in and the rest stays zero, so size must be at least the number of head
// bytes. Taking int lets the cases write 0xfe without a narrowing error.
std::string Record(std::initializer_list<int> head, size_t size) {
  std::string bytes(size, '\0');
  size_t i = 0;
  for (int b : head) bytes[i++] = static_cast<char>(b);
  return bytes;
}

// The reported length is 13 plus the two length bytes, whatever is really there: 0x0100 gives 13 +
// 256 = 269 for a buffer of 20. It doesn't depend on type or version either, as the second case
// shows. Input shorter than a header gives 0. A caller therefore has to ask both functions and
// compare the length with the bytes at hand.
TEST(DtlsRecordTest, RecognisesRecordsAndTheirLength) {
  struct Case {
    std::string bytes;
    bool is_record;
    size_t length;
  };
  // Offsets 11 and 12 hold the record's length.
  const std::vector<Case> cases = {
      {Record({0x17, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x07}, 20), true, 20},
      {Record({0x17, 0xfe, 0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x07}, 20), false, 20},
      {Record({0x17, 0xfe, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 20), true, 269},
      {Record({0x14, 0xfe, 0xfd}, 13), true, 13},   // content type 20
      {Record({0x3f, 0xfe, 0xfd}, 13), true, 13},   // 63
      {Record({0x40, 0xfe, 0xfd}, 13), false, 13},  // 64
      {Record({0x13, 0xfe, 0xfd}, 13), false, 13},  // 19
      {Record({0x17, 0xfd, 0xfd}, 13), false, 13},
      {Record({0x17, 0xfe, 0xfd}, 12), false, 0},  // too short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DtlsSessionWrapper::IsDtlsPacket(c.bytes.data(), c.bytes.size()), c.is_record) << c.bytes.size();
    EXPECT_EQ(DtlsSessionWrapper::GetDtlsLength(c.bytes.data(), c.bytes.size()), c.length) << c.bytes.size();
  }
}

TEST(DtlsRecordTest, FindsTheClientRandomOfAHelloThatStartsAHandshake) {
  // Record header (13), handshake header (12: type, length, message sequence, fragment offset
  // and length), version (2), then the random.
  const auto hello = [](uint8_t type, uint8_t epoch, uint8_t message, uint8_t fragment_offset, size_t size) {
    // The head is 27 bytes long. Its lengths agree for the full size: 0x54 = 84 bytes of message,
    // 0x60 = 96 with the handshake header, 109 with the record header. Message and fragment length
    // are equal, so at fragment offset 0 the record holds the whole hello.
    std::string bytes = Record({type, 0xfe, 0xfd, 0, epoch, 0, 0, 0, 0, 0, 0, 0x00, 0x60, message, 0, 0, 0x54, 0,
                               0, 0, 0, fragment_offset, 0, 0, 0x54, 0xfe, 0xfd},
                              size);
    for (size_t i = 27; i < size; ++i) bytes[i] = static_cast<char>(i);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool found;
  };
  // The random is 32 bytes at offset 27, so 59 bytes just hold it and 58 do not. The headers
  // announce the same lengths in both, so a cut datagram is judged by the bytes present.
  const std::vector<Case> cases = {
      {"hello", hello(22, 0, 1, 0, 109), true},
      {"random just fits", hello(22, 0, 1, 0, 59), true},
      {"cut inside the random", hello(22, 0, 1, 0, 58), false},
      {"epoch 1", hello(22, 1, 1, 0, 109), false},
      {"later fragment", hello(22, 0, 1, 8, 109), false},
      {"server hello", hello(22, 0, 2, 0, 109), false},
      {"application data", hello(23, 0, 1, 0, 109), false},
  };
  for (const Case& c : cases) {
    const uint8_t* random = DtlsSessionWrapper::ClientHelloRandom(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(random != nullptr, c.found) << c.name;
    if (random) {
      // The result points into the caller's datagram and is no copy, so it is good only as long as
      // those bytes are.
      EXPECT_EQ(random, reinterpret_cast<const uint8_t*>(c.bytes.data()) + 27) << c.name;
    }
  }
}

// A stream whose results are scripted.
class ScriptedStream : public rtc::StreamInterface {
 public:
  rtc::StreamState GetState() const override { return state; }
  rtc::StreamResult Read(std::span<uint8_t> buffer, size_t& read, int&) override {
    last_read_size = buffer.size();
    return Next(buffer.size(), read);
  }
  rtc::StreamResult Write(std::span<const uint8_t> data, size_t& written, int&) override {
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return Next(data.size(), written);
  }
  void Close() override { state = rtc::SS_CLOSED; }

  rtc::StreamState state = rtc::SS_OPEN;
  std::deque<rtc::StreamResult> results;
  std::vector<std::string> writes;
  size_t last_read_size = 0;

 private:
  // Takes one result per call and falls back to success when the script has run out. Success
  // covers the full size; with the other results the count stays untouched.
  rtc::StreamResult Next(size_t size, size_t& count) {
    const rtc::StreamResult r = results.empty() ? rtc::SR_SUCCESS : results.front();
    if (!results.empty()) results.pop_front();
    if (r == rtc::SR_SUCCESS) count = size;
    return r;
  }
};

TEST(StreamBioTest, MapsStreamResultsToBioResults) {
  ScriptedStream stream;
  BIO* bio = BIO_new(BIO_s_stream());
  ASSERT_NE(bio, nullptr);
  BIO_set_data(bio, &stream);
  EXPECT_STREQ(BIO_method_name(bio), "stream");
  EXPECT_EQ(BIO_method_type(bio) & BIO_TYPE_SOURCE_SINK, BIO_TYPE_SOURCE_SINK);

  struct Case {
    rtc::StreamResult result;
    int bio_result;
    bool retry;
  };
  // SSL reads the retry flag to tell "try again later" from a failure: a blocked stream must set
  // it, or a handshake waiting for its next datagram would be taken as broken. End of stream is -1
  // without the flag, the same as an error.
  const std::vector<Case> cases = {
      {rtc::SR_SUCCESS, 5, false},
      {rtc::SR_BLOCK, -1, true},
      {rtc::SR_EOS, -1, false},
      {rtc::SR_ERROR, -1, false},
  };
  char buffer[5] = {};
  for (const Case& c : cases) {
    stream.results = {c.result};
    EXPECT_EQ(BIO_write(bio, "hello", 5), c.bio_result) << c.result;
    EXPECT_EQ(BIO_should_retry(bio) != 0, c.retry) << c.result;
    EXPECT_EQ(BIO_should_write(bio) != 0, c.retry) << c.result;
    // Each call uses up the one scripted result, so the read needs its own. The read and write
    // flags are checked apart, since SSL derives from them which way it is waiting.
    stream.results = {c.result};
    EXPECT_EQ(BIO_read(bio, buffer, 5), c.bio_result) << c.result;
    EXPECT_EQ(BIO_should_retry(bio) != 0, c.retry) << c.result;
    EXPECT_EQ(BIO_should_read(bio) != 0, c.retry) << c.result;
  }
  stream.writes.clear();
  EXPECT_EQ(BIO_puts(bio, "text"), 4);
  EXPECT_EQ(stream.writes, std::vector<std::string>{"text"});

  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_DGRAM_QUERY_MTU, 0, nullptr), 1200);
  // OpenSSL treats a flush without a positive result as a failed handshake step, so this control
  // must not join the zeros below.
  EXPECT_EQ(BIO_flush(bio), 1);
  for (int cmd : {BIO_CTRL_DGRAM_GET_MTU_OVERHEAD, BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT, BIO_CTRL_PENDING,
                  BIO_CTRL_WPENDING, BIO_CTRL_RESET}) {
    EXPECT_EQ(BIO_ctrl(bio, cmd, 0, nullptr), 0) << cmd;
  }
  EXPECT_EQ(BIO_eof(bio), 0);
  stream.Close();
  EXPECT_EQ(BIO_eof(bio), 1);
  BIO_free(bio);
}

// A session with its datagram hand-over open to the test.
class ProbeSession : public DtlsSessionWrapper {
 public:
  ProbeSession() : DtlsSessionWrapper(nullptr) {}
  using DtlsSessionWrapper::HasPendingData;
  using DtlsSessionWrapper::SetPendingData;
};

class ReadEvents : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void On(rtc::StreamInterface*, int events, int) {
    if (events & rtc::SE_READ) ++reads;
  }
  int reads = 0;
};

TEST(CryptoStreamWrapperTest, HandsOutTheDatagramOneRecordPerRead) {
  ProbeSession session;
  CryptoStreamWrapper stream(&session);
  ReadEvents events;
  stream.SignalEvent.connect(&events, &ReadEvents::On);
  uint8_t buffer[100];
  size_t read = 0;
  int error = 0;

  EXPECT_EQ(stream.GetState(), rtc::SS_OPEN);
  // Nothing pending means blocked, not ended: end of stream would tell the reader to give up on a
  // session that merely waits for its next datagram.
  EXPECT_EQ(stream.Read(buffer, read, error), rtc::SR_BLOCK);
  session.SignalReadReady();
  EXPECT_EQ(events.reads, 1);

  // Two records (13 + 7 and 13 + 2 bytes) and three bytes that are no record.
  const std::string datagram = Record({0x17, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x07}, 20) +
                               Record({0x17, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x02}, 15) + "xyz";
  session.SetPendingData(datagram.data(), datagram.size());
  std::vector<std::string> pieces;
  // The 38 bytes come out as 20, 15 and 3. Three reads are enough; the limit of 5 ends the loop
  // should a read consume nothing.
  for (int i = 0; i < 5 && session.HasPendingData(); ++i) {
    ASSERT_EQ(stream.Read(buffer, read, error), rtc::SR_SUCCESS);
    pieces.emplace_back(reinterpret_cast<const char*>(buffer), read);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{datagram.substr(0, 20), datagram.substr(20, 15), "xyz"}));
  EXPECT_EQ(stream.Read(buffer, read, error), rtc::SR_BLOCK);

  // A record longer than what is left of the datagram gives what is there.
  const std::string cut = Record({0x17, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 30);
  session.SetPendingData(cut.data(), cut.size());
  ASSERT_EQ(stream.Read(buffer, read, error), rtc::SR_SUCCESS);
  EXPECT_EQ(read, 30u);

  // A buffer smaller than the record takes what fits.
  session.SetPendingData(datagram.data(), datagram.size());
  ASSERT_EQ(stream.Read(std::span<uint8_t>(buffer, 8), read, error), rtc::SR_SUCCESS);
  EXPECT_EQ(read, 8u);

  stream.Close();
  // Whatever the short read left of the datagram is gone after Close, and an empty stream now
  // answers end of stream where it used to answer blocked.
  EXPECT_FALSE(session.HasPendingData());
  EXPECT_EQ(stream.GetState(), rtc::SS_CLOSED);
  EXPECT_EQ(stream.Read(buffer, read, error), rtc::SR_EOS);
  size_t written = 0;
  EXPECT_EQ(stream.Write(std::span<const uint8_t>(buffer, 3), written, error), rtc::SR_EOS);
  session.SignalReadReady();
  EXPECT_EQ(events.reads, 1);  // a closed stream no longer listens
}

// Datagrams between two ends in memory: what one end writes, the other reads whole.
class DatagramStream : public rtc::StreamInterface {
 public:
  rtc::StreamState GetState() const override { return rtc::SS_OPEN; }
  rtc::StreamResult Read(std::span<uint8_t> buffer, size_t& read, int&) override {
    if (inbox.empty()) return rtc::SR_BLOCK;
    // A buffer smaller than the datagram gets its start, and the rest is lost with the pop, as on
    // a UDP socket.
    read = std::min(buffer.size(), inbox.front().size());
    std::memcpy(buffer.data(), inbox.front().data(), read);
    inbox.pop_front();
    return rtc::SR_SUCCESS;
  }
  rtc::StreamResult Write(std::span<const uint8_t> data, size_t& written, int&) override {
    // No event is raised on the peer, so the test has to signal SE_READ itself. Without a peer the
    // datagram is dropped while the write still succeeds.
    if (peer) peer->inbox.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    written = data.size();
    return rtc::SR_SUCCESS;
  }
  void Close() override {}

  DatagramStream* peer = nullptr;
  std::deque<std::string> inbox;
};

class HandshakeErrors : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void On(SSLHandshakeError error) { errors.push_back(error); }
  std::vector<SSLHandshakeError> errors;
};

// The version range is set on the adapter's context itself: a peer limited to DTLS 1.0 is
// refused even when it offers a suite that both ends know in DTLS 1.0. A peer without a
// suite in common is told apart from other failures.
TEST(OpenSSLPSKStreamAdapterTest, NegotiatesDtls12OnlyWhateverTheSuites) {
  rtc::ScopedFakeClock clock;
  rtc::AutoThread thread;
  SSLPSKStreamAdapter::SetPSK(brevanto_test::kTestKey);
  // CBC with SHA-1 exists in DTLS 1.0 as well as 1.2, so in the second case the version alone
  // stands in the way.
  constexpr char kCbcSuite[] = "PSK-AES256-CBC-SHA";
  struct Case {
    int client_max_version;
    const char* client_suites;
    bool connects;
    std::vector<SSLHandshakeError> errors;
  };
  const std::vector<Case> cases = {
      {DTLS1_2_VERSION, kCbcSuite, true, {}},
      {DTLS1_VERSION, kCbcSuite, false, {SSLHandshakeError::UNKNOWN}},
      {DTLS1_2_VERSION, "PSK-CHACHA20-POLY1305", false, {SSLHandshakeError::INCOMPATIBLE_CIPHERSUITE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.client_max_version) + " " + c.client_suites);
    auto server_stream = std::make_unique<DatagramStream>();
    // Declared before the adapter and so destroyed after it: whatever the server end writes while
    // it is torn down still finds a live peer.
    DatagramStream client_stream;
    server_stream->peer = &client_stream;
    client_stream.peer = server_stream.get();
    DatagramStream* server_end = server_stream.get();
    auto adapter = SSLPSKStreamAdapter::Create(std::move(server_stream));
    adapter->SetMode(SSL_MODE_DTLS);
    adapter->SetRole(SSL_SERVER);
    adapter->SetMaxProtocolVersion(SSL_PROTOCOL_DTLS_12);
    adapter->SetSslCipherString(kCbcSuite);
    HandshakeErrors errors;
    adapter->SignalSSLHandshakeError.connect(&errors, &HandshakeErrors::On);
    ASSERT_EQ(adapter->StartSSL(), 0);

    SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
    // At higher security levels OpenSSL may itself rule out DTLS 1.0 on the client, and the
    // refusal would no longer come from the server.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, DTLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, c.client_max_version);
    SSL_CTX_set_cipher_list(ctx, (std::string(c.client_suites) + ":@SECLEVEL=0").c_str());
    // OpenSSL asks for the identity and key during the handshake. The return value is the key
    // length, where 0 would count as no key; the copy is limited to max_psk_len, the room OpenSSL
    // offers.
    SSL_CTX_set_psk_client_callback(ctx, [](SSL*, const char*, char* identity, unsigned int, unsigned char* psk,
                                            unsigned int max_psk_len) -> unsigned int {
      std::strcpy(identity, OpenSSLPSKStreamAdapter::kPskIdentity);
      const size_t n = std::min<size_t>(std::strlen(brevanto_test::kTestKey), max_psk_len);
      std::memcpy(psk, brevanto_test::kTestKey, n);
      return static_cast<unsigned int>(n);
    });
    SSL* client = SSL_new(ctx);
    BIO* bio = BIO_new(BIO_s_stream());
    BIO_set_data(bio, &client_stream);
    // One BIO serves both directions. SSL_set_bio takes it over, so SSL_free below releases it and
    // the test does not.
    SSL_set_bio(client, bio, bio);

    // Starting as "want read" makes the first round call SSL_connect, which sends the hello. Each
    // round moves the client one step and then lets the server read. The rounds go on after the
    // client has finished or failed, so datagrams still queued reach the server; 20 bounds a
    // handshake that stalls.
    int client_error = SSL_ERROR_WANT_READ;
    for (int round = 0; round < 20; ++round) {
      if (client_error == SSL_ERROR_WANT_READ) {
        // SSL_get_error also looks at the thread's error queue, which the adapter shares here; an
        // entry left by the server side would make a waiting client look failed.
        ERR_clear_error();
        client_error = SSL_get_error(client, SSL_connect(client));
      }
      if (!server_end->inbox.empty()) server_end->SignalEvent(server_end, rtc::SE_READ, 0);
    }
    auto* openssl = static_cast<OpenSSLPSKStreamAdapter*>(adapter.get());
    if (c.connects) {
      EXPECT_EQ(client_error, SSL_ERROR_NONE);
      EXPECT_EQ(openssl->state(), OpenSSLPSKStreamAdapter::SSL_CONNECTED);
      EXPECT_EQ(adapter->GetSslVersion(), SSL_PROTOCOL_DTLS_12);
      int suite = 0;
      EXPECT_TRUE(adapter->GetSslCipherSuite(&suite));
      EXPECT_EQ(SSLPSKStreamAdapter::SslCipherSuiteToName(suite), "TLS_PSK_WITH_AES_256_CBC_SHA");
    } else {
      // SSL_ERROR_SSL shows that the client was actually turned down; a handshake that just
      // stalled would leave SSL_ERROR_WANT_READ.
      EXPECT_EQ(client_error, SSL_ERROR_SSL);
      EXPECT_EQ(openssl->state(), OpenSSLPSKStreamAdapter::SSL_ERROR);
      EXPECT_EQ(adapter->GetSslVersion(), -1);
    }
    // The whole list is compared, so a failure has to be signalled exactly once and a success not
    // at all.
    EXPECT_EQ(errors.errors, c.errors);
    ERR_clear_error();
    SSL_free(client);
    SSL_CTX_free(ctx);
  }
  SSLPSKStreamAdapter::SetPSK("");
}

}  // namespace
}  // namespace brevanto
