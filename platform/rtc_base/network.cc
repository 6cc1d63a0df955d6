#include "rtc_base/network.h"

#include <sstream>

namespace rtc {

std::string MakeNetworkKey(const std::string& name, const IPAddress& prefix, int prefix_length) {
  return name + "%" + prefix.ToString() + "/" + std::to_string(prefix_length);
}

Network::Network(const std::string& name, const std::string& description, const IPAddress& prefix,
                 int prefix_length, AdapterType type)
    : name_(name),
      description_(description),
      prefix_(prefix),
      prefix_length_(prefix_length),
      key_(MakeNetworkKey(name, prefix, prefix_length)),
      type_(type) {}

Network::~Network() = default;

IPAddress Network::GetBestIP() const { return ips_.empty() ? IPAddress() : static_cast<IPAddress>(ips_.front()); }

bool Network::SetIPs(const std::vector<InterfaceAddress>& ips, bool changed) {
  changed = changed || ips != ips_;
  ips_ = ips;
  return changed;
}

void Network::set_type(AdapterType type) {
  if (type != ADAPTER_TYPE_VPN) underlying_type_for_vpn_ = ADAPTER_TYPE_UNKNOWN;
  if (type_ == type) return;
  type_ = type;
  SignalTypeChanged(this);
}

std::string Network::ToString() const {
  std::ostringstream out;
  out << "Net[" << name_ << ":" << prefix_.ToSensitiveString() << "/" << prefix_length_ << ":"
      << AdapterTypeToString(type_) << " id=" << id_ << "]";
  return out.str();
}

const char* AdapterTypeToString(AdapterType type) {
  switch (type) {
    case ADAPTER_TYPE_ETHERNET:
      return "Ethernet";
    case ADAPTER_TYPE_WIFI:
      return "Wi-Fi";
    case ADAPTER_TYPE_CELLULAR:
      return "Cellular";
    case ADAPTER_TYPE_VPN:
      return "VPN";
    case ADAPTER_TYPE_LOOPBACK:
      return "Loopback";
    case ADAPTER_TYPE_ANY:
      return "Wildcard";
    case ADAPTER_TYPE_BLUETOOTH:
      return "Bluetooth";
    case ADAPTER_TYPE_NETWORKSHARE_CLIENT:
      return "NetworkShare Client";
    case ADAPTER_TYPE_NETWORKSHARE_HOST:
      return "NetworkShare Host";
    case ADAPTER_TYPE_UNKNOWN:
      break;
  }
  return "Unknown";
}

}  // namespace rtc
