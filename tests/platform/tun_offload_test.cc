// TUN offloads: a super-packet read from an offloading device comes apart into the packets it
// stands for, with complete checksums; consecutive TCP segments of one connection written
// together go out as one offloaded packet that comes apart into the same segments again, and
// anything that must not join is written on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/packet_tunnel_flow.h"
#include "foundation/tun_offload.h"
#include "support/wait_until.h"

namespace foundation {
namespace {

using Bytes = std::vector<uint8_t>;

// Bits of the TCP flags byte, which is byte 13 of the TCP header.
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kPsh = 0x08;

// Writes in network byte order, high byte first. The buffer must already reach past at + 1, since
// nothing here grows it.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }

// A byte-at-a-time reference of the Internet checksum over `b`, with `initial` added.
uint16_t ReferenceSum(const uint8_t* b, size_t n, uint32_t initial) {
  // Callers get the plain folded sum and complement it themselves where a finished checksum is
  // needed. 32 bits are enough for a packet of up to 64 KiB, whose 32768 words cannot add up to an
  // overflow.
  uint32_t sum = initial;
  // Writing the bound as i + 1 < n keeps an odd last byte out of the pairs and reads nothing at
  // all for n = 0, so a null pointer is fine then.
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n % 2) sum += static_cast<uint32_t>(b[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// What varies between test packets; the defaults describe a TCP segment over IPv4. The sequence
// and flags matter only for TCP and the id only for IPv4.
struct Shape {
  bool v6 = false;
  bool udp = false;
  uint32_t sequence = 1000;
  uint16_t id = 7;
  uint8_t flags = kAck;
  uint16_t source_port = 40000;
};

// Holds because MakePacket writes neither IPv4 options nor IPv6 extension headers.
size_t IpLength(const Shape& s) { return s.v6 ? 40 : 20; }
size_t TransportHeader(const Shape& s) { return s.udp ? 8 : 32; }  // TCP with 12 bytes of options

// Adds both addresses, the protocol number and the transport length. The addresses are read from
// the packet, so they must be in place first. The result may exceed 16 bits; ReferenceSum folds it
// when it is passed on as the initial value.
uint32_t PseudoSum(const Bytes& p, const Shape& s, size_t transport_length) {
  uint32_t sum = s.v6 ? ReferenceSum(&p[8], 32, 0) : ReferenceSum(&p[12], 8, 0);
  return sum + (s.udp ? 17 : 6) + static_cast<uint32_t>(transport_length);
}

// One packet of `payload` bytes (each byte its offset from `first` modulo 251), with every
// checksum right, or with the transport checksum left partial (the pseudo header's sum).
Bytes MakePacket(const Shape& s, size_t payload, size_t first = 0, bool partial = false) {
  const size_t ip = IpLength(s);
  const size_t transport = TransportHeader(s);
  // Starts from zeros, which the sums below rely on: a checksum field has to count as zero while
  // its own checksum is computed.
  Bytes p(ip + transport + payload, 0);
  if (s.v6) {
    p[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, whereas the IPv4 length further down
    // covers the whole packet.
    Put16(p, 4, static_cast<uint16_t>(transport + payload));
    p[6] = s.udp ? 17 : 6;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<uint8_t>(0x20 + i), p[24 + i] = static_cast<uint8_t>(0x40 + i);
  } else {
    p[0] = 0x45;
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    Put16(p, 4, s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = s.udp ? 17 : 6;
    const uint8_t addresses[8] = {10, 202, 0, 5, 10, 202, 0, 2};
    std::memcpy(&p[12], addresses, 8);
    // Comes after every other field of the IPv4 header, because it covers them all.
    Put16(p, 10, static_cast<uint16_t>(~ReferenceSum(p.data(), 20, 0)));
  }
  Put16(p, ip, s.source_port);
  Put16(p, ip + 2, 443);
  if (s.udp) {
    Put16(p, ip + 4, static_cast<uint16_t>(8 + payload));
  } else {
    Put32(p, ip + 4, s.sequence);
    Put32(p, ip + 8, 555);
    p[ip + 12] = 0x80;  // 32-byte header
    p[ip + 13] = s.flags;
    Put16(p, ip + 14, 502);
    const uint8_t options[12] = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 3};  // NOP NOP timestamps
    std::memcpy(&p[ip + 20], options, 12);
  }
  // Starting at `first` lets a segment carry on the pattern of the whole stream: the piece at
  // offset 1200 begins with 1200 % 251 = 196, just like byte 1200 of the unsplit payload.
  for (size_t i = 0; i < payload; ++i) p[ip + transport + i] = static_cast<uint8_t>((first + i) % 251);
  // The checksum lies 6 bytes into a UDP header and 16 bytes into a TCP header.
  const size_t field = ip + (s.udp ? 6 : 16);
  const size_t transport_length = transport + payload;
  if (partial) {
    // With no bytes to add, this just folds the pseudo header's sum. It is stored without the
    // complement, ready for whoever finishes the checksum over the transport header and payload.
    Put16(p, field, ReferenceSum(nullptr, 0, PseudoSum(p, s, transport_length)));
  } else {
    uint16_t checksum = static_cast<uint16_t>(~ReferenceSum(&p[ip], transport_length, PseudoSum(p, s, transport_length)));
    // A zero in the UDP field means that no checksum was sent, so a computed zero goes out as
    // 0xFFFF, which is equal in ones' complement.
    if (s.udp && checksum == 0) checksum = 0xFFFF;
    Put16(p, field, checksum);
  }
  return p;
}

// Lays out what an offloading device passes in one read or write: the virtio header, then the
// packet.
Bytes Frame(const VirtioNetHeader& header, const Bytes& packet) {
  Bytes frame(VirtioNetHeader::kLength);
  header.Write(frame.data());
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

// The segments a sender's stack sends for `total` payload bytes in pieces of `size`.
std::vector<Bytes> Segments(const Shape& lead, size_t total, size_t size) {
  std::vector<Bytes> segments;
  // The last piece takes what is left: 4000 bytes in pieces of 1200 give 1200, 1200, 1200 and 400.
  // A total of zero gives no segments.
  for (size_t offset = 0, i = 0; offset < total; offset += size, ++i) {
    Shape s = lead;
    // The sequence counts bytes and the id counts packets: with the default lead, the second
    // 1200-byte segment has sequence 2200 and id 8.
    s.sequence = lead.sequence + static_cast<uint32_t>(offset);
    s.id = static_cast<uint16_t>(lead.id + i);
    const size_t piece = std::min(size, total - offset);
    // A push belongs to the end of the data, so only the last TCP segment carries the lead's
    // flags.
    if (!lead.udp) s.flags = offset + piece == total ? lead.flags : kAck;
    segments.push_back(MakePacket(s, piece, offset));
  }
  return segments;
}

// Owns the memory that `out` points into. Copying or moving an Output would leave the new one's
// pointers aimed at the old one's buffers, so each test makes its own in place.
struct Output {
  std::vector<uint8_t> arena = std::vector<uint8_t>(kMaxSegmentedBytes * 2);
  FlowPacket packets[kMaxSegmentsPerRead * 2];
  SegmentOutput out;
  Output() {
    out.arena = arena.data();
    out.capacity = arena.size();
    out.packets = packets;
    out.max_packets = kMaxSegmentsPerRead * 2;
  }
  // Copies the bytes out, so the result no longer depends on the arena or on the frame the packet
  // may view.
  Bytes Packet(size_t i) const { return Bytes(packets[i].data, packets[i].data + packets[i].length); }
};

TEST(TunOffloadTest, TheChecksumMatchesAByteAtATimeSumForEveryLengthAndStart) {
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t start : {0, 2, 4, 6}) {
    // Steps of 7 alternate between even and odd lengths, beginning with the empty one. The nonzero
    // initial value shows that a sum carried in from elsewhere is kept.
    for (size_t n = 0; n + start <= data.size(); n += 7) {
      EXPECT_EQ(ChecksumFold(ChecksumAdd(&data[start], n, 0x1234)), ReferenceSum(&data[start], n, 0x1234))
          << start << "+" << n;
    }
  }
}

TEST(TunOffloadTest, ASuperPacketComesApartIntoTheSegmentsItStandsFor) {
  struct Case {
    const char* what;
    Shape shape;
    uint8_t gso_type;
  };
  Shape push_v4;
  push_v4.flags = kAck | kPsh;
  Shape tcp_v6;
  tcp_v6.v6 = true;
  tcp_v6.flags = kAck | kPsh;
  Shape udp_v4;
  udp_v4.udp = true;
  Shape udp_v6;
  udp_v6.udp = true;
  udp_v6.v6 = true;
  const Case kCases[] = {
      {"TCP over IPv4, push on the last", push_v4, VirtioNetHeader::kGsoTcpV4},
      {"TCP over IPv6", tcp_v6, VirtioNetHeader::kGsoTcpV6},
      {"UDP over IPv4", udp_v4, VirtioNetHeader::kGsoUdpL4},
      {"UDP over IPv6", udp_v6, VirtioNetHeader::kGsoUdpL4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // 4000 bytes at 1200 each do not divide evenly, so the short last segment is covered too.
    constexpr size_t kTotal = 4000;
    constexpr size_t kSize = 1200;
    // The sender's stack hands one packet for all of it, checksum left partial.
    Bytes super = MakePacket(c.shape, kTotal, 0, true);
    VirtioNetHeader header;
    header.flags = VirtioNetHeader::kNeedsChecksum;
    header.gso_type = c.gso_type;
    header.gso_size = kSize;
    // Length of the headers that every segment needs a copy of, for example 20 + 32 = 52 bytes for
    // TCP over IPv4.
    header.hdr_len = static_cast<uint16_t>(IpLength(c.shape) + TransportHeader(c.shape));
    header.csum_start = static_cast<uint16_t>(IpLength(c.shape));
    header.csum_offset = c.shape.udp ? 6 : 16;
    Bytes frame = Frame(header, super);
    Output o;
    ASSERT_TRUE(SplitOffloadedPacket(frame.data(), frame.size(), &o.out));
    // Built packet by packet with complete checksums, so equality also proves the lengths, ids,
    // sequence numbers and flags that the split had to rewrite.
    const std::vector<Bytes> expected = Segments(c.shape, kTotal, kSize);
    ASSERT_EQ(o.out.count, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(o.Packet(i), expected[i]) << "segment " << i;
  }
}

TEST(TunOffloadTest, APacketWithAPartialChecksumIsCompletedWhereItLies) {
  Shape shape;
  Bytes partial = MakePacket(shape, 700, 0, true);
  VirtioNetHeader header;
  // The gso type is left at its default, so nothing is to be split and only the checksum is
  // completed, from byte 20, where the TCP header starts.
  header.flags = VirtioNetHeader::kNeedsChecksum;
  header.csum_start = 20;
  header.csum_offset = 16;
  Bytes frame = Frame(header, partial);
  Output o;
  ASSERT_TRUE(SplitOffloadedPacket(frame.data(), frame.size(), &o.out));
  ASSERT_EQ(o.out.count, 1u);
  // The finished packet points into the frame behind the virtio header, so the frame must live as
  // long as the packet is used, and the arena stays unused.
  EXPECT_EQ(o.packets[0].data, frame.data() + VirtioNetHeader::kLength) << "viewed in place";
  EXPECT_EQ(o.Packet(0), MakePacket(shape, 700));
  EXPECT_EQ(o.out.used, 0u);
}

TEST(TunOffloadTest, WhatCannotBeTakenApartIsRefusedWholly) {
  Shape udp;
  udp.udp = true;
  struct Case {
    const char* what;
    uint8_t gso_type;
    Bytes packet;
    size_t room;
  };
  const Case kCases[] = {
      {"an offload the flow does not know", 3, MakePacket(Shape(), 3000), kMaxSegmentedBytes},
      {"TCP segmentation of a UDP packet", VirtioNetHeader::kGsoTcpV4, MakePacket(udp, 3000), kMaxSegmentedBytes},
      {"too little room for the segments", VirtioNetHeader::kGsoTcpV4, MakePacket(Shape(), 3000), 2000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    VirtioNetHeader header;
    header.gso_type = c.gso_type;
    header.gso_size = 1000;
    Bytes frame = Frame(header, c.packet);
    Output o;
    // In the last case 3000 bytes make three segments of 1052 bytes, 3156 in all. One would fit
    // into 2000, yet the count must stay zero: a partial result would lose the rest of the data.
    o.out.capacity = c.room;
    EXPECT_FALSE(SplitOffloadedPacket(frame.data(), frame.size(), &o.out));
    EXPECT_EQ(o.out.count, 0u);
  }
}

// A SOCK_SEQPACKET pair standing in for an offloading device: one frame per write.
class DevicePair {
 public:
  DevicePair() {
    int fds[2];
    // This socket type keeps record boundaries, so each write arrives as one frame, as with a
    // device.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    writer_end = fds[0];
    reader_end = fds[1];
    const int big = 4 << 20;
    // Asks for a large send buffer because the tests write everything first and read afterwards,
    // on the same thread.
    setsockopt(writer_end, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  }
  ~DevicePair() {
    close(writer_end);
    close(reader_end);
  }
  // Takes what is queued without waiting. The writing end stays open until the destructor, so an
  // empty queue shows as an error, which ends the loop.
  std::vector<Bytes> Frames() {
    std::vector<Bytes> frames;
    // Bigger than the largest IP packet with its virtio header, since a longer record would be cut
    // off.
    Bytes buffer(70000);
    for (;;) {
      const ssize_t n = recv(reader_end, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      frames.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return frames;
  }
  int writer_end = -1;
  int reader_end = -1;
};

// The views point into the given packets, which must stay alive and unchanged until the write is
// over.
std::vector<FlowPacket> Views(const std::vector<Bytes>& packets) {
  std::vector<FlowPacket> views;
  for (const Bytes& p : packets) views.push_back(FlowPacket{p.data(), p.size()});
  return views;
}

TEST(TunOffloadTest, ConsecutiveSegmentsOfOneConnectionGoOutAsOnePacketThatComesApartAgain) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Shape lead;
    lead.v6 = v6;
    lead.flags = kAck | kPsh;
    // 12700 bytes give ten full segments and one of 300; only the last may be shorter and carry
    // the push.
    const std::vector<Bytes> segments = Segments(lead, 10 * 1240 + 300, 1240);
    DevicePair device;
    TunPacketWriter writer;
    size_t written = 0;
    ASSERT_EQ(writer.Write(device.writer_end, Views(segments), &written), 0);
    EXPECT_EQ(written, segments.size());
    EXPECT_EQ(writer.writes(), 1u);
    // Counts the segments added to an earlier one, so a run of eleven counts ten.
    EXPECT_EQ(writer.joined(), segments.size() - 1);
    std::vector<Bytes> frames = device.Frames();
    ASSERT_EQ(frames.size(), 1u);
    const VirtioNetHeader header = VirtioNetHeader::Read(frames[0].data());
    EXPECT_EQ(header.gso_type, v6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4);
    EXPECT_EQ(header.gso_size, 1240);
    // The joined packet goes out with its checksum still to be completed by the receiver, which
    // the split below then does for every segment.
    EXPECT_EQ(header.flags, VirtioNetHeader::kNeedsChecksum);
    EXPECT_EQ(header.hdr_len, IpLength(lead) + 32);
    EXPECT_EQ(header.csum_start, IpLength(lead));
    EXPECT_EQ(header.csum_offset, 16);
    Output o;
    ASSERT_TRUE(SplitOffloadedPacket(frames[0].data(), frames[0].size(), &o.out));
    ASSERT_EQ(o.out.count, segments.size());
    for (size_t i = 0; i < segments.size(); ++i) EXPECT_EQ(o.Packet(i), segments[i]) << "segment " << i;
  }
}

// Sets the TCP checksum of an IPv4 packet made by MakePacket again after a change.
void Reseal(Bytes& p) {
  // Offset 36 is the 20-byte IPv4 header plus 16. The old value has to be cleared first, or it
  // would be summed into the new one.
  Put16(p, 36, 0);
  Put16(p, 36, static_cast<uint16_t>(~ReferenceSum(&p[20], p.size() - 20, PseudoSum(p, Shape(), p.size() - 20))));
}

TEST(TunOffloadTest, PacketsThatMustNotJoinGoOutOnTheirOwnInOrder) {
  struct Case {
    const char* what;
    std::vector<size_t> run_lengths;  // the writes expected, by packets each
    std::function<void(std::vector<Bytes>&)> change;
  };
  const Case kCases[] = {
      {"a gap in the sequence", {2, 2}, [](std::vector<Bytes>& s) {
         // Both later segments move by one byte, so they no longer follow the first pair but still
         // follow each other: two runs of two.
         for (int i : {2, 3}) {
           Put32(s[i], 24, Get32(&s[i][24]) + 1);
           Reseal(s[i]);
         }
       }},
      {"another connection", {2, 1, 1}, [](std::vector<Bytes>& s) {
         // The third segment has another source port and stands alone. The fourth matches the
         // first two again, but they end at sequence 3000 and it starts at 4000, so it goes out
         // alone as well.
         Put16(s[2], 20, 40001);
         Reseal(s[2]);
       }},
      {"a wrong checksum", {2, 1, 1}, [](std::vector<Bytes>& s) { s[2].back() ^= 1; }},
      {"a push in the middle ends the run", {2, 2}, [](std::vector<Bytes>& s) {
         // Byte 33 is the TCP flags byte, 20 + 13. The segment with the push may still join what
         // came before it, but nothing may follow it in that packet.
         s[1][33] = kAck | kPsh;
         Reseal(s[1]);
       }},
      {"another window", {2, 2}, [](std::vector<Bytes>& s) {
         for (int i : {2, 3}) {
           // Two segments share the new window, so they join each other but not the pair before
           // them.
           Put16(s[i], 34, 503);
           Reseal(s[i]);
         }
       }},
      {"UDP datagrams", {1, 1, 1, 1}, [](std::vector<Bytes>& s) {
         // These share one flow and still go out singly, because this writer was not told that the
         // device takes UDP segmentation.
         Shape udp;
         udp.udp = true;
         for (Bytes& p : s) p = MakePacket(udp, 1000);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> packets = Segments(Shape(), 4000, 1000);
    c.change(packets);
    DevicePair device;
    TunPacketWriter writer;
    size_t written = 0;
    ASSERT_EQ(writer.Write(device.writer_end, Views(packets), &written), 0);
    EXPECT_EQ(written, packets.size());
    std::vector<Bytes> frames = device.Frames();
    ASSERT_EQ(frames.size(), c.run_lengths.size());
    // Taken apart again, the writes give back every packet in order, the odd one untouched.
    std::vector<Bytes> back;
    for (size_t i = 0; i < frames.size(); ++i) {
      Output o;
      // A packet written alone passes through the split as a single packet, so both kinds of frame
      // can be checked the same way.
      ASSERT_TRUE(SplitOffloadedPacket(frames[i].data(), frames[i].size(), &o.out));
      EXPECT_EQ(o.out.count, c.run_lengths[i]) << "write " << i;
      for (size_t j = 0; j < o.out.count; ++j) back.push_back(o.Packet(j));
    }
    EXPECT_EQ(back, packets);
  }
}

TEST(TunOffloadTest, WithUdpSegmentationDatagramsOfOneFlowJoinAndComeApartAgain) {
  Shape udp;
  udp.udp = true;
  // Five datagrams of 1000 bytes and a last one of 200, which may be shorter because it ends the
  // run.
  std::vector<Bytes> datagrams = Segments(udp, 5 * 1000 + 200, 1000);
  Shape other = udp;
  other.source_port = 40001;
  datagrams.push_back(MakePacket(other, 1000));
  DevicePair device;
  TunPacketWriter writer;
  writer.set_udp_segmentation(true);
  size_t written = 0;
  ASSERT_EQ(writer.Write(device.writer_end, Views(datagrams), &written), 0);
  const std::vector<Bytes> frames = device.Frames();
  ASSERT_EQ(frames.size(), 2u) << "the flow's six datagrams, then the other flow's";
  EXPECT_EQ(VirtioNetHeader::Read(frames[0].data()).gso_type, VirtioNetHeader::kGsoUdpL4);
  EXPECT_EQ(VirtioNetHeader::Read(frames[0].data()).gso_size, 1000);
  std::vector<Bytes> back;
  for (const Bytes& frame : frames) {
    // The split may complete checksums inside the frame it is given, so it works on a copy and the
    // written frame stays as it was.
    Bytes copy = frame;
    Output o;
    ASSERT_TRUE(SplitOffloadedPacket(copy.data(), copy.size(), &o.out));
    for (size_t j = 0; j < o.out.count; ++j) back.push_back(o.Packet(j));
  }
  EXPECT_EQ(back, datagrams);
}

TEST(TunOffloadTest, AFullDeviceStopsTheWritesAndSaysHowManyWent) {
  DevicePair device;
  const int tiny = 4096;
  setsockopt(device.writer_end, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof(tiny));
  // Nobody reads while the writes go on, so on a blocking descriptor the writer would wait forever
  // instead of reporting a full device.
  fcntl(device.writer_end, F_SETFL, fcntl(device.writer_end, F_GETFL) | O_NONBLOCK);
  Shape udp;
  udp.udp = true;
  std::vector<Bytes> packets;
  // UDP segmentation is off for this writer, so each packet takes a write of its own, and the
  // frames that arrived can be compared directly with the number reported as written.
  for (int i = 0; i < 64; ++i) packets.push_back(MakePacket(udp, 1000));
  TunPacketWriter writer;
  size_t written = 0;
  // The error number itself is returned, not -1; `written` then tells the caller where to go on.
  EXPECT_EQ(writer.Write(device.writer_end, Views(packets), &written), EAGAIN);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, packets.size());
  EXPECT_EQ(device.Frames().size(), written);
}

// A flow over a device with virtio headers takes apart every super-packet of a batch it read,
// with its reads made together or one by one: the handler gets one batch holding every packet
// in the order the device gave them.
TEST(TunOffloadTest, AFlowHandsOverTheSegmentsOfEverySuperPacketOfABatchInOrder) {
  Shape tcp;
  tcp.flags = kAck | kPsh;
  Shape udp;
  udp.udp = true;
  udp.source_port = 40001;
  Shape lone;
  lone.source_port = 40002;
  // Left at its defaults, it marks a packet that needs neither splitting nor a checksum.
  VirtioNetHeader plain;
  VirtioNetHeader tcp_header;
  tcp_header.flags = VirtioNetHeader::kNeedsChecksum;
  tcp_header.gso_type = VirtioNetHeader::kGsoTcpV4;
  tcp_header.gso_size = 1200;
  tcp_header.hdr_len = static_cast<uint16_t>(IpLength(tcp) + TransportHeader(tcp));
  tcp_header.csum_start = static_cast<uint16_t>(IpLength(tcp));
  tcp_header.csum_offset = 16;
  VirtioNetHeader udp_header = tcp_header;
  udp_header.gso_type = VirtioNetHeader::kGsoUdpL4;
  // The start of the checksummed part stays the same, as both packets have a 20-byte IPv4 header;
  // only the field's place within the transport header differs.
  udp_header.csum_offset = 6;
  constexpr size_t kTcpTotal = 48000;  // 40 segments
  constexpr size_t kUdpTotal = 4000;   // 4 datagrams
  const std::vector<Bytes> frames = {Frame(plain, MakePacket(lone, 100)),
                                     Frame(tcp_header, MakePacket(tcp, kTcpTotal, 0, true)),
                                     Frame(udp_header, MakePacket(udp, kUdpTotal, 0, true)),
                                     Frame(plain, MakePacket(lone, 200))};
  // One lone packet, 40 segments, 4 datagrams and another lone packet: 46 in all, in the order of
  // the frames.
  std::vector<Bytes> expected = {MakePacket(lone, 100)};
  for (const Bytes& b : Segments(tcp, kTcpTotal, 1200)) expected.push_back(b);
  for (const Bytes& b : Segments(udp, kUdpTotal, 1200)) expected.push_back(b);
  expected.push_back(MakePacket(lone, 200));

  for (const bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "reads together" : "one read each");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    // All frames are queued before the flow exists, so that its first read finds them together.
    for (const Bytes& frame : frames) ASSERT_EQ(send(fds[1], frame.data(), frame.size(), 0), ssize_t(frame.size()));
    // The switch is static and shared by all flows, so it is set just for the creation of this one
    // and turned on again right after. The flow keeps the mode it was created with.
    PacketTunnelFlow::SetBatchedReadsForTesting(batched);
    std::unique_ptr<PacketTunnelFlow> flow = PacketTunnelFlow::FromDescriptor(fds[0], "brevanto-offload", true);
    PacketTunnelFlow::SetBatchedReadsForTesting(true);
    // Where the system cannot provide a ring, the flow reads one by one even in the batched round,
    // and the test still has to pass.
    EXPECT_EQ(flow->batched_reads(), batched && TunIoRing::Create() != nullptr);
    std::mutex mutex;
    std::vector<std::vector<Bytes>> batches;
    flow->SetReadHandler([&](std::span<const FlowPacket> packets) {
      std::vector<Bytes> batch;
      // Copies the bytes, so that the checks do not depend on the flow's buffers once the handler
      // has returned.
      for (const FlowPacket& p : packets) batch.emplace_back(p.data, p.data + p.length);
      std::lock_guard<std::mutex> lock(mutex);
      batches.push_back(std::move(batch));
    });
    // Arms a single read, and the handler does not arm another, so exactly one batch is expected.
    flow->ReadPackets();
    ASSERT_TRUE(brevanto_test::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !batches.empty();
    }));
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_EQ(batches.size(), 1u);
      ASSERT_EQ(batches[0].size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(batches[0][i], expected[i]) << "packet " << i;
    }
    // Counts the super-packets taken apart, not the segments they gave.
    EXPECT_EQ(flow->packets_split(), 2u);
    // The flow is declared before the mutex and the batches, so without this it would outlive what
    // its handler writes to.
    flow.reset();
    close(fds[1]);
  }
}

}  // namespace
}  // namespace foundation
