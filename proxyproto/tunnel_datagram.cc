#include "proxyproto/tunnel_datagram.h"

#include <netinet/in.h>

#include <cstring>

#include <sys/socket.h>

#include "base/inner_ip.h"
#include "base/packet_header.h"
#include "packetfiltering/packetmangling.h"

namespace proxyproto {
namespace {

constexpr uint8_t kHopLimit = 64;
constexpr size_t kIPv6FragmentHeaderLength = 8;
constexpr uint16_t kMoreFragments = 0x2000;

using brevanto::StoreBE16;
using brevanto::StoreBE32;

uint32_t next_fragment_id = 1;

bool EmitIPv4Fragments(uint8_t* packet, size_t length, size_t mtu, PacketToWriteSignal& signal) {
  const size_t header = brevanto::kIPv4MinHeaderLength;
  if (mtu < header + 8) return false;
  const size_t chunk = (mtu - header) / 8 * 8;
  uint8_t base[brevanto::kIPv4MinHeaderLength];
  std::memcpy(base, packet, header);
  const uint16_t id = static_cast<uint16_t>(next_fragment_id++);
  const size_t payload = length - header;
  for (size_t offset = 0; offset < payload; offset += chunk) {
    const size_t size = payload - offset < chunk ? payload - offset : chunk;
    const bool more = offset + size < payload;
    // The header goes over the tail of the previous fragment, which has left already.
    uint8_t* fragment = packet + offset;
    std::memcpy(fragment, base, header);
    StoreBE16(fragment + 2, static_cast<uint16_t>(header + size));
    StoreBE16(fragment + 4, id);
    StoreBE16(fragment + 6, static_cast<uint16_t>((more ? kMoreFragments : 0) | (offset / 8)));
    brevanto::packetfiltering::RecalculateIPChecksum(fragment, header + size);
    signal(fragment, header + size, 0, nullptr);
  }
  return true;
}

bool EmitIPv6Fragments(uint8_t* packet, size_t length, size_t mtu, PacketToWriteSignal& signal) {
  const size_t header = brevanto::kIPv6HeaderLength;
  const size_t front = header + kIPv6FragmentHeaderLength;
  if (mtu < front + 8) return false;
  const size_t chunk = (mtu - front) / 8 * 8;
  uint8_t base[brevanto::kIPv6HeaderLength];
  std::memcpy(base, packet, header);
  const uint8_t next = base[6];
  base[6] = brevanto::ipproto::kFragment;
  const uint32_t id = next_fragment_id++;
  const size_t payload = length - header;
  for (size_t offset = 0; offset < payload; offset += chunk) {
    const size_t size = payload - offset < chunk ? payload - offset : chunk;
    const bool more = offset + size < payload;
    uint8_t* fragment = packet + header + offset - front;
    std::memcpy(fragment, base, header);
    StoreBE16(fragment + 4, static_cast<uint16_t>(kIPv6FragmentHeaderLength + size));
    uint8_t* extension = fragment + header;
    extension[0] = next;
    extension[1] = 0;
    StoreBE16(extension + 2, static_cast<uint16_t>(offset | (more ? 1 : 0)));
    StoreBE32(extension + 4, id);
    signal(fragment, front + size, 0, nullptr);
  }
  return true;
}

}  // namespace

rtc::IPAddress LoadAddress(const uint8_t* p, int family) {
  if (family == AF_INET) {
    in_addr v4;
    std::memcpy(&v4, p, sizeof(v4));
    return rtc::IPAddress(v4);
  }
  in6_addr v6;
  std::memcpy(&v6, p, sizeof(v6));
  return rtc::IPAddress(v6);
}

void StoreAddress(uint8_t* p, const rtc::IPAddress& address) {
  if (address.family() == AF_INET) {
    const in_addr v4 = address.ipv4_address();
    std::memcpy(p, &v4, sizeof(v4));
  } else {
    const in6_addr v6 = address.ipv6_address();
    std::memcpy(p, &v6, sizeof(v6));
  }
}

std::string SocketErrorText(int error) {
  return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")";
}

void SetHopLimit(int fd, int family, uint8_t hopLimit) {
  if (fd < 0) return;
  const int value = hopLimit;
  if (family == AF_INET) {
    setsockopt(fd, IPPROTO_IP, IP_TTL, &value, sizeof(value));
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, sizeof(value));
  }
}

size_t IpHeaderLength(int family) {
  return family == AF_INET6 ? brevanto::kIPv6HeaderLength : brevanto::kIPv4MinHeaderLength;
}

uint8_t* WriteIpHeader(uint8_t* payload, size_t payloadLength, uint8_t protocol, const rtc::IPAddress& source,
                       const rtc::IPAddress& destination) {
  const int family = source.family();
  uint8_t* ip = payload - IpHeaderLength(family);
  if (family == AF_INET6) {
    StoreBE32(ip, 0x60000000u);
    StoreBE16(ip + 4, static_cast<uint16_t>(payloadLength));
    ip[6] = protocol;
    ip[7] = kHopLimit;
    StoreAddress(ip + 8, source);
    StoreAddress(ip + 24, destination);
    return ip;
  }
  ip[0] = 0x45;
  ip[1] = 0;
  StoreBE16(ip + 2, static_cast<uint16_t>(brevanto::kIPv4MinHeaderLength + payloadLength));
  StoreBE32(ip + 4, 0);
  ip[8] = kHopLimit;
  ip[9] = protocol;
  StoreAddress(ip + 12, source);
  StoreAddress(ip + 16, destination);
  brevanto::packetfiltering::RecalculateIPChecksum(ip, brevanto::kIPv4MinHeaderLength);
  return ip;
}

bool EmitToTunnel(uint8_t* packet, size_t length, size_t mtu, PacketToWriteSignal& signal) {
  if (length <= mtu) {
    signal(packet, length, 0, nullptr);
    return true;
  }
  return (packet[0] >> 4) == 6 ? EmitIPv6Fragments(packet, length, mtu, signal)
                               : EmitIPv4Fragments(packet, length, mtu, signal);
}

}  // namespace proxyproto
