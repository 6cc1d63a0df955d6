/*
 * Drives a packet fragmenter through both of its directions: splitting a packet into fragments
 * under a size limit, and collecting received fragments until they make up a packet again. Most
 * tests build a patterned packet, split it, copy the fragments as if they had crossed the network,
 * and feed them back in a chosen order. A true result from the receiving call means the set is
 * complete, and the assembled packet is then fetched by flow id and sequence number. Outcomes are
 * read mainly from return values and from logged counters. Time comes from a fake clock, so ages
 * and expiry are exact.
 */
#include "net/base/packetfragmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/timefunc.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::LogCapture;
using Bytes = std::vector<uint8_t>;
using PacketList = PacketFragmenter::PacketList;

constexpr uint16_t kFlow = 7;
constexpr uint16_t kSequence = 100;
// The final fragment carries both flags; the ones before it carry FRAGMENT_PACKET alone.
constexpr uint32_t kFragmentFlags = Packet::FRAGMENT_PACKET | Packet::LAST_FRAGMENT_PACKET;
// The latency clock stands 536 ms before its wrap at the start of each test.
constexpr int64_t kUtcStart = 1767225600000 - (1767225600000 % 65536) + 65000;

Bytes HeaderOf(const Packet& packet) {
  return Bytes(packet.GetPacketData(), packet.GetPacketData() + Packet::HEADER_LENGTH);
}
// For a fragment these bytes begin with its index, so fragment payloads are one byte longer than
// the data they carry.
Bytes PayloadOf(const Packet& packet) {
  return Bytes(packet.GetPacketPayload(), packet.GetPacketPayload() + packet.GetPayloadLength());
}

// A tunnel packet with every header field set and `payload` patterned bytes.
rtc::scoped_refptr<Packet> Original(size_t payload, uint16_t flow = kFlow, uint16_t sequence = kSequence) {
  // The 100 spare bytes leave room for the 20-byte header in front of the payload.
  rtc::scoped_refptr<Packet> packet(new Packet(payload + 100));
  // Each header field gets a different value, so a field that is lost or swapped shows up when the
  // headers are compared.
  packet->SetTxTime(0x1111);
  packet->SetFlowId(flow);
  packet->SetFlowSequenceNumber(sequence);
  packet->SetConnectionSequenceNumber(0x2222);
  packet->SetLastRxSequenceNumber(0x3333);
  packet->SetLastRxTxTime(0x4444);
  packet->SetFlags(Packet::PRIORITY_PACKET | Packet::COMPRESSED_PACKET);
  packet->SetIngestTime(0x5555);
  // The i / 256 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is
  // 1. A stretch copied from the wrong offset therefore differs.
  for (size_t i = 0; i < payload; ++i) packet->GetPacketPayload()[i] = static_cast<uint8_t>(i * 13 + i / 256);
  packet->SetPayloadLength(payload);
  packet->SetCachedDscp(46);
  packet->SetOriginalPayloadLength(4242);
  return packet;
}

// What the receiving connection hands over: a copy of the bytes in a buffer of exactly their
// size, stamped with the receive time.
rtc::scoped_refptr<Packet> Received(const Packet& fragment) {
  // With no slack after the data, a read past the end of a fragment leaves the buffer instead of
  // hitting spare bytes.
  rtc::scoped_refptr<Packet> copy(new Packet(fragment.GetLength()));
  copy->CopyFrom(fragment.GetPacketData(), fragment.GetLength());
  copy->SetRxTime(LatencyClock());
  return copy;
}

// GoogleTest builds a new fixture for each test, so the fragmenter's counters start at zero and
// the totals expected below belong to one test alone.
class PacketFragmenterTest : public ::testing::Test {
 protected:
  PacketList Split(const Packet& packet, size_t limit) {
    PacketList fragments;
    // FragmentPacket takes a non-const pointer, hence the cast.
    fragmenter_.FragmentPacket(const_cast<Packet*>(&packet), fragments, limit);
    return fragments;
  }
  // The received copy is a temporary whose reference here ends with this statement, so a pending
  // fragment has to be kept alive by the fragmenter itself.
  bool Receive(const Packet& fragment) { return fragmenter_.FragmentReceived(Received(fragment).get()); }
  // The capture opens just before LogStats, so the text is matched against the current counters
  // and not against lines logged earlier in the test.
  bool StatsContain(const std::string& text) {
    LogCapture log(rtc::LS_INFO);
    fragmenter_.LogStats();
    return log.Contains(text);
  }

  // Declared before the fragmenter, so it is in place when the fragmenter is built and still there
  // when it is destroyed.
  rtc::ScopedFakeClock clock_{1000000, kUtcStart};
  PacketFragmenter fragmenter_;
};

TEST_F(PacketFragmenterTest, FragmentsCarryTheHeaderTheIndexAndOneStretchEach) {
  struct Case {
    size_t payload;
    size_t limit;
    size_t count;
    size_t last_payload;  // index byte included
  };
  // A limit covers the 20-byte header, the index byte and the data, so 521 leaves 500 data bytes.
  // 1501 bytes then need a fourth fragment holding one data byte plus the index. A packet that
  // would fit whole still becomes one fragment, and 22 is the smallest limit that carries any
  // data.
  for (const Case& c : std::vector<Case>{{1500, 521, 3, 501},  // exactly 3 x 500: the last is full
                                         {1501, 521, 4, 2},
                                         {1000, 1500, 1, 1001},
                                         {1, 22, 1, 2}}) {
    rtc::scoped_refptr<Packet> packet = Original(c.payload);
    const PacketList fragments = Split(*packet, c.limit);
    ASSERT_EQ(fragments.size(), c.count) << c.payload << " to " << c.limit;
    for (size_t i = 0; i < fragments.size(); ++i) {
      const Packet& f = *fragments[i];
      const bool last = i + 1 == fragments.size();
      EXPECT_LE(f.GetLength(), c.limit);
      EXPECT_EQ(f.GetPacketPayload()[0], i);
      EXPECT_EQ(f.GetPayloadLength(), last ? c.last_payload : c.limit - 20);
      EXPECT_EQ(f.GetFlags(), packet->GetFlags() | Packet::FRAGMENT_PACKET | (last ? Packet::LAST_FRAGMENT_PACKET : 0u));
      Bytes header = HeaderOf(f);
      // The flags differ by design and were checked above, so the four bytes from offset 12 are
      // taken from the original before the headers are compared.
      std::memcpy(&header[12], packet->GetPacketData() + 12, 4);
      EXPECT_EQ(header, HeaderOf(*packet)) << "every other header byte is the packet's";
      EXPECT_EQ(f.GetDscp(), 46);
      // Only the first fragment carries the original length, so adding it up over the fragments
      // counts 4242 once.
      EXPECT_EQ(f.GetOriginalPayloadLength(), i == 0 ? 4242u : 0u);
    }
  }
  EXPECT_TRUE(StatsContain("Fragmented: 4, Assembled: 0"));
  // 3 + 4 + 1 + 1 fragments over the four cases.
  EXPECT_TRUE(StatsContain("Fragments Sent: 9, Recv: 0"));
}

TEST_F(PacketFragmenterTest, ReassemblesTheSamePacketWhateverTheArrivalOrder) {
  rtc::scoped_refptr<Packet> packet = Original(1500);
  const PacketList fragments = Split(*packet, 521);
  std::vector<size_t> order = {0, 1, 2};
  do {
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(Receive(*fragments[order[i]]), i + 1 == order.size()) << "only the fragment that completes the set";
    }
    rtc::scoped_refptr<Packet> target(new Packet(15000));
    // Fetching also removes the pending entry, which lets the next order start from nothing under
    // the same flow and sequence number.
    fragmenter_.GetAssembledPacket(kFlow, kSequence, target.get());
    EXPECT_EQ(PayloadOf(*target), PayloadOf(*packet));
    EXPECT_EQ(HeaderOf(*target), HeaderOf(*packet)) << "the fragment flags are cleared";
  } while (std::next_permutation(order.begin(), order.end()));

  EXPECT_TRUE(StatsContain("Fragmented: 1, Assembled: 6"));
  // Six orders of three fragments give 18 received, while the single split sent 3.
  EXPECT_TRUE(StatsContain("Fragments Sent: 3, Recv: 18"));
  EXPECT_TRUE(StatsContain("Current Fragments: 0, Packets: 0"));

  rtc::scoped_refptr<Packet> untouched(new Packet(100));
  untouched->SetPayloadLength(7);
  fragmenter_.GetAssembledPacket(kFlow, kSequence, untouched.get());
  EXPECT_EQ(untouched->GetPayloadLength(), 7u) << "nothing pending: nothing happens";
}

TEST_F(PacketFragmenterTest, AtMost255Fragments) {
  rtc::scoped_refptr<Packet> packet = Original(255);
  const PacketList fragments = Split(*packet, 22);  // one payload byte per fragment
  // Indexes run from 0 to 254, which is the most the fragmenter will make.
  ASSERT_EQ(fragments.size(), 255u);
  EXPECT_EQ(fragments.back()->GetPacketPayload()[0], 254);
  bool complete = false;
  // Going backwards, the last fragment arrives first, so the total is known at once and completion
  // has to wait for index 0.
  for (auto it = fragments.rbegin(); it != fragments.rend(); ++it) complete = Receive(**it);
  EXPECT_TRUE(complete);
  rtc::scoped_refptr<Packet> target(new Packet(15000));
  fragmenter_.GetAssembledPacket(kFlow, kSequence, target.get());
  EXPECT_EQ(PayloadOf(*target), PayloadOf(*packet));

  LogCapture log(rtc::LS_INFO);
  EXPECT_TRUE(Split(*Original(256), 22).empty());
  EXPECT_TRUE(log.Contains("Not able to make 256 fragments"));
  // 21 bytes hold just the header and the index byte.
  EXPECT_TRUE(Split(*Original(100), 21).empty()) << "no room for any payload";
  EXPECT_TRUE(Split(*Original(100), 0).empty());
  EXPECT_TRUE(StatsContain("Fragmented: 1, Assembled: 1"));
}

TEST_F(PacketFragmenterTest, RefusalsLeaveTheListEmpty) {
  PacketList fragments = Split(*Original(1500), 521);
  // A separate reference is needed because the call below empties the list that also holds this
  // fragment.
  rtc::scoped_refptr<Packet> fragment = fragments[1];
  LogCapture log(rtc::LS_ERROR);
  fragmenter_.FragmentPacket(fragment.get(), fragments, 300);
  EXPECT_TRUE(fragments.empty());
  // The length in the message is the payload with its index byte, 501, not the full 521.
  EXPECT_TRUE(log.Contains("Not fragmenting an already fragmented packet of length 501 to 300, flow 7, sn 100"));

  rtc::scoped_refptr<Packet> empty = Original(0);
  fragmenter_.FragmentPacket(empty.get(), fragments, 300);
  EXPECT_TRUE(fragments.empty());
  EXPECT_TRUE(StatsContain("Fragmented: 1, Assembled: 0")) << "an empty payload makes nothing";
}

TEST_F(PacketFragmenterTest, ExhaustedPoolGivesUpTheWholePacket) {
  Packet::UpdateJumboPacketSize();
  PacketManager.Init(true, PacketPool::SMALL);
  // Exhaust the class the fragments come from, then give one packet back: the first fragment
  // finds a packet, the second none.
  std::vector<Packet*> held;
  // The pool hands out raw pointers, so a reference is taken on each packet to keep it out of the
  // pool.
  while (Packet* p = PacketManager.GetPacket(1000)) {
    p->AddRef();
    held.push_back(p);
  }
  held.back()->Release();
  held.pop_back();
  LogCapture log(rtc::LS_ERROR);
  // 1000 bytes leave 979 for data, so two fragments are needed and the second allocation fails.
  // The fragment already made must not be left in the list.
  const PacketList fragments = Split(*Original(1500), 1000);
  EXPECT_TRUE(fragments.empty());
  EXPECT_TRUE(log.Contains("Not able to get a packet object to make fragments"));
  for (Packet* p : held) p->Release();
  // PacketManager is not part of the fixture, so its mode would carry over into later tests. The
  // held packets are released first.
  PacketManager.Init(false, PacketPool::DEFAULT);
  EXPECT_TRUE(StatsContain("Fragmented: 0, Assembled: 0"));
}

TEST_F(PacketFragmenterTest, DuplicateReplacesTheFragmentHeldWithoutCountingTwice) {
  rtc::scoped_refptr<Packet> packet = Original(1500);
  const PacketList fragments = Split(*packet, 521);
  rtc::scoped_refptr<Packet> duplicate = Received(*fragments[0]);
  // Byte 0 is the index, so byte 1 is the first data byte. It becomes byte 0 of the assembled
  // payload.
  duplicate->GetPacketPayload()[1] ^= 0xFF;

  EXPECT_FALSE(Receive(*fragments[0]));
  EXPECT_FALSE(fragmenter_.FragmentReceived(duplicate.get()));
  // Three arrivals but two distinct indexes, so the packet is still incomplete.
  EXPECT_FALSE(Receive(*fragments[2]));
  EXPECT_TRUE(Receive(*fragments[1]));
  rtc::scoped_refptr<Packet> target(new Packet(15000));
  fragmenter_.GetAssembledPacket(kFlow, kSequence, target.get());
  Bytes expected = PayloadOf(*packet);
  expected[0] ^= 0xFF;
  EXPECT_EQ(PayloadOf(*target), expected) << "the later copy is the one assembled";
  EXPECT_TRUE(StatsContain("Fragments Sent: 3, Recv: 4"));
}

TEST_F(PacketFragmenterTest, PacketFragmentedTwoWaysIsDiscarded) {
  rtc::scoped_refptr<Packet> packet = Original(1500);
  const PacketList wide = Split(*packet, 521);    // 3 fragments of 500
  const PacketList narrow = Split(*packet, 321);  // 5 fragments of 300

  LogCapture log(rtc::LS_ERROR);
  EXPECT_FALSE(Receive(*wide[0]));
  // Neither fragment is the last one, so their sizes should match. 301 against 501 shows two
  // different splits.
  EXPECT_FALSE(Receive(*narrow[1]));
  EXPECT_TRUE(log.Contains("Received fragment 1 of length 301 for flow 7, sn 100 but earlier fragments of this packet "
                           "were 501 bytes: the packet was fragmented more than one way, have 1 fragments"));
  // The count covers the one fragment that was held; the arriving one is neither stored nor
  // counted as dropped.
  EXPECT_TRUE(StatsContain("Dropped Packets: 1, Fragments: 1"));
  EXPECT_TRUE(StatsContain("Current Fragments: 0, Packets: 0"));

  // A last fragment may be shorter than the others, so here the conflict shows in the index, 2
  // against 4, and not in the length.
  EXPECT_FALSE(Receive(*wide[2]));
  EXPECT_FALSE(Receive(*narrow[4]));
  EXPECT_TRUE(log.Contains("Received last fragment at index 4 for flow 7, sn 100 after a last fragment at index 2: "
                           "the packet was fragmented more than one way"));
  EXPECT_TRUE(StatsContain("Mixed-size fragmentations received: 2"));
  EXPECT_TRUE(StatsContain("Dropped Packets: 2, Fragments: 2"));
}

TEST_F(PacketFragmenterTest, StrayIndexAboveTheLastNeverCompletesThePacket) {
  const PacketList fragments = Split(*Original(1500), 521);
  rtc::scoped_refptr<Packet> stray = Received(*fragments[1]);
  // The stray keeps the full 501-byte length and has no last flag, so it does not count as a
  // mixed-size split.
  stray->GetPacketPayload()[0] = 3;
  EXPECT_FALSE(Receive(*fragments[1]));
  EXPECT_FALSE(Receive(*fragments[2]));
  // The last index is 2, so three fragments are expected and three are held, but they are 1, 2 and
  // 3. Comparing counts alone would call this complete.
  EXPECT_FALSE(fragmenter_.FragmentReceived(stray.get())) << "three held, but index 0 is missing";
  EXPECT_FALSE(Receive(*fragments[0]));
}

TEST_F(PacketFragmenterTest, StaleAfterMoreThan3000MillisecondsAcrossTheClockWrap) {
  EXPECT_FALSE(Receive(*Split(*Original(1500, kFlow, 1), 521)[0]));
  clock_.AdvanceTimeMillis(1000);  // past the 16-bit wrap
  EXPECT_FALSE(Receive(*Split(*Original(1500, kFlow, 2), 521)[0]));
  clock_.AdvanceTimeMillis(2000);
  fragmenter_.DiscardStaleFragments();
  // The 16-bit clock went from 65000 through zero to 2464, and the difference modulo 65536 is
  // 3000. The limit itself is still accepted.
  EXPECT_TRUE(StatsContain("Current Fragments: 2, Packets: 2")) << "3000 ms old stays";
  clock_.AdvanceTimeMillis(1);
  fragmenter_.DiscardStaleFragments();
  // The first packet is now 3001 ms old and goes; the second is 2001 ms old and stays.
  EXPECT_TRUE(StatsContain("Current Fragments: 1, Packets: 1"));
  EXPECT_TRUE(StatsContain("Dropped Packets: 1, Fragments: 1"));
}

TEST_F(PacketFragmenterTest, OldestIsDiscardedFirstAndTiesGoInKeyOrder) {
  EXPECT_FALSE(fragmenter_.DiscardOldestFragments()) << "nothing pending";
  auto first_fragment = [&](uint16_t flow, uint16_t sequence) {
    return Split(*Original(1500, flow, sequence), 521)[0];
  };
  // Packet a has the lower key than c but arrives later, so the steps below show that age is
  // weighed before the key.
  rtc::scoped_refptr<Packet> a = first_fragment(7, 1);
  rtc::scoped_refptr<Packet> b = first_fragment(5, 900);
  rtc::scoped_refptr<Packet> c = first_fragment(7, 2);
  Receive(*b);
  Receive(*c);
  EXPECT_FALSE(fragmenter_.DiscardOldestFragments()) << "fragments received now are not old";
  clock_.AdvanceTimeMillis(400);
  Receive(*a);

  clock_.AdvanceTimeMillis(500);
  // b and c are 900 ms old and b's flow id comes first; a is 500 ms old. Discarding a key
  // that is still pending counts one more dropped packet, so the counter shows which went.
  struct Step {
    uint16_t flow, sequence;
    const char* after;
  };
  for (const Step& step : std::vector<Step>{{5, 900, "Dropped Packets: 1, Fragments: 1"},
                                            {7, 2, "Dropped Packets: 2, Fragments: 2"},
                                            {7, 1, "Dropped Packets: 3, Fragments: 3"}}) {
    EXPECT_TRUE(fragmenter_.DiscardOldestFragments());
    // Does nothing when the expected key has just gone. Had another been taken, this would drop a
    // second packet and the count would be one too high.
    fragmenter_.DiscardFragments(step.flow, step.sequence);
    EXPECT_TRUE(StatsContain(step.after)) << step.flow << "/" << step.sequence << " was the oldest";
  }
  EXPECT_FALSE(fragmenter_.DiscardOldestFragments());
}

TEST_F(PacketFragmenterTest, PoolPressureDiscardsPendingPacketsBeforeStoringAFragment) {
  Packet::UpdateJumboPacketSize();
  PacketManager.Init(true, PacketPool::SMALL);
  Receive(*Split(*Original(1500, kFlow, 1), 521)[0]);
  Receive(*Split(*Original(1500, kFlow, 2), 521)[0]);
  // Gives the two pending packets an age above zero, since packets received at the current moment
  // do not count as old.
  clock_.AdvanceTimeMillis(10);

  std::vector<Packet*> held;
  // Large packets are taken until one size class runs out, which is the pressure the fragmenter
  // reacts to.
  while (!PacketManager.AnyEmpty()) {
    Packet* p = PacketManager.GetPacket(10000);
    ASSERT_NE(p, nullptr);
    p->AddRef();
    held.push_back(p);
  }
  Receive(*Split(*Original(1500, kFlow, 3), 521)[0]);
  EXPECT_TRUE(StatsContain("Dropped Packets: 2, Fragments: 2"));
  // The arriving fragment is stored after both older packets have made way.
  EXPECT_TRUE(StatsContain("Current Fragments: 1, Packets: 1"));

  for (Packet* p : held) p->Release();
  clock_.AdvanceTimeMillis(10);
  Receive(*Split(*Original(1500, kFlow, 4), 521)[0]);
  EXPECT_TRUE(StatsContain("Current Fragments: 2, Packets: 2")) << "no pressure, nothing dropped";
  // Pending fragments are let go before the pool is set up again.
  fragmenter_.Clear();
  PacketManager.Init(false, PacketPool::DEFAULT);
}

TEST_F(PacketFragmenterTest, AssemblyLongerThanTheTargetEmptiesIt) {
  const PacketList fragments = Split(*Original(1500), 521);
  for (const auto& f : fragments) Receive(*f);
  rtc::scoped_refptr<Packet> target(new Packet(600));
  LogCapture log(rtc::LS_ERROR);
  fragmenter_.GetAssembledPacket(kFlow, kSequence, target.get());
  EXPECT_EQ(target->GetLength(), 0u);
  // The first 500 bytes fit in 600, and the second fragment brings the total to 1000, where
  // assembly stops.
  EXPECT_TRUE(log.Contains("Fragment total length 1000 exceeded target max length of 600"));
  EXPECT_TRUE(StatsContain("Fragmented: 1, Assembled: 0"));
  EXPECT_TRUE(StatsContain("Current Fragments: 0, Packets: 0")) << "taken out all the same";
}

TEST_F(PacketFragmenterTest, NonFragmentsAndEmptyFragmentsAreRefused) {
  LogCapture log(rtc::LS_ERROR);
  rtc::scoped_refptr<Packet> plain = Original(100);
  EXPECT_FALSE(Receive(*plain));
  EXPECT_TRUE(log.Contains("Got a fragment without fragment flag, length = 120"));
  rtc::scoped_refptr<Packet> empty = Original(0);
  // The flags are valid, but with no payload there is no index byte to read.
  empty->SetFlags(Packet::FRAGMENT_PACKET | Packet::LAST_FRAGMENT_PACKET);
  EXPECT_FALSE(Receive(*empty));
  // Refused input does not make the fragmenter active.
  EXPECT_FALSE(fragmenter_.Active());
  EXPECT_TRUE(StatsContain("Current Fragments: 0, Packets: 0"));
}

TEST_F(PacketFragmenterTest, ClearDropsPendingPacketsButKeepsTheCounters) {
  EXPECT_FALSE(fragmenter_.Active());
  const PacketList fragments = Split(*Original(1500), 521);
  EXPECT_TRUE(fragmenter_.Active());
  Receive(*fragments[0]);
  Receive(*fragments[1]);
  fragmenter_.Clear();
  EXPECT_TRUE(StatsContain("Current Fragments: 0, Packets: 0"));
  // Clearing is not counted as dropping, unlike the discard calls.
  EXPECT_TRUE(StatsContain("Dropped Packets: 0, Fragments: 0"));
  EXPECT_TRUE(StatsContain("Fragments Sent: 3, Recv: 2"));
  // Active stays true with nothing pending, so it reflects past work as well as fragments held.
  EXPECT_TRUE(fragmenter_.Active());
  // A packet whose earlier fragments were cleared starts over.
  EXPECT_FALSE(Receive(*fragments[2]));
}

TEST_F(PacketFragmenterTest, StatsLines) {
  for (const auto& f : Split(*Original(1500), 521)) Receive(*f);
  rtc::scoped_refptr<Packet> target(new Packet(15000));
  fragmenter_.GetAssembledPacket(kFlow, kSequence, target.get());
  LogCapture log(rtc::LS_INFO);
  fragmenter_.LogStats();
  for (const char* line : {"Fragmented: 1, Assembled: 1", "Fragments Sent: 3, Recv: 3", "Dropped Packets: 0, Fragments: 0",
                           "Mixed-size fragmentations received: 0", "Current Fragments: 0, Packets: 0"}) {
    // Each line must appear exactly once per LogStats call.
    EXPECT_EQ(log.Count(line), 1) << line;
  }
}

// Fragments from the network: random flags, indexes and lengths in buffers of exactly their
// size, reassembled into targets large and small, with discards in between.
TEST_F(PacketFragmenterTest, RandomFragmentsNeverCrash) {
  // The fixed seed makes every run follow the same sequence, so a failure can be repeated.
  std::mt19937 random(20260101);
  int assembled = 0;
  for (int round = 0; round < 20000; ++round) {
    const size_t length = random() % 48;
    rtc::scoped_refptr<Packet> fragment(new Packet(Packet::HEADER_LENGTH + length));
    for (size_t i = 0; i < Packet::HEADER_LENGTH + length; ++i) {
      // The whole buffer is filled first because the setters below overwrite parts of it with
      // values from a small range.
      fragment->GetPacketData()[i] = static_cast<uint8_t>(random());
    }
    fragment->SetPayloadLength(length);
    // Three flows and three sequence numbers give nine keys, few enough that fragments often meet
    // others of the same packet.
    fragment->SetFlowId(static_cast<uint16_t>(random() % 3));
    fragment->SetFlowSequenceNumber(static_cast<uint16_t>(random() % 3));
    // With length 0 the buffer ends at the header, so there is no index byte to write.
    if (length > 0) fragment->GetPacketPayload()[0] = static_cast<uint8_t>(random() % 6);
    // One in eight has no fragment flag; of the rest, about a third are marked last.
    fragment->SetFlags(random() % 8 ? (random() % 3 ? Packet::FRAGMENT_PACKET : kFragmentFlags) : 0u);
    fragment->SetRxTime(LatencyClock());
    if (fragmenter_.FragmentReceived(fragment.get())) {
      ++assembled;
      // A 60-byte target is often too small, so the overflow path runs as well as normal assembly.
      rtc::scoped_refptr<Packet> target(new Packet(random() % 2 ? 15000 : 60));
      fragmenter_.GetAssembledPacket(fragment->GetFlowId(), fragment->GetFlowSequenceNumber(), target.get());
      ASSERT_LE(target->GetLength(), target->GetMaxLength());
    }
    if (random() % 16 == 0) {
      PacketList out;
      // Limits from 0 to 63 include those below 22, which leave no room for data.
      fragmenter_.FragmentPacket(fragment.get(), out, random() % 64);
      for (const auto& f : out) ASSERT_LE(f->GetLength(), f->GetMaxLength());
    }
    // At about 25 ms a round, the 20000 rounds take the 16-bit clock through its wrap about seven
    // times.
    clock_.AdvanceTimeMillis(random() % 50);
    if (random() % 64 == 0) fragmenter_.DiscardStaleFragments();
    if (random() % 64 == 0) fragmenter_.DiscardOldestFragments();
  }
  // Without this the test could pass with nearly all fragments refused and assembly hardly
  // exercised.
  EXPECT_GT(assembled, 100) << "the rounds reach assembly";
}

}  // namespace
}  // namespace brevanto
