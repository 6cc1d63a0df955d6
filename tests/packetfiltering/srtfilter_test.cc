/*
 * Feeds hand-built byte buffers to SRT detection at three levels: a raw handshake, a raw data
 * packet, and a whole IP packet whose UDP payload has to be located first. The handshake builder
 * serves the first level directly and the third as UDP payload, so a change to its layout affects
 * both. The tables pair accepted inputs with near misses that differ in a field or in length, and
 * a failing row prints its own label. Null pointers are checked after each table.
 */
#include "packetfiltering/srtfilter.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/packet.h"
#include "support/ip_packet_builder.h"

namespace brevanto::packetfiltering {
namespace {

using namespace brevanto_test;  // NOLINT: the packet builders

// An SRT handshake control packet of `length` bytes (at least 40 are written, then cut).
Bytes Handshake(uint32_t version, uint16_t extension, int32_t type, size_t length = 64) {
  // The type field at offset 36 ends at byte 40, so the buffer must be that long while the fields
  // are written. The later cut to 39 then leaves a type field that lacks its last byte.
  Bytes b(std::max<size_t>(length, 40), 0);
  b[0] = 0x80;
  PutBE32(b, 16, version);
  PutBE16(b, 22, extension);
  // Negative types are stored in two's complement, so -3 goes out as FF FF FF FD.
  PutBE32(b, 36, static_cast<uint32_t>(type));
  b.resize(length);
  return b;
}

TEST(SrtDetectionTest, Handshakes) {
  Bytes not_handshake = Handshake(5, 0x4A17, 1);
  not_handshake[1] = 0x02;  // control type 2 (ACK)
  Bytes subtype = Handshake(5, 0x4A17, 1);
  // Byte 1 stays 0 here, so the nonzero byte 3 is the sole reason for the refusal.
  subtype[3] = 0x01;
  struct Case {
    const char* what;
    Bytes bytes;
    bool srt;
  };
  for (const Case& c : std::vector<Case>{
           {"40 bytes, version 4, induction", Handshake(4, 0, 1, 40), true},
           {"39 bytes", Handshake(4, 0, 1, 39), false},
           {"version 5 with the magic code and type -3", Handshake(5, 0x4A17, -3), true},
           {"version 5 without the magic code and type -3", Handshake(5, 0x4A16, -3), false},
           {"agreement", Handshake(5, 0, -2), true},
           {"conclusion", Handshake(5, 0, -1), true},
           {"wave-a-hand", Handshake(5, 0, 0), true},
           {"type 2", Handshake(5, 0, 2), false},
           {"version 3", Handshake(3, 0x4A17, 1), false},
           {"version 6", Handshake(6, 0x4A17, 1), false},
           {"a control packet that is no handshake", not_handshake, false},
           {"a handshake subtype", subtype, false},
           {"a data packet", Bytes(64, 0x01), false},
       }) {
    EXPECT_EQ(IsSrtHandshake(c.bytes.data(), c.bytes.size()), c.srt) << c.what;
  }
  // The stated length would be long enough, so the null pointer itself has to give false.
  EXPECT_FALSE(IsSrtHandshake(nullptr, 64));
}

TEST(SrtDetectionTest, PlausibleData) {
  Bytes data(16, 0);
  data[0] = 0x12;
  data[15] = 0x07;  // destination socket id
  Bytes control = data;
  // 0x92 is 0x12 with the top bit set; nothing else differs from the accepted packet.
  control[0] = 0x92;
  Bytes no_socket(16, 0);
  no_socket[0] = 0x12;
  struct Case {
    const char* what;
    Bytes bytes;
    bool plausible;
  };
  for (const Case& c : std::vector<Case>{
           {"16-byte data packet", data, true},
           {"15 bytes", Truncated(data, 15), false},
           {"control bit set", control, false},
           {"destination socket 0", no_socket, false},
       }) {
    EXPECT_EQ(IsPlausibleSrtData(c.bytes.data(), c.bytes.size()), c.plausible) << c.what;
  }
  EXPECT_FALSE(IsPlausibleSrtData(nullptr, 16));
}

TEST(SrtDetectionTest, PacketsAndTheirUdpPayload) {
  const Bytes hs = Handshake(5, 0x4A17, 1);
  Bytes lying = IPv4(kUdp, Udp(9000, 9001, hs));
  // Offset 20 skips an IPv4 header without options, and 4 is where the length sits in the UDP
  // header. The value 8 covers that header alone.
  PutBE16(lying, 20 + 4, 8);  // UDP length claims an empty payload
  struct Case {
    const char* what;
    Bytes ip;
    size_t payload;  // 0: none
    bool srt;
  };
  for (const Case& c : std::vector<Case>{
           {"IPv4 UDP handshake", IPv4(kUdp, Udp(9000, 9001, hs)), hs.size(), true},
           {"IPv6 UDP handshake behind a hop-by-hop header", IPv6(0, Extension(0, 17), 17, Udp(9000, 9001, hs)),
            hs.size(), true},
           {"the UDP length field is not read", lying, hs.size(), true},
           {"IPv4 UDP data", IPv4(kUdp, Udp(9000, 9001, {1, 2, 3})), 3, false},
           {"TCP", IPv4(kTcp, Tcp(9000, 9001, 1, 2, 0x18, hs)), 0, false},
           {"IPv4 UDP ending inside its header", Truncated(IPv4(kUdp, Udp(9000, 9001, hs)), 27), 0, false},
           {"IPv4 UDP without payload", IPv4(kUdp, Udp(9000, 9001)), 0, false},
           {"19 bytes", Truncated(IPv4(kUdp, Udp(9000, 9001, hs)), 19), 0, false},
       }) {
    auto packet = PacketWith(c.ip);
    // Starting at 99 shows that the length is written even when no payload is found.
    size_t length = 99;
    const uint8_t* payload = GetSrtPayload(packet.get(), &length);
    EXPECT_EQ(length, c.payload) << c.what;
    if (c.payload) {
      // The payload must point into the packet's own buffer. For the plain IPv4 handshake that is
      // 92 - 64 = 28 bytes in, just past the IP and UDP headers.
      EXPECT_EQ(payload, packet->GetPacketPayload() + c.ip.size() - c.payload) << c.what;
    } else {
      EXPECT_EQ(payload, nullptr) << c.what;
    }
    EXPECT_EQ(IsSrtPacket(packet.get()), c.srt) << c.what;
  }
  size_t length = 99;
  EXPECT_EQ(GetSrtPayload(nullptr, &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(IsSrtPacket(nullptr));
}

}  // namespace
}  // namespace brevanto::packetfiltering
