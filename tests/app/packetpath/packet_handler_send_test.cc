// The packet handler's read passes and sends, against a scripted channel.

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/packetpath/packet_handler.h"
#include "app/packetpath/packet_handler_test_support.h"
#include "support/log_capture.h"
#include "support/pool_pressure.h"

namespace brevanto_test {
namespace {

using brevanto::Packet;
using brevanto::PacketHandler;

constexpr uint32_t kBlockedMark = PacketHandler::kBlockedTransportMark;

std::vector<int> Range(int first, int count) {
  std::vector<int> tags;
  for (int i = 0; i < count; ++i) tags.push_back((first + i) & 0xFF);
  return tags;
}

TEST_F(PacketHandlerTest, ReadPassStopsAtSixteenBatchesOrFiveMilliseconds) {
  struct Case {
    const char* name;
    int queued;
    // Microseconds the fake clock moves on when the channel sees the first packet of batch b.
    std::function<int64_t(int b)> batch_cost;
    size_t sent_in_pass;
    uint64_t reschedules;
  };
  for (const Case& c : std::vector<Case>{
           {"16 cheap batches of 8", 200, [](int) { return int64_t{0}; }, 128, 1},
           {"a first batch of 3 ms", 200, [](int b) { return b == 0 ? int64_t{3000} : int64_t{0}; }, 8, 1},
           {"1 ms per batch: a fifth would pass 5 ms", 200, [](int) { return int64_t{1000}; }, 32, 1},
           {"everything read before a limit", 20, [](int) { return int64_t{0}; }, 20, 0},
       }) {
    channel_->sent.clear();
    channel_->attempts = 0;
    handler_->ResetStats();
    channel_->answer = [&](const Packet&, int attempt) {
      if (attempt % 8 == 0) clock_.AdvanceTimeMicros(c.batch_cost(attempt / 8));
      return 0;
    };
    for (int i = 0; i < c.queued; ++i) Feed(TaggedUdp(4000, static_cast<uint8_t>(i)));
    handler_->ReadTunPacket();
    EXPECT_EQ(channel_->sent.size(), c.sent_in_pass) << c.name;
    EXPECT_EQ(handler_->counters().read_reschedules, c.reschedules) << c.name;
    channel_->answer = nullptr;
    Loop(40);
    EXPECT_EQ(SentTags(), Range(0, c.queued)) << c.name << ": the rest follows in later passes, in order";
  }
}

TEST_F(PacketHandlerTest, EmptyBatchReschedulesOnlyWithMoreToRead) {
  struct Case {
    const char* name;
    bool other_flow;
    uint64_t reschedules;
  };
  for (const Case& c : std::vector<Case>{{"another flow still waits", true, 1}, {"nothing more", false, 0}}) {
    channel_->sent.clear();
    handler_->ResetStats();
    // Flow 4000's packets are all answered locally (verdict 1), so its batch comes back empty.
    for (uint8_t tag : {1, 2, 3}) Feed(TaggedUdp(4000, tag, 1));
    if (c.other_flow) Feed(TaggedUdp(4001, 9));
    handler_->ReadTunPacket();
    EXPECT_TRUE(channel_->sent.empty()) << c.name;
    EXPECT_EQ(handler_->counters().read_reschedules, c.reschedules) << c.name;
    Loop();
    EXPECT_EQ(SentTags(), c.other_flow ? std::vector<int>{9} : std::vector<int>{}) << c.name;
  }
}

TEST_F(PacketHandlerTest, HeldBackFlowWaitsPausedWhileOthersGoOn) {
  const Bytes held = TaggedUdp(4000, 0);
  bool hold = true;
  uint16_t first_sequence = 0;
  channel_->answer = [&](const Packet& packet, int) {
    if (!hold || packet.SourcePort() != 4000) return 0;
    first_sequence = packet.GetFlowSequenceNumber();
    return brevanto::BrevantoTransportChannel::kSendHeldBack;
  };
  channel_->error = 0;  // as the channel leaves it for a held-back packet
  LogCapture log;
  for (uint8_t tag : {0, 1, 2}) Feed(TaggedUdp(4000, tag));
  for (uint8_t tag : {10, 11, 12}) Feed(TaggedUdp(4001, tag));
  Loop();
  EXPECT_EQ(SentTags(), (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(QueuedFor(held), 3u) << "the whole rest of the batch went back, paused";
  EXPECT_FALSE(log.Contains("Error writing packet")) << "a held-back flow is no error";
  EXPECT_FALSE(handler_->transport_blocked());
  EXPECT_NE(first_sequence, 0);

  hold = false;
  Loop();
  EXPECT_EQ(SentTags().size(), 3u) << "paused until the channel names the flow";
  channel_->SignalFlowsReadyToSend(std::set<uint64_t>{KeyOf(held)});
  Loop();
  EXPECT_EQ(SentTags(), (std::vector<int>{10, 11, 12, 0, 1, 2}));
  EXPECT_EQ(channel_->sent[3].flow_sequence, first_sequence) << "the numbering was undone and given again";
  EXPECT_FALSE(channel_->sent[3].flags & kBlockedMark);
}

// What the handler told the chooser about the packet of the next choice.
class BacklogReader : public brevanto::SpeedConnectionChooser {
 public:
  BacklogReader() : ConnectionChooser(brevanto::CHOOSER_SPEED) {}
  uint32_t backlog() const { return flow_backlog_; }
};

// Each send tells the channel's choice how many packets of the same flow wait behind the packet,
// in the rest of its read batch and still in the read queue, so that a light flow's packet goes
// where it arrives first.
TEST_F(PacketHandlerTest, EachSendTellsTheChooserHowManyPacketsOfItsFlowWaitBehindIt) {
  struct Case {
    const char* name;
    size_t size_limit;
  };
  for (const Case& c : std::vector<Case>{{"one batch per flow", 1 << 20}, {"one packet per batch", 100}}) {
    channel_->sent.clear();
    channel_->size_limit = c.size_limit;
    auto reader = std::make_unique<BacklogReader>();
    const BacklogReader* told = reader.get();
    channel_->chooser = std::move(reader);
    std::map<int, uint32_t> backlog;  // by tag
    channel_->answer = [&](const Packet& packet, int) {
      backlog[packet.GetPacketPayload()[kTagOffset]] = told->backlog();
      return 0;
    };
    for (uint8_t tag : {0, 1, 2}) Feed(TaggedUdp(4000, tag));
    Feed(TaggedUdp(4001, 10));
    Loop();
    EXPECT_EQ(backlog, (std::map<int, uint32_t>{{0, 2}, {1, 1}, {2, 0}, {10, 0}})) << c.name;
    EXPECT_EQ(told->backlog(), brevanto::ConnectionChooser::kFlowBacklogUnknown)
        << c.name << ": what the channel sends on its own keeps the backlog rule";
    EXPECT_EQ(QueuedFor(TaggedUdp(4000, 0)), 0u) << c.name;
    channel_->answer = nullptr;
    channel_->chooser.reset();
  }
}

TEST_F(PacketHandlerTest, RefusalBlocksReadingUntilAConnectionIsAvailable) {
  struct Case {
    const char* name;
    int error;
    bool logged;
  };
  for (const Case& c : std::vector<Case>{{"would block", EAGAIN, false}, {"another error", ENOBUFS, true}}) {
    channel_->sent.clear();
    channel_->attempts = 0;
    channel_->error = c.error;
    bool refuse = true;
    channel_->answer = [&](const Packet&, int attempt) {
      return refuse && attempt == 1 ? brevanto::BrevantoTransportChannel::kSendNoConnection : 0;
    };
    LogCapture log;
    for (uint8_t tag : {0, 1, 2, 3}) Feed(TaggedUdp(4000, tag));
    Loop();
    EXPECT_EQ(SentTags(), (std::vector<int>{0})) << c.name;
    EXPECT_TRUE(handler_->transport_blocked()) << c.name;
    EXPECT_EQ(log.Contains("Error writing packet to BrevantoTransportChannel " + std::string(strerror(c.error)) +
                           " (" + std::to_string(c.error) + ")"),
              c.logged)
        << c.name;
    EXPECT_TRUE(handler_->WasTransportBlocked()) << c.name;
    EXPECT_TRUE(handler_->WasTransportBlocked()) << c.name << ": still blocked";

    refuse = false;
    // Neither new packets nor housekeeping re-arm reading while blocked.
    Feed(TaggedUdp(4000, 4));
    main_.Post(RTC_FROM_HERE, handler_.get(), PacketHandler::MSG_HOUSEKEEPING);
    Loop();
    EXPECT_EQ(SentTags(), (std::vector<int>{0})) << c.name;

    channel_->SignalConnectionAvailable(true);
    Loop();
    EXPECT_EQ(SentTags(), (std::vector<int>{0, 1, 2, 3, 4})) << c.name;
    ASSERT_EQ(channel_->sent.size(), 5u) << c.name;
    for (size_t i = 0; i < channel_->sent.size(); ++i)
      EXPECT_EQ((channel_->sent[i].flags & kBlockedMark) != 0, i == 1)
          << c.name << ": only the refused packet is marked";
    EXPECT_TRUE(handler_->WasTransportBlocked()) << c.name << ": the ended block is reported once more";
    EXPECT_FALSE(handler_->WasTransportBlocked()) << c.name;
  }
}

TEST_F(PacketHandlerTest, FlowsReadyWakesReadingEvenWhileBlocked) {
  const Bytes held = TaggedUdp(4000, 0);
  bool refuse = true;
  channel_->answer = [&](const Packet& packet, int) {
    if (!refuse) return 0;
    return packet.SourcePort() == 4000 ? brevanto::BrevantoTransportChannel::kSendHeldBack
                                       : brevanto::BrevantoTransportChannel::kSendNoConnection;
  };
  for (uint8_t tag : {0, 1}) Feed(TaggedUdp(4000, tag));
  Loop();
  Feed(TaggedUdp(4001, 10));
  Loop();
  ASSERT_TRUE(handler_->transport_blocked());
  ASSERT_TRUE(channel_->sent.empty());
  refuse = false;
  channel_->SignalFlowsReadyToSend(std::set<uint64_t>{KeyOf(held)});
  Loop();
  EXPECT_EQ(QueuedFor(held), 0u);
  const std::vector<int> sent = SentTags();
  const std::multiset<int> tags(sent.begin(), sent.end());
  EXPECT_EQ(tags, (std::multiset<int>{0, 1, 10}));
  for (const auto& packet : channel_->sent) EXPECT_TRUE(packet.flags & kBlockedMark) << "sent while blocked";
  EXPECT_TRUE(handler_->transport_blocked()) << "only a usable connection ends the block";
}

// While the transport is blocked a read notification wakes reading only when a pool size
// class runs short, so that queued packets can be sent (or dropped) and free the pool.
TEST_F(PacketHandlerTest, ReadNotificationWhileBlockedWakesOnlyUnderPoolPressure) {
  struct Case {
    const char* name;
    bool pressure;
    size_t sent_while_blocked;
  };
  for (const Case& c : std::vector<Case>{{"pool fine", false, 0}, {"pool short", true, 2}}) {
    channel_->sent.clear();
    bool refuse = true;
    channel_->answer = [&](const Packet&, int) {
      return refuse ? brevanto::BrevantoTransportChannel::kSendNoConnection : 0;
    };
    Feed(TaggedUdp(4000, 0));
    Loop();
    ASSERT_TRUE(handler_->transport_blocked()) << c.name;
    refuse = false;
    channel_->answer = [&](const Packet&, int) { return 0; };
    Feed(TaggedUdp(4000, 1));
    {
      std::optional<GlobalPoolPressure> pressure;
      if (c.pressure) pressure.emplace();
      const uint64_t events = handler_->counters().read_events;
      tun_->SignalTunReadEvent();
      EXPECT_EQ(handler_->counters().read_events, events + 1) << c.name;
      Loop();
    }
    EXPECT_EQ(channel_->sent.size(), c.sent_while_blocked) << c.name;
    handler_->OnConnectionAvailable(true);
    Loop();
    EXPECT_EQ(SentTags(), (std::vector<int>{0, 1})) << c.name << ": in order either way";
  }
}

TEST_F(PacketHandlerTest, OverLimitChannelDropsTheRestOfTheBatch) {
  channel_->answer = [&](const Packet&, int attempt) {
    channel_->overlimit = attempt >= 1;
    return attempt >= 1 ? brevanto::BrevantoTransportChannel::kSendNoConnection : 0;
  };
  for (uint8_t tag : {0, 1, 2, 3}) Feed(TaggedUdp(4000, tag));
  Loop();
  EXPECT_EQ(SentTags(), (std::vector<int>{0}));
  EXPECT_FALSE(handler_->transport_blocked());
  EXPECT_EQ(QueuedFor(TaggedUdp(4000, 0)), 0u) << "nothing was given back";
}

// Full proxy mode hands every packet to the proxy; an inactive channel drops them. Both end a
// pending block.
TEST_F(PacketHandlerTest, FullProxyAndInactiveChannelEndABlock) {
  struct Case {
    const char* name;
    bool proxy_all;
    int delivered;
  };
  for (const Case& c : std::vector<Case>{{"full proxy", true, 3}, {"inactive channel", false, 0}}) {
    channel_->sent.clear();
    channel_->active = true;
    proxy_->mode = proxyproto::PROXY_SELECTED;
    proxy_->delivered = 0;
    channel_->answer = [](const Packet&, int) { return brevanto::BrevantoTransportChannel::kSendNoConnection; };
    for (uint8_t tag : {0, 1, 2}) Feed(TaggedUdp(4000, tag));
    Loop();
    ASSERT_TRUE(handler_->transport_blocked()) << c.name;
    ASSERT_EQ(QueuedFor(TaggedUdp(4000, 0)), 3u) << c.name;

    channel_->answer = nullptr;
    if (c.proxy_all) {
      proxy_->mode = proxyproto::PROXY_ALL;
    } else {
      channel_->active = false;
    }
    handler_->ReadTunPacket();
    EXPECT_FALSE(handler_->transport_blocked()) << c.name;
    EXPECT_TRUE(channel_->sent.empty()) << c.name;
    EXPECT_EQ(proxy_->delivered, c.delivered) << c.name;
    EXPECT_EQ(QueuedFor(TaggedUdp(4000, 0)), 0u) << c.name;
    handler_->OnConnectionAvailable(true);
    Loop();
  }
}

// Queries to the tunnel's DNS server are counted from each packet itself: a packet that was
// already modified (given back after a refusal) never counts, whatever came before it.
TEST_F(PacketHandlerTest, DnsQueriesToTheTunnelServerFeedTheWatchdog) {
  const std::string server = tun_->GetDnsServerV4();
  const Bytes query = TaggedUdp(4000, 1, 0, 53, server);
  const Bytes elsewhere = TaggedUdp(4000, 1, 0, 53, "192.0.2.53");
  const Bytes plain = TaggedUdp(4001, 1);
  struct Item {
    const Bytes* ip;
    bool modified;
  };
  struct Case {
    const char* name;
    std::vector<Item> batch;
    uint32_t queries;
  };
  for (const Case& c : std::vector<Case>{
           {"one query", {{&query, false}}, 1},
           {"two queries", {{&query, false}, {&query, false}}, 2},
           {"a query, then packets given back modified", {{&query, false}, {&query, true}, {&query, true}}, 1},
           {"a query that arrives modified", {{&query, true}}, 0},
           {"a query to another server", {{&elsewhere, false}}, 0},
           {"another packet, then a query", {{&plain, false}, {&query, false}}, 1},
       }) {
    handler_->dns_watchdog().Reset();
    brevanto::PacketDeque batch;
    for (const Item& item : c.batch)
      batch.push_back(PacketWith(*item.ip, item.modified ? uint32_t{Packet::COMPRESSED_PACKET} : 0u));
    EXPECT_TRUE(handler_->OnIncomingPackets(batch)) << c.name;
    EXPECT_EQ(handler_->dns_watchdog().unanswered_queries(), c.queries) << c.name;
  }
}

TEST_F(PacketHandlerTest, MessageSevenHundredWakesReadingWhileBlocked) {
  bool refuse = true;
  channel_->answer = [&](const Packet&, int) {
    return refuse ? brevanto::BrevantoTransportChannel::kSendNoConnection : 0;
  };
  Feed(TaggedUdp(4000, 0));
  Loop();
  ASSERT_TRUE(handler_->transport_blocked());
  refuse = false;
  Loop();
  EXPECT_TRUE(channel_->sent.empty());
  main_.Post(RTC_FROM_HERE, handler_.get(), PacketHandler::MSG_READ_TUN);
  Loop();
  EXPECT_EQ(SentTags(), (std::vector<int>{0}));
}

}  // namespace
}  // namespace brevanto_test
