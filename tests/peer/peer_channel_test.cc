// What the test peer sends back for the control messages a client sends it, byte for byte,
// written out here rather than taken from the channel's own senders.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/packet.h"
#include "p2p/p2p_constants.h"
#include "peer/peer_channel.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/thread.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/channel_test_support.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"

namespace brevanto_test {
namespace {

using Bytes = std::vector<uint8_t>;
using Sent = brevanto::BrevantoTransportChannel::SentControlMessage;

// A control message as a connection hands it over after decryption.
rtc::scoped_refptr<brevanto::Packet> PeerControlPacket(uint16_t code, const Bytes& payload, bool encrypted = true) {
  rtc::scoped_refptr<brevanto::Packet> packet(new brevanto::Packet(payload.size() + 200));
  packet->SetPayloadLength(payload.size());
  packet->SetFlags(brevanto::Packet::MESSAGING_PACKET);
  packet->SetFlowSequenceNumber(code);
  if (!payload.empty()) std::memcpy(packet->GetPacketPayload(), payload.data(), payload.size());
  packet->SetWasEncrypted(encrypted);
  return packet;
}

class PeerChannelConfirmation : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string password = brevanto::BrevantoTransportChannel::GetPasswordFromToken("peer-test-token");
    port_ = brevanto::BrevantoPort::Create(&thread_, &factory_, MakeNetwork("peer", "127.0.0.1"), 0, 0, "user",
                                           password);
    ASSERT_TRUE(port_);
    port_->PrepareAddress();
    cricket::Candidate client;
    client.set_protocol(cricket::UDP_PROTOCOL_NAME);
    client.set_address(rtc::SocketAddress("127.0.0.1", 9));
    client.set_username("user");
    client.set_password(password);
    connection_ = port_->CreateBrevantoConnection(client, cricket::PortInterface::ORIGIN_THIS_PORT);
    ASSERT_TRUE(connection_);
    peer_.SetControlMessageHook([this](const Sent& message) { sent_.push_back(message); });
  }
  void TearDown() override {
    peer_.SetControlMessageHook(nullptr);
    peer_.Reset();
    connection_.reset();
    port_.reset();
    thread_.ProcessMessages(0);
  }

  // What the peer sent for one received message, after its posted work ran.
  std::vector<Sent> Receive(uint16_t code, const Bytes& payload, bool encrypted = true) {
    sent_.clear();
    peer_.OnControlMessage(connection_.get(), PeerControlPacket(code, payload, encrypted).get());
    thread_.ProcessMessages(10);
    return sent_;
  }

  rtc::AutoThread thread_;
  rtc::BasicPacketSocketFactory factory_{thread_.socketserver()};
  std::shared_ptr<brevanto::BrevantoPort> port_;
  PeerChannel peer_{"peer-test-token"};
  std::shared_ptr<brevanto::BrevantoConnection> connection_;
  std::vector<Sent> sent_;
};

TEST_F(PeerChannelConfirmation, SettingsComeBackWithTheirOwnBytesOnTheArrivingConnection) {
  struct Case {
    uint16_t code;
    Bytes payload;
    uint8_t reply_code;
  };
  const Bytes dns = {'[', '"', '1', '0', '.', '2', '0', '2', '.', '0', '.', '1', '"', ']', '\n'};
  for (const Case& c : std::vector<Case>{
           {17, {0x00, 0x00, 0x3a, 0x98}, 17},  // overflow threshold 15000 kbps
           {18, {0x03}, 18},
           {19, {0x02}, 19},
           {26, {0x01}, 26},
           {27, {0x00}, 27},
           {28, {0x01}, 28},
           {29, {0x01}, 29},
           {30, {0x00}, 30},
           {42, {0x00, 0x01, 0x05, 0xdc}, 42},
           {43, {0x01}, 43},
           {46, {0x01, 0x01, 0x2e, 0x02, 0x03, 0x00, 0x04, 0x00}, 46},
           {47, {0x00, 0x32}, 47},
           {31, dns, 32},
       }) {
    const std::vector<Sent> sent = Receive(c.code, c.payload);
    ASSERT_EQ(sent.size(), 1u) << "code " << c.code;
    EXPECT_EQ(sent[0].code, c.reply_code) << "code " << c.code;
    EXPECT_EQ(sent[0].payload, c.payload) << "code " << c.code;
    EXPECT_EQ(sent[0].connection, connection_.get()) << "code " << c.code;
    EXPECT_FALSE(sent[0].force) << "code " << c.code;
  }
}

TEST_F(PeerChannelConfirmation, ConfirmationsAndReportsGetNoAnswerAndNeitherDoesAnUnencryptedSetting) {
  for (uint16_t code : {11, 13, 15, 20, 23, 24, 32}) {
    EXPECT_TRUE(Receive(code, {0x01, 0x00}).empty()) << "code " << code;
  }
  EXPECT_TRUE(Receive(18, {0x03}, false).empty());
}

TEST_F(PeerChannelConfirmation, ARemovalOfAnUnknownConnectionIsConfirmedWithItsIds) {
  // Remote id 7, local id 0, no port: confirmed with the same two bytes.
  const std::vector<Sent> sent = Receive(14, {0x07, 0x00});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 15);
  EXPECT_EQ(sent[0].payload, (Bytes{0x07, 0x00}));
}

TEST_F(PeerChannelConfirmation, WithheldEchoesLeaveEveryMessageUnansweredUntilLifted) {
  peer_.set_withhold_echoes(true);
  EXPECT_TRUE(Receive(18, {0x03}).empty());
  EXPECT_TRUE(Receive(14, {0x07, 0x00}).empty());
  EXPECT_EQ(peer_.control_messages_withheld(), 2u);
  peer_.set_withhold_echoes(false);
  EXPECT_EQ(Receive(18, {0x03}).size(), 1u);
}

TEST_F(PeerChannelConfirmation, TheClientsAggregationAndCompressionChoicesAreRaisedForWhatThePeerSends) {
  struct Choices : sigslot::has_slots<> {
    std::vector<std::pair<bool, uint16_t>> aggregation;
    std::vector<bool> compression;
    void OnAggregation(bool on, uint16_t max_size) { aggregation.emplace_back(on, max_size); }
    void OnCompression(bool on) { compression.push_back(on); }
  } choices;
  peer_.SignalPacketAggregationEnabled.connect(&choices, &Choices::OnAggregation);
  peer_.SignalPacketHeaderCompressionEnabled.connect(&choices, &Choices::OnCompression);
  Receive(42, {0x00, 0x01, 0x39, 0xd0});  // on, the client's largest aggregate 14800 bytes
  Receive(42, {0x00, 0x00, 0x39, 0xd0});
  Receive(42, {0x00, 0x01});              // no size: not taken
  Receive(42, {0x00, 0x01, 0x39, 0xd0}, false);
  Receive(43, {0x01});
  Receive(43, {0x00});
  Receive(43, {0x01}, false);
  EXPECT_EQ(choices.aggregation, (std::vector<std::pair<bool, uint16_t>>{{true, 14800}, {false, 14800}}));
  EXPECT_EQ(choices.compression, (std::vector<bool>{true, false}));
}

TEST_F(PeerChannelConfirmation, TheClientsPreferredProtocolBecomesThePeersOwn) {
  // The peer's transport mode lives in the process's settings: put back what was there.
  brevanto::settings* store = brevanto::settings::Instance();
  Json::Value saved;
  {
    rtc::CritScope lock(&store->_lock);
    saved = (*store)[brevanto::brevantosettings::CONNECTION_SETTINGS];
  }
  EXPECT_TRUE(peer_.prefer_tcp_connections()) << "TCP first until the client says otherwise";
  struct Case {
    uint8_t udp_preferred;
    bool prefer_tcp;
  };
  for (const Case& c : {Case{1, false}, Case{0, true}, Case{1, false}}) {
    const std::vector<Sent> sent = Receive(28, {c.udp_preferred});
    EXPECT_EQ(peer_.prefer_tcp_connections(), c.prefer_tcp) << "byte " << int(c.udp_preferred);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, Bytes{c.udp_preferred});
  }
  // Sent in the clear, it changes nothing.
  Receive(28, {0x00}, false);
  EXPECT_FALSE(peer_.prefer_tcp_connections());
  rtc::CritScope lock(&store->_lock);
  (*store)[brevanto::brevantosettings::CONNECTION_SETTINGS] = saved;
}

}  // namespace
}  // namespace brevanto_test
