// STUN messages: what is written reads back, and what is altered is refused.
#include "p2p/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cricket {
namespace {

constexpr char kStunPassword[] = "tok12345";

// USERNAME comes first, so it starts right after the 20-byte header and its length sits in bytes
// 22 and 23. MalformedMessagesAreRefused depends on that position. The transaction id must have
// exactly 12 characters.
std::vector<uint8_t> SampleRequest(const std::string& password) {
  StunMessage message(STUN_BINDING_REQUEST, "0123456789ab");
  message.AddString(STUN_ATTR_USERNAME, "user:user");
  message.AddUInt32(STUN_ATTR_PRIORITY, 0x6e0001ff);
  message.AddUInt64(STUN_ATTR_ICE_CONTROLLED, 0x932ff9b151263b36ull);
  return message.Write(password);
}

TEST(StunTest, WrittenMessageReadsBackWithItsAttributes) {
  const std::vector<uint8_t> bytes = SampleRequest(kStunPassword);
  ASSERT_TRUE(IsStunPacket(bytes.data(), bytes.size()));
  StunMessage read;
  ASSERT_TRUE(read.Read(bytes.data(), bytes.size()));
  EXPECT_EQ(read.type(), STUN_BINDING_REQUEST);
  EXPECT_EQ(read.transaction_id(), "0123456789ab");
  std::string username;
  ASSERT_TRUE(read.GetString(STUN_ATTR_USERNAME, &username));
  EXPECT_EQ(username, "user:user");
  uint32_t priority = 0;
  ASSERT_TRUE(read.GetUInt32(STUN_ATTR_PRIORITY, &priority));
  EXPECT_EQ(priority, 0x6e0001ffu);
  uint64_t tiebreaker = 0;
  ASSERT_TRUE(read.GetUInt64(STUN_ATTR_ICE_CONTROLLED, &tiebreaker));
  EXPECT_EQ(tiebreaker, 0x932ff9b151263b36ull);
  // The sample holds only the controlled attribute, so a lookup that mixed up the two roles would
  // show here.
  EXPECT_FALSE(read.Has(STUN_ATTR_ICE_CONTROLLING));
  EXPECT_TRUE(read.ValidateMessageIntegrity(kStunPassword));
  // A password that differs in its last character must fail. Read takes no password, so parsing
  // alone says nothing about who wrote the message.
  EXPECT_FALSE(read.ValidateMessageIntegrity("tok12346"));
  EXPECT_FALSE(read.ValidateMessageIntegrity(""));
}

TEST(StunTest, XorMappedAddressRoundTripsForBothFamilies) {
  // Both families are needed because the address is masked differently: IPv4 with the magic cookie
  // alone, IPv6 with the transaction id as well. The port is masked too, so 32853 (0x8055) travels
  // as 0xA147.
  for (const char* text : {"192.0.2.1", "2001:db8:1234:5678:11:2233:4455:6677"}) {
    const rtc::SocketAddress address(text, 32853);
    StunMessage response(STUN_BINDING_RESPONSE, "ba9876543210");
    response.AddXorMappedAddress(address);
    const std::vector<uint8_t> bytes = response.Write(kStunPassword);
    StunMessage read;
    ASSERT_TRUE(read.Read(bytes.data(), bytes.size())) << text;
    rtc::SocketAddress mapped;
    ASSERT_TRUE(read.GetXorMappedAddress(&mapped)) << text;
    EXPECT_EQ(mapped, address);
  }
}

TEST(StunTest, AnyAlteredByteFailsIntegrityOrFingerprint) {
  const std::vector<uint8_t> original = SampleRequest(kStunPassword);
  // Past the length field: every other byte is covered by the fingerprint and, before
  // MESSAGE-INTEGRITY, by the digest as well.
  for (size_t i = 0; i < original.size(); ++i) {
    std::vector<uint8_t> altered = original;
    // Flipping a bit changes the byte whatever its value, so no round tests an unaltered message
    // by accident. Each round starts from a new copy, which keeps it to one changed byte.
    altered[i] ^= 0x40;
    const bool passes_demux = IsStunPacket(altered.data(), altered.size());
    StunMessage read;
    // The three checks run in the order a receiver would use them, and it is enough that one
    // refuses. Flipping byte 0, for instance, sets one of the two top bits that are zero in STUN,
    // and the first check stops it.
    const bool accepted =
        passes_demux && read.Read(altered.data(), altered.size()) && read.ValidateMessageIntegrity(kStunPassword);
    EXPECT_FALSE(accepted) << "byte " << i;
  }
}

TEST(StunTest, MalformedMessagesAreRefused) {
  const std::vector<uint8_t> good = SampleRequest(kStunPassword);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> short_header(good.begin(), good.begin() + 12);
  // The header still announces the full length, so the message is now 4 bytes shorter than it
  // claims.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 4);
  std::vector<uint8_t> attribute_overrun = good;
  // This is the high byte of the length. The 9 bytes of "user:user" become 0x7f09, which is 32521.
  attribute_overrun[22] = 0x7f;  // USERNAME claims more bytes than the message has
  std::vector<uint8_t> no_cookie = good;
  // Byte 4 is the first byte of the magic cookie, which is 0x21 in a proper message.
  no_cookie[4] = 0;
  for (const Case& c : std::vector<Case>{{"short header", short_header},
                                         {"truncated", truncated},
                                         {"attribute overrun", attribute_overrun},
                                         {"no magic cookie", no_cookie}}) {
    StunMessage read;
    // Read may accept a damaged message as long as validation then refuses it. The demultiplexing
    // check on the next line gets no such help and must refuse each case alone.
    EXPECT_FALSE(read.Read(c.bytes.data(), c.bytes.size()) && read.ValidateMessageIntegrity(kStunPassword)) << c.what;
    EXPECT_FALSE(IsStunPacket(c.bytes.data(), c.bytes.size())) << c.what;
  }
}

TEST(StunTest, MessageWithoutIntegrityIsStunButNeverValid) {
  StunMessage message(STUN_BINDING_REQUEST, "0123456789ab");
  const std::vector<uint8_t> bytes = message.Write("");
  EXPECT_TRUE(IsStunPacket(bytes.data(), bytes.size()));
  StunMessage read;
  ASSERT_TRUE(read.Read(bytes.data(), bytes.size()));
  // A missing integrity attribute has to count as a failure. The message is well formed and
  // parses, so this check alone stands between it and being accepted.
  EXPECT_FALSE(read.ValidateMessageIntegrity(""));
}

}  // namespace
}  // namespace cricket
