#ifndef PACKETFILTERING_PACKET_SERVICE_MESSAGE_H_
#define PACKETFILTERING_PACKET_SERVICE_MESSAGE_H_

#include <cstdint>
#include <string>
#include <utility>

#include "rtc_base/thread.h"

namespace brevanto {

// The packet handler's message that carries a host name the classifier learned for a flow;
// posted to "main" with a PacketServiceMessageData, which the receiver owns.
constexpr uint32_t MSG_PACKET_SERVICE_HOSTNAME = 705;

struct PacketServiceMessageData : public rtc::MessageData {
  PacketServiceMessageData(uint64_t flowId, std::string hostname) : flowId(flowId), hostname(std::move(hostname)) {}
  uint64_t flowId = 0;  // the flow key of the packet that brought the host
  std::string hostname;
};

}  // namespace brevanto

#endif  // PACKETFILTERING_PACKET_SERVICE_MESSAGE_H_
