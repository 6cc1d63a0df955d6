// The socket group's encryption on fake sockets: the mode from the adapter type and the
// settings, which packets go through DTLS, the sessions' life and the group's counters.
#include <errno.h>
#include <gtest/gtest.h>

#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "webrtc/cricket_connection_wrapper.h"
#include "webrtc/socket_group_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeConnectionWrapper;
using brevanto_test::GroupConnection;
using brevanto_test::GroupSignals;
using brevanto_test::LogCapture;
using brevanto_test::MakePacket;
using brevanto_test::PacketPtr;
using brevanto_test::PumpFor;

// Each table row needs its own group, since the mode is settled when the group is built; the rows
// therefore set the settings first, build, check and then reset.
class SocketGroupEncryptionTest : public brevanto_test::SocketGroupTest {
 protected:
  void ResetGroup() {
    group_->Destroy(true);
    group_.reset();
    // Emptied so that made[0] is the first socket of the next group and not a deleted one.
    port_.made.clear();
    brevanto_test::Drain(thread_);
  }

  // Replaces "connection_settings" with `section`.
  void SetConnectionSettings(const Json::Value& section) {
    // The store is a single instance shared by the whole process, so the write is made under its
    // lock. Replacing the section as a whole keeps a key of one row from living on in the next.
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[brevanto::brevantosettings::CONNECTION_SETTINGS] = section;
  }

  static Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // EXPECT and not ASSERT, because an ASSERT can only be used in a function returning void.
    // After a parse error the test goes on and fails with the text shown.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
    return value;
  }
};

// Shows the order of precedence: a network-share adapter always encrypts; otherwise, with
// per-connection encryption on, the entry under the adapter's name decides and a missing entry
// means encrypted; only then does "encrypted" count, and it too defaults to encrypted.
TEST_F(SocketGroupEncryptionTest, ModeFromAdapterTypeAndSettings) {
  struct Case {
    rtc::AdapterType type;
    const char* settings;
    CricketConnectionWrapper::EncryptionMode mode;
    const char* log;  // nullptr: neither mode line
  };
  const std::vector<Case> cases = {
      {rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT, R"({"encrypted": false})", CricketConnectionWrapper::ENCRYPTED,
       "Forcing encryption mode 1 by type"},
      {rtc::ADAPTER_TYPE_NETWORKSHARE_HOST,
       R"({"perconn_encryption": true, "perconn_encryption_settings": {"net0": false}})",
       CricketConnectionWrapper::ENCRYPTED, "Forcing encryption mode 1 by type"},
      {rtc::ADAPTER_TYPE_ETHERNET, R"({})", CricketConnectionWrapper::ENCRYPTED, nullptr},
      {rtc::ADAPTER_TYPE_ETHERNET, R"({"encrypted": false})", CricketConnectionWrapper::UNENCRYPTED, nullptr},
      {rtc::ADAPTER_TYPE_WIFI, R"({"encrypted": true})", CricketConnectionWrapper::ENCRYPTED, nullptr},
      {rtc::ADAPTER_TYPE_ETHERNET,
       R"({"encrypted": true, "perconn_encryption": true, "perconn_encryption_settings": {"net0": false}})",
       CricketConnectionWrapper::UNENCRYPTED, "Using per connection encryption, mode = 0"},
      {rtc::ADAPTER_TYPE_ETHERNET,
       R"({"encrypted": false, "perconn_encryption": true, "perconn_encryption_settings": {"other": false}})",
       CricketConnectionWrapper::ENCRYPTED, "Using per connection encryption, mode = 1"},
      {rtc::ADAPTER_TYPE_ETHERNET, R"({"encrypted": false, "perconn_encryption": true})",
       CricketConnectionWrapper::ENCRYPTED, "Using per connection encryption, mode = 1"},
      {rtc::ADAPTER_TYPE_ETHERNET,
       R"({"encrypted": false, "perconn_encryption": false, "perconn_encryption_settings": {"net0": true}})",
       CricketConnectionWrapper::UNENCRYPTED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " type " + std::to_string(c.type));
    SetConnectionSettings(Parse(c.settings));
    // Starts before the group is built, as the mode lines are logged during construction.
    LogCapture log;
    // The name is the key looked up in the per-connection settings, so a row that lists only
    // "other" has no entry for this group.
    MakeGroup(c.type, "net0");
    EXPECT_EQ(group_->GetEncryptionMode(), c.mode);
    EXPECT_EQ(group_->configured_encryption_mode_, c.mode);
    // The peer's mode does not follow the local settings: until something else is known, the peer
    // is taken to encrypt.
    EXPECT_EQ(group_->remote_encryption_mode_, CricketConnectionWrapper::ENCRYPTED);
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    EXPECT_EQ(log.Contains("Forcing encryption mode") || log.Contains("Using per connection encryption"),
              c.log != nullptr);
    ResetGroup();
  }
}

// A packet goes out plain only if the configured mode, the current mode and the peer's mode are
// all plain, it is no in-band message and the adapter is no network share. The unencrypted send
// flag passes over all of this.
TEST_F(SocketGroupEncryptionTest, WhichPacketsGoThroughDtls) {
  struct Case {
    const char* what;
    rtc::AdapterType type;
    bool encrypted_setting;
    int set_mode;  // -1: left as configured
    CricketConnectionWrapper::EncryptionMode remote;
    uint32_t flags;
    bool unencrypted_send;
    bool through_dtls;
  };
  const auto kOff = CricketConnectionWrapper::UNENCRYPTED;
  const auto kOn = CricketConnectionWrapper::ENCRYPTED;
  const std::vector<Case> cases = {
      {"everyone encrypts", rtc::ADAPTER_TYPE_ETHERNET, true, -1, kOn, 0, false, true},
      {"the peer still encrypts", rtc::ADAPTER_TYPE_ETHERNET, false, -1, kOn, 0, false, true},
      {"both ends and the settings say plain", rtc::ADAPTER_TYPE_ETHERNET, false, -1, kOff, 0, false, false},
      {"in-band messages always go through DTLS", rtc::ADAPTER_TYPE_ETHERNET, false, -1, kOff,
       Packet::MESSAGING_PACKET, false, true},
      {"switched away from the configured mode", rtc::ADAPTER_TYPE_ETHERNET, true, 0, kOff, 0, false, true},
      {"network-share adapter", rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT, false, 0, kOff, 0, false, true},
      {"forced out plain (MTU probe)", rtc::ADAPTER_TYPE_ETHERNET, true, -1, kOn, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetConnectionSettings(Parse(c.encrypted_setting ? R"({"encrypted": true})" : R"({"encrypted": false})"));
    MakeGroup(c.type);
    GroupConnection* conn = port_.made[0];
    ASSERT_TRUE(MakeReady(conn));
    // Changes the current mode only. In the row with "encrypted" true and mode 0 the configured
    // mode stays encrypted, and that is enough to keep the packet in DTLS.
    if (c.set_mode >= 0) group_->SetEncryptionMode(static_cast<CricketConnectionWrapper::EncryptionMode>(c.set_mode));
    // Set in every row, since a new group would otherwise hold the peer as encrypting and no row
    // could come out plain for the settings' sake.
    group_->remote_encryption_mode_ = c.remote;

    PacketPtr packet = MakePacket(0, 200, c.flags);
    ASSERT_GT(group_->Send(packet.get(), c.unencrypted_send), 0);
    // The last datagram is the one just sent; the checks and the handshake that made the socket
    // ready come before it.
    const std::string& wire = conn->sent().back();
    const std::string bytes(reinterpret_cast<const char*>(packet->GetPacketData()), packet->GetLength());
    if (c.through_dtls) {
      EXPECT_TRUE(DtlsSessionWrapper::IsDtlsPacket(wire.data(), wire.size()));
      // The peer decrypts only when the thread runs, so the test pumps it until the packet arrives
      // and then compares the bytes with what went in.
      ASSERT_TRUE(PumpFor(thread_, [&] { return !PeerOf(conn).spy->packets.empty(); }));
      EXPECT_EQ(PeerOf(conn).spy->packets.back().bytes, bytes);
    } else {
      EXPECT_EQ(wire, bytes);
    }
    ResetGroup();
  }
}

// The group must not fall back to plain when a packet needs DTLS and there is no session. The
// settings say plain here, so it is the message flag alone that calls for encryption.
TEST_F(SocketGroupEncryptionTest, PacketForDtlsOnASocketWithoutSessionFails) {
  SetConnectionSettings(Parse(R"({"encrypted": false})"));
  cricket::Connection* first =
      port_.CreateConnection(server_port_.Candidates()[0], cricket::PortInterface::ORIGIN_MESSAGE, false);
  // Built with the last argument false, so its socket gets no DTLS session.
  FakeConnectionWrapper group(port_.NewWeakPtr(), first, "net0", rtc::ADAPTER_TYPE_ETHERNET, false);
  PacketPtr packet = MakePacket(0, 100, Packet::MESSAGING_PACKET);
  EXPECT_EQ(group.Send(packet.get(), false), -1);
  EXPECT_EQ(group.GetError(), ENOTCONN);
  group.Destroy(true);
}

// A new group is already in the encrypted mode, so the first call changes nothing and must stay
// silent; only the second reaches the upper half and the log.
TEST_F(SocketGroupEncryptionTest, SettingTheModeTellsTheUpperHalfOnlyOnAChange) {
  MakeGroup();
  LogCapture log;
  group_->SetEncryptionMode(CricketConnectionWrapper::ENCRYPTED);
  EXPECT_EQ(group_->encryption_mode_changes, 0);
  EXPECT_FALSE(log.Contains("Set encryption mode"));
  group_->SetEncryptionMode(CricketConnectionWrapper::UNENCRYPTED);
  EXPECT_EQ(group_->encryption_mode_changes, 1);
  EXPECT_TRUE(log.Contains("Set encryption mode to 0 for "));
  EXPECT_EQ(group_->GetEncryptionMode(), CricketConnectionWrapper::UNENCRYPTED);
}

TEST_F(SocketGroupEncryptionTest, CipherNameAndCounters) {
  FakeConnectionWrapper empty(port_.NewWeakPtr(), nullptr, "net0", rtc::ADAPTER_TYPE_ETHERNET, true);
  EXPECT_EQ(empty.GetEncryptionCipher(), "NONE");

  std::vector<GroupConnection*> conns = ReadyGroup(2);
  EXPECT_NE(group_->GetEncryptionCipher().find("AES_256_GCM"), std::string::npos) << group_->GetEncryptionCipher();
  group_->SetEncryptionMode(CricketConnectionWrapper::UNENCRYPTED);
  EXPECT_EQ(group_->GetEncryptionCipher(), "NONE") << "mode 0 names no cipher, open sessions or not";
  group_->SetEncryptionMode(CricketConnectionWrapper::ENCRYPTED);

  // Four flows are spread over the two sockets, so that both sessions have sent something and the
  // sum below cannot pass by reading one of them alone.
  for (uint16_t flow = 0; flow < 4; ++flow) {
    PacketPtr packet = MakePacket(flow, 500);
    ASSERT_GT(group_->Send(packet.get(), false), 0);
  }
  const uint64_t first_sent = group_->GetDtlsSession(conns[0])->bytes_sent();
  const uint64_t second_sent = group_->GetDtlsSession(conns[1])->bytes_sent();
  EXPECT_GT(first_sent, 0u);
  EXPECT_GT(second_sent, 0u);
  EXPECT_EQ(group_->encrypted_bytes_sent(), first_sent + second_sent);
  EXPECT_GT(group_->encrypted_bytes_recv(), 0u) << "the handshakes' records";
  EXPECT_EQ(group_->encrypted_write_failures(), 0u);

  // A released session no longer counts.
  group_->CloseConnectionSocket(CricketConnectionWrapper::GetConnectionPort(conns[1]), false);
  // An immediate close only queues the socket; its session, and with it its share of the counters,
  // goes at this clean-up.
  group_->CleanupClosingConnections(Now());
  EXPECT_EQ(group_->dtls_session_count(), 1u);
  // Equal to the byte, because nothing has been sent on the first socket since its count was read.
  EXPECT_EQ(group_->encrypted_bytes_sent(), first_sent);
}

// Over DTLS a refused datagram is not a failed send: the session keeps the record, Send reports
// success, and the packet leaves when the socket says it is ready again. Without that flush the
// packet would stay behind unnoticed.
TEST_F(SocketGroupEncryptionTest, ReadyToSendFlushesTheHeldRecord) {
  std::vector<GroupConnection*> conns = ReadyGroup(1);
  GroupConnection* conn = conns[0];
  GroupSignals signals(*group_);
  conn->ScriptSend(-1, EAGAIN);
  PacketPtr packet = MakePacket(0, 300);
  ASSERT_GT(group_->Send(packet.get(), false), 0) << "the session holds the record the socket refused";
  brevanto_test::SessionSpy& spy = *PeerOf(conn).spy;
  brevanto_test::Drain(thread_);
  EXPECT_TRUE(spy.packets.empty());

  // Read beforehand, because the ready signal must also raise the generation, which makes the
  // group drop its cached answers about blocked sockets.
  const uint32_t generation = group_->state_generation_;
  conn->OnReadyToSend();
  EXPECT_EQ(signals.ready_to_send, 1);
  EXPECT_GT(group_->state_generation_, generation);
  ASSERT_TRUE(PumpFor(thread_, [&] { return !spy.packets.empty(); }));
  EXPECT_EQ(spy.packets[0].bytes.size(), packet->GetLength());
}

TEST_F(SocketGroupEncryptionTest, ReprocessedRecordReachesTheUpperHalf) {
  std::vector<GroupConnection*> conns = ReadyGroup(1);
  brevanto_test::PeerEnd& peer = PeerOf(conns[0]);
  // If the record also reached the group in the usual way, it would be decrypted there first, and
  // the second pass would meet a record already seen.
  peer.conn->set_peer(nullptr);  // the record stays with the test
  int error = 0;
  ASSERT_EQ(peer.session->WriteUnencryptedData("from the server", 15, &error), 15);
  const std::string record = peer.conn->sent().back();
  ASSERT_TRUE(DtlsSessionWrapper::IsDtlsPacket(record.data(), record.size()));
  // Whatever arrived while the group was made ready is dropped, so that the one entry below can
  // only come from the reprocessed record.
  group_->received.clear();
  group_->ReprocessEncryptedData(conns[0], record.data(), record.size());
  ASSERT_EQ(group_->received.size(), 1u);
  EXPECT_EQ(group_->received[0].bytes, "from the server");
  EXPECT_TRUE(group_->received[0].decrypted);
  EXPECT_EQ(group_->received[0].conn, conns[0]);
}

TEST_F(SocketGroupEncryptionTest, RestartsReachConnectedSocketsOnly) {
  std::vector<GroupConnection*> conns = ReadyGroup(2);
  // Only the connected flag changes; the socket and its session stay in the group. That is why the
  // log counts 2 sessions while only 1 is restarted.
  conns[1]->set_connected(false);
  LogCapture log;
  group_->RestartAllEncryptionSessions();
  EXPECT_TRUE(log.Contains("Restarting all DTLS sessions, count = 2"));
  EXPECT_EQ(log.Count("Restarting DtlsSessionWrapper"), 1u);
  // A restart begins a new handshake, so the stream is not open right after the call; the skipped
  // session still is.
  EXPECT_NE(group_->GetDtlsSession(conns[0])->GetEncryptedStreamState(), rtc::SS_OPEN);
  EXPECT_EQ(group_->GetDtlsSession(conns[1])->GetEncryptedStreamState(), rtc::SS_OPEN);

  // Cleared so that lines from the restart of all sessions cannot answer for the single restart.
  log.Clear();
  group_->RestartEncryptionForConnection(conns[1]);
  EXPECT_FALSE(log.Contains("Restarting DTLS session for")) << "not connected";

  cricket::Connection* first =
      port_.CreateConnection(server_port_.Candidates()[0], cricket::PortInterface::ORIGIN_MESSAGE, true);
  FakeConnectionWrapper bare(port_.NewWeakPtr(), first, "net0", rtc::ADAPTER_TYPE_ETHERNET, false);
  // A socket without a session is only logged; the call must not follow a null session.
  bare.RestartEncryptionForConnection(first);
  EXPECT_TRUE(log.Contains("Not able to find DTLS session for conn"));
  bare.Destroy(true);
}

}  // namespace
}  // namespace brevanto
