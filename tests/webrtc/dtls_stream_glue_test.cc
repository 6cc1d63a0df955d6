// The pieces under a DTLS session: record recognition, the stream BIO and the stream that
// hands a session's datagram to the adapter one record at a time.
#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/stream.h"
#include "webrtc/crypto_stream_wrapper.h"
#include "webrtc/dtls_session_wrapper.h"
#include "webrtc/openssl_psk_stream_adapter.h"

namespace brevanto {
namespace {

std::string Bytes(std::initializer_list<int> head, size_t size) {
  std::string bytes(size, '\0');
  size_t i = 0;
  for (int b : head) bytes[i++] = static_cast<char>(b);
  return bytes;
}

TEST(DtlsRecordTest, RecognisesRecordsAndTheirLength) {
  struct Case {
    std::string bytes;
    bool is_record;
    size_t length;
  };
  // Offsets 11 and 12 hold the record's length.
  const std::vector<Case> cases = {
      {Bytes({0x17, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x07}, 20), true, 20},
      {Bytes({0x17, 0xfe, 0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x07}, 20), false, 20},
      {Bytes({0x17, 0xfe, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 20), true, 269},
      {Bytes({0x14, 0xfe, 0xfd}, 13), true, 13},   // content type 20
      {Bytes({0x3f, 0xfe, 0xfd}, 13), true, 13},   // 63
      {Bytes({0x40, 0xfe, 0xfd}, 13), false, 13},  // 64
      {Bytes({0x13, 0xfe, 0xfd}, 13), false, 13},  // 19
      {Bytes({0x17, 0xfd, 0xfd}, 13), false, 13},
      {Bytes({0x17, 0xfe, 0xfd}, 12), false, 0},  // too short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DtlsSessionWrapper::IsDtlsPacket(c.bytes.data(), c.bytes.size()), c.is_record) << c.bytes.size();
    EXPECT_EQ(DtlsSessionWrapper::GetDtlsLength(c.bytes.data(), c.bytes.size()), c.length) << c.bytes.size();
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
    stream.results = {c.result};
    EXPECT_EQ(BIO_read(bio, buffer, 5), c.bio_result) << c.result;
    EXPECT_EQ(BIO_should_retry(bio) != 0, c.retry) << c.result;
    EXPECT_EQ(BIO_should_read(bio) != 0, c.retry) << c.result;
  }
  stream.writes.clear();
  EXPECT_EQ(BIO_puts(bio, "text"), 4);
  EXPECT_EQ(stream.writes, std::vector<std::string>{"text"});

  EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_DGRAM_QUERY_MTU, 0, nullptr), 1200);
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
  EXPECT_EQ(stream.Read(buffer, read, error), rtc::SR_BLOCK);
  session.SignalReadReady();
  EXPECT_EQ(events.reads, 1);

  // Two records (13 + 7 and 13 + 2 bytes) and three bytes that are no record.
  const std::string datagram = Bytes({0x17, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x07}, 20) +
                               Bytes({0x17, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x02}, 15) + "xyz";
  session.SetPendingData(datagram.data(), datagram.size());
  std::vector<std::string> pieces;
  for (int i = 0; i < 5 && session.HasPendingData(); ++i) {
    ASSERT_EQ(stream.Read(buffer, read, error), rtc::SR_SUCCESS);
    pieces.emplace_back(reinterpret_cast<const char*>(buffer), read);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{datagram.substr(0, 20), datagram.substr(20, 15), "xyz"}));
  EXPECT_EQ(stream.Read(buffer, read, error), rtc::SR_BLOCK);

  // A record longer than what is left of the datagram gives what is there.
  const std::string cut = Bytes({0x17, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 30);
  session.SetPendingData(cut.data(), cut.size());
  ASSERT_EQ(stream.Read(buffer, read, error), rtc::SR_SUCCESS);
  EXPECT_EQ(read, 30u);

  // A buffer smaller than the record takes what fits.
  session.SetPendingData(datagram.data(), datagram.size());
  ASSERT_EQ(stream.Read(std::span<uint8_t>(buffer, 8), read, error), rtc::SR_SUCCESS);
  EXPECT_EQ(read, 8u);

  stream.Close();
  EXPECT_FALSE(session.HasPendingData());
  EXPECT_EQ(stream.GetState(), rtc::SS_CLOSED);
  EXPECT_EQ(stream.Read(buffer, read, error), rtc::SR_EOS);
  size_t written = 0;
  EXPECT_EQ(stream.Write(std::span<const uint8_t>(buffer, 3), written, error), rtc::SR_EOS);
  session.SignalReadReady();
  EXPECT_EQ(events.reads, 1);  // a closed stream no longer listens
}

}  // namespace
}  // namespace brevanto
