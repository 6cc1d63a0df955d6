// STUN messages from any host that reaches a tunnel port: the parser, every attribute
// reader and the integrity check.

#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/stun.h"
#include "rtc_base/socket_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile uint64_t sink = cricket::IsStunPacket(data, size) + cricket::ComputeStunCrc32(data, size);
  cricket::StunMessage message;
  if (!message.Read(data, size)) return 0;
  sink = sink + message.type() + message.transaction_id().size();
  std::string text;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  rtc::SocketAddress address;
  // Every attribute type the readers know, and a few they don't.
  for (const uint16_t type : {0x0001, 0x0006, 0x0008, 0x0009, 0x000A, 0x0014, 0x0015, 0x0020, 0x0024, 0x0025,
                              0x8022, 0x8028, 0x8029, 0x802A, 0xC001, 0xC057, 0xFFFF}) {
    sink = sink + message.Has(type) + message.GetString(type, &text) + message.GetUInt32(type, &u32) +
           message.GetUInt64(type, &u64) + text.size() + u32 + u64;
  }
  sink = sink + message.GetXorMappedAddress(&address) + address.port();
  sink = sink + message.ValidateMessageIntegrity("password");
  // What the parser kept writes out again.
  sink = sink + message.Write("").size();
  return 0;
}
