#ifndef NET_NETWORKDATA_H_
#define NET_NETWORKDATA_H_

#include <cstdint>
#include <list>
#include <string>

#include "rtc_base/ip_address.h"
#include "rtc_base/network_constants.h"

namespace brevanto {

// One network adapter as the engine's side services see it: filled by the adapter manager,
// used mostly to open sockets that leave through that adapter. A value type, copied between
// threads.
struct NetworkData {
  bool operator==(const NetworkData& other) const = default;

  // The IPv4 netmask of `prefixLength` for an IPv4 `ip` (255.255.255.255 for a prefix of 0
  // or above 32); the empty address for any other family.
  rtc::IPAddress getMask() const;

  std::string guid;         // the adapter's identifier in the adapter manager
  std::string name;         // friendly name
  std::string description;  // the system's interface name ("eth0"), used to bind sockets
  rtc::IPAddress publicIp;
  rtc::IPAddress ip;  // the adapter's own address; its family decides the socket family
  rtc::IPAddress gateway;
  rtc::AdapterType adapterType = rtc::ADAPTER_TYPE_UNKNOWN;
  uint32_t prefixLength = 0;
  uint32_t scopeId = 0;  // IPv6 scope id of the interface
  std::string isp;
  std::string countryCode;
  std::string ssid;
  std::string proxyCredentials;  // "user:password" of the adapter's proxy
  std::string proxyUrl;          // the adapter's proxy; the credentials go with it
  uint8_t shareNetwork = 0;      // the adapter is a network shared by a peer
  uint8_t unbound = 0;           // a share network may be made for it without a local adapter
  uint32_t priority = 0;         // the adapter's working network priority
};

// A list of adapter records. Two lists are equal when they have the same length and every
// record of each has an equal record in the other, whatever the order.
class NetworkDataList : public std::list<NetworkData> {
 public:
  using std::list<NetworkData>::list;
  bool operator==(const NetworkDataList& other) const;
  bool operator!=(const NetworkDataList& other) const { return !(*this == other); }
};

// `guid` immediately followed by the text of `ip`.
std::string NetworkDataId(const NetworkData& data);

// Pins `fd` to the record's interface (`description`) for the family of `ip`. False at once
// when there is no interface name.
bool NetworkDataBind(const NetworkData& data, int fd);

// A new socket bound to the record's address (port 0) when it has one and pinned to its
// interface; -1 when it cannot be made or pinned.
int CreateSocketForNetwork(const NetworkData& data, int family, int type, int protocol);

}  // namespace brevanto

#endif  // NET_NETWORKDATA_H_
