/*
 * Parses, checks and builds STUN messages in network byte order. Read splits a packet into
 * attributes_ and keeps the raw bytes with the position of MESSAGE-INTEGRITY, which
 * ValidateMessageIntegrity needs afterwards. In the other direction the Add methods queue
 * attributes in attributes_, and Write serializes them, then appends the integrity digest and the
 * fingerprint in that order. IsStunPacket is a separate test on raw bytes that tells STUN from
 * other traffic by its cookie, length and fingerprint.
 */
#include "p2p/stun.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>

#include "rtc_base/helpers.h"

namespace cricket {
namespace {

// Two bytes of type and two of length precede each value.
constexpr size_t kAttributeHeaderSize = 4;
// The length of a SHA-1 digest.
constexpr size_t kIntegritySize = 20;
constexpr size_t kFingerprintAttributeSize = kAttributeHeaderSize + 4;
constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr uint8_t kFamilyIPv6 = 0x02;

// Builds the table for the bit-reflected CRC-32, one byte value per entry. For 128, seven shifts
// bring the set bit down to 1 and the eighth step gives 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t ReadBE32(const uint8_t* p) {
  // Widened before the shift, because a byte promoted to int could overflow when shifted by 24.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void AppendBE16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}
void AppendBE32(std::vector<uint8_t>* out, uint32_t v) {
  AppendBE16(out, static_cast<uint16_t>(v >> 16));
  AppendBE16(out, static_cast<uint16_t>(v));
}
void WriteBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The length field counts the value without its padding: 9 bytes are announced as 9 and followed
// by 3 zeros. Padding by the total size works because the header and every earlier attribute end
// on a multiple of 4.
void AppendAttribute(std::vector<uint8_t>* out, uint16_t type, const uint8_t* value, size_t length) {
  AppendBE16(out, type);
  AppendBE16(out, static_cast<uint16_t>(length));
  out->insert(out->end(), value, value + length);
  while (out->size() % 4 != 0) out->push_back(0);
}

// HMAC-SHA1 over `data`, whose length field already counts MESSAGE-INTEGRITY.
bool ComputeIntegrity(const std::string& password, const uint8_t* data, size_t size, uint8_t* digest) {
  unsigned int length = 0;
  // `digest` must have room for kIntegritySize bytes.
  return HMAC(EVP_sha1(), password.data(), static_cast<int>(password.size()), data, size, digest, &length) !=
             nullptr &&
         length == kIntegritySize;
}

}  // namespace

// The usual CRC-32, with the register inverted at start and end: the ASCII text "123456789" gives
// 0xCBF43926.
uint32_t ComputeStunCrc32(const uint8_t* data, size_t size) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool IsStunPacket(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The size test comes first, so the reads below stay inside the packet. A first byte above 3
  // would mean a message type beyond 0x03FF.
  if (size < kStunHeaderSize + kFingerprintAttributeSize || p[0] > 3) return false;
  if (ReadBE32(p + 4) != kStunMagicCookie) return false;
  const size_t length = ReadBE16(p + 2);
  // The packet must be exactly one message, with nothing behind it.
  if (length + kStunHeaderSize != size || length % 4 != 0) return false;
  // The fingerprint has to be the last attribute, so it is looked for at a fixed distance from the
  // end.
  const uint8_t* fingerprint = p + size - kFingerprintAttributeSize;
  if (ReadBE16(fingerprint) != STUN_ATTR_FINGERPRINT || ReadBE16(fingerprint + 2) != 4) return false;
  return (ComputeStunCrc32(p, size - kFingerprintAttributeSize) ^ kStunFingerprintXor) == ReadBE32(fingerprint + 4);
}

StunMessage::StunMessage() = default;
StunMessage::StunMessage(uint16_t type, const std::string& transaction_id)
    : type_(type), transaction_id_(transaction_id) {}
StunMessage::~StunMessage() = default;
StunMessage::StunMessage(const StunMessage&) = default;
StunMessage& StunMessage::operator=(const StunMessage&) = default;

// The id is raw bytes and may contain zeros, so it must not be handled as a C string.
std::string StunMessage::GenerateTransactionId() {
  std::string id(kStunTransactionIdLength, '\0');
  rtc::CreateRandomBytes(id.data(), id.size());
  return id;
}

// The message is usable only after true: a malformed attribute can end the parse with the type, id
// and some attributes already replaced while raw_ still holds the earlier content.
bool StunMessage::Read(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (size < kStunHeaderSize || ReadBE32(p + 4) != kStunMagicCookie) return false;
  const size_t length = ReadBE16(p + 2);
  if (length + kStunHeaderSize != size || length % 4 != 0) return false;
  type_ = ReadBE16(p);
  transaction_id_.assign(reinterpret_cast<const char*>(p + 8), kStunTransactionIdLength);
  attributes_.clear();
  // 0 means no integrity attribute, which is unambiguous because attributes start after the
  // header.
  integrity_offset_ = 0;
  size_t offset = kStunHeaderSize;
  while (offset < size) {
    if (size - offset < kAttributeHeaderSize) return false;
    const uint16_t type = ReadBE16(p + offset);
    const size_t attr_length = ReadBE16(p + offset + 2);
    // Rounds up to a multiple of 4: 9 becomes 12 and 8 stays 8.
    const size_t padded = (attr_length + 3) & ~size_t{3};
    // Comparing with the bytes that remain avoids a sum that could pass the end, and the test
    // above keeps the subtraction from wrapping.
    if (size - offset - kAttributeHeaderSize < padded) return false;
    if (type == STUN_ATTR_MESSAGE_INTEGRITY) {
      if (attr_length != kIntegritySize) return false;
      integrity_offset_ = offset;
    }
    const uint8_t* value = p + offset + kAttributeHeaderSize;
    attributes_.push_back({type, std::vector<uint8_t>(value, value + attr_length)});
    offset += kAttributeHeaderSize + padded;
  }
  raw_.assign(p, p + size);
  return true;
}

// The first attribute of a type wins. The pointer goes into attributes_ and is good only until
// that vector changes.
const StunMessage::Attribute* StunMessage::Find(uint16_t attribute) const {
  for (const Attribute& a : attributes_)
    if (a.type == attribute) return &a;
  return nullptr;
}

bool StunMessage::Has(uint16_t attribute) const { return Find(attribute) != nullptr; }

bool StunMessage::GetString(uint16_t attribute, std::string* value) const {
  const Attribute* a = Find(attribute);
  if (!a) return false;
  value->assign(a->value.begin(), a->value.end());
  return true;
}

bool StunMessage::GetUInt32(uint16_t attribute, uint32_t* value) const {
  const Attribute* a = Find(attribute);
  // A wrong size is treated like a missing attribute, and `value` stays untouched.
  if (!a || a->value.size() != 4) return false;
  *value = ReadBE32(a->value.data());
  return true;
}

bool StunMessage::GetUInt64(uint16_t attribute, uint64_t* value) const {
  const Attribute* a = Find(attribute);
  if (!a || a->value.size() != 8) return false;
  *value = (static_cast<uint64_t>(ReadBE32(a->value.data())) << 32) | ReadBE32(a->value.data() + 4);
  return true;
}

// The value holds a zero byte, the family, the port and the address, the last two masked with XOR.
// Port 5000 (0x1388) travels as 0x329A, because the upper half of the cookie is 0x2112.
bool StunMessage::GetXorMappedAddress(rtc::SocketAddress* address) const {
  const Attribute* a = Find(STUN_ATTR_XOR_MAPPED_ADDRESS);
  if (!a || a->value.size() < 8) return false;
  const uint8_t* v = a->value.data();
  const int port = ReadBE16(v + 2) ^ (kStunMagicCookie >> 16);
  if (v[1] == kFamilyIPv4 && a->value.size() == 8) {
    *address = rtc::SocketAddress(ReadBE32(v + 4) ^ kStunMagicCookie, port);
    return true;
  }
  if (v[1] == kFamilyIPv6 && a->value.size() == 20) {
    uint8_t mask[16];
    const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    std::memcpy(mask, cookie, 4);
    // An IPv6 address is masked with the cookie followed by the transaction id; Read has made sure
    // the id has its full length.
    std::memcpy(mask + 4, transaction_id_.data(), kStunTransactionIdLength);
    in6_addr ip6;
    for (int i = 0; i < 16; ++i) ip6.s6_addr[i] = v[4 + i] ^ mask[i];
    *address = rtc::SocketAddress(rtc::IPAddress(ip6), port);
    return true;
  }
  return false;
}

// Works on the bytes kept by Read, so a message put together with the Add methods yields false.
bool StunMessage::ValidateMessageIntegrity(const std::string& password) const {
  if (integrity_offset_ == 0 || raw_.size() < integrity_offset_ + kAttributeHeaderSize + kIntegritySize) return false;
  // The digest covers the message up to MESSAGE-INTEGRITY, with a length field that ends
  // right after it.
  std::vector<uint8_t> covered(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(integrity_offset_));
  // With MESSAGE-INTEGRITY at offset 52, the length hashed is 52 + 4 + 20 - 20 = 56. A fingerprint
  // behind it makes the received field 64, which is why the copy has to be patched.
  WriteBE16(covered.data() + 2,
            static_cast<uint16_t>(integrity_offset_ + kAttributeHeaderSize + kIntegritySize - kStunHeaderSize));
  uint8_t digest[kIntegritySize];
  if (!ComputeIntegrity(password, covered.data(), covered.size(), digest)) return false;
  // The comparison takes the same time wherever the digests differ.
  return CRYPTO_memcmp(digest, raw_.data() + integrity_offset_ + kAttributeHeaderSize, kIntegritySize) == 0;
}

// Adding never replaces: a second attribute of the same type is written too, but the getters
// return the first.
void StunMessage::AddString(uint16_t attribute, const std::string& value) {
  attributes_.push_back({attribute, std::vector<uint8_t>(value.begin(), value.end())});
}

void StunMessage::AddUInt32(uint16_t attribute, uint32_t value) {
  std::vector<uint8_t> v;
  AppendBE32(&v, value);
  attributes_.push_back({attribute, std::move(v)});
}

void StunMessage::AddUInt64(uint16_t attribute, uint64_t value) {
  std::vector<uint8_t> v;
  // High half first, the order GetUInt64 reads back.
  AppendBE32(&v, static_cast<uint32_t>(value >> 32));
  AppendBE32(&v, static_cast<uint32_t>(value));
  attributes_.push_back({attribute, std::move(v)});
}

// The attribute has no value, so its presence, tested with Has, is the whole information.
void StunMessage::AddFlag(uint16_t attribute) { attributes_.push_back({attribute, {}}); }

// The mask for IPv6 includes the transaction id, so the id must be set at full length before this
// call.
void StunMessage::AddXorMappedAddress(const rtc::SocketAddress& address) {
  std::vector<uint8_t> v;
  v.push_back(0);
  const rtc::IPAddress ip = address.ipaddr().Normalized();
  v.push_back(ip.family() == AF_INET6 ? kFamilyIPv6 : kFamilyIPv4);
  AppendBE16(&v, static_cast<uint16_t>(address.port() ^ (kStunMagicCookie >> 16)));
  if (ip.family() == AF_INET6) {
    const in6_addr ip6 = ip.ipv6_address();
    const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 16; ++i) {
      const uint8_t mask = i < 4 ? cookie[i] : static_cast<uint8_t>(transaction_id_[static_cast<size_t>(i - 4)]);
      v.push_back(ip6.s6_addr[i] ^ mask);
    }
  } else {
    AppendBE32(&v, ip.v4AddressAsHostOrderInteger() ^ kStunMagicCookie);
  }
  attributes_.push_back({STUN_ATTR_XOR_MAPPED_ADDRESS, std::move(v)});
}

// The message itself stays unchanged. An empty password leaves out MESSAGE-INTEGRITY, while the
// fingerprint is always added.
std::vector<uint8_t> StunMessage::Write(const std::string& password) const {
  std::vector<uint8_t> out;
  out.reserve(256);
  AppendBE16(&out, type_);
  // Placeholder for the length, filled in before each checksum.
  AppendBE16(&out, 0);
  AppendBE32(&out, kStunMagicCookie);
  std::string id = transaction_id_;
  // Keeps the header at its fixed size even when the id is shorter or longer.
  id.resize(kStunTransactionIdLength, '\0');
  out.insert(out.end(), id.begin(), id.end());
  for (const Attribute& a : attributes_) AppendAttribute(&out, a.type, a.value.data(), a.value.size());
  if (!password.empty()) {
    const size_t with_integrity = out.size() + kAttributeHeaderSize + kIntegritySize;
    // The digest covers the length field, which must already count the integrity attribute.
    // Without other attributes the header is 20 bytes, so 44 - 20 = 24 is hashed.
    WriteBE16(out.data() + 2, static_cast<uint16_t>(with_integrity - kStunHeaderSize));
    uint8_t digest[kIntegritySize] = {};
    ComputeIntegrity(password, out.data(), out.size(), digest);
    AppendAttribute(&out, STUN_ATTR_MESSAGE_INTEGRITY, digest, kIntegritySize);
  }
  // Now the fingerprint is counted as well, before the CRC is taken over the same field: in that
  // example 44 + 8 - 20 = 32.
  WriteBE16(out.data() + 2, static_cast<uint16_t>(out.size() + kFingerprintAttributeSize - kStunHeaderSize));
  uint8_t crc[4];
  const uint32_t fingerprint = ComputeStunCrc32(out.data(), out.size()) ^ kStunFingerprintXor;
  crc[0] = static_cast<uint8_t>(fingerprint >> 24);
  crc[1] = static_cast<uint8_t>(fingerprint >> 16);
  crc[2] = static_cast<uint8_t>(fingerprint >> 8);
  crc[3] = static_cast<uint8_t>(fingerprint);
  AppendAttribute(&out, STUN_ATTR_FINGERPRINT, crc, 4);
  return out;
}

}  // namespace cricket
