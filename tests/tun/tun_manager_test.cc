#include "tun/tun_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "app/hostbridge/host_bridge.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "foundation/tun_offload.h"
#include "net/base/packet_deque.h"
#include "packetfiltering/payload_builders.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/settings.h"
#include "settings/stat_keys.h"
#include "support/log_capture.h"
#include "support/pool_pressure.h"
#include "support/temp_dir.h"
#include "tun/tun_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::UdpWithVerdict;
using packetfiltering::AppBlocker;

// Counts the blocked-reads checks the engine thread runs.
class CountingTunManager : public TunManager {
 public:
  void OnMessage(rtc::Message* msg) override {
    if (msg->message_id == MSG_CHECK_PACKETS_AVAILABLE) ++checks;
    TunManager::OnMessage(msg);
  }
  int checks = 0;
};

class TunManagerTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  void SetUp() override {
    settings::Instance(dir_.File("settings.txt"));
    AppBlocker::Instance = &classifier_;
    proxyproto::ProxyController::SetInstanceForTesting(proxy_);
    tun_ = std::make_shared<CountingTunManager>();
    tun_->Initialize(&main_);
    setBridgeTunManager(tun_);
    tun_->SignalNewPriorityFlow.connect(this, &TunManagerTest::OnPriorityFlow);
    ASSERT_EQ(tun_->AttachToTun(), 0);
  }
  void TearDown() override {
    tun_->Close(false);
    setBridgeTunManager(nullptr);
    tun_.reset();
    proxyproto::ProxyController::SetInstanceForTesting(nullptr);
    AppBlocker::Instance = nullptr;
    settings::Deinit();
  }
  void OnPriorityFlow(uint64_t flow, bool user, const std::string& reason) {
    ++priority_signals_;
    last_priority_ = {flow, user, reason};
  }
  void Feed(const Bytes& packet) { handlePacketFromTun(packet.data(), packet.size()); }
  // One ReadPackets call; the payload bytes of the packets it gave.
  std::vector<Bytes> Read(bool* result = nullptr, uint64_t maxPackets = 64) {
    PacketDeque batch;
    bool more = false;
    const bool ok = tun_->ReadPackets(batch, more, 1 << 20, maxPackets, false);
    if (result) *result = ok;
    std::vector<Bytes> out;
    for (size_t i = 0; i < batch.size(); ++i) {
      const uint8_t* payload = batch[i]->GetPacketPayload();
      out.emplace_back(payload, payload + batch[i]->GetPayloadLength());
    }
    return out;
  }
  void Advance(int ms) {
    for (int i = 0; i < ms; ++i) {
      clock_.AdvanceTimeMillis(1);
      main_.ProcessMessages(0);
    }
  }

  brevanto_test::TempDir dir_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  brevanto_test::StubClassifier classifier_;
  std::shared_ptr<brevanto_test::FakeProxy> proxy_ = std::make_shared<brevanto_test::FakeProxy>();
  brevanto_test::BridgeRecorder bridge_;
  std::shared_ptr<CountingTunManager> tun_;
  int priority_signals_ = 0;
  std::tuple<uint64_t, bool, std::string> last_priority_;
};

TEST_F(TunManagerTest, PacketsFromTheFlowAreReadInOrderAndCounted) {
  const Bytes a = UdpWithVerdict(4000, 5000, 0);
  const Bytes b = UdpWithVerdict(4000, 5000, 7);
  Feed(a);
  Feed(b);
  bool ok = false;
  EXPECT_EQ(Read(&ok), (std::vector<Bytes>{a, b}));
  EXPECT_TRUE(ok);
  Json::Value stats;
  tun_->GetStatsJson(stats);
  const StatKeys keys;
  EXPECT_EQ(stats[keys.tun][keys.packets_in].asUInt64(), 2u);
  EXPECT_EQ(stats[keys.tun][keys.bytes_in].asUInt64(), a.size() + b.size());
  EXPECT_EQ(stats[keys.tun][keys.read_queue].asUInt64(), 0u);
}

TEST_F(TunManagerTest, BridgeRefusesBadLengthsAndAnswersBlockedWhenClosed) {
  const Bytes packet = UdpWithVerdict(4000, 5000, 0);
  EXPECT_FALSE(handlePacketFromTun(packet.data(), 0));
  EXPECT_FALSE(handlePacketFromTun(packet.data(), Packet::MAX_PAYLOAD_LENGTH + 1));
  EXPECT_FALSE(handlePacketFromTun(packet.data(), packet.size()));
  EXPECT_FALSE(handleTunReadsBlocked());
  tun_->Close(false);
  EXPECT_TRUE(handlePacketFromTun(packet.data(), packet.size()));
  EXPECT_TRUE(handleTunReadsBlocked());
  brevanto_test::LogCapture log;
  bool more = true;
  PacketDeque batch;
  EXPECT_FALSE(tun_->ReadPackets(batch, more, 1 << 20, 64, false));
  EXPECT_FALSE(more);
  EXPECT_TRUE(log.Contains("tun-common: can't read when closed"));
}

// Counts the manager's read events.
struct ReadEventCounter : public sigslot::has_slots<> {
  void OnReadEvent() { ++events; }
  std::atomic<int> events{0};
};

// A batch the flow read goes to the manager in one call: queued in order and counted, a
// packet of a length no pooled packet takes left out, and one read event for the lot.
TEST_F(TunManagerTest, ABatchFromTheFlowIsQueuedInOrderWithOneReadEvent) {
  ReadEventCounter counter;
  tun_->SignalTunReadEvent.connect(&counter, &ReadEventCounter::OnReadEvent);
  const std::vector<Bytes> packets = {UdpWithVerdict(4000, 5000, 0, 20), UdpWithVerdict(4000, 5000, 0, 1400),
                                      UdpWithVerdict(4000, 5000, 0, 64), UdpWithVerdict(4000, 5000, 0, 700)};
  std::vector<foundation::FlowPacket> batch;
  for (size_t i = 0; i < packets.size(); ++i) {
    batch.push_back({packets[i].data(), packets[i].size()});
    if (i == 1) batch.push_back({packets[i].data(), 0});
  }
  EXPECT_FALSE(handlePacketsFromTun(batch));
  EXPECT_EQ(counter.events.load(), 1);
  EXPECT_EQ(Read(), packets);
  Json::Value stats;
  tun_->GetStatsJson(stats);
  const StatKeys keys;
  EXPECT_EQ(stats[keys.tun][keys.packets_in].asUInt64(), packets.size());
  tun_->SignalTunReadEvent.disconnect(&counter);
}

// The pool runs out in the middle of a batch: the packets around the one it could not give
// are queued in order, that one is dropped with the error line, and reads pause.
TEST_F(TunManagerTest, APacketThePoolCannotGiveInABatchIsDroppedAloneAndReadsPause) {
  PacketManager.Init(true, PacketPool::SMALL);
  brevanto_test::PoolPressure taken(PacketManager, 64 + PacketPool::PACKET_HEADROOM,
                                    brevanto_test::PoolPressure::Until::kRefused);
  ASSERT_GT(taken.held(), 0u);
  // One small packet left.
  taken.ReleaseOne();
  const Bytes first = UdpWithVerdict(4000, 5000, 0, 64);
  const Bytes refused = UdpWithVerdict(4000, 5000, 0, 80);
  const Bytes large = UdpWithVerdict(4000, 5000, 0, 1400);
  const std::vector<foundation::FlowPacket> batch = {
      {first.data(), first.size()}, {refused.data(), refused.size()}, {large.data(), large.size()}};
  {
    brevanto_test::LogCapture log;
    EXPECT_TRUE(handlePacketsFromTun(batch));
    EXPECT_EQ(log.Count("Failed to get a packet object for packet of " + std::to_string(refused.size())), 1u)
        << log.Text();
  }
  EXPECT_EQ(Read(), (std::vector<Bytes>{first, large}));
  taken.Release();
  PacketManager.Init(false, PacketPool::DEFAULT);
}

// A piece of a fragmented datagram the pool cannot give takes the datagram's other pieces in
// the batch with it, those before it and those after; another datagram's pieces stay. Alone
// they would only fill the far end's reassembly memory.
TEST_F(TunManagerTest, APieceOfADatagramThePoolCannotGiveTakesTheOtherPiecesWithIt) {
  PacketManager.Init(true, PacketPool::SMALL);
  brevanto_test::PoolPressure taken(PacketManager, 64 + PacketPool::PACKET_HEADROOM,
                                    brevanto_test::PoolPressure::Until::kRefused);
  ASSERT_GT(taken.held(), 0u) << "the small class is taken; the medium one is free";
  const auto piece = [](uint16_t id, uint16_t flags_fragment, size_t bytes) {
    brevanto_test::IPv4Options options;
    options.id = id;
    options.flags_fragment = flags_fragment;
    return brevanto_test::IPv4(17, Bytes(bytes, 0xAB), options);
  };
  const Bytes head = piece(7, 0x2000, 1000);
  const Bytes middle = piece(7, 0x2000 | 125, 120);
  const Bytes tail = piece(7, 140, 1000);
  const Bytes other_head = piece(8, 0x2000, 1000);
  const Bytes other_tail = piece(8, 125, 1000);
  const std::vector<foundation::FlowPacket> batch = {{head.data(), head.size()},
                                                     {middle.data(), middle.size()},
                                                     {other_head.data(), other_head.size()},
                                                     {tail.data(), tail.size()},
                                                     {other_tail.data(), other_tail.size()}};
  EXPECT_TRUE(handlePacketsFromTun(batch));
  EXPECT_EQ(Read(), (std::vector<Bytes>{other_head, other_tail}));
  taken.Release();
  PacketManager.Init(false, PacketPool::DEFAULT);
}

TEST_F(TunManagerTest, PriorityVerdictMarksTheFlowAndSignalsOnce) {
  Feed(UdpWithVerdict(4000, 5000, 6));
  EXPECT_EQ(Read().size(), 1u);
  EXPECT_EQ(priority_signals_, 1);
  // Later packets of the flow come out of the queue already marked priority.
  Feed(UdpWithVerdict(4000, 5000, 6));
  Feed(UdpWithVerdict(4000, 5000, 6));
  EXPECT_EQ(Read().size(), 2u);
  EXPECT_EQ(priority_signals_, 1);
  EXPECT_TRUE(std::get<1>(last_priority_));
  EXPECT_EQ(std::get<2>(last_priority_), "user rule");
}

// Each row: the verdicts of one flow's batch, what the proxy answers, which packets stay in
// the batch and how many packets go back to the user.
struct VerdictCase {
  const char* name;
  std::vector<uint8_t> verdicts;
  proxyproto::ProxyMode mode;
  int proxyAnswer;
  std::vector<size_t> kept;
  size_t writtenBack;
};

TEST_F(TunManagerTest, VerdictsActOnTheirPacketAndKeepTheRestOfTheBatch) {
  const std::vector<VerdictCase> cases = {
      {"through the tunnel", {0, 7, 0}, proxyproto::PROXY_SELECTED, 0, {0, 1, 2}, 0},
      {"ended connection (UDP: ICMP only)", {0, 3, 0}, proxyproto::PROXY_SELECTED, 0, {0, 2}, 1},
      {"blocked application", {1, 0}, proxyproto::PROXY_SELECTED, 0, {1}, 1},
      {"taken by the proxy", {0, 2, 0}, proxyproto::PROXY_SELECTED, 0, {0, 2}, 0},
      {"proxy verdict without a proxy", {0, 2, 0}, proxyproto::PROXY_OFF, 0, {0, 2}, 0},
  };
  uint16_t port = 6000;
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->mode = c.mode;
    proxy_->answer = c.proxyAnswer;
    const size_t written_before = bridge_.Written().size();
    std::vector<Bytes> fed;
    ++port;
    for (uint8_t verdict : c.verdicts) {
      fed.push_back(UdpWithVerdict(4000, port, verdict, 40 + fed.size()));
      Feed(fed.back());
    }
    std::vector<Bytes> expected;
    for (size_t index : c.kept) expected.push_back(fed[index]);
    bool ok = false;
    EXPECT_EQ(Read(&ok), expected);
    EXPECT_EQ(ok, !expected.empty());
    EXPECT_EQ(bridge_.WaitForWritten(written_before + c.writtenBack).size(), written_before + c.writtenBack);
  }
}

TEST_F(TunManagerTest, EndedTcpConnectionGetsUnreachableAndReset) {
  Bytes payload(20, 0);
  payload[0] = packetfiltering::VERDICT_END_CONNECTION;
  Feed(brevanto_test::IPv4(6, brevanto_test::Tcp(4000, 443, 1000, 0, 0x18, payload)));
  bool ok = true;
  EXPECT_TRUE(Read(&ok).empty());
  EXPECT_FALSE(ok);
  const std::vector<Bytes> written = bridge_.WaitForWritten(2);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0][9], 1) << "ICMP first";
  EXPECT_EQ(written[1][9], 6) << "then the TCP reset";
  EXPECT_TRUE(written[1][20 + 13] & 0x04);
}

TEST_F(TunManagerTest, DnsVerdictsAreAnsweredLocally) {
  for (uint8_t verdict : {packetfiltering::VERDICT_DNS_NAME_ERROR, packetfiltering::VERDICT_DNS_EMPTY_ANSWER}) {
    SCOPED_TRACE(static_cast<int>(verdict));
    const size_t before = bridge_.Written().size();
    Bytes query = brevanto_test::Concat(
        {brevanto_test::DnsHeader(brevanto_test::kDnsQuery, 1, 0),
         brevanto_test::DnsQuestion(brevanto_test::DnsName("blocked.example"), 1)});
    query[0] = verdict;  // the DNS id's first byte carries the stub's verdict
    Feed(brevanto_test::IPv4(17, brevanto_test::Udp(4000 + verdict, 53, query)));
    Feed(UdpWithVerdict(4000 + verdict, 53, 0));
    EXPECT_EQ(Read().size(), 1u) << "the rest of the batch goes through the tunnel";
    const std::vector<Bytes> written = bridge_.WaitForWritten(before + 1);
    ASSERT_EQ(written.size(), before + 1);
    const Bytes& answer = written.back();
    const uint8_t rcode = answer[20 + 8 + 3] & 0x0F;
    EXPECT_EQ(rcode, verdict == packetfiltering::VERDICT_DNS_NAME_ERROR ? 3 : 0);
    EXPECT_TRUE(answer[20 + 8 + 2] & 0x80) << "an answer";
  }
}

TEST_F(TunManagerTest, ProxyRefusalDropsThatFlowOnlyAlsoFromTheQueue) {
  proxy_->answer = proxyproto::ProxyController::DELIVER_REFUSED;
  for (uint8_t verdict : {0, 2, 0, 0, 0}) Feed(UdpWithVerdict(4000, 7000, verdict));
  const Bytes other = UdpWithVerdict(4001, 7001, 0);
  Feed(other);
  bool ok = true;
  EXPECT_TRUE(Read(&ok, 3).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(proxy_->delivered, 1);
  EXPECT_EQ(Read(), std::vector<Bytes>{other});
  EXPECT_TRUE(Read().empty());
}

TEST_F(TunManagerTest, WritesFromTheTunnelAreClassifiedCountedAndWritten) {
  struct Case {
    uint8_t verdict;
    bool written;
  };
  size_t expected_written = 0;
  for (const Case& c : std::vector<Case>{{0, true}, {1, false}, {3, false}, {6, true}}) {
    const Bytes bytes = UdpWithVerdict(5000, 4000, c.verdict);
    rtc::scoped_refptr<Packet> packet(PacketManager.GetPacket(bytes.size()));
    std::memcpy(packet->GetPacketPayload(), bytes.data(), bytes.size());
    packet->SetPayloadLength(bytes.size());
    int error = -1;
    EXPECT_EQ(tun_->WritePacket(packet.get(), &error), c.written) << static_cast<int>(c.verdict);
    expected_written += c.written;
  }
  EXPECT_EQ(bridge_.WaitForWritten(expected_written).size(), expected_written);
  Json::Value stats;
  tun_->GetStatsJson(stats);
  EXPECT_EQ(stats[StatKeys().tun][StatKeys().packets_out].asUInt64(), expected_written);
}

TEST_F(TunManagerTest, ProxyPacketsOfFlowZeroAreWrittenWhileOpen) {
  const Bytes bytes = UdpWithVerdict(5000, 4000, 0);
  int error = -1;
  proxy_->SignalPacketToWrite(bytes.data(), bytes.size(), 9, &error);
  EXPECT_EQ(error, -1) << "other flows are not written";
  proxy_->SignalPacketToWrite(bytes.data(), bytes.size(), 0, &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(bridge_.WaitForWritten(1), std::vector<Bytes>{bytes});
}

TEST_F(TunManagerTest, ProxyWritesRacingCloseAreSafe) {
  const Bytes bytes = UdpWithVerdict(5000, 4000, 0);
  std::atomic<bool> stop{false};
  std::thread proxy_thread([&] {
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      int error = 0;
      proxy_->SignalPacketToWrite(bytes.data(), bytes.size(), 0, &error);
    }
  });
  for (int i = 0; i < 20; ++i) {
    tun_->Close(true);
    tun_->AttachToTun();
  }
  stop.store(true);
  proxy_thread.join();
}

TEST_F(TunManagerTest, PoolExhaustionBlocksReadsChecksEverySecondAndResumesOnce) {
  std::optional<brevanto_test::GlobalPoolPressure> pressure;
  pressure.emplace();
  ASSERT_TRUE(pressure->short_now());
  const Bytes small = UdpWithVerdict(4000, 5000, 0, 20);
  EXPECT_TRUE(handlePacketFromTun(small.data(), small.size()));
  EXPECT_TRUE(handleTunReadsBlocked());
  tun_->checks = 0;
  Advance(999);
  EXPECT_EQ(tun_->checks, 0);
  Advance(1);
  EXPECT_EQ(tun_->checks, 1);
  Advance(2000);
  EXPECT_EQ(tun_->checks, 3) << "the check recurs every 1000 ms while reads stay blocked";
  EXPECT_EQ(bridge_.Resumes(), 0);

  pressure.reset();
  main_.ProcessMessages(0);
  EXPECT_EQ(bridge_.Resumes(), 1) << "the freed packets resume reading";
  EXPECT_FALSE(handleTunReadsBlocked());
  Advance(3000);
  EXPECT_EQ(bridge_.Resumes(), 1);
}

TEST_F(TunManagerTest, LogStatsWritesTheBlock) {
  Feed(UdpWithVerdict(4000, 5000, 0));
  brevanto_test::LogCapture log;
  tun_->LogStats();
  for (const char* line : {"-----Tun Manager Stats-----", "Incoming packets: 1, Outgoing packets: 0, Dropped incoming: 0",
                           "Buffer full waits: 0, Packet pool waits: 0", "Read Queue Size: 1, Bytes: ",
                           "Reads blocked: 0, Full Queue: 0", "-----Tun Writer-----", "-------------------"}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
}

}  // namespace
}  // namespace brevanto
