#ifndef NETWORKSHARING_CONNECTION_PACKET_H_
#define NETWORKSHARING_CONNECTION_PACKET_H_

// The binary packets of the peer link. A packet is a five-byte header (version 4, total
// length, message code; numbers big-endian) followed by entries of (length, type, value),
// where an entry's length counts its own three head bytes. Every packet starts with the
// sender's release version. The link's framed socket puts each packet in one frame.

#include <cstdint>
#include <string>
#include <vector>

namespace networksharing {

enum class ConnectionMsg : uint8_t {
  USER_DATA = 0,
  SECRET_KEY = 1,
  AUTH_TOKEN = 2,
  REQUEST_AUTH = 3,
  SHARE_CONNECTION_ERROR = 16,
  ACCEPT = 17,
  HEARTBEAT = 18,
  CAPABILITIES = 19,
  REQUEST_TUNNEL = 32,
  CLOSE_TUNNEL = 33,
  TUNNEL_INFO = 34,
  TUNNEL_ERROR = 35,
  PAUSE_TUNNEL = 36,
  RESUME_TUNNEL = 37,
  // What the reader reports for a packet that is not valid.
  INVALID = 255,
};

enum class ConnectionPacketDataType : uint8_t {
  USER_DATA_TEXT = 0x00,
  ADDRESS = 0x10,
  TUNNEL_PORT = 0x20,
  TUNNEL_ID = 0x21,
  TUNNEL_ISP = 0x22,
  TUNNEL_NUMBER = 0x23,
  TUNNEL_NAME = 0x24,
  TUNNEL_TEXT = 0x25,
  TUNNEL_SSID = 0x26,
  TUNNEL_PUBLIC_IP = 0x27,
  TUNNEL_COUNTRY_CODE = 0x28,
  TUNNEL_PROXY_ADDRESS = 0x29,
  TUNNEL_PROXY_CREDENTIAL = 0x2A,
  SECRET_KEY_TEXT = 0x30,
  AUTH_TOKEN_TEXT = 0x40,
  HEARTBEAT_IS_REPLY = 0x50,
  HEARTBEAT_SEQUENCE = 0x51,
  PROXY_ADDRESS = 0x60,
  HOST_CAPABILITY = 0x61,
  PROXY_CREDENTIAL = 0x62,
  ERROR_MESSAGE = 0x90,
  ERROR_CODE = 0x91,
  ERROR_CLEAR_TUNNELS = 0x92,
  ERROR_CLEAR_AUTH = 0x93,
  ERROR_CLOSE_CONNECTION = 0x94,
  ERROR_REMOVE_PEER = 0x95,
  ERROR_TUNNEL_STATUS = 0x96,
  RELEASE_VERSION = 0xFF,
};

// The name of a message code for log lines; "UNKNOWN" for codes without one.
const char* string(const ConnectionMsg& msg);

// A release version text "major.minor.patch" packed into one number: each part's low byte,
// major in bits 16 to 23, minor in 8 to 15, patch in 0 to 7.
uint64_t packReleaseVersion(const std::string& version);

// Writes one packet. The buffer always holds a complete packet: the header with the current
// total length, then the entries in the order of the calls. An entry that would take the
// packet past 65535 bytes, which neither the header nor the frame can carry, is refused: the
// call returns false, logs, and leaves the packet as it was.
class ConnectionPacketBuilder {
 public:
  static constexpr size_t kMaxPacketLength = 65535;

  // The header, then this build's release version.
  explicit ConnectionPacketBuilder(ConnectionMsg message);
  ConnectionPacketBuilder(const ConnectionPacketBuilder&) = delete;
  ConnectionPacketBuilder& operator=(const ConnectionPacketBuilder&) = delete;

  // The characters and a 0 byte.
  bool addString(ConnectionPacketDataType type, const std::string& text);
  bool addData(ConnectionPacketDataType type, uint16_t length, const void* bytes);
  bool addUInt16(ConnectionPacketDataType type, uint16_t value);
  bool addBool(ConnectionPacketDataType type, bool value);
  bool addUInt64(ConnectionPacketDataType type, uint64_t value);

  const char* getPacket() const { return reinterpret_cast<const char*>(buffer_.data()); }
  uint16_t getTotalLength() const;

 private:
  // Appends an entry head for a value of `value_length` bytes and returns where the value
  // goes; null when the packet would grow too long.
  uint8_t* appendEntry(ConnectionPacketDataType type, size_t value_length);

  std::vector<uint8_t> buffer_;
};

// Reads a received packet in place: owns nothing and writes nothing, never looks past
// `length`. Each read finds the first entry of its type; when that one is truncated or has
// the wrong length for its kind, the read fails. Out values are written only on success.
class ConnectionPacketReader {
 public:
  ConnectionPacketReader(const char* data, uint16_t length) : data_(reinterpret_cast<const uint8_t*>(data)), length_(length) {}

  // Data present, more than the four bytes before the message code, and the length equal to
  // the header's total length. The version is not examined.
  bool isValid() const;
  // The message code; INVALID when the packet is not valid.
  ConnectionMsg getMessage() const;
  // The header's version; -1 when the packet is not valid.
  int getVersion() const;
  // -1 for an invalid packet or version 3 and below, 0 for version 4, 1 above it.
  int versionCompare() const;
  // The sender's release version; 0 when the packet is not valid or has no well-formed entry.
  uint64_t getReleaseVersion() const;

  // Strings lose one trailing 0 byte when they have one; other 0 bytes stay.
  bool readString(ConnectionPacketDataType type, std::string& out) const;
  bool readUInt16(ConnectionPacketDataType type, uint16_t& out) const;
  // Any non-zero byte is true.
  bool readBool(ConnectionPacketDataType type, bool& out) const;
  bool readUInt64(ConnectionPacketDataType type, uint64_t& out) const;
  // The value bytes of the first entry of `type`, and their count when asked; null when none.
  const char* readData(ConnectionPacketDataType type, uint16_t* length = nullptr) const;

 private:
  // The value and its length of the first entry of `type`.
  const uint8_t* findEntry(ConnectionPacketDataType type, uint16_t* value_length) const;

  const uint8_t* data_;
  uint16_t length_;
};

}  // namespace networksharing

#endif  // NETWORKSHARING_CONNECTION_PACKET_H_
