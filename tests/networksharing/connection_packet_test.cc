// Peer-link packets: the writer's bytes, the reader's checks of lengths and entries, the
// message names and the writer's length limit.

#include "networksharing/connection_packet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/build_version.h"
#include "support/log_capture.h"

namespace networksharing {
namespace {

using Bytes = std::vector<uint8_t>;
using Type = ConnectionPacketDataType;

// Returns a copy, so the bytes outlive the builder. Some tests pass a temporary builder, which is
// gone at the end of the statement.
Bytes BuiltBytes(const ConnectionPacketBuilder& builder) {
  const auto* data = reinterpret_cast<const uint8_t*>(builder.getPacket());
  return Bytes(data, data + builder.getTotalLength());
}

// A packet with the given header fields and entry bytes; the total length is the real one
// unless given.
Bytes RawPacket(uint16_t version, uint8_t message, const Bytes& entries, int total_length = -1) {
  // A given length goes into the header as it stands, even when it disagrees with the entries;
  // this is how tests make a header that contradicts its frame. The real length is the 5 header
  // bytes plus the entries.
  const size_t length = total_length >= 0 ? static_cast<size_t>(total_length) : 5 + entries.size();
  // Two-byte fields have the high byte first. Version 4, message 18 and no entries give 00 04 00
  // 05 12.
  Bytes packet = {static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version),
                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), message};
  packet.insert(packet.end(), entries.begin(), entries.end());
  return packet;
}

// Hands over a pointer to the packet's own bytes, so the packet has to stay alive while the reader
// is used. The length is cut to 16 bits, which is enough for the largest packet here, 65535 bytes.
ConnectionPacketReader ReaderOf(const Bytes& packet) {
  return ConnectionPacketReader(reinterpret_cast<const char*>(packet.data()), static_cast<uint16_t>(packet.size()));
}

// This build's release version as the three bytes of its parts.
Bytes OwnVersionBytes() {
  unsigned major = 0, minor = 0, patch = 0;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns one. If a part cannot be read, it and the parts after it stay 0.
  EXPECT_EQ(std::sscanf(brevanto::BUILD_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  return {static_cast<uint8_t>(major), static_cast<uint8_t>(minor), static_cast<uint8_t>(patch)};
}

TEST(ConnectionPacketTest, AFreshPacketIsTheHeaderAndTheReleaseVersion) {
  ConnectionPacketBuilder builder(ConnectionMsg::REQUEST_AUTH);
  const Bytes v = OwnVersionBytes();
  // Version 4, total length 0x10 = 16, message 3, then one entry. Its length 0x0B = 11 counts the
  // two length bytes, the type byte 0xFF and an eight-byte value whose last three bytes are the
  // version parts. Header and entry make 5 + 11 = 16.
  EXPECT_EQ(BuiltBytes(builder),
            (Bytes{0x00, 0x04, 0x00, 0x10, 0x03, 0x00, 0x0B, 0xFF, 0, 0, 0, 0, 0, v[0], v[1], v[2]}));
  EXPECT_EQ(builder.getTotalLength(), 16);

  const Bytes packet = BuiltBytes(builder);
  const ConnectionPacketReader reader = ReaderOf(packet);
  EXPECT_TRUE(reader.isValid());
  EXPECT_EQ(reader.getMessage(), ConnectionMsg::REQUEST_AUTH);
  EXPECT_EQ(reader.getVersion(), 4);
  EXPECT_EQ(reader.versionCompare(), 0);
  EXPECT_EQ(reader.getReleaseVersion(), (uint64_t{v[0]} << 16) | (uint64_t{v[1]} << 8) | v[2]);
}

TEST(ConnectionPacketTest, ReleaseVersionsPackTheLowByteOfEachPart) {
  struct Case {
    const char* text;
    uint64_t packed;
  };
  for (const Case& c : std::vector<Case>{{"17.2.1", 0x110201}, {"0.0.0", 0}, {"300.2.1", 0x2C0201},
                                         {"1.256.255", 0x0100FF}, {"17.2.1.9", 0x110201}}) {
    EXPECT_EQ(packReleaseVersion(c.text), c.packed) << c.text;
  }
}

TEST(ConnectionPacketTest, EntriesAreWrittenInOrderAndReadBack) {
  ConnectionPacketBuilder builder(ConnectionMsg::TUNNEL_INFO);
  const char raw[] = {'\x01', '\x00', '\x02'};
  ASSERT_TRUE(builder.addString(Type::TUNNEL_ID, ""));
  ASSERT_TRUE(builder.addString(Type::TUNNEL_NAME, "ab"));
  ASSERT_TRUE(builder.addUInt16(Type::TUNNEL_PORT, 0x1234));
  ASSERT_TRUE(builder.addBool(Type::HEARTBEAT_IS_REPLY, true));
  ASSERT_TRUE(builder.addBool(Type::ERROR_CLEAR_AUTH, false));
  ASSERT_TRUE(builder.addUInt64(Type::TUNNEL_NUMBER, 0x0102030405060708ULL));
  ASSERT_TRUE(builder.addData(Type::TUNNEL_TEXT, sizeof(raw), raw));
  // A null pointer is accepted together with length 0; the entry is still written, with only its
  // length and type.
  ASSERT_TRUE(builder.addData(Type::TUNNEL_SSID, 0, nullptr));

  const Bytes packet = BuiltBytes(builder);
  // Skips the 5 header bytes and the 11-byte release version entry that the builder writes by
  // itself.
  const Bytes entries(packet.begin() + 16, packet.end());
  // Each entry's length includes its own two bytes and the type byte. Strings also get a final 0,
  // so "ab" takes 2 + 1 + 2 + 1 = 6 bytes and an empty string takes 4, while empty raw data takes
  // 3.
  EXPECT_EQ(entries, (Bytes{0x00, 0x04, 0x21, 0x00,                                 // empty string
                            0x00, 0x06, 0x24, 'a', 'b', 0x00,                       // string
                            0x00, 0x05, 0x20, 0x12, 0x34,                           // u16
                            0x00, 0x04, 0x50, 0x01,                                 // bool
                            0x00, 0x04, 0x93, 0x00,                                 // bool
                            0x00, 0x0B, 0x23, 1, 2, 3, 4, 5, 6, 7, 8,               // u64
                            0x00, 0x06, 0x25, 0x01, 0x00, 0x02,                     // raw
                            0x00, 0x03, 0x26}));                                    // empty raw
  EXPECT_EQ(builder.getTotalLength(), packet.size());
  // The shift binds tighter than the |, so this joins the high and low length bytes. The header's
  // length has to follow each added entry: here 16 + 43 = 59.
  EXPECT_EQ(packet[2] << 8 | packet[3], static_cast<int>(packet.size()));

  const ConnectionPacketReader reader = ReaderOf(packet);
  std::string text = "untouched";
  EXPECT_TRUE(reader.readString(Type::TUNNEL_ID, text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(reader.readString(Type::TUNNEL_NAME, text));
  EXPECT_EQ(text, "ab");
  uint16_t u16 = 0;
  EXPECT_TRUE(reader.readUInt16(Type::TUNNEL_PORT, u16));
  EXPECT_EQ(u16, 0x1234);
  bool flag = false;
  EXPECT_TRUE(reader.readBool(Type::HEARTBEAT_IS_REPLY, flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(reader.readBool(Type::ERROR_CLEAR_AUTH, flag));
  EXPECT_FALSE(flag);
  uint64_t u64 = 0;
  EXPECT_TRUE(reader.readUInt64(Type::TUNNEL_NUMBER, u64));
  EXPECT_EQ(u64, 0x0102030405060708ULL);
  uint16_t length = 0;
  const char* data = reader.readData(Type::TUNNEL_TEXT, &length);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data, length), std::string(raw, sizeof(raw)));
  // A present but empty entry gives a non-null pointer and length 0, which sets it apart from a
  // missing entry, for which readData returns null.
  EXPECT_NE(reader.readData(Type::TUNNEL_SSID, &length), nullptr);
  EXPECT_EQ(length, 0);
  // Raw data reads any entry; a string entry without its final 0 keeps every byte.
  EXPECT_TRUE(reader.readString(Type::TUNNEL_TEXT, text));
  // The explicit length is needed because the text contains a zero byte; building from the literal
  // alone would stop after the first character.
  EXPECT_EQ(text, std::string("\x01\x00\x02", 3));
  EXPECT_TRUE(reader.readString(Type::TUNNEL_SSID, text));
  EXPECT_EQ(text, "");

  // Missing entries fail and leave the out values alone.
  text = "untouched";
  // The entry is absent, so the preset text must survive. Callers can therefore put a default into
  // the variable before they read.
  EXPECT_FALSE(reader.readString(Type::TUNNEL_ISP, text));
  EXPECT_EQ(text, "untouched");
  u16 = 7;
  EXPECT_FALSE(reader.readUInt16(Type::HEARTBEAT_SEQUENCE, u16));
  EXPECT_EQ(u16, 7);
  // Also shows that the length argument can be left out.
  EXPECT_EQ(reader.readData(Type::ADDRESS), nullptr);
}

TEST(ConnectionPacketTest, StringsLoseOnlyOneTrailingZero) {
  struct Case {
    Bytes value;
    std::string text;
  };
  // Only one final 0 is taken off, and zeros inside the value stay: 'a', 0, 0 reads as two
  // characters, 'a' and 0. The expected strings with zeros are built with a length so that they
  // keep them.
  const std::vector<Case> cases = {
      {{}, ""},
      {{0}, ""},
      {{'a', 'b'}, "ab"},
      {{'a', 'b', 0}, "ab"},
      {{'a', 0, 'b', 0}, std::string("a\0b", 3)},
      {{'a', 0, 0}, std::string("a\0", 2)},
  };
  for (const Case& c : cases) {
    // Builds the entry by hand, because addString would add its own final 0. For 'a', 'b', 0 the
    // length byte is 3 + 3 = 6. The high length byte is fixed at 0, so a value here can have at
    // most 252 bytes.
    Bytes entry = {0x00, static_cast<uint8_t>(3 + c.value.size()), 0x40};
    entry.insert(entry.end(), c.value.begin(), c.value.end());
    const Bytes packet = RawPacket(4, 2, entry);
    // The preset text shows that a successful read of an empty value really overwrites the
    // variable with an empty string.
    std::string text = "untouched";
    EXPECT_TRUE(ReaderOf(packet).readString(Type::AUTH_TOKEN_TEXT, text));
    EXPECT_EQ(text, c.text);
  }
}

TEST(ConnectionPacketTest, PacketsWhoseLengthsDisagreeAreInvalidAsAWhole) {
  const Bytes good = BuiltBytes(ConnectionPacketBuilder(ConnectionMsg::HEARTBEAT));
  Bytes longer_frame = good;
  longer_frame.push_back(0);
  struct Case {
    const char* what;
    Bytes packet;
    bool valid;
  };
  // The length field has to equal the frame size exactly, and the frame needs at least the 5
  // header bytes. The four-byte packet agrees with its own length field but is too short. The
  // packet cut short has 15 bytes while its field still says 16.
  const std::vector<Case> cases = {
      {"header only", RawPacket(4, 18, {}), true},
      {"four bytes", {0x00, 0x04, 0x00, 0x04}, false},
      {"no bytes", {}, false},
      {"total length above the frame", RawPacket(4, 18, {}, 6), false},
      {"total length below the frame", RawPacket(4, 18, {0x00, 0x03, 0x50}, 5), false},
      {"frame longer than its total length", longer_frame, false},
      {"frame cut short", Bytes(good.begin(), good.end() - 1), false},
      {"the packet as written", good, true},
  };
  for (const Case& c : cases) {
    const ConnectionPacketReader reader = ReaderOf(c.packet);
    EXPECT_EQ(reader.isValid(), c.valid) << c.what;
    if (c.valid) continue;
    EXPECT_EQ(reader.getMessage(), ConnectionMsg::INVALID) << c.what;
    // The version is a 16-bit field, so -1 cannot be mistaken for a real one; 0xFFFF reads as
    // 65535.
    EXPECT_EQ(reader.getVersion(), -1) << c.what;
    // An older version gives the same -1, so only isValid tells a broken packet from an old peer.
    EXPECT_EQ(reader.versionCompare(), -1) << c.what;
    EXPECT_EQ(reader.getReleaseVersion(), 0u) << c.what;
    std::string text;
    bool flag = false;
    EXPECT_FALSE(reader.readString(Type::RELEASE_VERSION, text)) << c.what;
    EXPECT_FALSE(reader.readBool(Type::HEARTBEAT_IS_REPLY, flag)) << c.what;
    EXPECT_EQ(reader.readData(Type::RELEASE_VERSION), nullptr) << c.what;
  }
  // A null pointer is invalid even when the length passed with it is large enough for a packet.
  const ConnectionPacketReader no_data(nullptr, 16);
  EXPECT_FALSE(no_data.isValid());
  EXPECT_EQ(no_data.getMessage(), ConnectionMsg::INVALID);
  uint64_t u64 = 0;
  EXPECT_FALSE(no_data.readUInt64(Type::RELEASE_VERSION, u64));
}

TEST(ConnectionPacketTest, TheLookupStopsAtABrokenEntry) {
  const Bytes wanted = {0x00, 0x05, 0x51, 0x00, 0x07};  // HEARTBEAT_SEQUENCE 7
  struct Case {
    const char* what;
    Bytes entries;
    bool found;
  };
  // Each entry's length leads to the next one, so unknown types can be stepped over: after the 4
  // bytes of type 0x7E the wanted entry starts. A length below 3 cannot cover its own head, and a
  // length of 0 would not move the lookup on at all, so both end it. Entries before the broken one
  // can still be found, which is why stray bytes behind the wanted entry do no harm.
  const std::vector<Case> cases = {
      {"alone", wanted, true},
      {"after an unknown type", Bytes{0x00, 0x04, 0x7E, 0x01, 0x00, 0x05, 0x51, 0x00, 0x07}, true},
      {"after an entry shorter than its head", Bytes{0x00, 0x02, 0x7E, 0x00, 0x05, 0x51, 0x00, 0x07}, false},
      {"after an entry of length 0", Bytes{0x00, 0x00, 0x7E, 0x00, 0x05, 0x51, 0x00, 0x07}, false},
      {"running past the end", Bytes{0x00, 0x06, 0x51, 0x00, 0x07}, false},
      {"after an entry running past the end", Bytes{0x00, 0x40, 0x7E, 0x00, 0x05, 0x51, 0x00, 0x07}, false},
      {"followed by two stray bytes", Bytes{0x00, 0x05, 0x51, 0x00, 0x07, 0xAA, 0xBB}, true},
      {"behind two stray bytes", Bytes{0xAA, 0xBB}, false},
  };
  for (const Case& c : cases) {
    const Bytes packet = RawPacket(4, 18, c.entries);
    uint16_t sequence = 0;
    EXPECT_EQ(ReaderOf(packet).readUInt16(Type::HEARTBEAT_SEQUENCE, sequence), c.found) << c.what;
    // A failed lookup leaves the preset 0 in place.
    EXPECT_EQ(sequence, c.found ? 7 : 0) << c.what;
  }
}

TEST(ConnectionPacketTest, TheFirstEntryOfATypeDecidesEvenWhenMalformed) {
  struct Case {
    const char* what;
    Bytes entries;
    bool ok;
    uint64_t value;
  };
  // In the second case the first entry has the right type but carries three value bytes instead of
  // two. The read fails there and does not go on to the well-formed entry behind it.
  const std::vector<Case> cases = {
      {"two u16: the first", {0x00, 0x05, 0x51, 0x00, 0x01, 0x00, 0x05, 0x51, 0x00, 0x02}, true, 1},
      {"u16 of length 6 before a good one", {0x00, 0x06, 0x51, 0x00, 0x01, 0x00, 0x00, 0x05, 0x51, 0x00, 0x02}, false, 0},
      {"u16 of length 4", {0x00, 0x04, 0x51, 0x01}, false, 0},
  };
  for (const Case& c : cases) {
    const Bytes packet = RawPacket(4, 18, c.entries);
    uint16_t value = 0;
    EXPECT_EQ(ReaderOf(packet).readUInt16(Type::HEARTBEAT_SEQUENCE, value), c.ok) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
  }

  // Numeric entries of the wrong length for their kind.
  const Bytes wrong = RawPacket(4, 16,
                                {0x00, 0x05, 0x93, 0x00, 0x01,                          // bool of 2 bytes
                                 0x00, 0x0A, 0xFF, 0, 0, 0, 0, 0, 0x11, 0x02,           // u64 of 7 bytes
                                 0x00, 0x0C, 0x23, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});      // u64 of 9 bytes
  const ConnectionPacketReader reader = ReaderOf(wrong);
  bool flag = false;
  uint64_t u64 = 5;
  EXPECT_FALSE(reader.readBool(Type::ERROR_CLEAR_AUTH, flag));
  EXPECT_FALSE(reader.readUInt64(Type::TUNNEL_NUMBER, u64));
  // The preset 5 shows that a value of the wrong length is not partly copied out.
  EXPECT_EQ(u64, 5u);
  // A malformed version entry gives 0, the same result as an invalid packet or release 0.0.0, so 0
  // cannot be told apart from "not known".
  EXPECT_EQ(reader.getReleaseVersion(), 0u);
  // A bool is any non-zero byte.
  EXPECT_TRUE(ReaderOf(RawPacket(4, 16, {0x00, 0x04, 0x93, 0x7F})).readBool(Type::ERROR_CLEAR_AUTH, flag));
  EXPECT_TRUE(flag);
}

TEST(ConnectionPacketTest, OtherVersionsAreReadAndOnlyCompareDifferently) {
  struct Case {
    uint16_t version;
    int compare;
  };
  // The version is compared as an unsigned number: 0xFFFF counts as newer than 4, not as -1. The
  // result is only the sign of the difference, so 3 and 0 both give -1.
  for (const Case& c : std::vector<Case>{{0, -1}, {3, -1}, {4, 0}, {5, 1}, {0xFFFF, 1}}) {
    const Bytes packet = RawPacket(c.version, 0, {0x00, 0x0B, 0xFF, 0, 0, 0, 0, 0, 0x11, 0x02, 0x01,  //
                                                  0x00, 0x05, 0x00, 'h', 0x00});
    const ConnectionPacketReader reader = ReaderOf(packet);
    // A different version does not make the packet invalid. The caller has to look at
    // versionCompare if it wants to treat such a peer differently.
    EXPECT_TRUE(reader.isValid()) << c.version;
    EXPECT_EQ(reader.getVersion(), c.version);
    EXPECT_EQ(reader.versionCompare(), c.compare) << c.version;
    EXPECT_EQ(reader.getMessage(), ConnectionMsg::USER_DATA);
    EXPECT_EQ(reader.getReleaseVersion(), 0x110201u);
    std::string text;
    EXPECT_TRUE(reader.readString(Type::USER_DATA_TEXT, text));
    EXPECT_EQ(text, "h");
  }
}

TEST(ConnectionPacketTest, MessageNames) {
  struct Case {
    int code;
    const char* name;
  };
  // The known codes lie in three groups, 0 to 3, 16 to 19 and 32 to 37. The codes at the edges of
  // the gaps, such as 4, 15, 20 and 31, catch a group that is one too long.
  const std::vector<Case> cases = {
      {0, "USER_DATA"},     {1, "SECRET_KEY"},     {2, "AUTH_TOKEN"},     {3, "REQUEST_AUTH"},
      {16, "SHARE_CONNECTION_ERROR"}, {17, "ACCEPT"}, {18, "HEARTBEAT"}, {19, "CAPABILITIES"},
      {32, "REQUEST_TUNNEL"}, {33, "CLOSE_TUNNEL"}, {34, "TUNNEL_INFO"}, {35, "TUNNEL_ERROR"},
      {36, "PAUSE_TUNNEL"}, {37, "RESUME_TUNNEL"},  {4, "UNKNOWN"},        {15, "UNKNOWN"},
      {20, "UNKNOWN"},      {31, "UNKNOWN"},        {38, "UNKNOWN"},       {254, "UNKNOWN"},
      {255, "UNKNOWN"},
  };
  for (const Case& c : cases) {
    // STREQ compares the characters; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(string(static_cast<ConnectionMsg>(c.code)), c.name) << c.code;
  }
}

TEST(ConnectionPacketTest, EntriesPastTheLargestPacketAreRefused) {
  brevanto_test::LogCapture log(rtc::LS_ERROR);
  // 16 bytes of header and version, then a string entry of 4 + n bytes.
  constexpr size_t kLargestString = 65535 - 16 - 4;
  {
    ConnectionPacketBuilder builder(ConnectionMsg::USER_DATA);
    // The largest string has 65515 characters. One more would make the packet 65536 bytes, which
    // the 16-bit total length cannot hold.
    EXPECT_FALSE(builder.addString(Type::USER_DATA_TEXT, std::string(kLargestString + 1, 'u')));
    EXPECT_EQ(builder.getTotalLength(), 16);
    // The comparison with a fresh packet covers the header's length field as well as the entry
    // bytes.
    EXPECT_EQ(BuiltBytes(builder), BuiltBytes(ConnectionPacketBuilder(ConnectionMsg::USER_DATA)));
    EXPECT_EQ(log.Count("refused"), 1u);
  }
  ConnectionPacketBuilder builder(ConnectionMsg::USER_DATA);
  ASSERT_TRUE(builder.addString(Type::USER_DATA_TEXT, std::string(kLargestString, 'u')));
  EXPECT_EQ(builder.getTotalLength(), 65535);
  const Bytes full = BuiltBytes(builder);
  // The packet is full, so even the smallest entries have to be refused: a bool needs 4 bytes and
  // empty raw data needs 3.
  EXPECT_FALSE(builder.addBool(Type::HEARTBEAT_IS_REPLY, true));
  EXPECT_FALSE(builder.addData(Type::TUNNEL_TEXT, 0, nullptr));
  EXPECT_EQ(BuiltBytes(builder), full) << "a refused entry leaves the packet as it was";

  const ConnectionPacketReader reader = ReaderOf(full);
  std::string text;
  EXPECT_TRUE(reader.readString(Type::USER_DATA_TEXT, text));
  EXPECT_EQ(text.size(), kLargestString);

  const std::string big(65535, 'b');
  ConnectionPacketBuilder data_builder(ConnectionMsg::TUNNEL_INFO);
  // 65535 + 3 is 65538, which would wrap to 2 in 16 bits and look like a tiny entry. The limit
  // check therefore has to work with a wider sum.
  EXPECT_FALSE(data_builder.addData(Type::TUNNEL_TEXT, 65535, big.data()));
  // Raw data has no final 0, so 65516 bytes fit, one more than in the largest string.
  EXPECT_TRUE(data_builder.addData(Type::TUNNEL_TEXT, 65535 - 16 - 3, big.data()));
  EXPECT_EQ(data_builder.getTotalLength(), 65535);
}

}  // namespace
}  // namespace networksharing
