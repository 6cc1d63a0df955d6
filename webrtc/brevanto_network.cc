// The network model: BrevantoNetwork, the vocabulary of types, priorities and directional
// modes, the sort order, and the rules that type an interface by name and ignore networks.

#include "webrtc/brevanto_network.h"

#include <ifaddrs.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

namespace brevanto {
namespace {

// substr stops at the end of the text, so a text shorter than the prefix compares unequal: "en"
// does not start with "en0".
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Names of virtual machine, container, bridge and VPN interfaces, compared as prefixes.
constexpr std::string_view kIgnoredNamePrefixes[] = {
    "vmnet", "vnic", "vboxnet", "quindlevar", "brevanto", "utun", "ipsec", "docker0", "bridge", "docker", "virbr",
};
// Every "br-" name is a container bridge except the "br-wa..." ones, which stay usable.
constexpr std::string_view kContainerBridgePrefix = "br-";
// Must itself begin with "br-", since IsIgnoredNetwork tests it as an exception to that prefix:
// "br-wan" stays, "br-3f2a" is ignored.
constexpr std::string_view kUsableBridgePrefix = "br-wa";
// Prefixes below 1.0.0.0 (the 0.0.0.0/8 block) are never routable.
constexpr uint32_t kFirstRoutableIPv4 = 0x01000000;

}  // namespace

// getAdapterType reads the cached networks document through these texts, so entries stored under a
// spelling that is changed here would turn Unknown.
rtc::AdapterType AdapterStringToType(const std::string& text) {
  static constexpr struct {
    std::string_view text;
    rtc::AdapterType type;
  } kTypes[] = {
      {"Unknown", rtc::ADAPTER_TYPE_UNKNOWN},
      {"Ethernet", rtc::ADAPTER_TYPE_ETHERNET},
      {"Wi-Fi", rtc::ADAPTER_TYPE_WIFI},
      {"Cellular", rtc::ADAPTER_TYPE_CELLULAR},
      {"VPN", rtc::ADAPTER_TYPE_VPN},
      {"Loopback", rtc::ADAPTER_TYPE_LOOPBACK},
      {"Bluetooth", rtc::ADAPTER_TYPE_BLUETOOTH},
      {"NetworkShare Client", rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT},
      {"NetworkShare Host", rtc::ADAPTER_TYPE_NETWORKSHARE_HOST},
  };
  for (const auto& entry : kTypes) {
    if (text == entry.text) return entry.type;
  }
  return rtc::ADAPTER_TYPE_UNKNOWN;
}

const char* NetworkPriorityToString(uint32_t priority) {
  switch (priority) {
    case PRIORITY_ALWAYS:
      return "ALWAYS";
    case PRIORITY_SECONDARY:
      return "SECONDARY";
    case PRIORITY_BACKUP:
      return "BACKUP";
    case PRIORITY_AUTOMATIC:
      return "AUTOMATIC";
    default:
      return "NEVER";
  }
}

// The switch has no default; the final return catches numbers cast to the enum from outside its
// range.
const char* NetworkDirectionalModeToString(NetworkDirectionalMode mode) {
  switch (mode) {
    case DIRECTIONAL_ON:
      return "ON";
    case DIRECTIONAL_BACKUP_OFF:
      return "BACKUP_OFF";
    case DIRECTIONAL_STRICT_OFF:
      return "STRICT_OFF";
  }
  return "UNKNOWN";
}

NetworkDirectionalMode NetworkDirectionalModeFromString(const std::string& mode) {
  // Clients send the names in any case.
  std::string name = mode;
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the unsigned char parameter.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  if (name == "STRICT_OFF") return DIRECTIONAL_STRICT_OFF;
  if (name == "BACKUP_OFF") return DIRECTIONAL_BACKUP_OFF;
  return DIRECTIONAL_ON;
}

// Names the usable modes, so a mode added to the enum counts as off until it is listed here.
bool CanEnableNetworkDirection(NetworkDirectionalMode mode) {
  return mode == DIRECTIONAL_ON || mode == DIRECTIONAL_BACKUP_OFF;
}

bool CompareNetworks(const BrevantoNetworkPtr& a, const BrevantoNetworkPtr& b) {
  if (a->prefix_length() == b->prefix_length() && a->name() == b->name()) return a->prefix() < b->prefix();
  return a->name() < b->name();
}

bool IsIgnoredIPv6(const rtc::IPAddress& ip) {
  if (ip.family() != AF_INET6) return false;
  const in6_addr address = ip.ipv6_address();
  const uint8_t* bytes = address.s6_addr;
  // Tests the ten bits of fe80::/10: the second byte may run from 0x80 to 0xbf, so febf:: matches
  // and fec0:: does not.
  const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  // An EUI-64 interface identifier carries ff:fe in its middle.
  const bool mac_based = bytes[11] == 0xff && bytes[12] == 0xfe;
  // The mask drops the lowest bit, so 0xfc and 0xfd both match (fc00::/7).
  const bool unique_local = (bytes[0] & 0xfe) == 0xfc;
  return link_local || mac_based || unique_local;
}

BrevantoNetwork::BrevantoNetwork(const std::string& guid, const std::string& description, const rtc::IPAddress& prefix,
                                 int prefix_length, rtc::AdapterType type, usageLimitData* limit_data)
    : rtc::Network(guid, description, prefix, prefix_length, type), limit_data(limit_data) {}

std::string BrevantoNetwork::binding_name() const {
  // A client whose peer name is still empty falls back to its guid; a share host uses its guid
  // even when a peer name is set.
  if (type() == rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT && !peer_network_name_.empty()) return peer_network_name_;
  return guid();
}

int DefaultOsNetworkInterfaceSource::GetIfAddrs(struct ifaddrs** head) { return getifaddrs(head); }

// Names and addresses in the list live inside it, so whatever is kept must be copied before this
// call.
void DefaultOsNetworkInterfaceSource::FreeIfAddrs(struct ifaddrs* head) { freeifaddrs(head); }

rtc::AdapterType BrevantoNetworkManager::GetAdapterTypeFromName(const std::string& name) {
  // Must precede the "en<digit>" test, which "en0" would also pass. The match is by prefix, so
  // "en01" is Wi-Fi too.
  if (StartsWith(name, "en0")) return rtc::ADAPTER_TYPE_WIFI;
  // The third character must be a digit: "en1" is Ethernet, while "enp3s0" falls through to
  // Unknown.
  if (StartsWith(name, "en") && name.size() > 2 && std::isdigit(static_cast<unsigned char>(name[2]))) {
    return rtc::ADAPTER_TYPE_ETHERNET;
  }
  if (StartsWith(name, "pdp")) return rtc::ADAPTER_TYPE_CELLULAR;
  if (StartsWith(name, "utun")) return rtc::ADAPTER_TYPE_VPN;
  return rtc::ADAPTER_TYPE_UNKNOWN;
}

bool BrevantoNetworkManager::IsIgnoredNetwork(const rtc::Network& network, const std::string*) const {
  if (network.type() == rtc::ADAPTER_TYPE_VPN) return true;
  // Adapter types are bit flags tested against a mask; Unknown is 0 and so can never be disabled
  // this way.
  if ((static_cast<uint32_t>(network.type()) & disabled_adapter_types_) != 0) return true;
  const std::string& name = network.name();
  if (std::any_of(std::begin(kIgnoredNamePrefixes), std::end(kIgnoredNamePrefixes),
                  [&](std::string_view prefix) { return StartsWith(name, prefix); })) {
    return true;
  }
  if (StartsWith(name, kContainerBridgePrefix) && !StartsWith(name, kUsableBridgePrefix)) return true;
  const rtc::IPAddress& prefix = network.prefix();
  return prefix.family() == AF_INET && prefix.v4AddressAsHostOrderInteger() < kFirstRoutableIPv4;
}

rtc::AdapterType BrevantoNetworkManager::getAdapterType(const std::string& guid) const {
  // The first source that knows the guid decides, even when its answer is Unknown.
  if (auto learned = adapter_types_.find(guid); learned != adapter_types_.end()) return learned->second;
  for (const BrevantoNetworkPtr& network : networks_) {
    if (network->name() == guid) return network->type();
  }
  // isMember may only be asked of an object or null, so the document's kind is checked first.
  if (cached_networks_.isObject() && cached_networks_.isMember(guid)) {
    const Json::Value& entry = cached_networks_[guid];
    // A malformed entry or a type that is not text yields Unknown and still ends the search; the
    // name is not consulted then.
    const Json::Value type = entry.isObject() ? entry["type"] : Json::Value();
    return AdapterStringToType(type.isString() ? type.asString() : std::string());
  }
  return GetAdapterTypeFromName(guid);
}

void BrevantoNetworkManager::set_os_interface_source(OsNetworkInterfaceSource* source) {
  // Atomic because "net-enum" reads the pointer while the owner thread may swap it. The source
  // must outlive every enumeration that uses it.
  source_.store(source ? source : &default_source_);
}

}  // namespace brevanto
