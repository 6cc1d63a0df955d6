#ifndef PLATFORM_RTC_BASE_NETWORK_H_
#define PLATFORM_RTC_BASE_NETWORK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "rtc_base/ip_address.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/sigslot.h"

namespace rtc {

// The key that tells networks apart across enumerations: name + "%" + prefix text + "/" +
// prefix length ("eth0%192.168.1.0/24").
std::string MakeNetworkKey(const std::string& name, const IPAddress& prefix, int prefix_length);

// One address family and prefix of one adapter: its name, the addresses it holds and the
// facts ports and the adapter manager keep about it. Created on the enumeration thread and
// handed over complete; afterwards used on the network thread only.
class Network {
 public:
  Network(const std::string& name, const std::string& description, const IPAddress& prefix, int prefix_length,
          AdapterType type = ADAPTER_TYPE_UNKNOWN);
  virtual ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const IPAddress& prefix() const { return prefix_; }
  int prefix_length() const { return prefix_length_; }
  const std::string& key() const { return key_; }

  // The address sockets of this network bind to: the first of its addresses, unset when it
  // has none.
  IPAddress GetBestIP() const;

  const std::vector<InterfaceAddress>& GetIPs() const { return ips_; }
  void AddIP(const InterfaceAddress& ip) { ips_.push_back(ip); }
  void ClearIPs() { ips_.clear(); }
  // Replaces the addresses; answers `changed` or whether the new list differs (order
  // counts, since the first address is the best one).
  bool SetIPs(const std::vector<InterfaceAddress>& ips, bool changed);

  int scope_id() const { return scope_id_; }
  void set_scope_id(int id) { scope_id_ = id; }

  bool ignored() const { return ignored_; }
  void set_ignored(bool ignored) { ignored_ = ignored; }

  AdapterType type() const { return type_; }
  // Raises SignalTypeChanged when the type changes; any type but VPN clears the VPN's
  // underlying type.
  void set_type(AdapterType type);
  AdapterType underlying_type_for_vpn() const { return underlying_type_for_vpn_; }
  void set_underlying_type_for_vpn(AdapterType type) { underlying_type_for_vpn_ = type; }

  uint16_t id() const { return id_; }
  void set_id(uint16_t id) { id_ = id; }

  // One line for logs, with the prefix masked: "Net[eth0:192.168.1.x/24:Ethernet id=3]".
  std::string ToString() const;

  sigslot::signal1<const Network*, sigslot::single_threaded> SignalTypeChanged;

 private:
  const std::string name_;
  std::string description_;
  const IPAddress prefix_;
  const int prefix_length_;
  const std::string key_;
  std::vector<InterfaceAddress> ips_;
  int scope_id_ = 0;
  bool ignored_ = false;
  AdapterType type_;
  AdapterType underlying_type_for_vpn_ = ADAPTER_TYPE_UNKNOWN;
  uint16_t id_ = 0;
};

// The adapter type's short name as logs print it ("Ethernet", "Wi-Fi", ...).
const char* AdapterTypeToString(AdapterType type);

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_NETWORK_H_
