#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "base/packet.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::LogCapture;
using brevanto_test::PayloadOf;

using Flows = Packet::FlowSequenceList;
using Groups = Packet::ConnectionSequenceGroups;

// A packet of `capacity` bytes whose payload is `payload`.
std::unique_ptr<Packet> ListPacket(const Bytes& payload, size_t capacity = 300, uint32_t flags = 0) {
  auto packet = std::make_unique<Packet>(capacity);
  if (!payload.empty()) std::memcpy(packet->GetPacketPayload(), payload.data(), payload.size());
  packet->SetPayloadLength(payload.size());
  packet->SetFlags(flags);
  return packet;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Flows ReadFlows(const Packet& packet) {
  Flows flows;
  packet.GetFlowSequenceList(flows);
  return flows;
}

Groups ReadGroups(const Packet& packet) {
  Groups groups;
  packet.GetConnectionSequenceGroups(groups);
  return groups;
}

const Bytes kData = {'a', 'b', 'c', 'd'};

TEST(SequenceListTest, TrailerWithAFlowAndTwoGroupsHasItsWireForm) {
  auto packet = ListPacket(kData);
  ASSERT_TRUE(packet->ApplySequenceLists({{7, 0x0102}}, {{9, {0x0001}}, {3, {0x0A0B, 0x0C0D}}, {5, {}}}, 0));

  const Bytes trailer = {0x00, 0x01,                                   // one flow entry
                         0x00, 0x07, 0x01, 0x02,                       // flow 7 -> 0x0102
                         0x03, 0x02, 0x0A, 0x0B, 0x0C, 0x0D,           // connection 3, two numbers
                         0x09, 0x01, 0x00, 0x01,                       // connection 9 (empty 5 skipped)
                         0x00, 0x12};                                  // L = 18
  EXPECT_EQ(PayloadOf(*packet), Concat(kData, trailer));
  EXPECT_TRUE(packet->GetFlag(Packet::SEQUENCE_LIST_PACKET));
  EXPECT_EQ(packet->GetSequenceListLength(), 18);
  EXPECT_EQ(packet->GetPreEncryptLength(), Packet::HEADER_LENGTH + kData.size());
  EXPECT_TRUE(packet->ValidateSequenceList());
  EXPECT_EQ(ReadFlows(*packet), (Flows{{7, 0x0102}}));
  EXPECT_EQ(ReadGroups(*packet), (Groups{{3, {0x0A0B, 0x0C0D}}, {9, {0x0001}}}));

  packet->RemoveSequenceList();
  EXPECT_EQ(PayloadOf(*packet), kData);
  EXPECT_FALSE(packet->GetFlag(Packet::SEQUENCE_LIST_PACKET));
}

TEST(SequenceListTest, TwoFlowsAndAGroupOfThreeMakeATwentyByteTrailer) {
  auto packet = ListPacket({});
  ASSERT_TRUE(packet->ApplySequenceLists({{1, 10}, {2, 20}}, {{4, {7, 8, 9}}}, 0));
  const Bytes payload = PayloadOf(*packet);
  ASSERT_EQ(payload.size(), 20u);
  const Bytes flows(payload.begin() + 2, payload.begin() + 10);
  EXPECT_TRUE(flows == (Bytes{0, 1, 0, 10, 0, 2, 0, 20}) || flows == (Bytes{0, 2, 0, 20, 0, 1, 0, 10}))
      << "flow entries come in any order";
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 2), (Bytes{0, 2}));
  EXPECT_EQ(Bytes(payload.begin() + 10, payload.end()), (Bytes{4, 3, 0, 7, 0, 8, 0, 9, 0x00, 0x14}));
}

TEST(SequenceListTest, NothingToWriteLeavesNoTrailer) {
  auto packet = ListPacket(kData);
  ASSERT_TRUE(packet->ApplySequenceLists({{1, 1}}, {}, 0));
  EXPECT_FALSE(packet->ApplySequenceLists({}, {{2, {}}}, 0));
  EXPECT_EQ(PayloadOf(*packet), kData) << "the old trailer is gone";
  EXPECT_FALSE(packet->GetFlag(Packet::SEQUENCE_LIST_PACKET));
}

TEST(SequenceListTest, GroupsHoldAtMost255Numbers) {
  const std::vector<uint16_t> full(255, 0x0101);
  auto packet = ListPacket(kData, 1000);
  ASSERT_TRUE(packet->ApplySequenceLists({}, {{6, full}}, 0));
  EXPECT_EQ(ReadGroups(*packet).at(6), full);
  EXPECT_EQ(packet->GetSequenceListLength(), 4 + 2 + 510);

  LogCapture log(rtc::LS_ERROR);
  const Bytes before = PayloadOf(*packet);
  EXPECT_FALSE(packet->ApplySequenceLists({{1, 1}}, {{6, std::vector<uint16_t>(256, 1)}}, 0));
  EXPECT_TRUE(log.Contains("Connection sequence group for connId 6 has 256 entries, exceeding 255 per-group limit"));
  EXPECT_EQ(PayloadOf(*packet), before) << "unchanged";

  EXPECT_FALSE(packet->AddConnectionSequenceGroup(6, {1}, 0));
  EXPECT_TRUE(log.Contains(
      "AddConnectionSequenceGroup: merged group for connId 6 would have 256 entries, exceeding 255 per-group limit"));
  EXPECT_FALSE(packet->AddConnectionSequenceGroups({{2, {1}}, {6, {1}}}, 0));
  EXPECT_TRUE(log.Contains(
      "AddConnectionSequenceGroups: merged group for connId 6 would have 256 entries, exceeding 255 per-group limit"));
  EXPECT_EQ(PayloadOf(*packet), before) << "unchanged";
}

TEST(SequenceListTest, AddedFlowsMergeAndTheTrailersNumberWins) {
  auto packet = ListPacket(kData);
  ASSERT_TRUE(packet->AddFlowSequenceList({{7, 90}}, 0)) << "the first call writes a new trailer";
  ASSERT_TRUE(packet->AddConnectionSequenceGroup(2, {11}, 0));
  ASSERT_TRUE(packet->AddFlowSequenceList({{7, 100}, {8, 5}}, 0));
  EXPECT_EQ(ReadFlows(*packet), (Flows{{7, 90}, {8, 5}}));
  EXPECT_EQ(ReadGroups(*packet), (Groups{{2, {11}}})) << "groups are kept";
  EXPECT_EQ(packet->GetSequenceListLength(), 4 + 8 + 4);
  packet->RemoveSequenceList();
  EXPECT_EQ(PayloadOf(*packet), kData);
}

TEST(SequenceListTest, AddedNumbersFollowThoseOfTheirConnection) {
  auto packet = ListPacket(kData);
  ASSERT_TRUE(packet->AddConnectionSequenceGroup(3, {1, 2}, 0));
  ASSERT_TRUE(packet->AddConnectionSequenceGroup(1, {9}, 0));
  ASSERT_TRUE(packet->AddConnectionSequenceGroup(3, {5}, 0));
  EXPECT_EQ(PayloadOf(*packet), Concat(kData, {0x00, 0x00,                          // no flows
                                               0x01, 0x01, 0x00, 0x09,              // connection 1
                                               0x03, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x05,
                                               0x00, 0x10}));
  ASSERT_TRUE(packet->AddConnectionSequenceGroups({{0, {4}}, {3, {6}}, {8, {}}}, 0));
  EXPECT_EQ(ReadGroups(*packet), (Groups{{0, {4}}, {1, {9}}, {3, {1, 2, 5, 6}}}));
  EXPECT_FALSE(packet->AddConnectionSequenceGroup(4, {}, 0));
  EXPECT_FALSE(packet->AddConnectionSequenceGroups({{4, {}}}, 0));
}

TEST(SequenceListTest, FreeSpaceFollowsThePayloadAndTheLimit) {
  struct Case {
    size_t payload;
    bool trailer;  // a 4-byte trailer (no entries) is part of the payload
    size_t limit;
    size_t bytes, numbers;
  };
  for (const Case& c : std::vector<Case>{{1396, false, 0, 0, 0},
                                         {1390, false, 0, 6, 2},
                                         {1393, false, 0, 3, 0},
                                         {1394, true, 0, 6, 2},
                                         {1000, false, 1100, 96, 47},
                                         {0, false, 0, 1396, 255},
                                         {1200, false, 1500, 196, 97}}) {
    auto packet = ListPacket(Bytes(c.payload, 0), 1420);
    if (c.trailer) {
      StoreBE16(packet->GetPacketPayload() + c.payload - 2, 4);
      packet->SetFlag(Packet::SEQUENCE_LIST_PACKET, true);
    }
    EXPECT_EQ(packet->GetMaxAvailableSequenceListBytes(c.limit), c.bytes) << c.payload << " limit " << c.limit;
    EXPECT_EQ(packet->GetMaxAvailableConnectionGroupSnCount(c.limit), c.numbers) << c.payload << " limit " << c.limit;
  }
}

TEST(SequenceListTest, WritersKeepToTheSpaceLimit) {
  // 20 free bytes under the limit: a new trailer with 4 flows fits exactly, a fifth does not.
  auto packet = ListPacket(Bytes(80, 1), 300);
  EXPECT_FALSE(packet->ApplySequenceLists({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, {}, 100));
  EXPECT_FALSE(packet->GetFlag(Packet::SEQUENCE_LIST_PACKET));
  ASSERT_TRUE(packet->ApplySequenceLists({{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {}, 100));
  EXPECT_EQ(packet->GetPayloadLength(), 100u);

  const Bytes before = PayloadOf(*packet);
  EXPECT_FALSE(packet->AddFlowSequenceList({{9, 9}}, 100));
  EXPECT_FALSE(packet->AddConnectionSequenceGroup(1, {1}, 100));
  EXPECT_FALSE(packet->AddConnectionSequenceGroups({{1, {1}}}, 100));
  EXPECT_EQ(PayloadOf(*packet), before);
  EXPECT_TRUE(packet->AddConnectionSequenceGroup(1, {1}, 104)) << "a new group takes 2 + 2 bytes";
  EXPECT_EQ(packet->GetPayloadLength(), 104u);
}

TEST(SequenceListTest, ReceivedTrailerWithALyingLengthIsRejected) {
  struct Case {
    Bytes payload;
    uint32_t flags;
    bool valid;
    size_t length_after;  // whole packet length after the check
    const char* log;
  };
  const uint32_t list = Packet::SEQUENCE_LIST_PACKET;
  for (const Case& c : std::vector<Case>{
           {{1, 2, 3, 0, 3}, list, false, 0, "Packet has a sequence list length of 3, but payload length of 5"},
           {{0, 0, 0, 9}, list, false, 0, "Packet has a sequence list length of 9, but payload length of 4"},
           {{7}, list, false, 21, "Payload length 1 is too small to contain sequence list length"},
           {{0, 0, 0, 4}, list, true, 24, nullptr},
           {{1, 2, 3, 0, 3}, list | Packet::FRAGMENT_PACKET, true, 25, nullptr},
           {{1, 2, 3, 0, 3}, 0, true, 25, nullptr}}) {
    LogCapture log(rtc::LS_ERROR);
    auto packet = ListPacket(c.payload, 300, c.flags);
    packet->SetMaxNonAggrPayloadLength(40);
    EXPECT_EQ(packet->ValidateSequenceList(), c.valid) << c.payload.size();
    EXPECT_EQ(packet->GetLength(), c.length_after) << c.payload.size();
    if (c.length_after == 0) {
      EXPECT_EQ(packet->GetMaxNonAggrPayloadLength(), 0u);
    }
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << c.log;
      EXPECT_TRUE(log.Contains("----End-Of-Packet----")) << "the packet is dumped";
    } else {
      EXPECT_EQ(log.Lines().size(), 0u);
    }
  }
}

TEST(SequenceListTest, AFragmentNeverHasATrailer) {
  const uint32_t flags = Packet::SEQUENCE_LIST_PACKET | Packet::FRAGMENT_PACKET;
  auto packet = ListPacket({2, 0, 1, 0, 5, 0, 6}, 300, flags);
  EXPECT_EQ(packet->GetSequenceListLength(), 0);
  EXPECT_EQ(packet->GetPreEncryptLength(), 27u);
  EXPECT_TRUE(ReadFlows(*packet).empty());
  EXPECT_TRUE(ReadGroups(*packet).empty());
  // Its flag describes the reassembled packet, whose trailer the fragments carry in pieces.
  packet->RemoveSequenceList();
  EXPECT_EQ(packet->GetLength(), 27u);
  EXPECT_EQ(packet->GetFlags(), flags);
}

TEST(SequenceListTest, RemovingATrailerWithALyingLengthEmptiesThePacket) {
  LogCapture log(rtc::LS_ERROR);
  auto packet = ListPacket({1, 2, 3, 4, 0, 200}, 300, Packet::SEQUENCE_LIST_PACKET);
  packet->RemoveSequenceList();
  EXPECT_EQ(packet->GetLength(), 0u);
  EXPECT_EQ(packet->GetPayloadLength(), 0u);
  EXPECT_FALSE(packet->GetFlag(Packet::SEQUENCE_LIST_PACKET));
  EXPECT_EQ(log.Count("Packet has a sequence list length of 200, but payload length of 6"), 2u)
      << "the length reader's line and the removal's";

  // A writer finds the same lie and leaves the packet empty instead of giving it a trailer.
  for (int writer = 0; writer < 3; ++writer) {
    auto bad = ListPacket({1, 2, 3, 4, 0, 200}, 300, Packet::SEQUENCE_LIST_PACKET);
    const bool written = writer == 0   ? bad->ApplySequenceLists({{1, 1}}, {}, 0)
                         : writer == 1 ? bad->AddFlowSequenceList({{1, 1}}, 0)
                                       : bad->AddConnectionSequenceGroup(1, {1}, 0);
    EXPECT_FALSE(written) << writer;
    EXPECT_EQ(bad->GetLength(), 0u) << writer;
  }
}

TEST(SequenceListTest, MalformedGroupsClearTheWholeGroupMap) {
  struct Case {
    Bytes trailer;
    const char* log;
  };
  for (const Case& c : std::vector<Case>{
           // A group header cut after its connection id.
           {{0, 0, 1, 1, 0, 5, 4, 0, 9}, "Connection sequence group header truncated: 1 bytes remaining"},
           // Connection 4 declares 3 numbers but 2 bytes follow.
           {{0, 0, 4, 3, 0, 1, 0, 8},
            "Connection sequence group for connId 4 declares 3 SNs (6 bytes) but only 2 bytes remain"}}) {
    LogCapture log(rtc::LS_ERROR);
    auto packet = ListPacket(Concat(kData, c.trailer), 300, Packet::SEQUENCE_LIST_PACKET);
    Groups groups{{9, {1}}};
    packet->GetConnectionSequenceGroups(groups);
    EXPECT_TRUE(groups.empty()) << c.log;
    EXPECT_TRUE(log.Contains(c.log)) << c.log;

    // A writer that merges drops the malformed groups the same way.
    ASSERT_TRUE(packet->AddConnectionSequenceGroup(2, {3}, 0));
    EXPECT_EQ(ReadGroups(*packet), (Groups{{2, {3}}}));
    packet->RemoveSequenceList();
    EXPECT_EQ(PayloadOf(*packet), kData);
  }
}

TEST(SequenceListTest, ReadersIgnoreEntryCountsBeyondTheTrailer) {
  // One entry would overlap the length field (L 6); 2 entries in 8 bytes.
  for (const Bytes& trailer : std::vector<Bytes>{{0, 1, 0, 7, 0, 6}, {0, 2, 0, 1, 0, 1, 0, 8}, {0, 0, 0, 4}}) {
    auto packet = ListPacket(Concat(kData, trailer), 300, Packet::SEQUENCE_LIST_PACKET);
    Flows flows{{3, 3}};
    packet->GetFlowSequenceList(flows);
    EXPECT_EQ(flows, (Flows{{3, 3}})) << trailer.size();
    EXPECT_TRUE(ReadGroups(*packet).empty()) << trailer.size();
  }
  // Repeated ids: the last flow number counts, groups of one connection are joined.
  auto packet =
      ListPacket({0, 2, 0, 5, 0, 1, 0, 5, 0, 2, 7, 1, 0, 1, 7, 1, 0, 2, 0, 20}, 300, Packet::SEQUENCE_LIST_PACKET);
  EXPECT_EQ(ReadFlows(*packet), (Flows{{5, 2}}));
  EXPECT_EQ(ReadGroups(*packet), (Groups{{7, {1, 2}}}));
  // A writer that merges such a trailer writes each flow and connection once.
  ASSERT_TRUE(packet->AddFlowSequenceList({{6, 6}}, 0));
  EXPECT_EQ(ReadFlows(*packet), (Flows{{5, 2}, {6, 6}}));
  EXPECT_EQ(ReadGroups(*packet), (Groups{{7, {1, 2}}}));
  EXPECT_EQ(packet->GetSequenceListLength(), 4 + 8 + 6);
}

TEST(SequenceListTest, ATrailerLongerThanItsLengthFieldIsUndone) {
  // 16383 flow entries make a 65536-byte trailer, one more than the field holds.
  Flows flows;
  for (uint16_t id = 0; id < 16383; ++id) flows[id] = id;
  auto packet = ListPacket(kData, 70000);
  LogCapture log(rtc::LS_ERROR);
  EXPECT_FALSE(packet->ApplySequenceLists(flows, {}, 0));
  EXPECT_TRUE(log.Contains("Applied sequence list length 65536 does not match retrieved length 0"));
  EXPECT_EQ(PayloadOf(*packet), kData);
  EXPECT_FALSE(packet->GetFlag(Packet::SEQUENCE_LIST_PACKET));
}

TEST(SequenceListTest, WritingAcknowledgementsAllocatesNothingOnceWarm) {
  const Flows flows{{1, 100}, {2, 200}, {3, 300}};
  const Groups groups{{1, {10, 11, 12}}, {4, {40}}};
  const std::vector<uint16_t> numbers{20, 21, 22, 23};
  auto packet = ListPacket(Bytes(1200, 7), 1420);
  auto round = [&] {
    ASSERT_TRUE(packet->ApplySequenceLists(flows, groups, 0));
    packet->RemoveSequenceList();
    ASSERT_TRUE(packet->AddFlowSequenceList(flows, 0));
    ASSERT_TRUE(packet->AddConnectionSequenceGroup(2, numbers, 0));
    ASSERT_TRUE(packet->AddConnectionSequenceGroups(groups, 0));
    ASSERT_TRUE(packet->ValidateSequenceList());
    packet->RemoveSequenceList();
  };
  round();
  const int64_t before = brevanto_test::ThreadAllocationCount();
  for (int i = 0; i < 100; ++i) round();
  EXPECT_EQ(brevanto_test::ThreadAllocationCount() - before, 0);
}

// ---- Backpressure body

TEST(BackpressurePayloadTest, BodyHasItsWireFormAndReadsBack) {
  Packet packet(300);
  ASSERT_TRUE(packet.SetBackpressurePayload(1, 0x1234, {5, 0x0102}, {}));
  EXPECT_EQ(PayloadOf(packet), (Bytes{0x01, 0x12, 0x34, 0x00, 0x02, 0x00, 0x05, 0x01, 0x02, 0x00, 0x00}));
  EXPECT_EQ(packet.GetFlags(), 0u) << "no header field is set";

  ASSERT_TRUE(packet.SetBackpressurePayload(0, 65535, {9}, {3, 4}));
  EXPECT_EQ(packet.GetPayloadLength(), 13u);
  uint8_t full_set = 7;
  uint16_t counter = 0;
  std::vector<uint16_t> first{99}, second{99};
  ASSERT_TRUE(packet.GetBackpressurePayload(full_set, counter, first, second));
  EXPECT_EQ(full_set, 0);
  EXPECT_EQ(counter, 65535);
  EXPECT_EQ(first, (std::vector<uint16_t>{9}));
  EXPECT_EQ(second, (std::vector<uint16_t>{3, 4}));
}

TEST(BackpressurePayloadTest, MaxFlowsFollowsThePayloadBytes) {
  struct Case {
    size_t bytes, flows;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {7, 0}, {8, 0}, {9, 1}, {1400, 696}})
    EXPECT_EQ(Packet::GetMaxBackpressureFlows(c.bytes), c.flows) << c.bytes;
}

TEST(BackpressurePayloadTest, ListsThatDoNotFitAreRefused) {
  Packet packet(20 + 11);  // room for 2 flow ids
  ASSERT_TRUE(packet.SetBackpressurePayload(1, 1, {1}, {2}));
  LogCapture log(rtc::LS_ERROR);
  EXPECT_FALSE(packet.SetBackpressurePayload(1, 2, {1, 2}, {3}));
  EXPECT_EQ(packet.GetPayloadLength(), 11u) << "unchanged";
  EXPECT_EQ(packet.GetPacketPayload()[2], 1) << "unchanged";
  EXPECT_EQ(log.Lines().size(), 1u);

  Packet big(200000);
  EXPECT_FALSE(big.SetBackpressurePayload(1, 1, std::vector<uint16_t>(65536, 1), {}));
  EXPECT_TRUE(big.SetBackpressurePayload(1, 1, std::vector<uint16_t>(65535, 1), {}));
}

TEST(BackpressurePayloadTest, MalformedBodiesGiveWhatWasReadBeforeTheFault) {
  struct Case {
    Bytes payload;
    std::vector<uint16_t> first;  // what the first list holds afterwards
  };
  for (const Case& c : std::vector<Case>{{{1, 0, 5, 0, 0, 0}, {}},
                                         {{1, 0, 5, 0, 2, 0, 9, 0, 0}, {}},
                                         {{1, 0, 5, 0, 1, 0, 9, 0, 2, 0, 1, 0}, {9}}}) {
    auto packet = ListPacket(c.payload);
    uint8_t full_set = 0;
    uint16_t counter = 0;
    std::vector<uint16_t> first{42}, second{42};
    LogCapture log(rtc::LS_ERROR);
    EXPECT_FALSE(packet->GetBackpressurePayload(full_set, counter, first, second)) << c.payload.size();
    EXPECT_EQ(first, c.first) << c.payload.size();
    EXPECT_TRUE(second.empty());
    if (c.payload.size() >= 7) {
      EXPECT_EQ(counter, 5);
    }
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

}  // namespace
}  // namespace brevanto
