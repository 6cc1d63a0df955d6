#ifndef PLATFORM_P2P_STUN_H_
#define PLATFORM_P2P_STUN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtc_base/socket_address.h"

namespace cricket {

// RFC 5389 message layout.
inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;
inline constexpr size_t kStunTransactionIdLength = 12;
// XORed into the CRC-32 of FINGERPRINT.
inline constexpr uint32_t kStunFingerprintXor = 0x5354554E;

enum StunMessageType : uint16_t {
  STUN_BINDING_REQUEST = 0x0001,
  STUN_BINDING_INDICATION = 0x0011,
  STUN_BINDING_RESPONSE = 0x0101,
  STUN_BINDING_ERROR_RESPONSE = 0x0111,
};

enum StunAttributeType : uint16_t {
  STUN_ATTR_USERNAME = 0x0006,
  STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
  STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
  STUN_ATTR_PRIORITY = 0x0024,
  STUN_ATTR_USE_CANDIDATE = 0x0025,
  STUN_ATTR_FINGERPRINT = 0x8028,
  STUN_ATTR_ICE_CONTROLLED = 0x8029,
  STUN_ATTR_ICE_CONTROLLING = 0x802A,
};

// Whether a packet on a socket that also carries DTLS and tunnel packets is STUN (RFC
// 7983): first byte 0 to 3, the magic cookie, a length field that fits the packet and a
// valid FINGERPRINT as the last attribute. Rejects other packets within the first bytes.
bool IsStunPacket(const void* data, size_t size);

// CRC-32 (IEEE 802.3) as FINGERPRINT uses it.
uint32_t ComputeStunCrc32(const uint8_t* data, size_t size);

// A parsed or composed STUN message. Parsing keeps the bytes, so that MESSAGE-INTEGRITY
// can be checked afterwards; composing writes MESSAGE-INTEGRITY and FINGERPRINT last.
class StunMessage {
 public:
  StunMessage();
  StunMessage(uint16_t type, const std::string& transaction_id);
  ~StunMessage();
  StunMessage(const StunMessage&);
  StunMessage& operator=(const StunMessage&);

  // A fresh random 12-byte transaction id.
  static std::string GenerateTransactionId();

  // Parses a whole message; false when the header or an attribute does not fit.
  bool Read(const void* data, size_t size);

  uint16_t type() const { return type_; }
  const std::string& transaction_id() const { return transaction_id_; }

  bool Has(uint16_t attribute) const;
  bool GetString(uint16_t attribute, std::string* value) const;
  bool GetUInt32(uint16_t attribute, uint32_t* value) const;
  bool GetUInt64(uint16_t attribute, uint64_t* value) const;
  bool GetXorMappedAddress(rtc::SocketAddress* address) const;
  // Checks a parsed message's MESSAGE-INTEGRITY (HMAC-SHA1 keyed with `password`) in
  // constant time; false when it has none.
  bool ValidateMessageIntegrity(const std::string& password) const;

  void AddString(uint16_t attribute, const std::string& value);
  void AddUInt32(uint16_t attribute, uint32_t value);
  void AddUInt64(uint16_t attribute, uint64_t value);
  void AddFlag(uint16_t attribute);
  void AddXorMappedAddress(const rtc::SocketAddress& address);
  // The message with MESSAGE-INTEGRITY keyed with `password` (none when empty) and
  // FINGERPRINT appended.
  std::vector<uint8_t> Write(const std::string& password) const;

 private:
  struct Attribute {
    uint16_t type;
    std::vector<uint8_t> value;
  };
  const Attribute* Find(uint16_t attribute) const;

  uint16_t type_ = 0;
  std::string transaction_id_;
  std::vector<Attribute> attributes_;
  // Set by Read: the bytes and the offset of MESSAGE-INTEGRITY (0 for none).
  std::vector<uint8_t> raw_;
  size_t integrity_offset_ = 0;
};

}  // namespace cricket

#endif  // PLATFORM_P2P_STUN_H_
