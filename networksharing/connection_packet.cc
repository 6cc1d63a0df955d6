#include "networksharing/connection_packet.h"

#include <cstring>

#include "base/build_version.h"
#include "base/version_util.h"
#include "rtc_base/logging.h"

namespace networksharing {
namespace {

constexpr uint16_t kPacketVersion = 4;
constexpr size_t kHeaderLength = 5;
constexpr size_t kEntryHeadLength = 3;

uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void WriteBE16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

uint64_t ReadBE64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
  return value;
}

// This build's release version, packed once.
uint64_t OwnReleaseVersion() {
  static const uint64_t version = packReleaseVersion(brevanto::BUILD_VERSION);
  return version;
}

}  // namespace

const char* string(const ConnectionMsg& msg) {
  switch (msg) {
    case ConnectionMsg::USER_DATA: return "USER_DATA";
    case ConnectionMsg::SECRET_KEY: return "SECRET_KEY";
    case ConnectionMsg::AUTH_TOKEN: return "AUTH_TOKEN";
    case ConnectionMsg::REQUEST_AUTH: return "REQUEST_AUTH";
    case ConnectionMsg::SHARE_CONNECTION_ERROR: return "SHARE_CONNECTION_ERROR";
    case ConnectionMsg::ACCEPT: return "ACCEPT";
    case ConnectionMsg::HEARTBEAT: return "HEARTBEAT";
    case ConnectionMsg::CAPABILITIES: return "CAPABILITIES";
    case ConnectionMsg::REQUEST_TUNNEL: return "REQUEST_TUNNEL";
    case ConnectionMsg::CLOSE_TUNNEL: return "CLOSE_TUNNEL";
    case ConnectionMsg::TUNNEL_INFO: return "TUNNEL_INFO";
    case ConnectionMsg::TUNNEL_ERROR: return "TUNNEL_ERROR";
    case ConnectionMsg::PAUSE_TUNNEL: return "PAUSE_TUNNEL";
    case ConnectionMsg::RESUME_TUNNEL: return "RESUME_TUNNEL";
    case ConnectionMsg::INVALID: break;
  }
  return "UNKNOWN";
}

uint64_t packReleaseVersion(const std::string& version) {
  int parts[3] = {0, 0, 0};
  brevanto::ParseVersionString(version, 3, parts);
  return (static_cast<uint64_t>(parts[0] & 0xFF) << 16) | (static_cast<uint64_t>(parts[1] & 0xFF) << 8) |
         static_cast<uint64_t>(parts[2] & 0xFF);
}

ConnectionPacketBuilder::ConnectionPacketBuilder(ConnectionMsg message)
    : ConnectionPacketBuilder(message, OwnReleaseVersion()) {}

ConnectionPacketBuilder::ConnectionPacketBuilder(ConnectionMsg message, uint64_t releaseVersion) {
  // Room for the common small packets without growing again.
  buffer_.reserve(64);
  buffer_.resize(kHeaderLength);
  WriteBE16(&buffer_[0], kPacketVersion);
  WriteBE16(&buffer_[2], kHeaderLength);
  buffer_[4] = static_cast<uint8_t>(message);
  addUInt64(ConnectionPacketDataType::RELEASE_VERSION, releaseVersion);
}

uint16_t ConnectionPacketBuilder::getTotalLength() const { return ReadBE16(&buffer_[2]); }

uint8_t* ConnectionPacketBuilder::appendEntry(ConnectionPacketDataType type, size_t value_length) {
  const size_t old_length = buffer_.size();
  const size_t entry_length = kEntryHeadLength + value_length;
  if (value_length > kMaxPacketLength || old_length + entry_length > kMaxPacketLength) {
    RTC_LOG(LS_ERROR) << "sharing packet entry of type " << static_cast<int>(type) << " and " << value_length
                      << " bytes refused: the packet would pass " << kMaxPacketLength << " bytes";
    return nullptr;
  }
  buffer_.resize(old_length + entry_length);
  uint8_t* entry = &buffer_[old_length];
  WriteBE16(entry, static_cast<uint16_t>(entry_length));
  entry[2] = static_cast<uint8_t>(type);
  WriteBE16(&buffer_[2], static_cast<uint16_t>(buffer_.size()));
  return entry + kEntryHeadLength;
}

bool ConnectionPacketBuilder::addString(ConnectionPacketDataType type, const std::string& text) {
  uint8_t* value = appendEntry(type, text.size() + 1);
  if (!value) return false;
  std::memcpy(value, text.data(), text.size());
  value[text.size()] = 0;
  return true;
}

bool ConnectionPacketBuilder::addData(ConnectionPacketDataType type, uint16_t length, const void* bytes) {
  uint8_t* value = appendEntry(type, length);
  if (!value) return false;
  if (length > 0) std::memcpy(value, bytes, length);
  return true;
}

bool ConnectionPacketBuilder::addUInt16(ConnectionPacketDataType type, uint16_t number) {
  uint8_t* value = appendEntry(type, 2);
  if (!value) return false;
  WriteBE16(value, number);
  return true;
}

bool ConnectionPacketBuilder::addBool(ConnectionPacketDataType type, bool flag) {
  uint8_t* value = appendEntry(type, 1);
  if (!value) return false;
  value[0] = flag ? 1 : 0;
  return true;
}

bool ConnectionPacketBuilder::addUInt64(ConnectionPacketDataType type, uint64_t number) {
  uint8_t* value = appendEntry(type, 8);
  if (!value) return false;
  for (int i = 7; i >= 0; --i) {
    value[i] = static_cast<uint8_t>(number);
    number >>= 8;
  }
  return true;
}

bool ConnectionPacketReader::isValid() const {
  return data_ != nullptr && length_ >= kHeaderLength && length_ == ReadBE16(data_ + 2);
}

ConnectionMsg ConnectionPacketReader::getMessage() const {
  return isValid() ? static_cast<ConnectionMsg>(data_[4]) : ConnectionMsg::INVALID;
}

int ConnectionPacketReader::getVersion() const { return isValid() ? ReadBE16(data_) : -1; }

int ConnectionPacketReader::versionCompare() const {
  const int version = getVersion();
  if (version <= 3) return -1;
  return version == kPacketVersion ? 0 : 1;
}

uint64_t ConnectionPacketReader::getReleaseVersion() const {
  uint64_t version = 0;
  return readUInt64(ConnectionPacketDataType::RELEASE_VERSION, version) ? version : 0;
}

const uint8_t* ConnectionPacketReader::findEntry(ConnectionPacketDataType type, uint16_t* value_length) const {
  if (!isValid()) return nullptr;
  size_t offset = kHeaderLength;
  while (offset + kEntryHeadLength <= length_) {
    const size_t entry_length = ReadBE16(data_ + offset);
    if (entry_length < kEntryHeadLength || offset + entry_length > length_) return nullptr;
    if (data_[offset + 2] == static_cast<uint8_t>(type)) {
      *value_length = static_cast<uint16_t>(entry_length - kEntryHeadLength);
      return data_ + offset + kEntryHeadLength;
    }
    offset += entry_length;
  }
  return nullptr;
}

bool ConnectionPacketReader::readString(ConnectionPacketDataType type, std::string& out) const {
  uint16_t length = 0;
  const uint8_t* value = findEntry(type, &length);
  if (!value) return false;
  if (length > 0 && value[length - 1] == 0) --length;
  out.assign(reinterpret_cast<const char*>(value), length);
  return true;
}

bool ConnectionPacketReader::readUInt16(ConnectionPacketDataType type, uint16_t& out) const {
  uint16_t length = 0;
  const uint8_t* value = findEntry(type, &length);
  if (!value || length != 2) return false;
  out = ReadBE16(value);
  return true;
}

bool ConnectionPacketReader::readBool(ConnectionPacketDataType type, bool& out) const {
  uint16_t length = 0;
  const uint8_t* value = findEntry(type, &length);
  if (!value || length != 1) return false;
  out = value[0] != 0;
  return true;
}

bool ConnectionPacketReader::readUInt64(ConnectionPacketDataType type, uint64_t& out) const {
  uint16_t length = 0;
  const uint8_t* value = findEntry(type, &length);
  if (!value || length != 8) return false;
  out = ReadBE64(value);
  return true;
}

const char* ConnectionPacketReader::readData(ConnectionPacketDataType type, uint16_t* length) const {
  uint16_t value_length = 0;
  const uint8_t* value = findEntry(type, &value_length);
  if (!value) return nullptr;
  if (length) *length = value_length;
  return reinterpret_cast<const char*>(value);
}

}  // namespace networksharing
