// Peer-link packets from a device on the local network: the reader's checks and every entry
// read, then the strings read written into a new packet and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>

#include "networksharing/connection_packet.h"

using networksharing::ConnectionPacketBuilder;
using networksharing::ConnectionPacketDataType;
using networksharing::ConnectionPacketReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The link hands over the frame length cut to 16 bits.
  const ConnectionPacketReader reader(reinterpret_cast<const char*>(data), static_cast<uint16_t>(size));
  volatile uint64_t sink = reader.isValid() + static_cast<int>(reader.getMessage()) + reader.getVersion() +
                           reader.versionCompare() + reader.getReleaseVersion();
  sink = sink + std::string(networksharing::string(reader.getMessage())).size();
  ConnectionPacketBuilder copy(reader.getMessage());
  for (int type = 0; type <= 0xFF; ++type) {
    const auto t = static_cast<ConnectionPacketDataType>(type);
    std::string text;
    uint16_t u16 = 0;
    bool flag = false;
    uint64_t u64 = 0;
    uint16_t length = 0;
    const char* bytes = reader.readData(t, &length);
    sink = sink + reader.readUInt16(t, u16) + reader.readBool(t, flag) + reader.readUInt64(t, u64) + u16 + flag + u64;
    if (bytes && length > 0) sink = sink + static_cast<uint8_t>(bytes[0]) + static_cast<uint8_t>(bytes[length - 1]);
    if (reader.readString(t, text) && t != ConnectionPacketDataType::RELEASE_VERSION && copy.addString(t, text)) {
      const ConnectionPacketReader again(copy.getPacket(), copy.getTotalLength());
      std::string read_back;
      if (!again.isValid() || !again.readString(t, read_back) || read_back != text) __builtin_trap();
    }
  }
  return 0;
}
